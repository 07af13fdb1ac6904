// The render endpoints' sinks: one float WAV file per endpoint that every process adds into.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include "engine_internal.h"
#include "audio/engine_wav.h"
#include "win32/machine_root.h"

namespace win32::audio::engine {
namespace {

constexpr std::size_t kHeader = 12 + 8 + sizeof(WAVEFORMATEX) + 8;  // RIFF, fmt (18 bytes), data
constexpr std::size_t kMaxDataBytes = 0xFFFFFFFFu - (kHeader - 8);  // the RIFF size must fit too

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

bool pread_all(int fd, void* buf, std::size_t size, off_t at) {
    auto* p = static_cast<char*>(buf);
    while (size) {
        const ssize_t n = ::pread(fd, p, size, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n, size -= static_cast<std::size_t>(n), at += n;
    }
    return true;
}

bool pwrite_all(int fd, const void* buf, std::size_t size, off_t at) {
    const auto* p = static_cast<const char*>(buf);
    while (size) {
        const ssize_t n = ::pwrite(fd, p, size, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n, size -= static_cast<std::size_t>(n), at += n;
    }
    return true;
}

using Header = std::array<std::uint8_t, kHeader>;

Header header_image(unsigned channels) {
    const SampleFormat mix{SampleFormat::Type::ieee_float, 32, channels, kMixRate};
    const std::vector<std::uint8_t> image = wav_image(mix, {});  // an 18-byte float fmt chunk: kHeader bytes
    Header out{};
    std::memcpy(out.data(), image.data(), std::min(image.size(), out.size()));
    return out;
}

// The sink's header for `channels` and `data_bytes` of frames. The images of the usual channel
// counts are made once: the streams write the header every period.
Header header(unsigned channels, std::size_t data_bytes) {
    constexpr unsigned kImages = 8;
    static const std::array<Header, kImages> images = [] {
        std::array<Header, kImages> all{};
        for (unsigned c = 1; c <= kImages; ++c) all[c - 1] = header_image(c);
        return all;
    }();
    Header image = channels >= 1 && channels <= kImages ? images[channels - 1] : header_image(channels);
    // Patch the sizes for `data_bytes`.
    const auto riff = static_cast<std::uint32_t>(image.size() - 8 + data_bytes);
    const auto data = static_cast<std::uint32_t>(data_bytes);
    std::memcpy(image.data() + 4, &riff, 4);
    std::memcpy(image.data() + image.size() - 4, &data, 4);
    return image;
}

// The data bytes of a sink this engine wrote with `channels`, or -1 when the file is not one.
long long sink_data_bytes(int fd, unsigned channels) {
    struct stat st{};
    if (::fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) < kHeader) return -1;
    Header head{};
    if (!pread_all(fd, head.data(), kHeader, 0)) return -1;
    const Header expect = header(channels, 0);
    if (std::memcmp(head.data(), expect.data(), 4) != 0 || std::memcmp(head.data() + 8, expect.data() + 8, kHeader - 12) != 0)
        return -1;
    std::uint32_t data = 0;
    std::memcpy(&data, head.data() + kHeader - 4, 4);
    const std::size_t block = channels * sizeof(float);
    const std::size_t present = static_cast<std::size_t>(st.st_size) - kHeader;
    return static_cast<long long>(std::min<std::size_t>(data, present) / block * block);
}

// Opens a file of the sink's folder, making the folder when it is missing (never made yet, or
// removed while streams ran, as uninstalling an endpoint does).
int open_in_folder(const SinkFiles& files, const std::filesystem::path& file, int flags) {
    int fd = ::open(file.c_str(), flags, 0644);
    if (fd < 0 && errno == ENOENT && (flags & O_CREAT)) {
        std::error_code ec;
        std::filesystem::create_directories(files.dir(), ec);
        fd = ::open(file.c_str(), flags, 0644);
    }
    return fd;
}

}  // namespace

SinkFiles::SinkFiles(const GUID& endpoint) : endpoint_(endpoint) { name(); }

void SinkFiles::name() {
    generation_ = win32::machine_root_generation();
    dir_ = endpoint_dir(endpoint_);
    lock_ = dir_ / "sink.lock";
    wav_ = dir_ / "sink.wav";
}

void SinkFiles::follow_root() {
    if (generation_ != win32::machine_root_generation()) name();
}

HRESULT mix_into_sink(const GUID& endpoint, unsigned channels, std::int64_t when, const float* frames,
                      std::size_t count) {
    SinkFiles files(endpoint);
    std::vector<float> scratch;
    return mix_into_sink(files, channels, when, frames, count, scratch);
}

HRESULT mix_into_sink(SinkFiles& files, unsigned channels, std::int64_t when, const float* frames, std::size_t count,
                      std::vector<float>& scratch) {
    files.follow_root();
    Fd lock(open_in_folder(files, files.lock(), O_RDWR | O_CREAT | O_CLOEXEC));
    if (lock.get() < 0) return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    while (::flock(lock.get(), LOCK_EX) != 0)
        if (errno != EINTR) return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    Fd sink(open_in_folder(files, files.wav(), O_RDWR | O_CREAT | O_CLOEXEC));
    if (sink.get() < 0) return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);

    const std::size_t block = channels * sizeof(float);
    long long data_bytes = sink_data_bytes(sink.get(), channels);
    std::int64_t epoch = 0;
    char text[32] = {};
    const ssize_t got = data_bytes > 0 ? ::pread(lock.get(), text, sizeof text - 1, 0) : 0;
    char* end = nullptr;
    if (got > 0) epoch = std::strtoll(text, &end, 10);
    if (data_bytes <= 0 || got <= 0 || end == text) {
        // A new sink: its first frame is this write's.
        epoch = when;
        char stamp[24];
        const auto [stamp_end, ec] = std::to_chars(stamp, stamp + sizeof stamp, epoch);
        const auto stamp_size = static_cast<std::size_t>(stamp_end - stamp);
        if (::ftruncate(lock.get(), 0) != 0 || !pwrite_all(lock.get(), stamp, stamp_size, 0) ||
            ::ftruncate(sink.get(), 0) != 0)
            return HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
        data_bytes = 0;
    }
    // Frame of `when` on the sink's time line, rounded to the nearest frame.
    // (The stamp comes from a file: the arithmetic is wide enough for any two 64-bit times.)
    const __int128 delta = (static_cast<__int128>(when) - epoch) * kMixRate;
    __int128 first = (delta >= 0 ? delta + 500'000'000 : delta - 500'000'000) / 1'000'000'000;
    std::size_t skip = 0;
    if (first < 0) {  // before the sink began: only the part after its start lands
        skip = static_cast<std::size_t>(std::min<__int128>(-first, count));
        first = 0;
    }
    if (skip == count) return S_OK;
    const std::size_t n = count - skip;
    // A WAV data chunk holds at most 4 GiB: a write beyond it (a sink hours long, or a damaged
    // stamp) is refused and the sink is left as it is.
    if ((first + n) * block > kMaxDataBytes) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    const std::size_t have = static_cast<std::size_t>(data_bytes) / block;
    const float* add = frames + skip * channels;
    scratch.resize(n * channels);
    float* mix = scratch.data();
    const auto at = static_cast<std::size_t>(first);
    std::size_t overlap = 0;  // samples the sink has already
    if (at < have) {
        overlap = std::min(n, have - at) * channels;
        if (!pread_all(sink.get(), mix, overlap * sizeof(float), static_cast<off_t>(kHeader + at * block)))
            return HRESULT_FROM_WIN32(ERROR_READ_FAULT);
        for (std::size_t i = 0; i < overlap; ++i) mix[i] += add[i];
    }
    std::copy(add + overlap, add + n * channels, mix + overlap);
    if (!pwrite_all(sink.get(), mix, n * block, static_cast<off_t>(kHeader + at * block)))
        return HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
    const std::size_t total = std::max(have, at + n) * block;  // a gap before `at` reads as silence
    const Header head = header(channels, total);
    if (!pwrite_all(sink.get(), head.data(), head.size(), 0)) return HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
    return S_OK;
}

HRESULT read_sink(const GUID& guid, std::vector<float>* samples, unsigned* channels) {
    if (!samples) return E_POINTER;
    samples->clear();
    WavFile file;
    const HRESULT hr = read_wav(endpoint_dir(guid) / "sink.wav", &file);
    if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
        if (channels) *channels = mix_format(guid).Format.nChannels;
        return S_OK;
    }
    if (FAILED(hr)) return hr;
    if (file.format.type != SampleFormat::Type::ieee_float || file.format.rate != kMixRate)
        return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    samples->resize(file.data.size() / sizeof(float));
    std::memcpy(samples->data(), file.data.data(), samples->size() * sizeof(float));
    if (channels) *channels = file.format.channels;
    return S_OK;
}

HRESULT read_sink_frames(const GUID& guid, std::int64_t when, std::int64_t offset, std::size_t count,
                         std::vector<float>* samples, unsigned* channels) {
    SinkFiles files(guid);
    return read_sink_frames(files, mix_format(guid).Format.nChannels, when, offset, count, samples, channels);
}

HRESULT read_sink_frames(SinkFiles& files, unsigned silence_channels, std::int64_t when, std::int64_t offset,
                         std::size_t count, std::vector<float>* samples, unsigned* channels) {
    if (!samples) return E_POINTER;
    files.follow_root();
    unsigned ch = silence_channels;
    auto silence = [&] {
        samples->assign(count * ch, 0.0f);
        if (channels) *channels = ch;
        return S_OK;
    };
    Fd lock(::open(files.lock().c_str(), O_RDONLY | O_CLOEXEC));
    if (lock.get() < 0) return silence();  // nothing played yet
    while (::flock(lock.get(), LOCK_SH) != 0)
        if (errno != EINTR) return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    Fd sink(::open(files.wav().c_str(), O_RDONLY | O_CLOEXEC));
    if (sink.get() < 0) return silence();
    std::uint8_t head[kHeader];
    if (!pread_all(sink.get(), head, kHeader, 0)) return silence();
    std::uint16_t sink_channels = 0;
    std::memcpy(&sink_channels, head + 22, 2);
    if (sink_channels < 1 || sink_channels > 8) return silence();
    const long long data_bytes = sink_data_bytes(sink.get(), sink_channels);
    char text[32] = {};
    char* end = nullptr;
    const ssize_t got = ::pread(lock.get(), text, sizeof text - 1, 0);
    const std::int64_t epoch = got > 0 ? std::strtoll(text, &end, 10) : 0;
    if (data_bytes <= 0 || got <= 0 || end == text) return silence();
    ch = sink_channels;
    samples->assign(count * ch, 0.0f);
    if (channels) *channels = ch;
    // The frame of `when`, as mix_into_sink places it, then the offset.
    const __int128 delta = (static_cast<__int128>(when) - epoch) * kMixRate;
    const __int128 first = (delta >= 0 ? delta + 500'000'000 : delta - 500'000'000) / 1'000'000'000 + offset;
    const std::size_t block = ch * sizeof(float);
    const auto have = static_cast<__int128>(static_cast<std::size_t>(data_bytes) / block);
    const __int128 from = std::max<__int128>(first, 0);
    const __int128 to = std::min<__int128>(first + static_cast<__int128>(count), have);
    if (from >= to) return S_OK;
    const auto at = static_cast<std::size_t>(from - first);
    const auto n = static_cast<std::size_t>(to - from);
    if (!pread_all(sink.get(), samples->data() + at * ch, n * block, static_cast<off_t>(kHeader + static_cast<std::size_t>(from) * block)))
        return HRESULT_FROM_WIN32(ERROR_READ_FAULT);
    return S_OK;
}

void clear_sink(const GUID& guid) {
    std::error_code ec;
    std::filesystem::remove(endpoint_dir(guid) / "sink.wav", ec);
}

}  // namespace win32::audio::engine
