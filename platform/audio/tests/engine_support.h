// Helpers of the engine tests: endpoints on a temporary machine root under virtual time, WAV
// signals, and driving audio clients period by period.
#pragma once

#include <gtest/gtest.h>

#include <audioclient.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

#include "audio/engine.h"
#include "audio/engine_wav.h"
#include "win32/clock.h"
#include "win32/handle.h"
#include "win32/synch.h"
#include "win32/test_support.h"

namespace engine_test {

namespace engine = win32::audio::engine;
using engine::SampleFormat;

// The two ids differ only in their last byte. Fixture code uses the first for the capture endpoint
// and the second for the render endpoint.
inline constexpr GUID kMic{0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x01}};
inline constexpr GUID kSpeaker{0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x02}};

// Shorthand for integer PCM, with arguments in the order bits, channels, rate: pcm(16, 2, 48000)
// is 16-bit stereo at 48 kHz.
inline SampleFormat pcm(unsigned bits, unsigned channels, unsigned rate) {
    return SampleFormat{SampleFormat::Type::pcm, bits, channels, rate};
}
inline SampleFormat ieee(unsigned channels, unsigned rate) {
    return SampleFormat{SampleFormat::Type::ieee_float, 32, channels, rate};
}

// A sine of `frequency` and `amplitude` on every channel, encoded in `format`.
inline std::vector<std::uint8_t> tone(const SampleFormat& format, double frequency, double amplitude, std::size_t frames) {
    // Samples are interleaved, so channel c of frame f sits at f * channels + c. In stereo, frame
    // 3 fills indices 6 and 7.
    std::vector<float> samples(frames * format.channels);
    for (std::size_t f = 0; f < frames; ++f)
        for (unsigned c = 0; c < format.channels; ++c)
            samples[f * format.channels + c] =
                static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(f) / format.rate));
    // The block alignment is the size of one whole frame, 4 bytes for 16-bit stereo. The buffer
    // gets its full size here because encode writes through a bare pointer.
    std::vector<std::uint8_t> bytes(frames * format.block_align());
    engine::encode(samples.data(), frames, format, bytes.data());
    return bytes;
}

// Random samples in `format` (fixed seed).
inline std::vector<std::uint8_t> noise(const SampleFormat& format, std::size_t frames, unsigned seed = 7) {
    // Equal arguments give equal bytes on every run, and different seeds give signals a test can
    // tell apart. The range of 0.9 either way stays inside full scale, so encoding has no need to
    // clip.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-0.9f, 0.9f);
    std::vector<float> samples(frames * format.channels);
    for (auto& s : samples) s = dist(rng);
    std::vector<std::uint8_t> bytes(frames * format.block_align());
    engine::encode(samples.data(), frames, format, bytes.data());
    return bytes;
}

// Turns encoded bytes back into interleaved floats, which lets a test compare them with what the
// engine delivers. The division rounds down, so a partial frame at the end is ignored.
inline std::vector<float> decoded(const SampleFormat& format, const std::vector<std::uint8_t>& bytes) {
    const std::size_t frames = bytes.size() / format.block_align();
    std::vector<float> out(frames * format.channels);
    engine::decode(bytes.data(), format, frames, out.data());
    return out;
}

// Zero crossings per second and RMS of one channel of interleaved samples, over [from, to).
struct ToneMeasure {
    double frequency;
    double rms;
};
inline ToneMeasure measure(const std::vector<float>& samples, unsigned channels, unsigned channel, unsigned rate,
                           std::size_t from, std::size_t to) {
    // Frame numbers of the first and the latest rising crossing, and how many were seen.
    std::size_t first = 0, last = 0, crossings = 0;
    double energy = 0;
    for (std::size_t f = from; f < to; ++f) {
        const float v = samples[f * channels + channel];
        energy += static_cast<double>(v) * v;
        // Only steps from negative to non-negative count, which gives one crossing per cycle of a
        // sine. The test against `from` comes first, so the frame before the range is not read.
        if (f > from && samples[(f - 1) * channels + channel] < 0 && v >= 0) {
            if (crossings == 0) first = f;
            last = f;
            ++crossings;
        }
    }
    // n crossings enclose n - 1 cycles. With 11 crossings whose first and last lie 480 frames
    // apart at 48000 Hz, this is 10 * 48000 / 480 = 1000 Hz. Fewer than two crossings enclose no
    // cycle and give 0, which also avoids dividing by zero.
    const double frequency = crossings > 1 ? (crossings - 1) * static_cast<double>(rate) / static_cast<double>(last - first) : 0;
    // The range must hold at least one frame, since its length is the divisor.
    return {frequency, std::sqrt(energy / static_cast<double>(to - from))};
}

class EngineTest : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the virtual clock scope ends while the machine
    // root still exists.
    win32::testing::TempMachineRoot root;
    win32::clock::VirtualClockScope virtual_time;

    std::u16string capture_id() const { return win32::audio::endpoint_id(eCapture, kMic); }
    std::u16string render_id() const { return win32::audio::endpoint_id(eRender, kSpeaker); }

    void use_wav(const SampleFormat& format, const std::vector<std::uint8_t>& data, bool loop = false) {
        // The directory must exist before the signal is written into it. The configuration follows
        // last, so it names a file that is already there.
        std::filesystem::create_directories(engine::endpoint_dir(kMic));
        ASSERT_EQ(engine::write_wav(engine::endpoint_dir(kMic) / "signal.wav", format, data), S_OK);
        engine::EndpointConfig config;
        config.source.kind = engine::Source::Kind::file;
        // The name is given without a directory; the file itself lies in the endpoint's own
        // directory.
        config.source.file = "signal.wav";
        config.source.loop = loop;
        ASSERT_EQ(engine::write_config(kMic, config), S_OK);
    }

    // An initialised, event-driven client of `id` in `format`.
    IAudioClient3* open(std::u16string_view id, EDataFlow flow, const SampleFormat& format, HANDLE event,
                        REFERENCE_TIME duration = 10'000'000) {
        void* p = nullptr;
        EXPECT_EQ(engine::activate_client(id, flow, IID_IAudioClient3, &p), S_OK);
        auto* client = static_cast<IAudioClient3*>(p);
        const WAVEFORMATEXTENSIBLE wf = engine::to_waveformat(format);
        // Conversion is requested so that `format` may differ from the engine's mix format. The
        // duration counts units of 100 ns, so the default of 10'000'000 is one second, and the
        // periodicity stays 0 as shared mode requires.
        EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED,
                                     AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                                         AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY,
                                     duration, 0, &wf.Format, nullptr),
                  S_OK);
        // An event-driven stream needs its event before Start, or Start fails.
        EXPECT_EQ(client->SetEventHandle(event), S_OK);
        // The caller owns this reference and has to release it.
        return client;
    }

public:
    // Runs `periods` engine periods of `streams` started streams (all started at one time):
    // each period ends when every stream waits for its next one.
    static void run_periods(int periods, std::size_t streams = 1) {
        // `streams` must match the number of streams that are really waiting. The first call moves
        // time on once they are all blocked, and the second returns when they have blocked again,
        // so the period's work is finished before a test looks at results.
        for (int i = 0; i < periods; ++i) {
            win32::clock::advance_when_blocked(streams);
            win32::clock::wait_until_blocked(streams);
        }
    }

    // Everything the capture client holds, as bytes, with the flags of each packet.
    static std::vector<std::uint8_t> drain(IAudioCaptureClient* capture, unsigned block, std::vector<DWORD>* flags = nullptr) {
        std::vector<std::uint8_t> out;
        for (;;) {
            BYTE* data = nullptr;
            UINT32 frames = 0;
            DWORD f = 0;
            const HRESULT hr = capture->GetBuffer(&data, &frames, &f, nullptr, nullptr);
            EXPECT_TRUE(SUCCEEDED(hr));
            // An empty buffer is reported with a success code other than S_OK. It therefore passes
            // the check above and ends the loop here, while a real error fails the check and ends
            // it too.
            if (hr != S_OK) break;
            // The bytes are copied before ReleaseBuffer, because the packet pointer is valid only
            // until then.
            out.insert(out.end(), data, data + frames * block);
            if (flags) flags->push_back(f);
            EXPECT_EQ(capture->ReleaseBuffer(frames), S_OK);
        }
        return out;
    }
};

}  // namespace engine_test
