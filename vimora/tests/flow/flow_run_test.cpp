// vimora_flow_run against the checked-in flow and its golden output, as a function and as a
// process.
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "flow_fixture.h"
#include "flow_run.h"
#include "sm_segment.h"

namespace vimora_flow_test {
namespace {

// The build has to define VIMORA_FLOW_DATA as a string. The tests add the "/" themselves.
const std::string data_dir = VIMORA_FLOW_DATA;

// The tests below tell three codes apart: 0 for success, 1 for a run that failed, 2 for arguments
// that make no valid command.
struct Result {
    int code;
    std::string out, err;
};

// Runs the tool inside the test process with both of its streams captured. The node kinds are
// registered first because flows name them by type; this happens on each call, so registration has
// to bear being repeated.
Result flow_run(const std::vector<std::string>& args) {
    regist_kinds();
    std::ostringstream out, err;
    const int code = vimora::tools::run_flow_run(args, out, err);
    return {code, out.str(), err.str()};
}

// A file that cannot be opened reads as an empty string, not as an error, so callers that compare
// texts have to rule out the empty case.
std::string file_text(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FlowRun, PrintsTheGoldenOutputForAnyBlock) {
    // The second flow merges a centred window of frames with a gaussian RBM's hidden values.
    for (const std::string name : {"chain", "window_rbm_merge"}) {
        const std::string golden = file_text(data_dir + "/" + name + ".golden");
        // Without this check a missing golden file would equal the empty output of a failed run,
        // and the comparisons would pass.
        ASSERT_FALSE(golden.empty());
        const std::string flow = data_dir + "/" + name + ".xml", frames = data_dir + "/frames.txt";
        EXPECT_EQ(flow_run({flow, frames}).out, golden) << name;
        EXPECT_EQ(flow_run({"--block", "1", flow, frames}).out, golden) << name;
        EXPECT_EQ(flow_run({"--block", "3", flow, frames}).out, golden) << name;
    }
}

TEST(FlowRun, WordsAreStringItems) {
    const vimora_test::TempDir dir;
    // The first entry has a vector but no key; its 0 0 is what an unknown word gets. It counts
    // towards the entrysize of 3.
    std::ofstream(dir.file("embed.xml")) << R"(<flow><node type="WordEmbedding" id="e">
        <mapping entrysize="3" dim="2"><entry><vec>0 0</vec></entry><entry>hello<vec>1 2</vec></entry>
        <entry>)" << "\xE3\x81\x82" << R"(<vec>3 4</vec></entry></mapping></node>
        <link from_node="_input" to_node="e"/><link from_node="e" to_node="_output"/></flow>)";
    // The second line holds the same key twice in a row, so it yields two vectors. With block 2
    // the three lines do not fit into one feed.
    std::ofstream(dir.file("words.txt")) << "hello\n\xE3\x81\x82\xE3\x81\x82\nunknown\n";
    const Result words = flow_run({"--block", "2", "--words", dir.file("embed.xml"), dir.file("words.txt")});
    EXPECT_EQ(words.code, 0) << words.err;
    // "hello" gives 1 2, the doubled key gives 3 4 twice and "unknown" falls to the entry without
    // a key: four output lines from three input lines.
    EXPECT_EQ(words.out, "1 2\n3 4\n3 4\n0 0\n");
    // Without --words the lines are read as numbers.
    EXPECT_EQ(flow_run({dir.file("embed.xml"), dir.file("words.txt")}).code, 1);
}

TEST(FlowRun, DumpedFlowRunsToTheSameOutput) {
    const vimora_test::TempDir dir;
    const std::string flow = data_dir + "/window_affine.xml", frames = data_dir + "/frames.txt";
    // With --dump the tool takes the flow alone and prints its description to the output stream,
    // ready to be saved as a flow file.
    const Result dump = flow_run({"--dump", flow});
    ASSERT_EQ(dump.code, 0) << dump.err;
    std::ofstream(dir.file("dumped.xml")) << dump.out;
    const Result original = flow_run({flow, frames});
    ASSERT_EQ(original.code, 0) << original.err;
    // One line per frame is expected. Together with the code check this keeps two empty outputs
    // from passing as equal.
    EXPECT_EQ(std::count(original.out.begin(), original.out.end(), '\n'), 5);
    EXPECT_EQ(flow_run({dir.file("dumped.xml"), frames}).out, original.out);
}

TEST(FlowRun, ItemKindsAndErrors) {
    const vimora_test::TempDir dir;
    std::ofstream(dir.file("bad.xml")) << R"(<flow><node type="FrameWindow" id="w"><length>0</length></node></flow>)";
    // The second row has one value where the first has two; a run over these frames has to end
    // with code 1.
    std::ofstream(dir.file("frames.txt")) << "1 2\n3\n";
    const Result bad = flow_run({dir.file("bad.xml"), data_dir + "/frames.txt"});
    EXPECT_EQ(bad.code, 1);
    // The error line is the program name, then the message chain with the innermost cause first
    // and the wrapping errors after it, joined by ";".
    EXPECT_EQ(bad.err, "vimora_flow_run: length is illegal;Failed to construct Flow object\n");
    EXPECT_EQ(flow_run({data_dir + "/chain.xml", dir.file("frames.txt")}).code, 1);
    // Each of these is refused as a command. They pin which options go together: --segment with
    // --build takes one flow, --segment alone takes only frames, --size needs a build and cannot
    // be as small as 10, --block has no place in a build, and --remove-segment takes just the
    // name.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {}, {"--dump"}, {"--block", "0", "a", "b"}, {"--block", "x", "a", "b"}, {"a"},
             {"--segment", "s", "a", "b"}, {"--segment", "s", "--build"}, {"--build", "a"},
             {"--segment", "s", "--build", "--block", "2", "a"}, {"--segment", "s", "--size", "10", "--build", "a"},
             {"--size", "8192", "a", "b"}, {"--remove-segment"}, {"--remove-segment", "s", "a"},
             {"--segment"}, {"--nope", "a", "b"}, {"--dump", "--words", "a"}})
        EXPECT_EQ(flow_run(args).code, 2);

    std::ostringstream out;
    // Floats are printed with nine significant digits, enough to read the same float back: 1/3
    // becomes 0.333333343. An empty vector still takes a line, so items and lines stay in step.
    vimora::tools::print_items(out, {vec({1.0f / 3, -2}), FlowItem(Eigen::VectorXi(Eigen::Vector3i(1, -2, 3))),
                                     FlowItem(std::string("a b")), vec({})});
    EXPECT_EQ(out.str(), "0.333333343 -2\n1 -2 3\na b\n\n");
}

TEST(FlowRun, RunsAsAProcess) {
    const vimora_test::TempDir dir;
    const std::string program = VIMORA_FLOW_RUN;
    // Runs the real program through the shell. The arguments are not quoted, so the paths must
    // hold no spaces or shell characters.
    const auto run = [&](const std::string& args) {
        const int status = std::system(
            (program + " " + args + " > " + dir.file("out") + " 2> " + dir.file("err")).c_str());
        // std::system returns a wait status, from which WEXITSTATUS takes the exit code. Each run
        // overwrites "out", so the text is read here, before the next run.
        return std::make_pair(WEXITSTATUS(status), file_text(dir.file("out")));
    };
    const auto [code, text] = run("--block 3 " + data_dir + "/chain.xml " + data_dir + "/frames.txt");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(text, file_text(data_dir + "/chain.golden"));
    EXPECT_EQ(run("").first, 2);
    EXPECT_EQ(run(dir.file("none.xml") + " " + data_dir + "/frames.txt").first, 1);
}

// The build and each run are separate processes, so whatever a run needs from the flow has to be
// found in the segment itself.
TEST(FlowRun, FlowBuiltInASegmentByOneProcessRunsInAnother) {
    const vimora_test::TempDir dir;
    const std::string name = vimora_test::unique_segment_base("flow_run");
    const vimora_test::SegmentRemover remover{name};
    // The meta value replaces ${w}, giving the matrix a first row of 1 0.5. It has three rows, one
    // for each value of the bias.
    std::ofstream(dir.file("flow.xml")) << R"(<flow><meta type="w" value="0.5"/>
        <node type="AffineTransform" id="a"><matrix>1 ${w}; -1 2; 0 1</matrix><obias>0 1 0</obias></node>
        <node type="Softmax" id="s"/>
        <link from_node="_input" to_node="a"/><link from_node="a" to_node="s"/>
        <link from_node="s" to_node="_output"/></flow>)";
    const std::string program = VIMORA_FLOW_RUN, frames = data_dir + "/frames.txt";
    const auto run = [&](const std::string& args) {
        const int status = std::system(
            (program + " " + args + " > " + dir.file("out") + " 2> " + dir.file("err")).c_str());
        return std::make_pair(WEXITSTATUS(status), file_text(dir.file("out")));
    };
    const auto plain = run(dir.file("flow.xml") + " " + frames);
    ASSERT_EQ(plain.first, 0);
    EXPECT_EQ(std::count(plain.second.begin(), plain.second.end(), '\n'), 5);
    EXPECT_EQ(run("--segment " + name + " --size 65536 --build " + dir.file("flow.xml")).first, 0);
    // The pair compares exit code and text together. Only the frames are named here; the flow
    // comes from the segment, and its output must match the plain run exactly.
    EXPECT_EQ(run("--segment " + name + " " + frames), plain);
    EXPECT_EQ(run("--segment " + name + " --block 2 " + frames), plain);
    // A second build starts afresh; a build that fails leaves no segment behind.
    EXPECT_EQ(run("--segment " + name + " --build " + dir.file("flow.xml")).first, 0);
    std::ofstream(dir.file("window.xml")) << R"(<flow><node type="FrameWindow" id="w"><length>1</length></node></flow>)";
    // FrameWindow works in a plain flow but cannot be built into a segment. The failed build also
    // takes away the segment of the successful build before it, which is why the next run fails.
    EXPECT_EQ(run("--segment " + name + " --build " + dir.file("window.xml")).first, 1);
    EXPECT_NE(file_text(dir.file("err")).find("FrameWindow is not registered"), std::string::npos);
    EXPECT_EQ(run("--segment " + name + " " + frames).first, 1);
    EXPECT_EQ(run("--segment " + name + " --build " + dir.file("flow.xml")).first, 0);
    EXPECT_EQ(run("--remove-segment " + name).first, 0);
    // Removing a segment that is already gone is an error, not a silent success.
    EXPECT_EQ(run("--remove-segment " + name).first, 1);
    EXPECT_EQ(run("--segment " + name + " " + frames).first, 1);
    // The ";" in front shows that this message wraps an inner cause, which comes before it in the
    // chain.
    EXPECT_NE(file_text(dir.file("err")).find(";segment " + name + " cannot be opened"), std::string::npos);
}

}  // namespace
}  // namespace vimora_flow_test
