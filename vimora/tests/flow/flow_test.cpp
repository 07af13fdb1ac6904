// The flow network: building from a description, wiring, ports, the written description, the
// duplicate, and the refusals of a bad description.
#include <sstream>

#include "flow_fixture.h"
#include "vimora/error.h"
#include "vimora/frontend/affine_transform.h"
#include "vimora/frontend/flow.h"

namespace vimora_flow_test {
namespace {

using namespace vimora;

// The message chain of the library error `action` raises, and the function that raised it.
struct Raised {
    // Messages joined by ";", the innermost cause first and the outermost error last.
    std::string chain;
    // Taken from the outermost error, the one that is caught, and not from its cause.
    std::string function;
};
// Only library errors are turned into a result; an exception of another type passes through and
// fails the test. The text "no error" makes a missing exception show up as a plain mismatch.
Raised raised_by(const std::function<void()>& action) {
    try {
        action();
    } catch (const BaseRuntimeError& e) {
        return {e.get_message_chain(), e.function};
    }
    return {"no error", ""};
}

// The kinds must be registered before the constructor runs, since it looks up each node's type
// while it reads the text.
std::unique_ptr<Flow> build(const std::string& text) {
    regist_kinds();
    std::istringstream in(text);
    return std::make_unique<Flow>("", in);
}

std::string dumped(const Flow& flow) {
    std::ostringstream out;
    flow.dump_xml(out);
    return out.str();
}

// Everything is listed in an awkward order on purpose of the tests below: the links come before
// the nodes they name, and b comes before a although data runs from a to b.
const char* const scale_flow = R"(<flow>
  <meta type="gain" value="2"/>
  <link from_node="_input" to_node="a"/>
  <link from_node="a" to_node="b"/>
  <link from_node="b" to_node="_output"/>
  <node type="AffineTransform" id="b"><scale>${gain} 1</scale></node>
  <node type="AffineTransform" id="a"><obias>1 1</obias></node>
</flow>)";

TEST(Flow, SingleLinkPassesItemsThroughToTheEmptyPort) {
    const auto flow = build(R"(<flow><link from_node="_input" to_node="_output"/></flow>)");
    OutputBuffer* buffer = flow->get_output_buffer("");
    // A link to "_output" creates a buffer named "flowout_" plus the port. The port is empty here,
    // so the prefix is the whole name.
    EXPECT_EQ(buffer->get_name(), "flowout_");
    const FlowItemVector items = {vec({1, 2}), FlowItem(std::string("text"))};
    flow->info(start(2), "");
    flow->feed(items.cbegin(), items.cend(), "");
    ASSERT_EQ(buffer->items.size(), 2u);
    EXPECT_EQ(values_of(buffer->items[0]), (std::vector<float>{1, 2}));
    EXPECT_EQ(boost::get<std::string>(buffer->items[1]), "text");
    // A port that no link names delivers to nobody.
    flow->feed(items.cbegin(), items.cend(), "other");
    // Not even an end without a start is refused on such a port, since there is no node behind it
    // to check the session.
    flow->info(end(), "other");
    EXPECT_EQ(buffer->items.size(), 2u);
}

TEST(Flow, NodesListedAfterTheirLinksAreWiredAndMetaFeedsPlaceholders) {
    const auto flow = build(scale_flow);
    const FlowItemVector items = {vec({1, 2})};
    flow->info(start(2), "");
    flow->feed(items.cbegin(), items.cend(), "");
    // Node a adds 1 to both values, so 1 2 becomes 2 3; node b then scales by 2 and 1, which gives
    // 4 3. Any other wiring order gives another result: b before a would end in 3 3.
    EXPECT_EQ(values_of(flow->get_output_buffer("")->items), (std::vector<std::vector<float>>{{4, 3}}));
    ASSERT_EQ(flow->meta.size(), 1u);
    EXPECT_EQ(flow->meta[0].first, "gain");
}

TEST(Flow, BuildFailuresAreWrappedWithTheirCause) {
    struct Case {
        const char* text;
        const char* chain;
    };
    // In the case with both ends missing, the destination is reported, so it is looked up before
    // the sender. In the case that links from flowout_p, the name is found, but it is an output
    // buffer, which takes no receivers; the port in its message is empty because the link names
    // none.
    const Case cases[] = {
        {"<flow><node", "Failed to parse xml;Failed to construct Flow object"},
        {"", "Parent xml node is not found;Failed to construct Flow object"},
        {R"(<flow><node type="Nope" id="n"/></flow>)",
         "Nope is not registered in the builder;Failed to construct Flow object"},
        {R"(<flow><node id="n"/></flow>)",
         "\"type\" i mandatory in node;Failed to construct Flow object"},
        {R"(<flow><link from_node="ghost" to_node="missing"/></flow>)",
         "Destination node is not found: missing;Failed to construct Flow object"},
        {R"(<flow><node type="Softmax" id="s"/><link from_node="ghost" to_node="s"/></flow>)",
         "Sender node is not found: ghost;Failed to construct Flow object"},
        {R"(<flow><node type="Softmax" id="s"/><link from_node="s" to_node="_output" to_port="p"/>
              <link from_node="flowout_p" to_node="s"/></flow>)",
         "Output port () is not found on the Node (flowout_p);Failed to construct Flow object"},
        {R"(<flow><node type="FrameWindow" id="w"/></flow>)",
         "Required tag length is missing in Window node;Failed to construct Flow object"},
    };
    for (const Case& c : cases) {
        const Raised r = raised_by([&] { build(c.text); });
        EXPECT_EQ(r.chain, c.chain) << c.text;
        // Built from a stream, the wrapping error names the constructor; built from an element, as
        // in a later test, it names load.
        EXPECT_EQ(r.function, "vimora::Flow::Flow") << c.text;
    }
}

TEST(Flow, LinkCyclesAreRefusedAtBuild) {
    // Nodes hand items on by calling their receivers, so a loop would never come to an end while
    // data flows. The first case is a node linked to itself, the second a loop through two nodes;
    // both are reported under a.
    for (const char* links : {R"(<link from_node="a" to_node="a"/>)",
                              R"(<link from_node="a" to_node="b"/><link from_node="b" to_node="a"/>)"}) {
        const std::string text = std::string(R"(<flow><node type="Softmax" id="a"/>
            <node type="Softmax" id="b"/><link from_node="_input" to_node="a"/>)") + links +
                                 "</flow>";
        EXPECT_EQ(raised_by([&] { build(text); }).chain,
                  "Links form a cycle through node a;Failed to construct Flow object");
    }
    // A diamond is no cycle.
    EXPECT_NO_THROW(build(R"(<flow><node type="Softmax" id="a"/><node type="Softmax" id="b"/>
        <node type="Softmax" id="c"/><link from_node="a" to_node="b"/>
        <link from_node="a" to_node="c"/><link from_node="b" to_node="c"/></flow>)"));
}

TEST(Flow, ElementConstructorNamesLoad) {
    regist_kinds();
    const Xml xml(R"(<flow><link from_node="_input" to_node="nowhere"/></flow>)");
    // The object is a temporary: only the exception matters.
    const Raised r = raised_by([&] { Flow("preproc", xml.root()); });
    EXPECT_EQ(r.chain, "Destination node is not found: nowhere;Failed to construct Flow object");
    EXPECT_EQ(r.function, "vimora::Flow::load");
    const Xml good(scale_flow);
    // Only a and b are counted. The buffer made by the link to "_output" is not an entry of nodes.
    EXPECT_EQ(Flow("preproc", good.root()).nodes.size(), 2u);
}

TEST(Flow, DuplicateIdKeepsTheFirstNodeAndLogs) {
    const std::string text = R"(<flow>
        <node type="AffineTransform" id="n"><obias>1</obias></node>
        <node type="AffineTransform" id="n"><obias>100</obias></node>
        <link from_node="_input" to_node="n"/><link from_node="n" to_node="_output"/></flow>)";
    std::unique_ptr<Flow> flow;
    const std::string log = log_of([&] { flow = build(text); });
    EXPECT_NE(log.find("Node id n is used twice; the first node is kept"), std::string::npos);
    const FlowItemVector items = {vec({1})};
    flow->info(start(1), "");
    flow->feed(items.cbegin(), items.cend(), "");
    // 1 + 1 = 2 shows that the first node is the one wired in; the second would have given 101.
    EXPECT_EQ(values_of(flow->get_output_buffer("")->items), (std::vector<std::vector<float>>{{2}}));
    // The second node is still built: its settings may fail the flow.
    EXPECT_EQ(raised_by([] {
                  build(R"(<flow><node type="FrameWindow" id="n"><length>1</length></node>
                      <node type="FrameWindow" id="n"><length>0</length></node></flow>)");
              }).chain,
              "length is illegal;Failed to construct Flow object");
}

TEST(Flow, DumpWritesMetaNodesByNameAndLinksAndReadsBack) {
    const auto flow = build(scale_flow);
    const std::string text = dumped(*flow);
    const auto meta = text.find("<meta type=\"gain\" value=\"2\"/>");
    const auto a = text.find("id=\"a\"");
    const auto b = text.find("id=\"b\"");
    // All four attributes are written, also the ports the source text left out.
    const auto link = text.find("<link from_node=\"_input\" from_port=\"\" to_node=\"a\" to_port=\"\"/>");
    ASSERT_NE(meta, std::string::npos);
    ASSERT_NE(link, std::string::npos);
    // Meta comes first, then the nodes sorted by name, then the links. The source lists b before
    // a, so the order of a and b here cannot come from the source.
    EXPECT_LT(meta, a);
    EXPECT_LT(a, b);
    EXPECT_LT(b, link);
    // The buffer is not written as a node: the link to "_output" is enough to create it again on
    // reading.
    EXPECT_EQ(text.find("flowout_"), std::string::npos);
    // A search backwards from position 0 can match only at the very start, so this checks that the
    // text does not open with an XML declaration.
    EXPECT_EQ(text.rfind("<?xml", 0), std::string::npos);
    const auto again = build(text);
    // Reading the dump and dumping again must give the same text, so nothing is lost or added on
    // the way round.
    EXPECT_EQ(dumped(*again), text);
    // A kind without its own dump fails the whole call before anything is written.
    const auto softmax = build(R"(<flow><node type="Softmax" id="s"/></flow>)");
    std::ostringstream out;
    EXPECT_EQ(error_of([&] { softmax->dump_xml(out); }), "NOT IMPLEMENTED");
    EXPECT_TRUE(out.str().empty());
}

TEST(Flow, BuffersAreSkippedByIdentityNotByName) {
    // Both ids contain the buffer prefix, one in the middle and one at the front. The id flowout_x
    // is also exactly the name of the buffer for port "x", so a dump or copy that picked out
    // buffers by name would lose a real node.
    const auto flow = build(R"(<flow>
        <node type="AffineTransform" id="xflowout_a"/>
        <node type="AffineTransform" id="flowout_x"><obias>5</obias></node>
        <link from_node="_input" to_node="flowout_x"/>
        <link from_node="flowout_x" to_node="_output" to_port="x"/>
        <link from_node="_input" to_node="xflowout_a"/>
        <link from_node="xflowout_a" to_node="_output" to_port="a"/></flow>)");
    const std::string text = dumped(*flow);
    EXPECT_NE(text.find("id=\"xflowout_a\""), std::string::npos);
    EXPECT_NE(text.find("id=\"flowout_x\""), std::string::npos);
    const auto copy = flow->get_shared_flow();
    const FlowItemVector items = {vec({1})};
    copy->info(start(1), "");
    copy->feed(items.cbegin(), items.cend(), "");
    // The copy holds both nodes: port "x" gives 1 + 5 = 6, and the node without settings passes
    // the 1 through unchanged to port "a".
    EXPECT_EQ(values_of(copy->get_output_buffer("x")->items), (std::vector<std::vector<float>>{{6}}));
    EXPECT_EQ(values_of(copy->get_output_buffer("a")->items), (std::vector<std::vector<float>>{{1}}));
    // The node of that name, not the buffer of port "x", answers to "flowout_x".
    EXPECT_EQ(flow->find_node("flowout_x")->type, "AffineTransformNode");
    // No node has this id, so the lookup falls to the buffer of port "a".
    EXPECT_EQ(flow->find_node("flowout_a")->type, "OutputBuffer");
}

TEST(Flow, NoLinksMeansNoOutputBuffer) {
    const auto flow = build(R"(<flow><node type="Softmax" id="s"/></flow>)");
    // Buffers come from links to "_output", and this flow has none. The message has two blanks
    // because the missing port's name is empty.
    EXPECT_EQ(error_of([&] { flow->get_output_buffer(""); }), "output buffer  is not found");
    // A flow takes part in no handler chain: data enters through info and feed, and results are
    // read from its output buffers.
    EXPECT_EQ(error_of([&] { flow->add_handler("", HandlerPair()); }),
              "Flow object cannot be a handler host");
    EXPECT_EQ(error_of([&] { flow->get_handler(""); }), "Flow object cannot be a handler host");
}

// The speech models: one start, per block feed then copy and clear, end, copy the rest.
FlowItemVector drive(Flow& flow, const FlowItemVector& frames, std::size_t block) {
    FlowItemVector out;
    OutputBuffer* buffer = flow.get_output_buffer("");
    // The record announces frames of two values, so the frames passed in must have that length.
    flow.info(PackInfo(1, 1, 2, 0), "");
    // The block must be at least 1, or first would never advance.
    for (std::size_t first = 0; first < frames.size(); first += block) {
        const auto last = std::min(frames.size(), first + block);
        flow.feed(frames.cbegin() + static_cast<std::ptrdiff_t>(first),
                  frames.cbegin() + static_cast<std::ptrdiff_t>(last), "");
        out.insert(out.end(), buffer->items.begin(), buffer->items.end());
        // The record goes to the buffer alone. It clears the items just copied while the nodes
        // keep their open session and the frames they still hold; sent through the flow, it would
        // start a new stream.
        buffer->info(PackInfo(1, 0, 0, 0));
    }
    flow.info(PackInfo(2, 0, 0, 0), "");
    // The end record makes the nodes deliver what they held back, such as the last windows. The
    // buffer is left full, and the start of the next stream empties it.
    out.insert(out.end(), buffer->items.begin(), buffer->items.end());
    return out;
}

// A centred window of three frames: each edge would add two zero frames, and drop="1" takes one of
// them away, leaving one on each side.
const char* const window_flow = R"(<flow>
  <node type="FrameWindow" id="w"><length>3</length>
    <headedge type="zero" drop="1"/><tailedge type="zero" drop="1"/></node>
  <node type="Buffering" id="d" frame="2"/>
  <link from_node="_input" to_node="w"/><link from_node="w" to_node="d"/>
  <link from_node="d" to_node="_output"/></flow>)";

TEST(Flow, SpeechModelContractGivesOneWindowPerFrameForAnyBlock) {
    const auto flow = build(window_flow);
    const FlowItemVector frames = {vec({1, 1}), vec({2, 2}), vec({3, 3}), vec({4, 4})};
    const auto whole = values_of(drive(*flow, frames, frames.size()));
    ASSERT_EQ(whole.size(), 4u);
    // Frame 1 sits in the middle with a zero frame before it and frame 2 after it. The last window
    // mirrors this, with the zeros at its end.
    EXPECT_EQ(whole[0], (std::vector<float>{0, 0, 1, 1, 2, 2}));
    EXPECT_EQ(whole[3], (std::vector<float>{3, 3, 4, 4, 0, 0}));
    // The same flow is driven again for each block size, so frames left over from an earlier
    // stream would show up here as well.
    for (std::size_t block : {1u, 3u}) EXPECT_EQ(values_of(drive(*flow, frames, block)), whole);
}

TEST(Flow, SharedCopyRunsTheSameGraphWithItsOwnState) {
    const auto flow = build(window_flow);
    const auto copy = flow->get_shared_flow();
    EXPECT_EQ(copy->links, flow->links);
    EXPECT_TRUE(copy->meta.empty());
    const FlowItemVector frames = {vec({1, 1}), vec({2, 2}), vec({3, 3})};
    // Interleaved streams: the original's buffered frames do not reach the copy.
    flow->info(PackInfo(1, 1, 2, 0), "");
    flow->feed(frames.cbegin(), frames.cbegin() + 2, "");
    // The original is still in mid-stream with two frames fed. The copy has to match a freshly
    // built flow, whatever the block size.
    const auto alone = values_of(drive(*copy, frames, 1));
    EXPECT_EQ(alone, values_of(drive(*build(window_flow), frames, 3)));
    EXPECT_TRUE(copy->get_output_buffer("") != flow->get_output_buffer(""));
    // The copy shares the affine parameters instead of copying them.
    const auto affine = build(scale_flow);
    const auto shared = affine->get_shared_flow();
    // The map holds nodes by their base type, so a cast is needed to reach the matrix. Node b is
    // the one with the scale.
    const auto* a = dynamic_cast<const impl_host::AffineTransformNode*>(affine->nodes.at("b").get());
    const auto* b = dynamic_cast<const impl_host::AffineTransformNode*>(shared->nodes.at("b").get());
    ASSERT_TRUE(a != nullptr && b != nullptr);
    // Both nodes refer to the same matrix data, so the parameters have to be treated as read-only
    // once a flow has been shared.
    EXPECT_EQ(a->matrix->data, b->matrix->data);
}

}  // namespace
}  // namespace vimora_flow_test
