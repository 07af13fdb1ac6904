// Sample formats, sample conversion, channel conversion and the resampler.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <numeric>

#include "audio/engine_format.h"

namespace win32::audio::engine {

// Checks Windows wave formats, converts interleaved client samples to and from 32-bit float, and
// changes channel counts and sample rates. Rendering runs decode, remix, then Resampler push and
// pull; capture runs remix, push, pull, then encode. decode, encode and remix keep no state and
// trust the caller's buffer sizes. A Resampler carries input history and frame counters from call
// to call, so each sound needs its own, and its calls must not overlap. input_needed tells how
// much to push for a wanted output, and available how much pull can give.
std::optional<SampleFormat> sample_format(const WAVEFORMATEX* wf, std::size_t size) {
    // The 16 bytes before cbSize are enough for a plain format, so cbSize is read only after the
    // larger size check below.
    if (!wf || size < sizeof(WAVEFORMATEX) - sizeof(WORD)) return std::nullopt;
    SampleFormat f;
    f.channels = wf->nChannels;
    f.rate = wf->nSamplesPerSec;
    f.bits = wf->wBitsPerSample;
    unsigned valid_bits = f.bits;
    switch (wf->wFormatTag) {
    case WAVE_FORMAT_PCM: f.type = SampleFormat::Type::pcm; break;
    case WAVE_FORMAT_IEEE_FLOAT: f.type = SampleFormat::Type::ieee_float; break;
    case WAVE_FORMAT_EXTENSIBLE: {
        if (size < sizeof(WAVEFORMATEXTENSIBLE) || wf->cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX))
            return std::nullopt;
        const auto* ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(wf);
        const GUID sub = ext->SubFormat;
        if (sub == KSDATAFORMAT_SUBTYPE_PCM) {
            f.type = SampleFormat::Type::pcm;
        } else if (sub == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT) {
            f.type = SampleFormat::Type::ieee_float;
        } else {
            return std::nullopt;
        }
        // Zero valid bits is taken to mean that the whole container is used.
        valid_bits = ext->Samples.wValidBitsPerSample ? ext->Samples.wValidBitsPerSample : f.bits;
        break;
    }
    default: return std::nullopt;
    }
    if (f.type == SampleFormat::Type::pcm && f.bits != 16 && f.bits != 24 && f.bits != 32) return std::nullopt;
    if (f.type == SampleFormat::Type::ieee_float && f.bits != 32) return std::nullopt;
    // The valid bit count is checked but not kept: 24 valid bits in a 32-bit container pass as
    // plain 32-bit samples.
    if (valid_bits == 0 || valid_bits > f.bits) return std::nullopt;
    if (f.channels == 0 || f.channels > 8) return std::nullopt;
    if (f.rate < 1000 || f.rate > 384000) return std::nullopt;
    // The derived fields must agree with the basic ones. The limits above come first and keep the
    // product far inside 32 bits.
    if (wf->nBlockAlign != f.block_align() || wf->nAvgBytesPerSec != f.rate * f.block_align()) return std::nullopt;
    return f;
}

// Four channels are named as front and back pairs because the four lowest speaker bits would mean
// left, right, centre and low frequency.
DWORD default_channel_mask(unsigned channels) {
    switch (channels) {
    case 1: return KSAUDIO_SPEAKER_MONO;
    case 2: return KSAUDIO_SPEAKER_STEREO;
    case 4: return SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT | SPEAKER_BACK_LEFT | SPEAKER_BACK_RIGHT;
    case 6: return KSAUDIO_SPEAKER_STEREO | SPEAKER_FRONT_CENTER | SPEAKER_LOW_FREQUENCY | SPEAKER_BACK_LEFT | SPEAKER_BACK_RIGHT;
    case 8:
        return KSAUDIO_SPEAKER_STEREO | SPEAKER_FRONT_CENTER | SPEAKER_LOW_FREQUENCY | SPEAKER_BACK_LEFT |
               SPEAKER_BACK_RIGHT | SPEAKER_SIDE_LEFT | SPEAKER_SIDE_RIGHT;
    // Other counts take the lowest speaker bits in order: 3 gives binary 111, which is left, right
    // and centre. The count must stay below 32 for the shift to be defined.
    default: return (1u << channels) - 1;
    }
}

// The extensible form is used for each format, even plain 16-bit stereo, and all container bits
// are declared valid.
WAVEFORMATEXTENSIBLE to_waveformat(const SampleFormat& f) {
    WAVEFORMATEXTENSIBLE ext{};
    ext.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    ext.Format.nChannels = static_cast<WORD>(f.channels);
    ext.Format.nSamplesPerSec = f.rate;
    ext.Format.nAvgBytesPerSec = f.rate * f.block_align();
    ext.Format.nBlockAlign = static_cast<WORD>(f.block_align());
    ext.Format.wBitsPerSample = static_cast<WORD>(f.bits);
    ext.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    ext.Samples.wValidBitsPerSample = static_cast<WORD>(f.bits);
    ext.dwChannelMask = default_channel_mask(f.channels);
    ext.SubFormat = f.type == SampleFormat::Type::pcm ? KSDATAFORMAT_SUBTYPE_PCM : KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    return ext;
}

// Integers are divided by half their range, so 16-bit -32768 becomes -1.0 and 16384 becomes 0.5.
// Float samples pass unchanged, even beyond 1.0. The output needs room for frames times channels
// floats.
void decode(const std::uint8_t* in, const SampleFormat& f, std::size_t frames, float* out) {
    const std::size_t n = frames * f.channels;
    if (f.type == SampleFormat::Type::ieee_float) {
        std::memcpy(out, in, n * sizeof(float));
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        switch (f.bits) {
        case 16: {
            std::int16_t v;
            // Copying the bytes avoids an unaligned read, as the input is only a byte pointer.
            std::memcpy(&v, in + 2 * i, 2);
            out[i] = static_cast<float>(v) / 32768.0f;
            break;
        }
        case 24: {
            const std::uint8_t* p = in + 3 * i;
            // The three bytes go into the top of a 32-bit word so that the shift back down extends
            // the sign: FF FF FF becomes FFFFFF00, then -1.
            const std::int32_t v = static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) << 8 |
                                                             static_cast<std::uint32_t>(p[1]) << 16 |
                                                             static_cast<std::uint32_t>(p[2]) << 24) >> 8;
            out[i] = static_cast<float>(v) / 8388608.0f;
            break;
        }
        default: {
            std::int32_t v;
            std::memcpy(&v, in + 4 * i, 4);
            // The largest 32-bit sample rounds to exactly 1.0 as a float; encode's upper limit
            // turns it back into 2147483647.
            out[i] = static_cast<float>(static_cast<double>(v) / 2147483648.0);
            break;
        }
        }
    }
}

namespace {
template <class T>
T quantize(float x, double scale, double lo, double hi) {
    // Scaling and limiting are done in double, which holds each 32-bit limit exactly. The limits
    // must come before the cast, since converting an out-of-range value to an integer is
    // undefined. At 16 bits, 1.0 scales to 32768 and is held at 32767.
    double v = std::nearbyint(static_cast<double>(x) * scale);
    if (!(v >= lo)) v = lo;  // also NaN
    if (v > hi) v = hi;
    return static_cast<T>(v);
}
}  // namespace

// Uses the same scales as decode, so 16-bit and 24-bit samples survive a round trip exactly, while
// 32-bit ones lose low bits to the float.
void encode(const float* in, std::size_t frames, const SampleFormat& f, std::uint8_t* out) {
    const std::size_t n = frames * f.channels;
    if (f.type == SampleFormat::Type::ieee_float) {
        std::memcpy(out, in, n * sizeof(float));
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        switch (f.bits) {
        case 16: {
            const auto v = quantize<std::int16_t>(in[i], 32768.0, -32768.0, 32767.0);
            std::memcpy(out + 2 * i, &v, 2);
            break;
        }
        case 24: {
            const auto v = static_cast<std::uint32_t>(quantize<std::int32_t>(in[i], 8388608.0, -8388608.0, 8388607.0));
            out[3 * i] = static_cast<std::uint8_t>(v);
            out[3 * i + 1] = static_cast<std::uint8_t>(v >> 8);
            out[3 * i + 2] = static_cast<std::uint8_t>(v >> 16);
            break;
        }
        default: {
            const auto v = quantize<std::int32_t>(in[i], 2147483648.0, -2147483648.0, 2147483647.0);
            std::memcpy(out + 4 * i, &v, 4);
            break;
        }
        }
    }
}

// Mono is copied to each output channel, and a mono output takes the average. Other counts match
// channels by index: six to two keeps the first two and drops the rest, and two to four leaves the
// last two silent. Only equal counts allow overlapping buffers.
void remix(const float* in, unsigned ic, std::size_t frames, float* out, unsigned oc) {
    if (ic == oc) {
        std::memmove(out, in, frames * ic * sizeof(float));
        return;
    }
    for (std::size_t f = 0; f < frames; ++f) {
        const float* src = in + f * ic;
        float* dst = out + f * oc;
        if (ic == 1) {
            std::fill(dst, dst + oc, src[0]);
        } else if (oc == 1) {
            float sum = 0;
            for (unsigned c = 0; c < ic; ++c) sum += src[c];
            // Dividing by the channel count keeps full-scale input within range: 1.0 and 1.0 give
            // 1.0, not 2.0.
            dst[0] = sum / static_cast<float>(ic);
        } else {
            for (unsigned c = 0; c < oc; ++c) dst[c] = c < ic ? src[c] : 0.0f;
        }
    }
}

// ---- Resampler ----------------------------------------------------------------------------
namespace {
constexpr int kZeroCrossings = 16;
constexpr int kTableSteps = 256;  // kernel points per input frame
constexpr double kKaiserBeta = 8.6;
constexpr double kCutoff = 0.95;

// Plain division rounds towards zero; this rounds down, so -1 over 160 gives -1 instead of 0. The
// divisor must be positive.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// The modified Bessel function of the first kind and order zero, by its power series (the sum of
// ((x/2)^k / k!)^2), which converges fast for the window's arguments (|x| <= kKaiserBeta).
// std::cyl_bessel_i is not used: it goes through lgamma, which sets the process-wide signgam,
// and streams are opened on several threads at once.
double bessel_i0(double x) {
    const double q = x * x / 4.0;
    double term = 1.0, sum = 1.0;
    // Stops once a term is too small to change the double sum; the cap on k bounds the loop.
    for (int k = 1; k < 500 && term > sum * 1e-17; ++k) {
        term *= q / (static_cast<double>(k) * k);
        sum += term;
    }
    return sum;
}
}  // namespace

Resampler::Resampler(unsigned in_rate, unsigned out_rate, unsigned channels)
    : in_rate_(in_rate), out_rate_(out_rate), channels_(channels), bypass_(in_rate == out_rate) {
    // Reduce the ratio so the position arithmetic stays small.
    const unsigned g = std::gcd(in_rate_, out_rate_);
    in_rate_ /= g;
    out_rate_ /= g;
    // The cutoff is a fraction of the input's half rate. When the rate drops it shrinks too, to
    // keep out tones the output cannot hold: 48000 to 16000 gives 0.95 / 3, about 0.317.
    cutoff_ = kCutoff * std::min(1.0, static_cast<double>(out_rate_) / in_rate_);
    // A lower cutoff needs a longer kernel: half_ is 17 input frames when the rate rises and 51
    // for 48000 to 16000.
    half_ = bypass_ ? 0 : static_cast<int>(std::ceil(kZeroCrossings / cutoff_));
    if (!bypass_) {
        // The extra points cover the far edge and one beyond it, so that tap can read the entry
        // after its index.
        const int points = 2 * half_ * kTableSteps + 2;
        table_.resize(points);
        const double norm = bessel_i0(kKaiserBeta);
        for (int i = 0; i < points; ++i) {
            const double d = static_cast<double>(i) / kTableSteps - half_;
            const double x = d / half_;
            // Also keeps the square root below from getting a negative argument at the last point.
            if (std::abs(x) >= 1.0) {
                table_[i] = 0.0f;
                continue;
            }
            const double arg = std::numbers::pi * cutoff_ * d;
            const double sinc = d == 0.0 ? 1.0 : std::sin(arg) / arg;
            const double window = bessel_i0(kKaiserBeta * std::sqrt(1.0 - x * x)) / norm;
            table_[i] = static_cast<float>(cutoff_ * sinc * window);
        }
    }
    reset();
}

void Resampler::reset() {
    input_.assign(static_cast<std::size_t>(half_) * channels_, 0.0f);  // lead-in of silence
    base_ = 0;
    // The silent lead-in counts as pushed frames, so the first real frame has index half_. input_
    // holds the frames from base_ up to, not including, pushed_.
    pushed_ = half_;
    produced_ = 0;
}

std::size_t Resampler::latency() const {
    return static_cast<std::size_t>((static_cast<std::int64_t>(half_) * out_rate_ + in_rate_ / 2) / in_rate_);
}

// Takes a distance in input frames from the kernel's centre and interpolates linearly between
// table points; outside the table the weight is zero.
float Resampler::tap(double distance) const {
    const double pos = (distance + half_) * kTableSteps;
    if (pos <= 0.0 || pos >= static_cast<double>(table_.size() - 1)) return 0.0f;
    const auto i = static_cast<std::size_t>(pos);
    const float t = static_cast<float>(pos - static_cast<double>(i));
    return table_[i] + (table_[i + 1] - table_[i]) * t;
}

void Resampler::push(const float* frames, std::size_t count) {
    input_.insert(input_.end(), frames, frames + count * channels_);
    pushed_ += static_cast<std::int64_t>(count);
}

std::size_t Resampler::available() const {
    if (bypass_) return static_cast<std::size_t>(pushed_ - produced_);
    // Output n is ready when floor(n * in / out) + half_ < pushed_.
    const std::int64_t last = pushed_ - 1 - half_;
    if (last < 0) return 0;
    // Counts the outputs whose whole input position is at most last. For 44100 to 48000 (147 to
    // 160), 441 frames after a reset make last 440, and 70559 / 147 + 1 gives 480.
    const std::int64_t total = floor_div((last + 1) * out_rate_ - 1, in_rate_) + 1;
    return static_cast<std::size_t>(std::max<std::int64_t>(0, total - produced_));
}

std::size_t Resampler::input_needed(std::size_t out_frames) const {
    if (out_frames == 0) return 0;
    const std::int64_t n_last = produced_ + static_cast<std::int64_t>(out_frames) - 1;
    // The inverse of available: 480 outputs at 147 to 160 end at input position 440, which needs
    // 440 + 17 + 1 = 458 frames, of which the lead-in supplies 17.
    const std::int64_t need = bypass_ ? n_last + 1 : floor_div(n_last * in_rate_, out_rate_) + half_ + 1;
    return static_cast<std::size_t>(std::max<std::int64_t>(0, need - pushed_));
}

// May give fewer frames than asked and leaves the rest of the output untouched, so a caller
// wanting silence there must fill it beforehand.
std::size_t Resampler::pull(float* out, std::size_t max_frames) {
    const std::size_t count = std::min(max_frames, available());
    if (bypass_) {
        std::memcpy(out, input_.data(), count * channels_ * sizeof(float));
        input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(count * channels_));
        produced_ += static_cast<std::int64_t>(count);
        base_ += static_cast<std::int64_t>(count);
        return count;
    }
    for (std::size_t k = 0; k < count; ++k, ++produced_) {
        // The position is worked out afresh from the output count in integers, so no rounding
        // error builds up over a long stream.
        const std::int64_t num = produced_ * in_rate_;
        const std::int64_t whole = num / out_rate_;
        const double frac = static_cast<double>(num % out_rate_) / out_rate_;
        float* o = out + k * channels_;
        std::fill(o, o + channels_, 0.0f);
        // The upper end needs no check, because available admits only outputs whose last frame has
        // been pushed.
        for (std::int64_t i = whole - half_ + 1; i <= whole + half_; ++i) {
            // The first outputs reach back before frame 0, which counts as silence.
            if (i < base_) continue;
            const float w = tap(static_cast<double>(i - whole) - frac);
            const float* in = input_.data() + static_cast<std::size_t>(i - base_) * channels_;
            for (unsigned c = 0; c < channels_; ++c) o[c] += w * in[c];
        }
    }
    // Drop the frames no later output reaches.
    const std::int64_t keep_from = floor_div(produced_ * in_rate_, out_rate_) - half_ + 1;
    if (keep_from > base_) {
        // The limit keeps the erase within the held frames, and base_ must advance by the same
        // amount to keep indices true.
        const auto drop = static_cast<std::size_t>(std::min<std::int64_t>(keep_from, pushed_) - base_);
        input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(drop * channels_));
        base_ += static_cast<std::int64_t>(drop);
    }
    return count;
}

}  // namespace win32::audio::engine
