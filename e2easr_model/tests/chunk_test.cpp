/*
 * Pins down how Chunk counts, pads and refuses frames. The constructor takes an index, a size and
 * a context length: a limited chunk holds size plus twice the context, and chunk 0 spends one
 * context of that on zero frames placed before its first push. The tests fill chunks to the edge
 * and check that a refusal changes nothing, then read the frames back through getItems, head and
 * tail.
 */
#include <gtest/gtest.h>

#include <boost/variant/get.hpp>

#include <limits>
#include <string>
#include <vector>

#include "e2easr_model/chunk.h"

namespace chunk_test {

namespace {

Eigen::VectorXf frame(float value, int length = 3) {
    return Eigen::VectorXf::Constant(length, value);
}

// boost::get on a reference throws bad_get when the item holds another type, so a wrong item fails
// the test instead of being compared.
std::vector<float> values(const vimora::FlowItem& item) {
    const auto& v = boost::get<Eigen::VectorXf>(item);
    return std::vector<float>(v.data(), v.data() + v.size());
}

TEST(Chunk, FirstChunkStartsWithZeroContext) {
    Chunk chunk(0, 4, 2);
    EXPECT_TRUE(chunk.empty());
    EXPECT_EQ(chunk.room(), 8u);
    ASSERT_TRUE(chunk.push(frame(1)));
    // One push, three items: the two context frames of zeros go in together with the first real
    // frame.
    EXPECT_EQ(chunk.count(), 3u);
    const auto items = chunk.getItems();
    EXPECT_EQ(values((*items)[0]), std::vector<float>(3, 0.0f));
    EXPECT_EQ(values((*items)[1]), std::vector<float>(3, 0.0f));
    EXPECT_EQ(values((*items)[2]), std::vector<float>(3, 1.0f));
    // Five more frames on top of the three make 8 = 4 + 2 * 2, which fills the chunk.
    for (int i = 2; i <= 6; ++i) ASSERT_TRUE(chunk.pushVector(std::vector<float>(3, float(i))));
    EXPECT_TRUE(chunk.full());
    EXPECT_EQ(chunk.room(), 0u);
    EXPECT_FALSE(chunk.push(frame(7)));
    EXPECT_EQ(chunk.count(), 8u);
}

TEST(Chunk, LaterChunksHoldSizePlusBothContexts) {
    Chunk chunk(1, 4, 2);
    // The limit is 8 here too, but all eight places go to pushed frames, as a chunk with index 1
    // gets no zero frames in front.
    for (int i = 0; i < 8; ++i) {
        EXPECT_FALSE(chunk.full());
        ASSERT_TRUE(chunk.push(frame(float(i))));
    }
    EXPECT_TRUE(chunk.full());
    EXPECT_FALSE(chunk.pushVector({1, 2, 3}));
    EXPECT_EQ(values(chunk.getItems()->front()), std::vector<float>(3, 0.0f));
}

TEST(Chunk, SizeMinusOneHasNoLimit) {
    Chunk chunk(0, -1, 0);
    EXPECT_EQ(chunk.room(), std::numeric_limits<std::uint64_t>::max());
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(chunk.push(frame(float(i))));
    // These frames have one value where the earlier ones have three; the chunk takes both lengths.
    EXPECT_TRUE(chunk.pushVectors(std::vector<std::vector<float>>(20, {1.0f})));
    EXPECT_FALSE(chunk.full());
    EXPECT_EQ(chunk.count(), 70u);
}

TEST(Chunk, AListThatDoesNotFitIsRefusedWhole) {
    // Eight frames would leave no room for the two zero frames the first push puts in front.
    std::vector<vimora::FlowItem> eight;
    for (int i = 0; i < 8; ++i) eight.emplace_back(frame(float(i)));
    Chunk first(0, 4, 2);
    EXPECT_FALSE(first.pushItems(eight));
    EXPECT_TRUE(first.empty());
    // Seven frames and the two zero frames would be 9, one over the limit, and the refusal must
    // not leave the zeros behind.
    EXPECT_FALSE(first.pushVectors(std::vector<std::vector<float>>(7, {1.0f})));
    EXPECT_TRUE(first.empty());

    // Six frames are the most that fit a first chunk: 2 + 6 = 8.
    const std::vector<vimora::FlowItem> six(eight.begin(), eight.begin() + 6);
    EXPECT_TRUE(first.pushItems(six));
    EXPECT_TRUE(first.full());
    EXPECT_EQ(values(first.getItems()->back()), std::vector<float>(3, 5.0f));

    Chunk later(1, 4, 2);
    EXPECT_TRUE(later.pushItems(eight));
    EXPECT_TRUE(later.full());
    EXPECT_FALSE(later.pushItems({eight[0]}));
    // An empty list needs no room, so even a full chunk accepts it.
    EXPECT_TRUE(later.pushItems({}));
}

TEST(Chunk, OnlyFloatVectorsArePushed) {
    Chunk chunk(1, 4, 0);
    const std::vector<vimora::FlowItem> items{vimora::FlowItem(frame(1)),
                                              vimora::FlowItem(std::string("text")),
                                              vimora::FlowItem(frame(2))};
    // The list fits by count, so pushing starts; the text in second place throws, and the frame
    // stored before it stays.
    EXPECT_THROW(chunk.pushItems(items), boost::bad_get);
    EXPECT_EQ(chunk.count(), 1u);
}

TEST(Chunk, HeadAndTailPadShortChunksWithZeroFrames) {
    Chunk chunk(1, 4, 3);
    EXPECT_TRUE(chunk.head().empty());
    EXPECT_TRUE(chunk.tail().empty());
    chunk.push(frame(5, 2));
    // One frame for a context of three: tail puts the two zero frames in front and head puts them
    // behind. They take their length, 2, from the pushed frame.
    const auto tail = chunk.tail();
    ASSERT_EQ(tail.size(), 3u);
    EXPECT_EQ(values(tail[0]), std::vector<float>(2, 0.0f));
    EXPECT_EQ(values(tail[1]), std::vector<float>(2, 0.0f));
    EXPECT_EQ(values(tail[2]), std::vector<float>(2, 5.0f));
    const auto head = chunk.head();
    ASSERT_EQ(head.size(), 3u);
    EXPECT_EQ(values(head[0]), std::vector<float>(2, 5.0f));
    EXPECT_EQ(values(head[2]), std::vector<float>(2, 0.0f));

    // The chunk now holds 5 to 9, so head is 5, 6, 7 and tail is 7, 8, 9, without padding.
    for (int i = 6; i <= 9; ++i) chunk.push(frame(float(i), 2));
    EXPECT_EQ(values(chunk.head()[0]), std::vector<float>(2, 5.0f));
    EXPECT_EQ(values(chunk.tail()[0]), std::vector<float>(2, 7.0f));
    EXPECT_EQ(values(chunk.tail()[2]), std::vector<float>(2, 9.0f));

    Chunk plain(1, 4, 0);
    plain.push(frame(1));
    EXPECT_TRUE(plain.head().empty());
    EXPECT_TRUE(plain.tail().empty());
}

}  // namespace

}  // namespace chunk_test
