/*
 * Exercises SMManager and the segment helpers against real shared memory. The fixture tests get a
 * fresh segment each, build managers over it from a prefix, construct objects through them and
 * look the objects up again by the same prefixed names. Reading goes either through the writer's
 * own handle or through a second, read-only opening of the same base name. The last test does
 * without the fixture because it creates, replaces and removes its segments itself.
 */
#include <boost/interprocess/containers/map.hpp>
#include <boost/interprocess/exceptions.hpp>

#include <filesystem>

#include "sm_segment.h"
#include "vimora/error.h"

using namespace vimora;
using namespace vimora_test;
namespace bip = boost::interprocess;

using SMSegmentTest = SegmentTest;

TEST_F(SMSegmentTest, Names) {
    const SMManager m = root();
    EXPECT_EQ(m.full_name("ninput"), "M::ninput");
    const SMManager layer0 = m.child("layer", 0);
    EXPECT_EQ(layer0.prefix(), "M::layer[0]");
    EXPECT_EQ(layer0.child("lstm").prefix(), "M::layer[0]::lstm");
    EXPECT_EQ(m.child("layer", 10).full_name("weight"), "M::layer[10]::weight");
    EXPECT_EQ(layer0.segment(), segment_);
}

TEST_F(SMSegmentTest, ConstructThenFind) {
    const SMManager m = root();
    int* value = m.construct<int>("ninput")(42);
    const auto found = m.find<int>("ninput");
    EXPECT_EQ(found.first, value);
    EXPECT_EQ(found.second, 1u);
    EXPECT_EQ(*found.first, 42);
    // Caught by hand because the error code matters as well as the throw; FAIL() covers the path
    // where nothing is thrown.
    try {
        m.construct<int>("ninput")(7);
        FAIL();
    } catch (const bip::interprocess_exception& e) {
        EXPECT_EQ(e.get_error_code(), bip::already_exists_error);
    }
    // The refused construct must leave the first value alone: still 42, not 7.
    EXPECT_EQ(*m.find<int>("ninput").first, 42);

    const auto missing = m.find<float>("never");
    EXPECT_EQ(missing.first, nullptr);
    EXPECT_EQ(missing.second, 0u);
}

TEST_F(SMSegmentTest, ArraysTextsRecordsAndEnums) {
    const SMManager m = root().child("layer", 2);
    float* weights = m.construct<float>("weight")[6]();
    const auto found = m.find<float>("weight");
    EXPECT_EQ(found.first, weights);
    EXPECT_EQ(found.second, 6u);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(weights[k], 0.0f);

    // The explicit length 5 keeps the embedded NUL in the std::string; the text read back stops at
    // that NUL.
    m.construct<SMString>("type")(std::string("LST\0M", 5), segment_);
    EXPECT_EQ(sm_string_text(*m.find<SMString>("type").first), "LST");

    struct Size3D {
        std::int32_t depth, height, time;
    };
    m.construct<Size3D>("size")(Size3D{1, 2, 3});
    EXPECT_EQ(m.find<Size3D>("size").first->time, 3);

    enum class CharSet : std::int32_t { UTF8 = 0, SJIS = 1, UNSET = 2 };
    m.construct<CharSet>("charset")(CharSet::SJIS);
    EXPECT_EQ(*m.find<CharSet>("charset").first, CharSet::SJIS);

    // An anonymous object has no name for find to look up, so it is released through its pointer.
    bool* flag = m.construct_anonymous<bool>()(true);
    EXPECT_TRUE(*flag);
    segment_->destroy_ptr(flag);
}

TEST_F(SMSegmentTest, InterprocessMapAndReadOnlyLookup) {
    using Value = std::pair<const std::int32_t, float>;
    using Map = bip::map<std::int32_t, float, std::less<std::int32_t>, SMAllocator<Value>>;
    const SMManager m = root();
    // The allocator is bound to the segment manager so that the map's nodes live in the segment
    // too, where the reader below walks them.
    Map* map = m.construct<Map>("table")(std::less<std::int32_t>(),
                                         SMAllocator<Value>(segment_->get_segment_manager()));
    // Inserted as 3, then 1, so finding 1 at begin() shows that the key order holds through the
    // second mapping.
    map->emplace(3, 1.5f);
    map->emplace(1, 0.5f);
    m.construct<std::uint64_t>("count")(2u);

    const SMManager reader("M", open_sm_segment(base_, true), true);
    ASSERT_TRUE(reader.read_only());
    const auto table = reader.find<Map>("table");
    ASSERT_NE(table.first, nullptr);
    EXPECT_EQ(table.first->size(), 2u);
    EXPECT_EQ(table.first->begin()->first, 1);
    EXPECT_EQ(table.first->at(3), 1.5f);
    EXPECT_EQ(*reader.find<std::uint64_t>("count").first, 2u);
    EXPECT_EQ(reader.find<int>("absent").first, nullptr);
    // No constructor arguments follow, so the exception has to come from construct itself.
    EXPECT_THROW(reader.construct<int>("new"), BaseRuntimeError);
}

TEST_F(SMSegmentTest, CopiesKeepTheSegmentOpen) {
    std::unique_ptr<SMManager> child;
    {
        const SMManager m = root();
        m.construct<int>("x")(5);
        child = std::make_unique<SMManager>(m.child("part"));
    }
    segment_.reset();  // only the child holds the segment now
    // "x" was named under "M", not "M::part", so the parent prefix is rebuilt over the child's
    // segment.
    const SMManager parent_again("M", child->segment());
    EXPECT_EQ(*parent_again.find<int>("x").first, 5);
}

TEST(SMSegmentHelpers, StaleSegmentIsReplacedAndOwnerOnly) {
    const std::string base = unique_segment_base("stale");
    // Declared before the segment handles, so it is destroyed after them even when the test ends
    // early.
    const SegmentRemover remover{base};
    {
        auto first = create_sm_segment(base, 1 << 16);
        SMManager("M", first).construct<int>("left")(1);
        // The "crashed" builder never removes its segment.
    }
    auto second = create_sm_segment(base, 1 << 16);
    EXPECT_EQ(SMManager("M", second).find<int>("left").first, nullptr);
    const std::filesystem::path file = std::filesystem::path("/dev/shm") / sm_segment_name(base);
    // The permission check applies just where segments appear as files under /dev/shm.
    if (std::filesystem::exists(file)) {
        const auto perms = std::filesystem::status(file).permissions();
        EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
                  std::filesystem::perms::none);
    }
    second.reset();
    EXPECT_TRUE(remove_sm_segment(base));
    EXPECT_FALSE(remove_sm_segment(base));
    EXPECT_THROW(open_sm_segment(base, true), bip::interprocess_exception);
    EXPECT_EQ(sm_segment_name("x").rfind("soundry.", 0), 0u);
}
