// The render path with the relay's meeting app and the codec notebook's speaker: silence until
// the ring holds 30 ms, the fade-in, bit-exact copying once settled, overflow and underrun.
#include <cmath>

#include "audio_fixture.h"
#include "pass_through_capture.h"
#include "soundry/audio/render_interface.h"

namespace render_test {

using namespace audio_fixture;

// A cosine (non-zero first frame) of `hz` at `dbfs`, 16-bit interleaved, `channels` equal.
std::vector<std::uint8_t> Tone16(double hz, double dbfs, unsigned rate, unsigned channels, double seconds) {
    const double amplitude = std::pow(10.0, dbfs / 20.0);
    const std::size_t frames = static_cast<std::size_t>(rate * seconds);
    std::vector<std::uint8_t> out(frames * channels * 2);
    for (std::size_t n = 0; n < frames; ++n) {
        // The phase starts at 0, so frame 0 carries the full amplitude: at -12 dBFS that is 0.2512
        // * 32767, rounded to 8231.
        const auto v = static_cast<std::int16_t>(std::lround(amplitude * 32767.0 * std::cos(2 * M_PI * hz * n / rate)));
        for (unsigned c = 0; c < channels; ++c) std::memcpy(&out[(n * channels + c) * 2], &v, 2);
    }
    return out;
}

// Runs a capture and a render stream against one relay. Begin starts both and lets the meeting app
// play `far`; the tests then judge the result by the speaker's sink or by the traces.
struct RenderPath : AudioFixture {
    PassThroughCapture capture;
    CRenderInterface render;
    std::u16string speaker;

    void SetUp() override {
        AudioFixture::SetUp();
        speaker = EndpointId("Realtek Speaker");
        const std::u16string mic = EndpointId("Realtek Microphone");
        capture.SetMuteWindow(window->hwnd());
        render.SetMuteWindow(window->hwnd());
        capture.SetEndpointIdText(mic.c_str());
        render.SetEndpointIdText(speaker.c_str());
        ASSERT_EQ(capture.BindPhysicalEndpoint(), S_OK);
        ASSERT_EQ(render.BindPhysicalEndpoint(), S_OK);
        PublishRelay();
    }
    void TearDown() override {
        // Both streams stop before the base fixture is torn down, since their threads use its
        // window and relay.
        render.Stop();
        capture.Stop();
        AudioFixture::TearDown();
    }
    void Begin(const SampleFormat& format, std::vector<std::uint8_t> far, int drift = 0) {
        // The streams start before the app does. Begin returns once the relay reports that the app
        // has begun, so a test can go straight on to wait for sound.
        render.Start();
        capture.Start();
        relay->start_app(format, std::move(far), false, drift);
        ASSERT_TRUE(RunUntil([&] { return relay->began(); }));
    }
    // The speaker's sink (the first channel).
    std::vector<float> Sink() {
        std::vector<float> samples;
        unsigned channels = 0;
        const auto parsed = win32::audio::parse_endpoint_id(speaker);
        win32::audio::engine::read_sink(parsed->second, &samples, &channels);
        std::vector<float> first;
        // Samples are interleaved, so stepping by `channels` keeps the first of each frame. While
        // the channel count is still 0 the loop does not run, which also avoids a step of 0.
        for (std::size_t i = 0; channels && i < samples.size(); i += channels) first.push_back(samples[i]);
        return first;
    }
};

TEST_F(RenderPath, SilenceThenFadeInThenTheRelaysBytesUnchanged) {
    const SampleFormat format{SampleFormat::Type::pcm, 16, 2, 48000};
    const auto far = Tone16(1000, -12, 48000, 2, 1.0);
    Begin(format, far);
    ASSERT_TRUE(RunUntil([&] { return Sink().size() > 48000 * 3 / 4; }));
    const std::vector<float> sink = Sink();

    // The first non-zero sample marks the first relay frame. This holds even under the fade: 8231
    // at gain 0.001 is 8.2, truncated to 8 and not to 0.
    std::size_t start = 0;
    while (start < sink.size() && sink[start] == 0.0f) ++start;
    ASSERT_LT(start, sink.size());
    EXPECT_GE(start, 48000u * 30 / 1000) << "the first 30 ms are silent";

    // The fade: each frame's gain steps 0.001 of the way to 1, the samples truncated to 16 bits;
    // once within 0.001 of 1 the bytes are copied.
    float gain = 0.0f;
    // 0 means that the fade is still running. The index is set once and from then on selects the
    // stricter comparison.
    std::size_t copied_from = 0;
    // The offset is 4 bytes per frame (two 16-bit channels), so n * 4 indexes the first channel
    // and also keeps the read inside `far`.
    for (std::size_t n = 0; start + n < sink.size() && n * 4 < far.size() && n < 30000; ++n) {
        std::int16_t v;
        std::memcpy(&v, &far[n * 4], 2);
        gain += 0.001f * (1.0f - gain);
        const float plain = static_cast<float>(v / 32768.0);
        // The multiplication is done in float and only then widened, and the cast below truncates
        // toward zero. The comparison is exact, so another order or rounding could differ in the
        // last bit.
        const double product = static_cast<double>(plain * gain) * 32768.0;
        const float faded = static_cast<float>(static_cast<std::int16_t>(product) / 32768.0);
        const float got = sink[start + n];
        // Only a frame whose faded and plain values differ can show the switch to copying. At a
        // zero crossing, such as n = 12 of the 48-frame period, both are 0 and the frame proves
        // nothing.
        if (got == plain && faded != plain && !copied_from) copied_from = n;
        if (copied_from)
            ASSERT_EQ(got, plain) << "frame " << n;
        else
            ASSERT_EQ(got, faded) << "frame " << n;
    }
    EXPECT_GT(copied_from, 6000u);   // 0.999^n < 0.001 takes about 6900 frames
    EXPECT_LT(copied_from, 7500u);
}

// Float samples (32-bit) of a cosine, `channels` equal.
std::vector<std::uint8_t> ToneFloat(double hz, double dbfs, unsigned rate, unsigned channels, double seconds) {
    const double amplitude = std::pow(10.0, dbfs / 20.0);
    const std::size_t frames = static_cast<std::size_t>(rate * seconds);
    std::vector<std::uint8_t> out(frames * channels * 4);
    for (std::size_t n = 0; n < frames; ++n) {
        // Full scale is 1.0 here and nothing is rounded to an integer, so the first sample at -12
        // dBFS is about 0.2512.
        const float v = static_cast<float>(amplitude * std::cos(2 * M_PI * hz * n / rate));
        for (unsigned c = 0; c < channels; ++c) std::memcpy(&out[(n * channels + c) * 4], &v, 4);
    }
    return out;
}

TEST_F(RenderPath, FloatStreamsPassUnchangedAlsoDuringTheFadeIn) {
    const SampleFormat format{SampleFormat::Type::ieee_float, 32, 2, 48000};
    const auto far = ToneFloat(1000, -12, 48000, 2, 0.5);
    Begin(format, far);
    ASSERT_TRUE(RunUntil([&] { return Sink().size() > 48000 / 2; }));
    const std::vector<float> sink = Sink();
    std::size_t start = 0;
    while (start < sink.size() && sink[start] == 0.0f) ++start;
    // 12000 frames are more than the roughly 6900 that the 16-bit fade lasts, so a gain applied to
    // float samples would show up in the loop.
    ASSERT_LT(start + 12000, sink.size());
    for (std::size_t n = 0; n < 12000; ++n) {
        float v;
        // A frame is 8 bytes (two 32-bit channels), so n * 8 is the first channel of frame n.
        std::memcpy(&v, &far[n * 8], 4);
        ASSERT_EQ(sink[start + n], v) << "frame " << n;
    }
}

TEST_F(RenderPath, A24BitMonoStreamPlaysAtItsLevel) {
    // 24-bit tone samples, packed.
    const unsigned rate = 44100;
    const auto f16 = Tone16(1000, -12, rate, 1, 1.0);
    std::vector<std::uint8_t> far;
    for (std::size_t i = 0; i < f16.size(); i += 2) {
        // A zero low byte below the two little-endian bytes multiplies the 16-bit value by 256,
        // which leaves the level relative to full scale unchanged.
        far.push_back(0);
        far.push_back(f16[i]);
        far.push_back(f16[i + 1]);
    }
    Begin(SampleFormat{SampleFormat::Type::pcm, 24, 1, rate}, far);
    ASSERT_TRUE(RunUntil([&] { return Sink().size() > 48000; }));
    const std::vector<float> sink = Sink();
    std::size_t start = 0;
    while (start < sink.size() && sink[start] == 0.0f) ++start;
    // After the fade (about 0.15 s at 44.1 kHz), over 0.5 s.
    double sum = 0;
    // Skipping 9600 sink frames (0.2 s at 48 kHz) clears the fade; the 24000 after them are
    // measured.
    const std::size_t from = start + 48000 / 5, count = 48000 / 2;
    ASSERT_LT(from + count, sink.size());
    for (std::size_t i = from; i < from + count; ++i) sum += double{sink[i]} * sink[i];
    const double rms_db = 10 * std::log10(sum / count);
    // A cosine's RMS lies 3.01 dB below its peak, so about -15 dBFS is expected. The level is
    // compared, not the samples, because the 44.1 kHz mono stream does not map one to one onto the
    // sink's frames.
    EXPECT_NEAR(rms_db, -12.0 - 3.0103, 1.0);
}

TEST_F(RenderPath, ARelayFasterThanTheSpeakerOverfillsTheRingAndEndsTheStreaming) {
    // The positive drift makes the relay run fast; the underrun test below uses a negative one to
    // make it slow.
    Begin(SampleFormat{SampleFormat::Type::pcm, 16, 2, 48000}, Tone16(1000, -12, 48000, 2, 2.0), 500000);
    ASSERT_TRUE(RunUntil([&] { return traces.count("[ren] stream stopped\n") >= 1; }));
    // These two checks rule out the other causes of a stop, an underrun and a failing relay, which
    // leaves the overfilled ring.
    EXPECT_EQ(traces.count("[ren] ring buffer valid size is too small\n"), 0u);
    EXPECT_EQ(traces.count_containing("[ren] virtual stream error"), 0u);
    ASSERT_TRUE(RunUntil([&] { return traces.count("[ren] ePhysicalStreaming\n") >= 2; }));  // and starts again
}

TEST_F(RenderPath, AnUnderrunEndsTheStreamingAndTheNextStartFadesInAgain) {
    Begin(SampleFormat{SampleFormat::Type::pcm, 16, 2, 48000}, Tone16(1000, -12, 48000, 2, 2.0), -300000);
    ASSERT_TRUE(RunUntil([&] { return traces.count("[ren] ring buffer valid size is too small\n") >= 1; }));
    EXPECT_EQ(traces.count("[ren] StreamState::idle\n"), 1u);
    // The gain trace has to appear a second time, so the settled gain of the first streaming is
    // not carried into the next.
    ASSERT_TRUE(RunUntil([&] { return traces.count_containing("m_currentGain: 1.000000 (0.000000)") >= 2; }));
    EXPECT_GE(traces.count("[ren] ePhysicalStreaming\n"), 2u);
}

}  // namespace render_test
