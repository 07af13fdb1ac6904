#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>

#include "../src/engine/engine_internal.h"
#include "engine_support.h"

namespace engine_sink_test {

using namespace engine_test;

namespace {
constexpr std::int64_t kMs = 1'000'000;
}

// Writes land on the sink's time line: later ones after a silent gap, overlapping ones added,
// the part before the sink's start dropped.
TEST(EngineSink, WritesMixOnOneTimeLine) {
    win32::testing::TempMachineRoot root;
    const std::int64_t t0 = 1'700'000'000'000 * kMs;
    const std::vector<float> a(480 * 2, 0.25f), b(480 * 2, 0.5f);
    ASSERT_EQ(engine::mix_into_sink(kSpeaker, 2, t0, a.data(), 480), S_OK);
    ASSERT_EQ(engine::mix_into_sink(kSpeaker, 2, t0 + 20 * kMs, b.data(), 480), S_OK);   // frames 960..1439
    ASSERT_EQ(engine::mix_into_sink(kSpeaker, 2, t0 + 25 * kMs, a.data(), 480), S_OK);   // frames 1200..1679
    ASSERT_EQ(engine::mix_into_sink(kSpeaker, 2, t0 - 5 * kMs, b.data(), 480), S_OK);    // frames -240..239
    std::vector<float> sink;
    unsigned channels = 0;
    ASSERT_EQ(engine::read_sink(kSpeaker, &sink, &channels), S_OK);
    ASSERT_EQ(channels, 2u);
    ASSERT_EQ(sink.size(), 1680u * 2);
    auto at = [&](std::size_t frame) { return sink[frame * 2 + 1]; };
    EXPECT_EQ(at(0), 0.75f);
    EXPECT_EQ(at(240), 0.25f);
    EXPECT_EQ(at(600), 0.0f);
    EXPECT_EQ(at(1000), 0.5f);
    EXPECT_EQ(at(1300), 0.75f);
    EXPECT_EQ(at(1679), 0.25f);
}

// A sink that is not the engine's (or has another channel count) starts again, a new epoch
// with it.
TEST(EngineSink, AForeignSinkStartsAfresh) {
    win32::testing::TempMachineRoot root;
    std::filesystem::create_directories(engine::endpoint_dir(kSpeaker));
    std::ofstream(engine::endpoint_dir(kSpeaker) / "sink.wav") << "not a wave file at all, but long enough to look like one";
    const std::vector<float> mono(480, 0.5f);
    ASSERT_EQ(engine::mix_into_sink(kSpeaker, 1, 5 * kMs, mono.data(), 480), S_OK);
    const std::vector<float> stereo(480 * 2, 0.25f);
    ASSERT_EQ(engine::mix_into_sink(kSpeaker, 2, 50 * kMs, stereo.data(), 480), S_OK);
    std::vector<float> sink;
    unsigned channels = 0;
    ASSERT_EQ(engine::read_sink(kSpeaker, &sink, &channels), S_OK);
    EXPECT_EQ(channels, 2u);
    EXPECT_EQ(sink, stereo);
    engine::clear_sink(kSpeaker);
    ASSERT_EQ(engine::read_sink(kSpeaker, &sink, &channels), S_OK);
    EXPECT_TRUE(sink.empty());
}

// A damaged epoch stamp, or a write that would take the sink past what a WAV file can hold,
// is refused and leaves the sink as it was.
TEST(EngineSink, AWriteBeyondWhatTheSinkCanHoldIsRefused) {
    win32::testing::TempMachineRoot root;
    const std::vector<float> first(480 * 2, 0.25f), later(480 * 2, 0.5f);
    for (const char* stamp : {"-9223372036854775808", "9223372036854775807", "1"}) {
        SCOPED_TRACE(stamp);
        engine::clear_sink(kSpeaker);
        ASSERT_EQ(engine::mix_into_sink(kSpeaker, 2, 1'000 * kMs, first.data(), 480), S_OK);
        std::ofstream(engine::endpoint_dir(kSpeaker) / "sink.lock", std::ios::trunc) << stamp;
        const std::int64_t when = stamp[0] == '-' ? INT64_MAX : stamp[0] == '9' ? INT64_MIN : 1'000'000 * kMs * 1'000;
        const HRESULT hr = engine::mix_into_sink(kSpeaker, 2, when, later.data(), 480);
        std::vector<float> sink;
        unsigned channels = 0;
        ASSERT_EQ(engine::read_sink(kSpeaker, &sink, &channels), S_OK);
        if (stamp[0] == '9') {
            EXPECT_EQ(hr, S_OK);  // long before the sink began: nothing lands
        } else {
            EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
        }
        EXPECT_EQ(sink, first);
    }
}

// A noise source is repeatable for its seed and stays within its amplitude.
TEST_F(EngineTest, NoiseSourceIsSeeded) {
    engine::EndpointConfig config;
    config.source = *engine::parse_source("noise 0.3 42");
    config.channels = 1;
    ASSERT_EQ(engine::write_config(kMic, config), S_OK);
    const SampleFormat format = ieee(1, 48000);
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    IAudioClient3* first = open(capture_id(), eCapture, format, event);
    IAudioClient3* second = open(capture_id(), eCapture, format, event);
    void* p = nullptr;
    ASSERT_EQ(first->GetService(IID_IAudioCaptureClient, &p), S_OK);
    auto* c1 = static_cast<IAudioCaptureClient*>(p);
    ASSERT_EQ(second->GetService(IID_IAudioCaptureClient, &p), S_OK);
    auto* c2 = static_cast<IAudioCaptureClient*>(p);
    ASSERT_EQ(first->Start(), S_OK);
    ASSERT_EQ(second->Start(), S_OK);
    run_periods(3, 2);
    const auto x = decoded(format, drain(c1, 4)), y = decoded(format, drain(c2, 4));
    ASSERT_EQ(x.size(), 1440u);
    EXPECT_EQ(x, y);
    EXPECT_TRUE(std::all_of(x.begin(), x.end(), [](float v) { return std::abs(v) <= 0.3f; }));
    EXPECT_GT(measure(x, 1, 0, 48000, 0, 1440).rms, 0.1);
    c1->Release();
    c2->Release();
    first->Release();
    second->Release();
    CloseHandle(event);
}

}  // namespace engine_sink_test
