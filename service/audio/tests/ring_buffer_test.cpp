// The ring between the relay side and the physical side: cutting, wrap-around, and the fill
// statistics behind the rate feedback on the platform clock.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "soundry/audio/ring_buffer.h"
#include "win32/clock.h"

namespace ring_buffer_test {

using namespace std::chrono_literals;

std::vector<BYTE> Bytes(std::size_t n, BYTE first) {
    std::vector<BYTE> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

TEST(RingBuffer, WritesAreCutToTheFreeSpaceAndReadsToTheFill) {
    CRingBuffer ring;
    ring.Init(10);
    const auto data = Bytes(16, 1);
    EXPECT_EQ(ring.Write(data.data(), 16), 10u);
    EXPECT_EQ(ring.GetFree(), 0u);
    EXPECT_EQ(ring.Write(data.data(), 1), 0u);
    std::vector<BYTE> out(16, 0xEE);
    EXPECT_EQ(ring.Read(out.data(), 4), 4u);
    EXPECT_EQ(std::vector<BYTE>(out.begin(), out.begin() + 4), Bytes(4, 1));
    EXPECT_EQ(ring.Read(out.data(), 16), 6u);
    EXPECT_EQ(std::vector<BYTE>(out.begin(), out.begin() + 6), Bytes(6, 5));
    EXPECT_EQ(out[6], 0xEE);  // nothing beyond the fill was written
    EXPECT_EQ(ring.GetFill(), 0u);
}

TEST(RingBuffer, WrapsAroundInBothDirections) {
    CRingBuffer ring;
    ring.Init(8);
    const auto first = Bytes(6, 10);
    ring.Write(first.data(), 6);
    std::vector<BYTE> out(8);
    ring.Read(out.data(), 5);
    const auto second = Bytes(7, 50);  // runs over the end of the storage
    EXPECT_EQ(ring.Write(second.data(), 7), 7u);
    EXPECT_EQ(ring.GetFill(), 8u);
    EXPECT_EQ(ring.Read(out.data(), 8), 8u);
    std::vector<BYTE> expected{15};
    for (BYTE b : second) expected.push_back(b);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(ring.WriteSilence(3), 3u);
    ring.Read(out.data(), 3);
    EXPECT_EQ(std::vector<BYTE>(out.begin(), out.begin() + 3), std::vector<BYTE>(3, 0));
}

struct RingWindow : ::testing::Test {
    win32::clock::VirtualClockScope virtual_time;
    CRingBuffer ring;
    std::vector<BYTE> data = Bytes(100, 0);
    std::vector<BYTE> out = std::vector<BYTE>(100);

    void SetUp() override { ring.Init(100); }
    // One read that leaves `fill` bytes in the ring.
    void ReadLeaving(UINT32 fill) {
        const UINT32 now = ring.GetFill();
        if (now < fill + 1) ring.Write(data.data(), fill + 1 - now);
        ring.Read(out.data(), ring.GetFill() - fill);
        ASSERT_EQ(ring.GetFill(), fill);
    }
};

TEST_F(RingWindow, TheFirstReadPublishesAtOnceLaterOnesAfterASecond) {
    EXPECT_EQ(ring.GetPublishedMin(), 0xFFFFFFFFu);
    ReadLeaving(40);
    EXPECT_EQ(ring.GetPublishedMin(), 40u);
    win32::clock::advance(400ms);
    ReadLeaving(5);  // only recorded
    EXPECT_EQ(ring.GetPublishedMin(), 40u);
    win32::clock::advance(599ms);
    ReadLeaving(70);  // 999 ms: still the old window
    EXPECT_EQ(ring.GetPublishedMin(), 40u);
    win32::clock::advance(1ms);
    ReadLeaving(70);  // 1000 ms: the window's minimum
    EXPECT_EQ(ring.GetPublishedMin(), 5u);
    win32::clock::advance(1000ms);
    ReadLeaving(80);  // the new window held only this read
    EXPECT_EQ(ring.GetPublishedMin(), 80u);
}

TEST_F(RingWindow, ANewInitStartsAFreshWindow) {
    ReadLeaving(40);
    EXPECT_EQ(ring.GetPublishedMin(), 40u);
    win32::clock::advance(300ms);
    ring.Init(100);
    EXPECT_EQ(ring.GetFill(), 0u);
    ReadLeaving(20);
    EXPECT_EQ(ring.GetPublishedMin(), 20u);  // the new streaming's own fill, at once
    win32::clock::advance(500ms);
    ReadLeaving(10);
    EXPECT_EQ(ring.GetPublishedMin(), 20u);  // then again only after a whole window
    win32::clock::advance(500ms);
    ReadLeaving(60);
    EXPECT_EQ(ring.GetPublishedMin(), 10u);
}

}  // namespace ring_buffer_test
