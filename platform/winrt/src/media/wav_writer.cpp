// The WAV file writer of the file output nodes.
#include "wav_writer.h"

#include "audio/engine.h"
#include "audio/engine_wav.h"

namespace winrt::impl {

namespace engine = win32::audio::engine;

// Turns a stream of float frames into a WAV file of a chosen sample format. open() writes a header
// made for no samples at all, write() remixes, resamples where the rates differ, encodes and
// appends, and finish() goes back to fill in the two sizes. The calls have to come in that order;
// write() does nothing without an open file or once a write has failed.
bool WavWriter::open(const std::filesystem::path& path, const engine::SampleFormat& format) {
    close();
    format_ = format;
    data_bytes_ = 0;
    failed_ = false;
    out_ = std::fopen(path.c_str(), "wb");
    if (!out_) return false;
    const auto header = engine::wav_image(format, {});
    header_size_ = header.size();
    if (std::fwrite(header.data(), 1, header.size(), out_) != header.size()) return false;
    resampler_.reset();
    if (format.rate != engine::kMixRate) resampler_ = std::make_unique<engine::Resampler>(engine::kMixRate, format.rate, format.channels);
    return true;
}

void WavWriter::write(const float* frames, std::size_t count, unsigned channels) {
    if (!out_ || failed_) return;
    remixed_.resize(count * format_.channels);
    engine::remix(frames, channels, count, remixed_.data(), format_.channels);
    const float* samples = remixed_.data();
    if (resampler_) {
        // The resampler was built for the file's channel count, so the remix has to come first.
        resampler_->push(remixed_.data(), count);
        resampled_.resize((resampler_->available() + 1) * format_.channels);
        count = resampler_->pull(resampled_.data(), resampler_->available());
        samples = resampled_.data();
    }
    encoded_.resize(count * format_.block_align());
    engine::encode(samples, count, format_, encoded_.data());
    if (std::fwrite(encoded_.data(), 1, encoded_.size(), out_) != encoded_.size()) failed_ = true;
    data_bytes_ += encoded_.size();
}

bool WavWriter::finish() {
    if (!out_ || failed_) return false;
    // The RIFF size leaves out the chunk's own id and size field, 8 bytes: a 44-byte header with
    // 1000 data bytes gives 1036. Both size fields hold 32 bits, hence the limit below.
    const std::uint64_t riff = header_size_ - 8 + data_bytes_;
    if (riff > 0xFFFFFFFFu) return false;
    auto put = [&](long at, std::uint64_t v) {
        std::uint8_t le[4];
        for (int i = 0; i < 4; ++i) le[i] = static_cast<std::uint8_t>(v >> (8 * i));
        return std::fseek(out_, at, SEEK_SET) == 0 && std::fwrite(le, 1, 4, out_) == 4;
    };
    // The RIFF chunk's size, and the data chunk's (the header's last field).
    const bool ok = put(4, riff) && put(static_cast<long>(header_size_) - 4, data_bytes_);
    const bool closed = std::fclose(out_) == 0;
    out_ = nullptr;
    return ok && closed;
}

void WavWriter::close() {
    if (out_) std::fclose(out_);
    out_ = nullptr;
}

}  // namespace winrt::impl
