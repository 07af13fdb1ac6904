// The shared-memory flow: the description written as named objects, the network found again
// from them (in this process or another), and the refusals of both constructors.
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "flow_fixture.h"
#include "sm_segment.h"
#include "vimora/builder.h"
#include "vimora/error.h"
#include "vimora/frontend/flow.h"
#include "vimora/frontend/sm_flow.h"

namespace vimora_flow_test {
namespace {

using namespace vimora;

// Checks that a flow written into a shared-memory segment runs like the plain Flow parsed from the
// same text. Building an SMFlow from a description stores counts, metas, nodes and links as named
// objects; constructing one from a manager alone reads them back, so a build has to come first
// under the same prefix and flow name. run_flow turns a flow into comparable numbers, and the
// refusal tests compare chains of error texts. The description here repeats the id posterior,
// giving three node elements but two distinct ids.
const char* const affine_softmax = R"(<flow>
  <meta type="gain" value="2"/>
  <node type="AffineTransform" id="project"><matrix>1 0; 0 ${gain}; 1 1</matrix><obias>0 0 -1</obias></node>
  <node type="Softmax" id="posterior"/>
  <node type="Softmax" id="posterior"/>
  <link from_node="_input" to_node="project"/>
  <link from_node="project" to_node="posterior"/>
  <link from_node="posterior" to_node="_output"/>
</flow>)";

// Plays one complete sequence: the start record goes in before the frames, and the buffer is read
// after the end record. The frames hold two values each, the column count of the matrix in
// affine_softmax, so a flow of another input width needs other frames.
std::vector<std::vector<float>> run_flow(Flow& flow) {
    const FlowItemVector frames = {vec({1, 2}), vec({-1, 0.5f}), vec({0, 0})};
    flow.info(start(2), "");
    flow.feed(frames.cbegin(), frames.cend(), "");
    flow.info(end(), "");
    return values_of(flow.get_output_buffer("")->items);
}

// Registers the kinds first because the constructor looks them up by name and refuses an
// unregistered one. Several callers drop the returned flow at once: the objects it wrote stay in
// the segment, where a later SMFlow finds them.
std::unique_ptr<SMFlow> build_sm(const SMManager& manager, const std::string& text) {
    regist_kinds();
    std::istringstream in(text);
    return std::make_unique<SMFlow>("f", manager, in);
}

class SMFlowTest : public vimora_test::SegmentTest {};

TEST_F(SMFlowTest, BuildThenFindRunTheFlowOfTheDescription) {
    regist_kinds();
    std::istringstream text(affine_softmax);
    Flow plain("f", text);
    const auto built = build_sm(root(), affine_softmax);
    EXPECT_EQ(built->manager.prefix(), "M::f");
    const auto names = vimora_test::object_names(*segment_);
    for (const char* name :
         {"M::f::num_meta", "M::f::meta[0]::type", "M::f::meta[0]::value", "M::f::num_node",
          "M::f::node[0]::type", "M::f::node[0]::id", "M::f::node[0]::project::matrix",
          "M::f::node[2]::id", "M::f::num_link", "M::f::link[2]::to_node", "M::f::link[0]::from_port"})
        EXPECT_EQ(names.count(name), 1u) << name;
    // Counts node elements, not distinct ids: project plus posterior twice makes 3. The repeat is
    // missing from the flow's nodes, not from the segment.
    EXPECT_EQ(*segment_->find<std::int32_t>("M::f::num_node").first, 3);
    // The links name no port, yet the object exists, since the finder refuses a link that lacks
    // one.
    EXPECT_EQ(sm_string_text(*segment_->find<SMString>("M::f::link[0]::from_port").first), "");

    SMFlow found("f", root());
    EXPECT_EQ(found.nodes.size(), 2u);  // the second "posterior" is dropped
    EXPECT_EQ(found.links, plain.links);
    const auto expected = run_flow(plain);
    // Stops here if the plain run gave too few results; otherwise the comparisons below could pass
    // on outputs that are all empty.
    ASSERT_EQ(expected.size(), 3u);
    EXPECT_EQ(run_flow(*built), expected);
    EXPECT_EQ(run_flow(found), expected);
    // The description written back has the nodes and links but no meta.
    build_sm(root("Dump"), R"(<flow><meta type="gain" value="3"/>
        <node type="AffineTransform" id="a"><scale>${gain}</scale></node>
        <link from_node="_input" to_node="a"/><link from_node="a" to_node="_output"/></flow>)");
    std::ostringstream dumped;
    SMFlow("f", root("Dump")).dump_xml(dumped);
    EXPECT_EQ(dumped.str().find("<meta"), std::string::npos);
    EXPECT_NE(dumped.str().find("AffineTransform"), std::string::npos);
    EXPECT_NE(dumped.str().find("from_node=\"a\""), std::string::npos);
    // Read-only, as another process would open it.
    SMFlow read_only("f", SMManager("M", segment_, true));
    EXPECT_EQ(run_flow(read_only), expected);
}

TEST_F(SMFlowTest, RefusalsCarryTheirCause) {
    // A flow without children is valid and still writes its three counts. They stay under M::f and
    // make the repeated build further down fail.
    build_sm(root(), "<flow/>");
    for (const char* name : {"M::f::num_meta", "M::f::num_node", "M::f::num_link"})
        EXPECT_EQ(*segment_->find<std::int32_t>(name).first, 0) << name;
    struct Case {
        std::function<void()> action;
        std::string chain;
    };
    // Each case has its own prefix, so names left by one refused build cannot turn the next into
    // an already-exists failure. A chain starts with the cause and ends with the outer message,
    // joined by semicolons.
    const Case cases[] = {
        {[&] { SMFlow("f", root("Empty")); },
         "Flow::num_meta data does not exist in shared memory.;Failed to construct Flow object"},
        {[&] { build_sm(root("Kind"), R"(<flow><node type="FrameWindow" id="w"><length>1</length></node></flow>)"); },
         "FrameWindow is not registered in the builder;Failed to construct Flow object"},
        {[&] { build_sm(root("Text"), ""); }, "Parent xml node is not found;Failed to construct Flow object"},
        {[&] { build_sm(root("Link"), R"(<flow><link from_node="_input" to_node="x"/></flow>)"); },
         "Destination node is not found: x;Failed to construct Flow object"},
    };
    for (const Case& c : cases) EXPECT_EQ(chain_of(c.action), c.chain);
    // The same description again fails on the first name that exists.
    EXPECT_EQ(chain_of([&] { build_sm(root(), "<flow/>"); }),
              "boost::interprocess_exception::library_error;M::f::num_meta already exists;"
              "Failed to construct Flow object");

    // A kind without a shared-memory finder, written by hand.
    const SMManager hand = root("Hand").child("f");
    // num_link is left out here: the finder refuses the kind of node 0 before it gets to the
    // links.
    hand.construct<std::int32_t>("num_meta")(0);
    hand.child("node", 0).construct<SMString>("type")(std::string("FrameWindow"), segment_);
    hand.child("node", 0).construct<SMString>("id")(std::string("w"), segment_);
    hand.construct<std::int32_t>("num_node")(1);
    EXPECT_EQ(chain_of([&] { SMFlow("f", root("Hand")); }),
              "FrameWindow is not registered in the builder;Failed to construct Flow object");
    const SMManager negative = root("Negative").child("f");
    negative.construct<std::int32_t>("num_meta")(-1);
    EXPECT_EQ(chain_of([&] { SMFlow("f", root("Negative")); }),
              "Flow::num_meta holds -1;Failed to construct Flow object");
}

TEST_F(SMFlowTest, EachMissingObjectIsNamed) {
    const std::string description = R"(<flow><meta type="a" value="1"/><node type="Softmax" id="s"/>
        <link from_node="_input" to_node="s"/><link from_node="s" to_node="_output"/></flow>)";
    // count picks the type handed to destroy: a 32-bit integer for the counts, SMString for the
    // texts.
    struct Case {
        const char* object;
        bool count;
        const char* message;
    };
    // The messages carry no index and can differ from the object name: link[1]::from_node is
    // reported as from_node_name. The link cases damage the second link, so the finder must first
    // get past a complete one.
    const Case cases[] = {
        {"meta[0]::type", false, "Flow::meta::type"},
        {"meta[0]::value", false, "Flow::meta::value"},
        {"num_node", true, "Flow::num_node"},
        {"node[0]::type", false, "Flow::node::type"},
        {"node[0]::id", false, "Flow::node::id"},
        {"num_link", true, "Flow::num_link"},
        {"link[1]::from_node", false, "Flow::link::from_node_name"},
        {"link[1]::from_port", false, "Flow::link::from_port"},
        {"link[1]::to_node", false, "Flow::link::to_node"},
        {"link[1]::to_port", false, "Flow::link::to_port"},
    };
    int i = 0;
    for (const Case& c : cases) {
        // The first case builds under P0, the next under P1, so every case starts from a complete
        // flow and lacks just the object it destroys.
        const std::string prefix = "P" + std::to_string(i++);
        build_sm(root(prefix), description);
        const std::string name = prefix + "::f::" + c.object;
        // destroy returns false when it finds no such object, so a misspelt table entry stops the
        // test here.
        ASSERT_TRUE(c.count ? segment_->destroy<std::int32_t>(name.c_str())
                            : segment_->destroy<SMString>(name.c_str()))
            << name;
        EXPECT_EQ(chain_of([&] { SMFlow("f", root(prefix)); }),
                  std::string(c.message) +
                      " data does not exist in shared memory.;Failed to construct Flow object");
    }
}

TEST_F(SMFlowTest, FullSegmentRaisesItsAllocationErrorUnwrapped) {
    regist_kinds();
    const std::string base = vimora_test::unique_segment_base("tiny");
    // Declared before the segment, so it is destroyed after tiny has let go of it.
    const vimora_test::SegmentRemover remover{base};
    const auto tiny = create_sm_segment(base, 4096);
    std::string nodes;
    // The ids alone come to 1270 characters (10 of 31 and 30 of 32); types, object names and
    // bookkeeping push the total past 4096 bytes.
    for (int i = 0; i < 40; ++i)
        nodes += "<node type=\"Softmax\" id=\"softmax_node_with_a_long_name_" + std::to_string(i) + "\"/>";
    std::istringstream in("<flow>" + nodes + "</flow>");
    EXPECT_THROW(SMFlow("f", SMManager("M", tiny), in), boost::interprocess::bad_alloc);
}

TEST_F(SMFlowTest, ChildProcessBuildsAndTheParentFinds) {
    regist_kinds();
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        int code = 1;
        try {
            // The child opens the segment by name instead of using the inherited segment_, as an
            // unrelated process would.
            const auto segment = open_sm_segment(base_, false);
            std::istringstream in(affine_softmax);
            SMFlow flow("f", SMManager("M", segment), in);
            code = 0;
        } catch (...) {
        }
        // Leaves without running the fixture's teardown or the test runner's exit code, which
        // belong to the parent. The exit status carries the result, because a failed expectation
        // in the child would not reach the parent.
        _exit(code);
    }
    int status = 0;
    // The parent must wait before it looks anything up, or it could search while the objects are
    // still being written.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    std::istringstream text(affine_softmax);
    Flow plain("f", text);
    SMFlow found("f", root());
    EXPECT_EQ(run_flow(found), run_flow(plain));
}

TEST(NodeRegistries, HoldEveryKindAfterRegistration) {
    regist_kinds();
    EXPECT_EQ(Builder<NodeBuilder>::names(),
              (std::vector<std::string>{"AffineTransform", "Buffering", "FrameWindow", "GMMQuantize",
                                        "Merge", "RBMSample", "Reorder", "ScalarFunc", "Softmax",
                                        "WordEmbedding"}));
    // Builders and finders must list the same kinds, or a flow could be built that no process can
    // find. RefusalsCarryTheirCause relies on FrameWindow being absent here.
    const std::vector<std::string> shared = {"AffineTransform", "Softmax", "WordEmbedding"};
    EXPECT_EQ(Builder<SMNodeBuilder>::names(), shared);
    EXPECT_EQ(Builder<SMNodeFinder>::names(), shared);
}

}  // namespace
}  // namespace vimora_flow_test
