// nn_score as a process on bidirectional models: a BLSTM model in one block, and a
// latency-controlled one fed in blocks on its own scorer.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "blstm_fixture.h"
#include "test_util.h"

using namespace vimora_test;

namespace {

constexpr Eigen::Index D = 4, N = 3, T = 14;

std::string net(std::string layer) {
    // If the layer text lacked this id, find would return npos and replace would throw
    // std::out_of_range.
    layer.replace(layer.find("id=\"rnn\""), 8, "id=\"a\"");
    return "<NN magic=\"VimNNpar\" ninput=\"" + std::to_string(D) + "\" noutput=\"" +
           std::to_string(2 * N) + "\"><layers>" + layer +
           "</layers><links><link from_id=\"_input\" to_id=\"a\"/>"
           "<link from_id=\"a\" to_id=\"_output\"/></links></NN>";
}

class NnScoreBlstm : public ::testing::Test {
protected:
    void SetUp() override {
        std::mt19937 rng(61);
        X = uniform(rng, D, T);
        std::ofstream frames(dir.file("frames.txt"));
        // Nine significant digits are enough for a float to survive the trip through decimal text
        // unchanged.
        frames.precision(9);
        for (Eigen::Index t = 0; t < T; ++t) {
            for (Eigen::Index d = 0; d < D; ++d) frames << X(d, t) << ' ';
            frames << '\n';
        }
    }
    // The lines nn_score prints, as numbers; the exit code must be 0.
    std::vector<std::vector<double>> score(const std::string& args) {
        const std::string out = dir.file("out"), err = dir.file("err");
        // std::system returns a wait status, so the exit code is taken from it only once WIFEXITED
        // confirms a normal end; the program's stderr becomes the failure message.
        const int status = std::system(
            (std::string(VIMORA_NN_SCORE) + " " + args + " > " + out + " 2> " + err).c_str());
        std::ifstream printed(out), errors(err);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << std::string(std::istreambuf_iterator<char>(errors), {});
        return parse_rows(std::string(std::istreambuf_iterator<char>(printed), {}));
    }
    void expect_lines(const std::vector<std::vector<double>>& lines, const Eigen::MatrixXd& want) {
        // The sizes are asserted before indexing, line and column counts alike. Lines are frames,
        // so want is read transposed: lines[t][j] against want(j, t).
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(want.cols()));
        for (Eigen::Index t = 0; t < want.cols(); ++t) {
            ASSERT_EQ(lines[t].size(), static_cast<std::size_t>(want.rows())) << "line " << t;
            for (Eigen::Index j = 0; j < want.rows(); ++j)
                EXPECT_NEAR(lines[t][j], want(j, t), 1e-5) << "line " << t;
        }
    }

    TempDir dir;
    Eigen::MatrixXf X;
    BlstmWeights w = random_blstm(62, D, N);
};

TEST_F(NnScoreBlstm, ABlstmModelPrintsTheReferenceLines) {
    { std::ofstream(dir.file("blstm.xml")) << net(blstm_xml(w)); }
    Eigen::VectorXd h = Eigen::VectorXd::Zero(N), c = h, bh = h, bc = h;
    Eigen::MatrixXd want(2 * N, T);
    // The upper N rows hold the forward direction and the lower N the backward one; both begin
    // from zero states.
    want << forward_ref(w.forward, X.cast<double>(), h, c), backward_ref(w.backward, X.cast<double>(), bh, bc);
    expect_lines(score(dir.file("blstm.xml") + " " + dir.file("frames.txt")), want);
}

TEST_F(NnScoreBlstm, ALatencyControlledModelInBlocksPrintsTheOneBlockRunsLines) {
    { std::ofstream(dir.file("lcblstm.xml")) << net(lcblstm_xml(w, 4, 2)); }
    LcReference reference(w, 4, 2, false, false);
    std::vector<int> ids;
    const Eigen::MatrixXd want = reference.call(X.cast<double>(), 0, ids);
    // Blocks of 6 cover one chunk of 4 and its 2 future frames, and split the 14 frames into 6, 6
    // and 2, so a short last block is covered too. The reference took all 14 in one call.
    const auto blocks = score("--block 6 " + dir.file("lcblstm.xml") + " " + dir.file("frames.txt"));
    expect_lines(blocks, want);
    // Both runs print through the same program, so their lines must match exactly, without the
    // 1e-5 tolerance used against the reference.
    EXPECT_EQ(score(dir.file("lcblstm.xml") + " " + dir.file("frames.txt")), blocks);
}

}  // namespace
