// The engine's periods in a steady stream: they allocate no memory (a real-time thread that
// allocates every 10 ms stalls in the kernel's memory management on a loaded machine), and the
// sink's files are named once yet still found when their folder goes or the machine root moves.
#include <gtest/gtest.h>

#include "../src/engine/engine_internal.h"
#include "allocation_count.h"
#include "engine_support.h"

namespace engine_period_test {

using namespace engine_test;
using engine::Stream;

namespace {

constexpr int kPeriods = 40;

// Moves the clock on by `periods` engine periods in one step, once the stream's thread waits for
// its next period, and returns when it waits again: the thread wakes once and runs them all.
void run_at_once(int periods) {
    win32::clock::wait_until_blocked(1);
    win32::clock::advance(std::chrono::milliseconds(10) * periods);
    win32::clock::wait_until_blocked(1);
}

// The allocations of the engine's threads while the stream runs `periods` periods at once.
std::size_t allocations_of(int periods) {
    // The stream's thread first settles in its wait (a client's read may just have woken it).
    win32::clock::wait_until_blocked(1);
    const win32::testing::AllocationCount allocations(win32::testing::AllocationCount::Threads::other_threads);
    run_at_once(periods);
    return static_cast<std::size_t>(allocations.count());
}

struct Allocations {
    std::size_t one;   // while the stream runs one period
    std::size_t many;  // ... and kPeriods periods, on one wake-up each
};

// A started stream after a warm-up, through one period and through kPeriods; `between` runs
// after each (the client's turn). What the thread allocates to wait for its next period is the
// same for both; its periods must add nothing.
template <class Between>
Allocations steady_allocations(Between between) {
    EngineTest::run_periods(3);
    between();
    run_at_once(kPeriods);
    between();
    Allocations a{};
    a.one = allocations_of(1);
    between();
    a.many = allocations_of(kPeriods);
    between();
    return a;
}

constexpr int kAllPeriods = 3 + kPeriods + 1 + kPeriods;

struct RenderCase {
    const char* name;
    SampleFormat client;
    unsigned endpoint_channels;
};

// Render: a client feeding the stream as waveOut does (on the stream's thread, each period),
// through the format conversion and the resampler into the sink.
TEST(EnginePeriods, RenderAllocatesNothingPerPeriod) {
    const RenderCase cases[] = {
        {"16-bit mono at 44.1 kHz to stereo", pcm(16, 1, 44100), 2},
        {"float stereo at the mix format", ieee(2, 48000), 2},
        {"24-bit stereo at 96 kHz to mono", pcm(24, 2, 96000), 1},
    };
    for (const RenderCase& c : cases) {
        SCOPED_TRACE(c.name);
        win32::testing::TempMachineRoot root;
        win32::clock::VirtualClockScope virtual_time;
        engine::EndpointConfig config;
        config.channels = c.endpoint_channels;
        ASSERT_EQ(engine::write_config(kSpeaker, config), S_OK);
        const auto sound = tone(c.client, 440, 0.5, c.client.rate);
        const unsigned block = c.client.block_align();
        std::size_t at = 0;
        Stream stream(kSpeaker, eRender, c.client, c.client.rate / 5);
        ASSERT_EQ(stream.open(), S_OK);
        stream.set_render_feeder([&](Stream& s) {  // keeps the buffer full, going round the tone
            while (s.render_free() > 0) {
                const std::size_t frames = std::min(s.render_free(), (sound.size() - at) / block);
                at = (at + s.queue_render(sound.data() + at, frames) * block) % sound.size();
            }
        });
        stream.start();
        const Allocations a = steady_allocations([] {});
        EXPECT_EQ(a.many, a.one) << "allocations of " << kPeriods << " periods against one period's " << a.one;

        std::vector<float> sink;
        unsigned channels = 0;
        ASSERT_EQ(engine::read_sink(kSpeaker, &sink, &channels), S_OK);
        ASSERT_EQ(channels, c.endpoint_channels);
        EXPECT_EQ(sink.size(), std::size_t{kAllPeriods} * 480 * channels);  // every period played
        const ToneMeasure m = measure(sink, channels, 0, 48000, sink.size() / channels / 2, sink.size() / channels);
        EXPECT_NEAR(m.frequency, 440, 5);
    }
}

struct CaptureCase {
    const char* name;
    SampleFormat client;
    engine::Source source;
    bool echo;  // the microphone also hears the speaker's sink
};

// Capture: the source (and the echo of a speaker that plays), the conversion to the client's
// format and the client's packets, which the client takes between the steps.
TEST(EnginePeriods, CaptureAllocatesNothingPerPeriod) {
    engine::Source tone_source;
    tone_source.kind = engine::Source::Kind::tone;
    tone_source.frequency = 1000;
    tone_source.amplitude = 0.5;
    engine::Source file_source;
    file_source.kind = engine::Source::Kind::file;
    file_source.file = "signal.wav";
    file_source.loop = true;
    engine::Source noise_source;
    noise_source.kind = engine::Source::Kind::noise;
    noise_source.amplitude = 0.1;
    const CaptureCase cases[] = {
        {"a tone to 16-bit stereo at 44.1 kHz", pcm(16, 2, 44100), tone_source, false},
        {"a looped file to float mono", ieee(1, 48000), file_source, false},
        {"noise and an echo to 16-bit stereo", pcm(16, 2, 48000), noise_source, true},
    };
    for (const CaptureCase& c : cases) {
        SCOPED_TRACE(c.name);
        win32::testing::TempMachineRoot root;
        win32::clock::VirtualClockScope virtual_time;
        std::filesystem::create_directories(engine::endpoint_dir(kMic));
        ASSERT_EQ(engine::write_wav(engine::endpoint_dir(kMic) / "signal.wav", pcm(16, 2, 22050),
                                    tone(pcm(16, 2, 22050), 500, 0.5, 2205)),
                  S_OK);
        engine::EndpointConfig config;
        config.source = c.source;
        if (c.echo) {
            config.echo = engine::Echo{kSpeaker, 5, -6, 10};
            // The speaker has played from a second before the capture to beyond its end.
            const auto played = decoded(ieee(2, 48000), noise(ieee(2, 48000), 48000 * 4));
            const std::int64_t now = win32::clock::system_time().count();
            ASSERT_EQ(engine::mix_into_sink(kSpeaker, 2, now - 1'000'000'000, played.data(), 48000 * 4), S_OK);
        }
        ASSERT_EQ(engine::write_config(kMic, config), S_OK);
        Stream stream(kMic, eCapture, c.client, c.client.rate);
        ASSERT_EQ(stream.open(), S_OK);
        std::size_t frames = 0;
        std::size_t heard = 0;  // frames that are not silent
        const auto take = [&] {
            BYTE* data = nullptr;
            UINT32 n = 0;
            DWORD flags = 0;
            while (stream.capture_get(&data, &n, &flags, nullptr) == S_OK) {
                frames += n;
                if (!(flags & AUDCLNT_BUFFERFLAGS_SILENT)) heard += n;
                EXPECT_EQ(flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY, 0u);
                ASSERT_EQ(stream.capture_release(n), S_OK);
            }
        };
        stream.start();
        const Allocations a = steady_allocations(take);
        EXPECT_EQ(a.many, a.one) << "allocations of " << kPeriods << " periods against one period's " << a.one;
        const double expected = kAllPeriods * 480.0 * c.client.rate / 48000;
        EXPECT_NEAR(static_cast<double>(frames), expected, 1.0);  // every period delivered
        EXPECT_EQ(heard, frames);
    }
}

// A render stream names its sink's files when it opens. When the endpoint's folder is removed
// while it plays (an endpoint uninstalled), the next period makes a new sink there; when the
// machine root moves, the periods play into the new root's sink.
TEST(EnginePeriods, RenderFindsItsSinkAgainWhenTheFolderGoesOrTheRootMoves) {
    win32::testing::TempMachineRoot root;
    win32::clock::VirtualClockScope virtual_time;
    const auto sound = tone(ieee(2, 48000), 440, 0.5, 48000);
    Stream stream(kSpeaker, eRender, ieee(2, 48000), 48000);
    ASSERT_EQ(stream.open(), S_OK);
    BYTE* data = nullptr;
    ASSERT_EQ(stream.render_get(48000, &data), S_OK);
    std::memcpy(data, sound.data(), sound.size());
    ASSERT_EQ(stream.render_release(48000, 0), S_OK);
    stream.start();
    const auto sink_frames = [] {
        std::vector<float> sink;
        unsigned channels = 0;
        EXPECT_EQ(engine::read_sink(kSpeaker, &sink, &channels), S_OK);
        return sink.size() / std::max(channels, 1u);
    };
    EngineTest::run_periods(2);
    EXPECT_EQ(sink_frames(), 2u * 480);

    std::filesystem::remove_all(engine::endpoint_dir(kSpeaker));
    EngineTest::run_periods(3);
    EXPECT_EQ(sink_frames(), 3u * 480) << "a new sink from the period after the removal";

    const std::filesystem::path first = engine::endpoint_dir(kSpeaker);
    win32::testing::TempMachineRoot moved;
    EngineTest::run_periods(4);
    EXPECT_EQ(sink_frames(), 4u * 480) << "the new root's sink";
    EXPECT_TRUE(std::filesystem::exists(first / "sink.wav"));
    stream.stop();
}

}  // namespace
}  // namespace engine_period_test
