// The merge node: concatenation in the order of the senders' start records, items waiting across
// calls, one slot per incoming link, the end-of-stream checks, and a frame-window branch merged
// with a plain one.
#include <algorithm>
#include <sstream>

#include "flow_fixture.h"
#include "vimora/error.h"
#include "vimora/frontend/flow.h"
#include "vimora/frontend/merge.h"

namespace vimora_flow_test {
namespace {

using namespace vimora;

// A merge node with its senders' handlers (slots 0..n-1) and a recorder behind it.
struct Merge {
    explicit Merge(const std::string& element, std::size_t senders = 0) : xml(element) {
        node = std::make_unique<MergeNode>("m", xml.root());
        node->add_handler("", sink.handler());
        for (std::size_t k = 0; k < (senders == 0 ? node->num : senders); ++k)
            slots.push_back(node->get_handler(""));
    }
    void start(std::size_t k, std::uint64_t dimension) { slots[k].second(PackInfo(1, 1, dimension, 0)); }
    void end(std::size_t k) { slots[k].second(PackInfo(2, 0, 0, 0)); }
    void feed(std::size_t k, const FlowItemVector& items) { slots[k].first(items.cbegin(), items.cend()); }

    Xml xml;
    std::unique_ptr<MergeNode> node;
    Recorder sink;
    std::vector<HandlerPair> slots;
};

TEST(Merge, ConcatenatesInSenderOrderAndPassesTheLastStartRecordWithTheSummedDimension) {
    Merge m(R"(<node num="2"/>)");
    m.start(0, 3);
    EXPECT_TRUE(m.sink.records.empty());  // held until every sender has started
    PackInfo b(1, 1, 2, 7);
    b.text = "b";
    m.slots[1].second(b);
    ASSERT_EQ(m.sink.records.size(), 1u);
    EXPECT_EQ(m.sink.records[0].dimension, 5u);
    EXPECT_EQ(m.sink.records[0].count, 7u);
    EXPECT_EQ(m.sink.records[0].text, "b");

    // A feeds two items and B one: one merged item; A's second waits for B's next.
    m.feed(0, {vec({1, 2, 3}), vec({4, 5, 6})});
    EXPECT_TRUE(m.sink.ranges.empty());
    m.feed(1, {vec({10, 20})});
    EXPECT_EQ(values_of(m.sink.items()), (std::vector<std::vector<float>>{{1, 2, 3, 10, 20}}));
    m.feed(1, {vec({30, 40})});
    ASSERT_EQ(m.sink.ranges.size(), 2u);
    EXPECT_EQ(values_of(m.sink.ranges[1]), (std::vector<std::vector<float>>{{4, 5, 6, 30, 40}}));
    // A record of another kind passes on once both senders have sent one.
    m.slots[0].second(PackInfo(3, 0, 0, 0));
    EXPECT_EQ(m.sink.records.size(), 1u);
    m.slots[1].second(PackInfo(3, 0, 0, 0));
    ASSERT_EQ(m.sink.records.size(), 2u);
    EXPECT_EQ(m.sink.records[1].event_kind, 3);
    m.end(0);
    EXPECT_EQ(m.sink.records.size(), 2u);
    m.end(1);
    ASSERT_EQ(m.sink.records.size(), 3u);
    EXPECT_EQ(m.sink.records[2].event_kind, 2);
}

TEST(Merge, PartsComeInTheOrderOfTheStartRecordsNotOfTheSlots) {
    Merge m(R"(<node num="2"/>)");
    m.start(1, 3);  // the second link starts first: its part comes first
    m.start(0, 2);
    EXPECT_EQ(m.sink.records.back().dimension, 5u);
    m.feed(0, {vec({10, 20})});
    m.feed(1, {vec({1, 2, 3})});
    EXPECT_EQ(values_of(m.sink.items()), (std::vector<std::vector<float>>{{1, 2, 3, 10, 20}}));
    m.end(0);
    m.end(1);
    // The next stream orders its parts by its own start records.
    m.start(0, 2);
    m.start(1, 3);
    m.feed(1, {vec({1, 2, 3})});
    m.feed(0, {vec({10, 20})});
    EXPECT_EQ(values_of(m.sink.ranges.back()), (std::vector<std::vector<float>>{{10, 20, 1, 2, 3}}));
}

TEST(Merge, SenderStartingAgainOpensANewStreamAndDropsWaitingItems) {
    Merge m(R"(<node num="2"/>)");
    m.start(0, 1);
    m.start(1, 1);
    m.feed(0, {vec({1}), vec({2})});
    m.start(0, 2);  // the waiting items go, and the dimensions start again
    EXPECT_TRUE(m.node->buffers[0].empty());
    m.start(1, 1);
    EXPECT_EQ(m.sink.records.back().dimension, 3u);
    m.feed(0, {vec({3, 4})});
    m.feed(1, {vec({5})});
    EXPECT_EQ(values_of(m.sink.items()), (std::vector<std::vector<float>>{{3, 4, 5}}));
}

TEST(Merge, EndOfStreamWithItemsLeftFailsAndTheNextStreamStartsAfresh) {
    Merge m(R"(<node num="2"/>)");
    m.start(0, 1);
    m.start(1, 1);
    m.feed(0, {vec({1}), vec({2})});
    m.feed(1, {vec({3})});
    m.end(0);
    EXPECT_EQ(error_of([&] { m.end(1); }), "1 vectors remain in buffer[0] after the end of session");
    EXPECT_EQ(m.sink.records.size(), 1u);  // the end record is not passed on
    // The error left the node idle: data now is out of session, and a new stream merges anew.
    EXPECT_EQ(error_of([&] { m.feed(0, {vec({9})}); }), "is not in session");
    m.start(0, 1);
    m.start(1, 1);
    m.feed(1, {vec({5})});
    m.feed(0, {vec({4})});
    EXPECT_EQ(values_of(m.sink.ranges.back()), (std::vector<std::vector<float>>{{4, 5}}));
}

TEST(Merge, SenderOfDimensionZeroGivesUpOneUnreadItemPerOutput) {
    Merge m(R"(<node num="3"/>)");
    m.start(0, 1);
    m.start(1, 0);
    m.start(2, 2);
    EXPECT_EQ(m.sink.records.back().dimension, 3u);
    m.feed(0, {vec({1}), vec({2})});
    m.feed(1, {FlowItem(std::string("never read")), FlowItem(Eigen::VectorXi(Eigen::Vector3i(1, 2, 3)))});
    m.feed(2, {vec({5, 6}), vec({7, 8})});
    EXPECT_EQ(values_of(m.sink.items()), (std::vector<std::vector<float>>{{1, 5, 6}, {2, 7, 8}}));
    EXPECT_TRUE(m.node->buffers[1].empty());
}

TEST(Merge, RefusalsOfStreamsAndSettings) {
    {
        Merge m(R"(<node num="2"/>)");
        EXPECT_EQ(error_of([&] { m.feed(0, {vec({1})}); }), "is not in session");
        EXPECT_EQ(error_of([&] { m.end(1); }), "is not in session");
        m.start(0, 3);
        m.start(1, 2);
        m.feed(0, {vec({1, 2, 3})});
        EXPECT_EQ(error_of([&] { m.feed(1, {vec({1, 2, 3})}); }),
                  "The expected number of input dimensions(2) in the MergeNode does not match the "
                  "actual number of input dimensions(3).");
        EXPECT_TRUE(m.sink.ranges.empty());
        EXPECT_EQ(error_of([&] { m.node->get_handler(""); }),
                  "number of from nodes exceeds the setting [2]");
    }
    {
        Merge m(R"(<node num="3"/>)", 2);  // the third sender was never linked
        EXPECT_EQ(error_of([&] { m.start(0, 1); }), "MergeNode m has 2 of its 3 senders linked");
    }
    struct Case {
        const char* element;
        const char* error;
        std::uint64_t num;
    };
    const Case cases[] = {
        {"<node/>", "no error", 1},
        {R"(<node num="+2"/>)", "no error", 2},
        {R"(<node num="1024"/>)", "no error", 1024},
        {R"(<node num="0"/>)", "num is illegal", 0},
        {R"(<node num="1025"/>)", "num is illegal", 0},
        {R"(<node num="-1"/>)", "num is illegal", 0},
        {R"(<node num="-0"/>)", "num is illegal", 0},
        {R"(<node num="x"/>)", "num tag is not well formed", 0},
        {R"(<node num=""/>)", "num tag is not well formed", 0},
        {R"(<node num=" 2"/>)", "num tag is not well formed", 0},
        {R"(<node num="18446744073709551616"/>)", "num tag is not well formed", 0},
    };
    for (const Case& c : cases) {
        const Xml xml(c.element);
        std::uint64_t num = 0;
        EXPECT_EQ(error_of([&] { num = MergeNode("m", xml.root()).num; }), c.error) << c.element;
        EXPECT_EQ(num, c.num) << c.element;
    }
}

TEST(Merge, WhenEverySenderCallsEveryCycleTheItemsAreTheFifoPairing) {
    // Per cycle, how many items each sender delivers. Sender k's i-th item is [100 k + i].
    struct Case {
        std::vector<std::vector<int>> cycles;
    };
    const Case cases[] = {
        {{{1, 1}, {1, 1}, {1, 1}}},
        {{{2, 1}, {0, 1}, {1, 2}}},
        {{{0, 3}, {3, 0}, {0, 0}}},
        {{{1, 2, 3}, {3, 2, 1}}},
        {{{4}, {0}, {2}}},
    };
    for (const Case& c : cases) {
        const std::size_t n = c.cycles[0].size();
        Merge m("<node num=\"" + std::to_string(n) + "\"/>");
        for (std::size_t k = 0; k < n; ++k) m.start(k, 1);
        std::vector<int> sent(n, 0);
        for (const auto& cycle : c.cycles) {
            for (std::size_t k = 0; k < n; ++k) {
                FlowItemVector items;
                for (int i = 0; i < cycle[k]; ++i) items.push_back(vec({float(100 * k + sent[k]++)}));
                m.feed(k, items);
            }
            // At the end of every cycle all complete rows are out, as a per-cycle merge gives.
            const int rows = *std::min_element(sent.begin(), sent.end());
            const FlowItemVector out = m.sink.items();
            ASSERT_EQ(out.size(), std::size_t(rows));
            for (int r = 0; r < rows; ++r)
                for (std::size_t k = 0; k < n; ++k)
                    EXPECT_EQ(values_of(out[std::size_t(r)])[k], float(100 * k + r));
        }
    }
}

// One stream through a flow, fed in one block: the values of the flow's output items.
std::vector<std::vector<float>> run_in_one_block(Flow& flow, const FlowItemVector& input, std::uint64_t dimension) {
    flow.info(start(dimension), "");
    flow.feed(input.cbegin(), input.cend(), "");
    flow.info(end(), "");
    return values_of(flow.get_output_buffer("")->items);
}

// A centred window of three frames (zero edges, one frame dropped at each end) beside the frame
// itself: the window branch holds each frame back until the next one arrives and so skips the
// call of the first block of one frame.
const char* const window_beside_frame = R"(<flow>
  <node type="FrameWindow" id="window"><length>3</length>
    <headedge type="zero" drop="1"/><tailedge type="zero" drop="1"/></node>
  <node type="AffineTransform" id="plain"/>
  <node type="Merge" id="merge" num="2"/>
  <link from_node="_input" to_node="window"/>
  <link from_node="_input" to_node="plain"/>
  <link from_node="window" to_node="merge"/>
  <link from_node="plain" to_node="merge"/>
  <link from_node="merge" to_node="_output"/>
</flow>)";

TEST(Merge, WindowBranchAndPlainBranchStayAlignedForEveryBlockSize) {
    regist_kinds();
    const int frames = 5;
    FlowItemVector input;
    for (int t = 0; t < frames; ++t) input.push_back(vec({float(t + 1)}));
    std::vector<std::vector<float>> expected;
    for (int t = 0; t < frames; ++t)
        expected.push_back({t > 0 ? float(t) : 0.0f, float(t + 1), t + 1 < frames ? float(t + 2) : 0.0f,
                            float(t + 1)});
    for (const int block : {1, 2, frames}) {
        std::istringstream text(window_beside_frame);
        Flow flow("", text);
        OutputBuffer* out = flow.get_output_buffer("");
        flow.info(start(1), "");
        EXPECT_EQ(out->stream_info.dimension, 4u);
        for (int first = 0; first < frames; first += block)
            flow.feed(input.cbegin() + first, input.cbegin() + std::min(frames, first + block), "");
        flow.info(end(), "");
        EXPECT_EQ(values_of(out->items), expected) << "block " << block;
        // The duplicate flow hands its own merge node the slots again.
        const auto copy = flow.get_shared_flow();
        EXPECT_EQ(run_in_one_block(*copy, input, 1), expected);
    }
    // A third link into a merge of two fails the build.
    std::string three = window_beside_frame;
    three.insert(three.find("</flow>"), R"(<link from_node="_input" to_node="merge"/>)");
    std::istringstream text(three);
    EXPECT_EQ(chain_of([&] { Flow("", text); }),
              "number of from nodes exceeds the setting [2];Failed to construct Flow object");
}

// Two branches that keep parts of one vector, linked into the merge node in the opposite order
// of the input's links: the input starts the first branch first, so its part comes first.
const char* const crossed_branches = R"(<flow>
  <node type="Reorder" id="first"><mask>1 1 0 0 0</mask></node>
  <node type="Reorder" id="second"><mask>0 0 1 1 1</mask></node>
  <node type="Merge" id="merge" num="2"/>
  <link from_node="_input" to_node="first"/>
  <link from_node="_input" to_node="second"/>
  <link from_node="second" to_node="merge"/>
  <link from_node="first" to_node="merge"/>
  <link from_node="merge" to_node="_output"/>
</flow>)";

TEST(Merge, InAFlowThePartsComeInTheOrderOfTheSendersCallsNotOfTheLinks) {
    regist_kinds();
    const FlowItemVector input{vec({1, 2, 10, 20, 30}), vec({3, 4, 40, 50, 60})};
    std::istringstream text(crossed_branches);
    Flow flow("", text);
    EXPECT_EQ(run_in_one_block(flow, input, 5),
              (std::vector<std::vector<float>>{{1, 2, 10, 20, 30}, {3, 4, 40, 50, 60}}));
    EXPECT_EQ(flow.get_output_buffer("")->stream_info.dimension, 5u);
}

}  // namespace
}  // namespace vimora_flow_test
