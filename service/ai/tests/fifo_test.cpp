/*
 * Checks the two queues between the device rate and the model's 16 kHz: one takes float samples
 * and hands out 16-bit blocks of 160, the other goes the opposite way and starts out full of
 * silence. Tones go through a queue and are measured by correlation, so the checks compare gain
 * and delay rather than single samples. The tests of waiting reads put the reader on its own
 * thread under a virtual clock, which the test moves once that thread is blocked.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ai_test_support.h"
#include "soundry/ai/fifo.h"
#include "soundry/ai/resample.h"
#include "win32/clock.h"

namespace soundry::ai {
namespace {

using testing::db;
using testing::measure;
using testing::sine;

// The centre tap is twice the cutoff: 2 * 0.14 = 0.28 and 2 * 0.40 = 0.8. The next tap is sin(2 pi
// fc) / pi times a window value of about 0.9887, the same for both: 0.24526 becomes 0.24248 and
// 0.18710 becomes 0.18498.
TEST(RateConverters, PrototypesHoldTheirCentreAndFirstTaps) {
    float down[16], up[16];
    rs_prototype(0.14, down);
    rs_prototype(0.40, up);
    EXPECT_FLOAT_EQ(down[0], 0.28f);
    EXPECT_FLOAT_EQ(up[0], 0.8f);
    EXPECT_NEAR(down[1], 0.24248166f, 2e-7f);
    EXPECT_NEAR(up[1], 0.18497689f, 2e-7f);
}

// A 1 kHz tone at the device rate comes out at 16 kHz scaled by 32768, delayed by 16 input
// samples and shaped by the high-pass filter: equal to the ideal delayed tone sent through the
// filter, to within the converter's passband error.
TEST(FifoInputTest, ToneReachesSixteenKilohertzWithItsDelay) {
    for (std::uint32_t rate : {48000u, 44100u}) {
        SCOPED_TRACE(rate);
        // Ten milliseconds: 480 samples at 48 kHz or 441 at 44.1 kHz. Either gives one 160-sample
        // block at 16 kHz, so 100 blocks in must give exactly 16000 samples out with nothing left
        // queued.
        const std::uint32_t block = rate / 100;
        const std::size_t blocks = 100;
        FifoInput fifo;
        ASSERT_TRUE(fifo.BuffInit(block * blocks, rate, 0));
        fifo.Start();
        const std::vector<float> x = sine(1000.0, rate, block * blocks, 0.5);
        ASSERT_EQ(fifo.PushData(x.data(), static_cast<std::uint32_t>(x.size())), x.size());
        std::vector<short> out;
        ASSERT_EQ(fifo.data(out, 160 * blocks, 0), 160 * blocks);
        ASSERT_EQ(out.size(), 160 * blocks);
        EXPECT_EQ(fifo.GetDataLength(), 0u);

        // The ideal: the tone delayed by 16 input samples, at 16 kHz, through filter A.
        std::vector<float> ideal(out.size());
        // 16 input samples are 5.33 output samples at 48 kHz but 5.80 at 44.1 kHz, so the delay
        // has to be kept in seconds.
        const double delay = 16.0 / rate;
        for (std::size_t n = 0; n < ideal.size(); ++n)
            ideal[n] = static_cast<float>(
                0.5 * std::sin(2.0 * testing::kPi * 1000.0 * (n / 16000.0 - delay)));
        // Sending the ideal tone through the same filter takes the filter's own gain and phase out
        // of the comparison; what remains is the converter's error.
        float state[kHighPassAState] = {};
        HighPassA(ideal.size(), ideal.data(), state);
        // Samples 4000 to 16000 hold 750 whole periods of 16 samples, which the measurement needs
        // for an exact reading.
        const std::size_t first = 16000 / 4, last = out.size();  // after the start transients
        const auto got = measure(out, 1000.0, 16000.0, first, last);
        const auto want = measure(ideal, 1000.0, 16000.0, first, last);
        EXPECT_NEAR(db(got.amplitude / (want.amplitude * 32768.0)), 0.0, 0.5);
        EXPECT_NEAR(db(want.amplitude / 0.5), 0.0, 0.5);  // the filter's passband gain
        EXPECT_NEAR(got.phase, want.phase, 0.02);         // 0.02 rad is 0.05 samples at 16 kHz
    }
}

TEST(FifoInputTest, SamplesBeyondFullScaleAreLimited) {
    FifoInput fifo;
    ASSERT_TRUE(fifo.BuffInit(48000, 48000, 0));
    fifo.Start();
    // The peaks reach 1.6 * 32768, about 52429, well outside 16 bits. They have to stop at the
    // limits, since a wrapped value would change sign.
    const std::vector<float> x = sine(1000.0, 48000.0, 48000, 1.6);
    ASSERT_EQ(fifo.PushData(x.data(), 48000), 48000u);
    std::vector<short> out;
    ASSERT_EQ(fifo.data(out, 16000, 0), 16000u);
    EXPECT_EQ(*std::max_element(out.begin(), out.end()), 32767);
    EXPECT_EQ(*std::min_element(out.begin(), out.end()), -32768);
}

// A push is taken whole or refused whole with 0, so a caller never has to resend part of a block.
// Pushing works before Start.
TEST(FifoInputTest, PushFitsExactlyOrNotAtAll) {
    FifoInput fifo;
    ASSERT_TRUE(fifo.BuffInit(2400, 48000, 5));
    std::vector<float> x(2401, 0.25f);
    EXPECT_EQ(fifo.PushData(x.data(), 2401), 0u);
    EXPECT_EQ(fifo.GetDataLength(), 0u);
    EXPECT_EQ(fifo.PushData(x.data(), 2400), 2400u);
    EXPECT_EQ(fifo.PushData(x.data(), 1), 0u);
    EXPECT_EQ(fifo.GetDataLength(), 2400u);
}

// A refused rate leaves a queue that takes no samples, and the push reports 0 instead of failing.
// ChangeRate applies its own check of the rate.
TEST(FifoInputTest, UnsupportedRateLeavesNoQueue) {
    FifoInput fifo;
    EXPECT_FALSE(fifo.BuffInit(4800, 32000, 5));
    float x[480] = {};
    EXPECT_EQ(fifo.PushData(x, 480), 0u);
    EXPECT_FALSE(fifo.ChangeRate(22050));
    EXPECT_TRUE(fifo.ChangeRate(44100));
}

TEST(FifoInputTest, ARequestOfPartBlocksReturnsTheWholeBlocksAppended) {
    FifoInput fifo;
    ASSERT_TRUE(fifo.BuffInit(4800, 48000, 5));
    fifo.Start();
    std::vector<float> x(960, 0.1f);
    fifo.PushData(x.data(), 960);
    std::vector<short> out(3, 7);  // what the vector held stays
    // 400 is rounded down to two blocks of 160; these use up 2 * 480 = 960 input samples, which
    // empties the queue. The 320 new samples follow the 3 already in the vector.
    EXPECT_EQ(fifo.data(out, 400, 0), 320u);
    EXPECT_EQ(out.size(), 323u);
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(fifo.GetDataLength(), 0u);
}

// After End, a model chunk of which fewer than three blocks went out is padded with silence.
TEST(FifoInputTest, EndOfStreamPadding) {
    struct Case {
        const char* name;
        std::uint32_t chunk;             // model chunk in blocks
        std::uint32_t read;              // blocks read before End
        std::vector<std::size_t> after;  // results of the 160-sample calls after End
    };
    // With a four-block chunk, one block out is followed by two silent ones, which makes three,
    // and three blocks out get none. A stream of which nothing was read gets a single silent
    // block, and a chunk of 0 turns the padding off.
    const Case cases[] = {
        {"one block of a four-block chunk", 4, 1, {160, 160, 0}},
        {"three blocks out", 4, 3, {0}},
        {"no bookkeeping", 0, 2, {0}},
        {"nothing read", 4, 0, {160, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FifoInput fifo;
        ASSERT_TRUE(fifo.BuffInit(48000, 48000, c.chunk));
        fifo.Start();
        std::vector<float> x(480 * c.read, 0.0f);
        // The samples of all the reads are queued beforehand, so no read before End has to wait.
        fifo.PushData(x.data(), static_cast<std::uint32_t>(x.size()));
        std::vector<short> out;
        for (std::uint32_t i = 0; i < c.read; ++i) ASSERT_EQ(fifo.data(out, 160, 0), 160u);
        fifo.End();
        EXPECT_TRUE(fifo.end());
        for (std::size_t want : c.after) {
            // The read appends, so the vector is emptied first; its size then counts the samples
            // of this call alone.
            out.assign(0, 0);
            EXPECT_EQ(fifo.data(out, 160, 0), want);
            EXPECT_EQ(out.size(), want);
            EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](short s) { return s == 0; }));
        }
    }
}

TEST(FifoInputTest, AReadOnAFailedQueueReturnsOnlyAfterEnd) {
    win32::clock::VirtualClockScope virtual_time;
    FifoInput fifo;
    // 16 kHz is refused as a device rate, which leaves the failed queue this test needs.
    ASSERT_FALSE(fifo.BuffInit(4800, 16000, 5));
    std::atomic<bool> returned{false};
    std::vector<short> out;
    std::thread reader([&] {
        fifo.data(out, 160, 0);
        returned = true;
    });
    for (int i = 0; i < 20; ++i) win32::clock::advance_when_blocked(1);  // 20 of its 1 ms waits
    EXPECT_FALSE(returned);
    fifo.End();
    reader.join();
    EXPECT_TRUE(returned);
}

TEST(FifoInputTest, ReadWaitsForTheSamplesOfItsBlocks) {
    win32::clock::VirtualClockScope virtual_time;
    FifoInput fifo;
    ASSERT_TRUE(fifo.BuffInit(4800, 48000, 5));
    fifo.Start();
    // The all-ones start value is no possible result here, so a read still waiting can be told
    // from one that returned 0.
    std::atomic<std::size_t> got{~std::size_t(0)};
    std::vector<short> out;
    std::thread reader([&] { got = fifo.data(out, 320, 0); });
    std::vector<float> x(480, 0.2f);
    fifo.PushData(x.data(), 480);
    win32::clock::advance_when_blocked(1);
    // Seeing the reader blocked again shows that it has looked at the queue with one block in it.
    // Without this wait the check below could pass before the reader had looked at all.
    win32::clock::wait_until_blocked(1);  // one block is not enough: it waits again
    EXPECT_EQ(got, ~std::size_t(0));
    fifo.PushData(x.data(), 480);
    win32::clock::advance_when_blocked(1);
    reader.join();
    EXPECT_EQ(got, 320u);
}

TEST(FifoOutputTest, StartsFullOfSilenceAndTakesPushesOnceThereIsRoom) {
    FifoOutput fifo;
    ASSERT_TRUE(fifo.BuffInit(960, 480, 48000));
    // The silence is the sum of the first two arguments, 960 + 480 samples. BuffClear brings back
    // this silence rather than an empty queue.
    EXPECT_EQ(fifo.GetDataLength(), 1440u);
    std::vector<short> in(160, 1000);
    EXPECT_EQ(fifo.PushData(in.data(), 160), 0u);  // no room for 480 converted samples
    std::vector<float> block(480, 9.0f);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(fifo.PopData(block.data(), 480), 480u);
        EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](float v) { return v == 0.0f; }));
    }
    std::fill(block.begin(), block.end(), 9.0f);
    EXPECT_EQ(fifo.PopData(block.data(), 480), 0u);
    EXPECT_TRUE(
        std::all_of(block.begin(), block.end(), [](float v) { return v == 9.0f; }));  // untouched
    EXPECT_EQ(fifo.PushData(in.data(), 100),
              100u);  // less than one 160-sample block: nothing written
    EXPECT_EQ(fifo.GetDataLength(), 0u);
    EXPECT_EQ(fifo.PushData(in.data(), 160), 160u);
    EXPECT_EQ(fifo.GetDataLength(), 480u);
    fifo.BuffClear();
    EXPECT_EQ(fifo.GetDataLength(), 1440u);
}

TEST(FifoOutputTest, ToneReturnsToTheDeviceRate) {
    for (std::uint32_t rate : {48000u, 44100u}) {
        SCOPED_TRACE(rate);
        const std::uint32_t block = rate / 100;
        FifoOutput fifo;
        ASSERT_TRUE(fifo.BuffInit(0, 160 * 100 * block / 160, rate));
        // The queue starts full, so its silence is popped first; otherwise the push of the tone
        // would find no room.
        std::vector<float> drain(fifo.GetDataLength());
        ASSERT_EQ(fifo.PopData(drain.data(), static_cast<std::uint32_t>(drain.size())),
                  drain.size());
        // 16384 is half of 16-bit full scale, so the tone has to come out as a float amplitude of
        // 0.5.
        std::vector<float> in = sine(1000.0, 16000.0, 16000, 16384.0);
        std::vector<short> samples(in.begin(), in.end());
        ASSERT_EQ(fifo.PushData(samples.data(), 16000), 16000u);
        std::vector<float> out(100 * block);
        ASSERT_EQ(fifo.PopData(out.data(), static_cast<std::uint32_t>(out.size())), out.size());
        // The last three quarters of a second leave out the start transient and hold 750 whole
        // periods at both rates.
        const auto tone = measure(out, 1000.0, rate, rate / 4, out.size());
        EXPECT_NEAR(db(tone.amplitude / 0.5), 0.0, 0.5);
    }
}

}  // namespace
}  // namespace soundry::ai
