// WAV file images.
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>

#include "audio/engine_wav.h"

namespace win32::audio::engine {
namespace {

// Converts between the bytes of a RIFF/WAVE file and a SampleFormat with its raw sample data, and
// turns a parsed file into float frames at a requested rate and channel count. parse_wav and
// wav_image work purely in memory, while read_wav and write_wav wrap them in file access and
// HRESULT codes. frames_at takes a parsed WavFile through decode, remix and, when the rates
// differ, Resampler. No function here keeps state between calls.
std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
// Least significant byte first, whatever the host's byte order: 0x01020304 is appended as 04 03 02
// 01.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_tag(std::vector<std::uint8_t>& out, std::string_view tag) { out.insert(out.end(), tag.begin(), tag.end()); }

}  // namespace

std::optional<WavFile> parse_wav(std::span<const std::uint8_t> bytes) {
    // Twelve bytes hold the RIFF tag, a size and the WAVE tag. The size field is not consulted;
    // the walk below is bounded by the real byte count.
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        return std::nullopt;
    std::optional<SampleFormat> format;
    std::size_t pos = 12;
    while (pos + 8 <= bytes.size()) {
        const std::uint8_t* head = bytes.data() + pos;
        const std::size_t size = le32(head + 4);
        const std::size_t body = pos + 8;
        // A chunk may claim more bytes than remain. A cut-off data chunk is used as far as it
        // goes, but a cut-off fmt chunk is rejected.
        const std::size_t present = std::min(size, bytes.size() - body);
        if (std::memcmp(head, "fmt ", 4) == 0) {
            if (present != size || size < 16) return std::nullopt;
            // Copy into an aligned, zero-extended description (a 16-byte chunk has no cbSize).
            WAVEFORMATEXTENSIBLE wf{};
            std::memcpy(&wf, bytes.data() + body, std::min(size, sizeof wf));
            // A 17-byte chunk would have filled half of cbSize, so anything shorter than the full
            // structure gets zero.
            if (size < sizeof(WAVEFORMATEX)) wf.Format.cbSize = 0;
            format = sample_format(&wf.Format, std::min(size, sizeof wf));
            if (!format) return std::nullopt;
        } else if (std::memcmp(head, "data", 4) == 0) {
            // The data can't be cut into blocks without a format, so fmt has to come first. The
            // first data chunk ends the walk.
            if (!format) return std::nullopt;
            // Drops a trailing partial block: 10 bytes with a block of 4 keep 8.
            const std::size_t usable = present - present % format->block_align();
            WavFile file{*format, std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(body),
                                                            bytes.begin() + static_cast<std::ptrdiff_t>(body + usable))};
            return file;
        }
        // Chunks are padded to an even length that their size field leaves out: a size of 5 moves
        // on by 8 + 5 + 1 = 14.
        pos = body + size + (size & 1);
    }
    return std::nullopt;
}

std::vector<std::uint8_t> wav_image(const SampleFormat& format, std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> fmt;
    if (format.type == SampleFormat::Type::ieee_float) {
        WAVEFORMATEX wf{};
        wf.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
        wf.nChannels = static_cast<WORD>(format.channels);
        wf.nSamplesPerSec = format.rate;
        wf.nAvgBytesPerSec = format.rate * format.block_align();
        wf.nBlockAlign = static_cast<WORD>(format.block_align());
        wf.wBitsPerSample = static_cast<WORD>(format.bits);
        fmt.resize(sizeof wf);
        std::memcpy(fmt.data(), &wf, sizeof wf);
    } else if (format.bits == 16 && format.channels <= 2) {
        WAVEFORMATEX wf = to_waveformat(format).Format;
        // Only the 16 bytes up to wBitsPerSample are written, without cbSize or extension, so the
        // tag has to be plain PCM.
        wf.wFormatTag = WAVE_FORMAT_PCM;
        fmt.resize(16);
        std::memcpy(fmt.data(), &wf, 16);
    } else {
        const WAVEFORMATEXTENSIBLE ext = to_waveformat(format);
        fmt.resize(sizeof ext);
        std::memcpy(fmt.data(), &ext, sizeof ext);
    }
    std::vector<std::uint8_t> out;
    out.reserve(12 + 8 + fmt.size() + 8 + data.size() + 1);
    put_tag(out, "RIFF");
    // Counts everything after this field, padding included. With a 16-byte fmt and 101 data bytes
    // it is 4 + 8 + 16 + 8 + 101 + 1 = 138, while the data chunk itself still says 101.
    put32(out, static_cast<std::uint32_t>(4 + 8 + fmt.size() + 8 + data.size() + (data.size() & 1)));
    put_tag(out, "WAVE");
    put_tag(out, "fmt ");
    put32(out, static_cast<std::uint32_t>(fmt.size()));
    out.insert(out.end(), fmt.begin(), fmt.end());
    put_tag(out, "data");
    put32(out, static_cast<std::uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    if (data.size() & 1) out.push_back(0);
    return out;
}

// On failure *file keeps its previous contents, because the result is moved in only after a
// successful parse.
HRESULT read_wav(const std::filesystem::path& path, WavFile* file) {
    if (!file) return E_POINTER;
    std::ifstream in(path, std::ios::binary);
    if (!in) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto parsed = parse_wav(bytes);
    if (!parsed) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    *file = std::move(*parsed);
    return S_OK;
}

HRESULT write_wav(const std::filesystem::path& path, const SampleFormat& format, std::span<const std::uint8_t> data) {
    // The image is complete before the file is opened, since opening with trunc discards what an
    // existing file held.
    const std::vector<std::uint8_t> image = wav_image(format, data);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    return out ? S_OK : HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
}

// The resampler's delay is taken out so the file's first frame is the result's first frame.
std::vector<float> frames_at(const WavFile& file, unsigned rate, unsigned channels) {
    const std::size_t frames = file.data.size() / file.format.block_align();
    if (frames == 0) return {};  // a file without sound (its buffers would be null)
    std::vector<float> decoded(frames * file.format.channels);
    decode(file.data.data(), file.format, frames, decoded.data());
    // Channels are converted first, so the resampler already runs at the output channel count.
    std::vector<float> remixed(frames * channels);
    remix(decoded.data(), file.format.channels, frames, remixed.data(), channels);
    if (file.format.rate == rate) return remixed;
    Resampler resampler(file.format.rate, rate, channels);
    resampler.push(remixed.data(), frames);
    // Rounds the converted length up: 100 frames from 44100 to 48000 give 109. The product is
    // widened so it can't overflow 32 bits.
    const std::size_t wanted = static_cast<std::size_t>(
        (static_cast<unsigned long long>(frames) * rate + file.format.rate - 1) / file.format.rate);
    // Flush with silence until the delayed tail has come out, then drop the lead-in.
    const std::size_t lead = resampler.latency();
    std::vector<float> zeros(channels * 64, 0.0f);
    std::vector<float> out, chunk;
    // The first pass also collects what the push of the real frames produced.
    while (out.size() / channels < wanted + lead) {
        resampler.push(zeros.data(), 64);
        const std::size_t avail = resampler.available();
        chunk.resize(avail * channels);
        resampler.pull(chunk.data(), avail);
        out.insert(out.end(), chunk.begin(), chunk.end());
    }
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(lead * channels));
    // Cuts the surplus silence that came from flushing in blocks of 64 frames.
    out.resize(wanted * channels);
    return out;
}

}  // namespace win32::audio::engine
