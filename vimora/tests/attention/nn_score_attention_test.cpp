// nn_score on attention models: one pooled frame for a block, and the running summaries of a
// stream fed in blocks.
#include <fstream>

#include "attention_fixture.h"
#include "nn_score.h"
#include "vimora/framescore/nnlayer/layer_kinds.h"
#include "vimora/testlayers/test_layers.h"

namespace nn_score_attention_test {

using namespace vimora_test;

namespace {

// Seven frames do not divide into blocks of two, so the last block is a short one.
constexpr Eigen::Index D = 5, T = 7;

class NnScoreAttention : public ::testing::Test {
protected:
    // The builders are registered once for the suite, before the first test runs.
    static void SetUpTestSuite() {
        vimora::test_layers::regist_builders();
        vimora::regist_layer_kinds();
    }
    void SetUp() override {
        const Eigen::MatrixXf X = random_frames(111, D, T);
        std::ofstream frames(dir.file("frames.txt"));
        // Nine significant digits are enough to tell any two single-precision values apart.
        frames.precision(9);
        for (Eigen::Index t = 0; t < T; ++t) {
            for (Eigen::Index d = 0; d < D; ++d) frames << X(d, t) << ' ';
            frames << '\n';
        }
        // Closing flushes the text to disk before it is opened for reading.
        frames.close();
        // The frames as nn_score reads them back.
        std::ifstream in(dir.file("frames.txt"));
        // The references are computed from the values in the file, so a difference made by
        // printing cannot count against the tool.
        read_back.resize(D, T);
        for (Eigen::Index t = 0; t < T; ++t)
            for (Eigen::Index d = 0; d < D; ++d) in >> read_back(d, t);
    }
    std::string score(const std::vector<std::string>& args) {
        std::ostringstream out, err;
        // On a failure the tool's own error text is added to the report.
        EXPECT_EQ(vimora::tools::run_nn_score(args, out, err), 0) << err.str();
        return out.str();
    }
    // A printed row is one frame, so row t is compared with column t. The ASSERT lines leave this
    // function early when the shapes differ, which keeps the loops inside the parsed rows.
    static void expect_rows(const std::string& printed, const Eigen::MatrixXd& expected) {
        const auto rows = parse_rows(printed);
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(expected.cols())) << printed;
        for (Eigen::Index t = 0; t < expected.cols(); ++t) {
            ASSERT_EQ(rows[t].size(), static_cast<std::size_t>(expected.rows()));
            for (Eigen::Index j = 0; j < expected.rows(); ++j)
                EXPECT_NEAR(rows[t][j], expected(j, t), 1e-5) << t << "," << j;
        }
    }

    TempDir dir;
    Eigen::MatrixXf read_back;
};

TEST_F(NnScoreAttention, AdditiveSelfAttentionPrintsOnePooledFrame) {
    const AdditiveArrays a = random_additive(112, D, 3);
    // The unnamed stream is destroyed at the end of the statement, so the model is complete on
    // disk before score() opens it.
    std::ofstream(dir.file("asa.xml")) << net_xml(additive_xml(a), D, D);
    expect_rows(score({dir.file("asa.xml"), dir.file("frames.txt")}), additive_reference(a, read_back));
}

TEST_F(NnScoreAttention, SimpleAttentionPrintsTheRunningSummaryOfEveryBlock) {
    const SimpleArrays a = random_simple(113, D);
    std::ofstream(dir.file("simple.xml")) << net_xml(simple_xml(a), D, D);
    // Blocks of two over seven frames give four summaries, taken over the first 2, 4, 6 and 7
    // frames; std::min cuts the last one from 8 to 7.
    Eigen::MatrixXd expected(D, 4);
    for (Eigen::Index b = 0; b < 4; ++b)
        expected.col(b) = simple_reference(a, read_back.leftCols(std::min<Eigen::Index>(T, 2 * (b + 1))));
    expect_rows(score({"--block", "2", dir.file("simple.xml"), dir.file("frames.txt")}), expected);
    // Without the block option the seven frames give a single row, equal to the last summary
    // above.
    expect_rows(score({dir.file("simple.xml"), dir.file("frames.txt")}),
                simple_reference(a, read_back));
}

}  // namespace

}  // namespace nn_score_attention_test
