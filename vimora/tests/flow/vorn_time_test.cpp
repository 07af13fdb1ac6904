// Stop-watches on an injected clock.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "alloc_cap.h"
#include "vimora/base/vorn_time.h"

namespace {

// A virtual wall clock in 100-ns ticks that tests move by hand, or that moves by one microsecond
// on every reading.
std::atomic<std::int64_t> now{0};
std::atomic<bool> tick_per_read{false};
std::atomic<std::int64_t> reads{0};
std::int64_t virtual_clock() {
    ++reads;
    if (tick_per_read) return now += 10;
    return now;
}
std::atomic<std::int32_t> now_ms{0};
std::int32_t virtual_ms() { return now_ms; }

class StopWatch : public ::testing::Test {
protected:
    void SetUp() override {
        now = 1'000'000;
        now_ms = 0;
        tick_per_read = false;
        reads = 0;
        vorn_clock::set_real_clock(&virtual_clock);
        vorn_clock::set_cpu_clock(&virtual_ms);
    }
    void TearDown() override {
        vorn_clock::set_real_clock(nullptr);
        vorn_clock::set_cpu_clock(nullptr);
    }
    static void advance_us(std::int64_t us) { now += us * 10; }
    VornTimeRegistry registry;
};

TEST_F(StopWatch, FirstLookupAddsAStoppedWatchAtZero) {
    VornTime& watch = registry.get_real_time("EncoderModelImpl::execute");
    advance_us(50);
    EXPECT_EQ(watch.elapsed(), 0.0);
    EXPECT_EQ(&registry.get_real_time(std::string("EncoderModelImpl::execute")), &watch);
    EXPECT_EQ(registry.size(), 1u);
    // A name first made by get_cpu_time serves get_real_time too.
    VornTime& cpu = registry.get_cpu_time("c");
    EXPECT_EQ(&registry.get_real_time("c"), &cpu);
    EXPECT_NE(dynamic_cast<VornCPUTime*>(&cpu), nullptr);
}

TEST_F(StopWatch, LookupOfAKnownNameAllocatesNothing) {
    registry.get_real_time("vimora::FullyConnectedLayer::forward");
    const std::uint64_t allocations = vimora_test::allocations_during([&] {
        registry.get_real_time("vimora::FullyConnectedLayer::forward");
        VornTimeGuard guard(registry, "vimora::FullyConnectedLayer::forward");
    });
    EXPECT_EQ(allocations, 0u);
}

TEST_F(StopWatch, GuardsAddUpTheirRegionsOnly) {
    for (int call = 0; call < 2; ++call) {
        VornTimeGuard guard(registry, "f");
        advance_us(2000);
    }
    advance_us(7000);  // between the calls: not counted
    EXPECT_DOUBLE_EQ(registry.get_real_time("f").elapsed(), 0.004);
}

TEST_F(StopWatch, ThrowingRegionIsCounted) {
    try {
        VornTimeGuard guard(registry, "f");
        advance_us(300);
        throw std::runtime_error("x");
    } catch (const std::runtime_error&) {
    }
    advance_us(300);
    EXPECT_DOUBLE_EQ(registry.get_real_time("f").elapsed(), 0.0003);
}

TEST_F(StopWatch, NestedGuards) {
    {
        VornTimeGuard outer(registry, "execute");
        VornTimeGuard same(registry, "execute");
        {
            VornTimeGuard inner(registry, "encoder");
            advance_us(10);
        }
        advance_us(5);
        // `same` stops here; the outer stop then finds the watch stopped.
    }
    EXPECT_DOUBLE_EQ(registry.get_real_time("encoder").elapsed(), 0.00001);
    EXPECT_DOUBLE_EQ(registry.get_real_time("execute").elapsed(), 0.000015);
    {
        VornTimeGuard outer(registry, "same");
        {
            VornTimeGuard inner(registry, "same");
            advance_us(10);
        }
        advance_us(20);  // between the inner and the outer exit: not counted
    }
    EXPECT_DOUBLE_EQ(registry.get_real_time("same").elapsed(), 0.00001);
}

TEST_F(StopWatch, ResolutionAndStateChanges) {
    VornRealTime real;  // runs from construction
    now += 9;           // 9 ticks of 100 ns
    real.stop();
    EXPECT_EQ(real.elapsed(), 0.0);
    real.start();
    now += 25;
    real.stop();
    real.stop();  // changes nothing
    EXPECT_DOUBLE_EQ(real.elapsed(), 0.000002);
    EXPECT_DOUBLE_EQ(real.elapsed(), 0.000002);
    real.reset();
    EXPECT_EQ(real.elapsed(), 0.0);
    now += 100;
    EXPECT_EQ(real.elapsed(), 0.0);  // stays stopped after a reset

    VornCPUTime cpu;
    now_ms += 1500;
    EXPECT_DOUBLE_EQ(cpu.elapsed(), 1.5);
    cpu.stop();
    now_ms = static_cast<std::int32_t>(0x7fffffff);
    cpu.start();
    now_ms = static_cast<std::int32_t>(0x80000000u + 4);  // the 32-bit count wraps
    EXPECT_DOUBLE_EQ(cpu.elapsed(), 1.505);
}

TEST_F(StopWatch, PrintListsEveryWatchInOrder) {
    std::ostringstream empty;
    registry.print(empty);
    EXPECT_EQ(empty.str(), "");
    {
        VornTimeGuard guard(registry, "b");
        advance_us(1500);
    }
    registry.get_real_time("a");
    std::ostringstream out;
    registry.print(out);
    EXPECT_EQ(out.str(), "b : 0.0015 sec\na : 0 sec\n");
}

TEST_F(StopWatch, TwoThreadsOnOneNameKeepConsistentTotals) {
    // Every clock reading moves the clock by one microsecond, and only the start that opens an
    // interval and the stop that closes it read it: each interval then lasts exactly one
    // microsecond, and the total is half the readings.
    tick_per_read = true;
    VornTime& watch = registry.get_real_time("shared");
    reads = 0;
    const auto run = [&] {
        for (int i = 0; i < 20000; ++i) {
            VornTimeGuard guard(registry, "shared");
        }
    };
    std::thread a(run), b(run);
    a.join();
    b.join();
    const double total = watch.elapsed();
    EXPECT_EQ(reads % 2, 0);
    EXPECT_NEAR(total, static_cast<double>(reads / 2) * 1e-6, 1e-9);
    EXPECT_GE(reads, 2 * 20000);
    EXPECT_EQ(registry.size(), 1u);
}

}  // namespace
