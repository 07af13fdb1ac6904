// nn_score on recurrent models, in one block and in blocks whose states carry over.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "lstm_fixture.h"
#include "nn_score.h"
#include "test_util.h"
#include "vimora/framescore/nnlayer/layer_kinds.h"
#include "vimora/testlayers/test_layers.h"

namespace nn_score_lstm_test {

using namespace vimora_test;

namespace {

constexpr Eigen::Index D = 5, N = 3, T = 8;

// Replaces the 8 characters of id="rnn" with the wanted id, so layers from the same fixture text
// can sit in one net. A layer text without that exact attribute makes replace throw
// std::out_of_range.
std::string with_id(std::string layer, const std::string& id) {
    return layer.replace(layer.find("id=\"rnn\""), 8, "id=\"" + id + "\"");
}

std::string net(const std::vector<std::string>& layers, const std::vector<std::string>& ids) {
    return chain_net(D, N, layers, ids);
}

class NnScoreLstm : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Registration runs once, before the first test of the suite, because the models name
        // their layers by type.
        vimora::test_layers::regist_builders();
        vimora::regist_layer_kinds();
    }
    void SetUp() override {
        // The fixed seed gives the tests the same frames on every run.
        std::mt19937 rng(62);
        X = uniform(rng, D, T);
        std::ofstream frames(dir.file("frames.txt"));
        // Nine significant digits are enough for a float to survive the trip through text
        // unchanged.
        frames.precision(9);
        for (Eigen::Index t = 0; t < T; ++t) {
            for (Eigen::Index d = 0; d < D; ++d) frames << X(d, t) << ' ';
            frames << '\n';
        }
    }
    std::string score(const std::vector<std::string>& args) {
        std::ostringstream out, err;
        EXPECT_EQ(vimora::tools::run_nn_score(args, out, err), 0) << err.str();
        return out.str();
    }

    TempDir dir;
    Eigen::MatrixXf X;
    // The second cell takes the N outputs of the first as its input, hence N by N rather than D by
    // N.
    LstmWeights first = random_weights(60, D, N), second = random_weights(61, N, N);
};

TEST_F(NnScoreLstm, ScoresAnLstmUlstmChainInOneBlockOrInBlocks) {
    { std::ofstream(dir.file("model.xml")) << net({with_id(lstm_xml(first), "a"), with_id(ulstm_xml(second), "b")}, {"a", "b"}); }
    // The reference: the frames as nn_score reads them, through both cells in double precision.
    const Eigen::MatrixXf read_back = [&] {
        std::ifstream in(dir.file("frames.txt"));
        Eigen::MatrixXf m(D, T);
        for (Eigen::Index t = 0; t < T; ++t)
            for (Eigen::Index d = 0; d < D; ++d) in >> m(d, t);
        return m;
    }();
    // Both cells start from zero states, and these are separate copies, so the two reference runs
    // share nothing.
    Eigen::VectorXd h1 = Eigen::VectorXd::Zero(N), c1 = h1, h2 = h1, c2 = h1;
    const Eigen::MatrixXd middle = reference_run(first, false, read_back.cast<double>(), h1, c1);
    const Eigen::MatrixXd expected = reference_run(second, true, middle, h2, c2);

    const std::string whole = score({dir.file("model.xml"), dir.file("frames.txt")});
    const auto rows = parse_rows(whole);
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(T));
    for (Eigen::Index t = 0; t < T; ++t) {
        ASSERT_EQ(rows[t].size(), static_cast<std::size_t>(N));
        // The scorer prints a frame per row while the reference keeps a frame per column, so the
        // indices swap.
        for (Eigen::Index j = 0; j < N; ++j) EXPECT_NEAR(rows[t][j], expected(j, t), 1e-5);
    }
    // Eight frames in blocks of 3 run as 3, 3 and 2. Comparing the printed text demands exact
    // equality, so a state lost between blocks would show.
    EXPECT_EQ(score({"--block", "3", dir.file("model.xml"), dir.file("frames.txt")}), whole);
}

TEST_F(NnScoreLstm, BlocksEndWithAnEmptyBlockOnTheLatencyControlledScorer) {
    { std::ofstream(dir.file("delayed.xml")) << net({"<layer type=\"TestLCBLSTM\" id=\"d\" delay=\"2\"/>", with_id(lstm_xml(first), "a")}, {"d", "a"}); }
    { std::ofstream(dir.file("plain.xml")) << net({with_id(lstm_xml(first), "a")}, {"a"}); }
    const std::string plain = score({dir.file("plain.xml"), dir.file("frames.txt")});
    // One block holds the last two frames back; blocks of 3 and the closing empty block hand
    // out every frame, in order.
    const std::string held = score({dir.file("delayed.xml"), dir.file("frames.txt")});
    EXPECT_EQ(parse_rows(held).size(), static_cast<std::size_t>(T - 2));
    // rfind from position 0 equals 0 only if the held output is a prefix of the plain one: the
    // first 6 of 8 rows, unshifted.
    EXPECT_EQ(plain.rfind(held, 0), 0u);
    EXPECT_EQ(score({"--block", "3", dir.file("delayed.xml"), dir.file("frames.txt")}), plain);
}

TEST_F(NnScoreLstm, RefusesABadBlockSize) {
    for (const char* n : {"0", "-1", "x", "3x"}) {
        std::ostringstream out, err;
        // Status 2 with the usage text marks a refused command line. "3x" is in the list because a
        // number with trailing characters must not pass as 3.
        EXPECT_EQ(vimora::tools::run_nn_score({"--block", n, "m.xml", "f.txt"}, out, err), 2) << n;
        EXPECT_NE(err.str().find("usage"), std::string::npos);
    }
}

}  // namespace

}  // namespace nn_score_lstm_test
