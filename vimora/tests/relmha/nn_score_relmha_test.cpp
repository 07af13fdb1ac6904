// nn_score on attention models: a packed RelMHA input in one block, and a RelPosEnc -> RelMHA
// chain in blocks whose encodings grow by the cached frames.
#include <gtest/gtest.h>

#include <fstream>

#include "nn_score.h"
#include "relmha_fixture.h"
#include "vimora/framescore/nnlayer/layer_kinds.h"
#include "vimora/framescore/nnlayer/rel_pos_enc.h"
#include "vimora/testlayers/test_layers.h"

namespace nn_score_relmha_test {

using namespace vimora_test;

namespace {

constexpr Eigen::Index d = 8, d_out = 6;

// Fixes the output size to d_out, so that the tests give only the input size, the layers and their
// ids.
std::string net(Eigen::Index ninput, const std::vector<std::string>& layers,
                const std::vector<std::string>& ids) {
    return chain_net(ninput, d_out, layers, ids);
}

class NnScoreRelMha : public ::testing::Test {
protected:
    // Both registrations must come before run_nn_score, which has to build the layers named in the
    // model files.
    static void SetUpTestSuite() {
        vimora::test_layers::regist_builders();
        vimora::regist_layer_kinds();
    }
    // Writes the frames (one a line) and returns them as nn_score reads them back.
    Eigen::MatrixXf write_frames(const Eigen::MatrixXf& X) {
        {
            // The inner block closes the stream, so the text is complete on disk before it is read
            // back.
            std::ofstream frames(dir.file("frames.txt"));
            // Nine significant digits are enough to bring any float back unchanged.
            frames.precision(9);
            for (Eigen::Index t = 0; t < X.cols(); ++t) {
                for (Eigen::Index r = 0; r < X.rows(); ++r) frames << X(r, t) << ' ';
                frames << '\n';
            }
        }
        std::ifstream in(dir.file("frames.txt"));
        Eigen::MatrixXf back(X.rows(), X.cols());
        for (Eigen::Index t = 0; t < X.cols(); ++t)
            for (Eigen::Index r = 0; r < X.rows(); ++r) in >> back(r, t);
        return back;
    }
    // Runs the tool inside the test process and turns each output line into one row of numbers. A
    // non-zero result is reported with the tool's error text.
    std::vector<std::vector<double>> score(const std::vector<std::string>& args) {
        std::ostringstream out, err;
        EXPECT_EQ(vimora::tools::run_nn_score(args, out, err), 0) << err.str();
        std::vector<std::vector<double>> rows;
        std::istringstream lines(out.str());
        for (std::string line; std::getline(lines, line);) {
            std::istringstream values(line);
            rows.emplace_back();
            for (double v; values >> v;) rows.back().push_back(v);
        }
        return rows;
    }
    // Output lines are frames while the reference keeps frames in columns, hence row[j] against
    // expected(j, t). The argument first skips the lines of earlier blocks.
    static void expect_rows(const std::vector<std::vector<double>>& rows, std::size_t first,
                            const Eigen::MatrixXd& expected) {
        ASSERT_GE(rows.size(), first + static_cast<std::size_t>(expected.cols()));
        for (Eigen::Index t = 0; t < expected.cols(); ++t) {
            const auto& row = rows[first + static_cast<std::size_t>(t)];
            ASSERT_EQ(row.size(), static_cast<std::size_t>(d_out));
            for (Eigen::Index j = 0; j < d_out; ++j) EXPECT_NEAR(row[j], expected(j, t), 1e-5);
        }
    }

    TempDir dir;
    RelMhaWeights w = relmha_weights(130, d, 2, d_out);
    // Gives the layer the id "att" under which the nets list it; 8 is the length of id="rnn". The
    // initializer reads w, so w must be declared before it.
    std::string attention = [this] {
        std::string xml = relmha_xml(w);
        return xml.replace(xml.find("id=\"rnn\""), 8, "id=\"att\"");
    }();
};

TEST_F(NnScoreRelMha, PackedInputOfThreeNFramesGivesN) {
    // 12 frames of 16 rows: N = 4 queries, 4 keys and 4 values side by side. The tool therefore
    // prints 4 lines, not one per input frame.
    constexpr Eigen::Index N = 4;
    std::mt19937 rng(131);
    const Eigen::MatrixXf X = write_frames(uniform(rng, 2 * d, 3 * N));
    { std::ofstream(dir.file("relmha.xml")) << net(2 * d, {attention}, {"att"}); }
    const auto rows = score({dir.file("relmha.xml"), dir.file("frames.txt")});
    EXPECT_EQ(rows.size(), static_cast<std::size_t>(N));
    expect_rows(rows, 0, relmha_reference(w, X));
}

TEST_F(NnScoreRelMha, BlocksOfAnEncodingChainCoverTheCachedFrames) {
    std::mt19937 rng(132);
    const Eigen::MatrixXf X = write_frames(uniform(rng, d, 10));
    const std::string encoder = "<layer type=\"RelPosEnc\" id=\"enc\" cache_frame=\"2\"/>";
    { std::ofstream(dir.file("chain.xml")) << net(d, {encoder, attention}, {"enc", "att"}); }
    // Blocks of 5 split the 10 frames in two. With 2 cached frames the second block is encoded
    // over 2 + 5 = 7.
    const auto rows = score({"--block", "5", dir.file("chain.xml"), dir.file("frames.txt")});
    // Block 1: L = 5, 9 columns, N = 3; block 2: L = 7, 13 columns, N = 4.
    ASSERT_EQ(rows.size(), 7u);
    vimora::impl_host::RelPositionalEncodingLayer reference("enc");
    // Must equal the cache_frame in the XML above, or the widths of the second block would differ.
    reference.cache_frame = 2;
    const auto state = reference.create_state();
    // The two calls share one state and must run in this order: the first leaves the frames that
    // lengthen the second.
    const Eigen::MatrixXf first = call(reference, X.leftCols(5), state);
    const Eigen::MatrixXf second = call(reference, X.rightCols(5), state);
    // A length L gives 2 L - 1 columns: 9 for 5 and 13 for 7. The attention takes a third of that,
    // rounded down, so 9 gives 3 and 13 gives 4 with one column over.
    EXPECT_EQ(first.cols(), 9);
    EXPECT_EQ(second.cols(), 13);
    expect_rows(rows, 0, relmha_reference(w, first));
    // The second block starts after the 3 lines of the first.
    expect_rows(rows, 3, relmha_reference(w, second));
}

}  // namespace

}  // namespace nn_score_relmha_test
