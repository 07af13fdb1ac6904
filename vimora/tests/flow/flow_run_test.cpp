// vimora_flow_run against the checked-in flow and its golden output, as a function and as a
// process.
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "flow_fixture.h"
#include "flow_run.h"

namespace vimora_flow_test {
namespace {

const std::string data_dir = VIMORA_FLOW_DATA;

struct Result {
    int code;
    std::string out, err;
};

Result flow_run(const std::vector<std::string>& args) {
    regist_kinds();
    std::ostringstream out, err;
    const int code = vimora::tools::run_flow_run(args, out, err);
    return {code, out.str(), err.str()};
}

std::string file_text(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FlowRun, PrintsTheGoldenOutputForAnyBlock) {
    const std::string golden = file_text(data_dir + "/chain.golden");
    ASSERT_FALSE(golden.empty());
    const std::string flow = data_dir + "/chain.xml", frames = data_dir + "/frames.txt";
    EXPECT_EQ(flow_run({flow, frames}).out, golden);
    EXPECT_EQ(flow_run({"--block", "1", flow, frames}).out, golden);
    EXPECT_EQ(flow_run({"--block", "3", flow, frames}).out, golden);
}

TEST(FlowRun, DumpedFlowRunsToTheSameOutput) {
    const vimora_test::TempDir dir;
    const std::string flow = data_dir + "/window_affine.xml", frames = data_dir + "/frames.txt";
    const Result dump = flow_run({"--dump", flow});
    ASSERT_EQ(dump.code, 0) << dump.err;
    std::ofstream(dir.file("dumped.xml")) << dump.out;
    const Result original = flow_run({flow, frames});
    ASSERT_EQ(original.code, 0) << original.err;
    EXPECT_EQ(std::count(original.out.begin(), original.out.end(), '\n'), 5);
    EXPECT_EQ(flow_run({dir.file("dumped.xml"), frames}).out, original.out);
}

TEST(FlowRun, ItemKindsAndErrors) {
    const vimora_test::TempDir dir;
    std::ofstream(dir.file("bad.xml")) << R"(<flow><node type="FrameWindow" id="w"><length>0</length></node></flow>)";
    std::ofstream(dir.file("frames.txt")) << "1 2\n3\n";
    const Result bad = flow_run({dir.file("bad.xml"), data_dir + "/frames.txt"});
    EXPECT_EQ(bad.code, 1);
    EXPECT_EQ(bad.err, "vimora_flow_run: length is illegal;Failed to construct Flow object\n");
    EXPECT_EQ(flow_run({data_dir + "/chain.xml", dir.file("frames.txt")}).code, 1);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {}, {"--dump"}, {"--block", "0", "a", "b"}, {"--block", "x", "a", "b"}, {"a"}})
        EXPECT_EQ(flow_run(args).code, 2);

    std::ostringstream out;
    vimora::tools::print_items(out, {vec({1.0f / 3, -2}), FlowItem(Eigen::VectorXi(Eigen::Vector3i(1, -2, 3))),
                                     FlowItem(std::string("a b")), vec({})});
    EXPECT_EQ(out.str(), "0.333333343 -2\n1 -2 3\na b\n\n");
}

TEST(FlowRun, RunsAsAProcess) {
    const vimora_test::TempDir dir;
    const std::string program = VIMORA_FLOW_RUN;
    const auto run = [&](const std::string& args) {
        const int status = std::system(
            (program + " " + args + " > " + dir.file("out") + " 2> " + dir.file("err")).c_str());
        return std::make_pair(WEXITSTATUS(status), file_text(dir.file("out")));
    };
    const auto [code, text] = run("--block 3 " + data_dir + "/chain.xml " + data_dir + "/frames.txt");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(text, file_text(data_dir + "/chain.golden"));
    EXPECT_EQ(run("").first, 2);
    EXPECT_EQ(run(dir.file("none.xml") + " " + data_dir + "/frames.txt").first, 1);
}

}  // namespace
}  // namespace vimora_flow_test
