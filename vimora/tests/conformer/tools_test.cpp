// nn_score and nn_convert as processes on a committed RelPosEnc -> Conformer -> Conformer model
// with real relative attention: scored in blocks, against the model without left context, block
// by block, and converted to its binary form.
#include <gtest/gtest.h>

#include <Eigen/Core>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace tools_test {

using namespace vimora_test;

const std::string data_dir = VIMORA_CONFORMER_DATA;
const std::string model_path = data_dir + "/conformer_model.xml";

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

class ConformerTools : public ::testing::Test {
protected:
    int run(const std::string& program, const std::string& args, std::string& out) {
        const std::string out_file = dir.file("out"), err_file = dir.file("err");
        const int status = std::system((program + " " + args + " > " + out_file + " 2> " + err_file).c_str());
        out = file_text(out_file);
        if (status != 0) ADD_FAILURE() << file_text(err_file);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    Eigen::MatrixXd score(const std::string& options, const std::string& model,
                          const std::string& frames = data_dir + "/frames.txt") {
        std::string out;
        EXPECT_EQ(run(VIMORA_NN_SCORE, options + " " + model + " " + frames, out), 0);
        return printed_frames(out);
    }
    std::string write(const std::string& name, const std::string& text) {
        const std::string path = dir.file(name);
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    TempDir dir;
};

double worst(const Eigen::MatrixXd& got, const Eigen::MatrixXd& want) {
    EXPECT_EQ(got.rows(), want.rows());
    EXPECT_EQ(got.cols(), want.cols());
    if (got.rows() != want.rows() || got.cols() != want.cols() || got.size() == 0) return INFINITY;
    return (got - want).cwiseAbs().maxCoeff();
}

TEST_F(ConformerTools, BlocksWithAndWithoutLeftContext) {
    const std::string model = file_text(model_path);
    const Eigen::MatrixXd cached = score("--block 4", model_path);
    ASSERT_EQ(cached.rows(), 4);
    ASSERT_EQ(cached.cols(), 12);

    // Without left context the first block sees the same frames.
    const std::string no_cache = write("no_cache.xml", replaced(model, "cache_frame=\"2\"", "cache_frame=\"0\""));
    const Eigen::MatrixXd plain = score("--block 4", no_cache);
    EXPECT_LT(worst(plain.leftCols(4), cached.leftCols(4)), 1e-6);
    // Later blocks attend over the cached frames too.
    EXPECT_GT(worst(plain.rightCols(8), cached.rightCols(8)), 1e-3);

    // No cache and no causal sub-layer: every block is scored as a stream of its own.
    const std::string separate = write(
        "separate.xml", replaced(replaced(model, "cache_frame=\"2\"", "cache_frame=\"0\""),
                                 "causal=\"true\" pad=\"2\"", "causal=\"false\" pad=\"1\""));
    const Eigen::MatrixXd blocks = score("--block 4", separate);
    std::istringstream lines(file_text(data_dir + "/frames.txt"));
    std::vector<std::string> frame_lines;
    for (std::string line; std::getline(lines, line);) frame_lines.push_back(line);
    ASSERT_EQ(frame_lines.size(), 12u);
    for (std::size_t b = 0; b < 3; ++b) {
        std::string piece;
        for (std::size_t t = 0; t < 4; ++t) piece += frame_lines[4 * b + t] + "\n";
        const Eigen::MatrixXd alone =
            score("", separate, write("block" + std::to_string(b) + ".txt", piece));
        EXPECT_LT(worst(alone, blocks.middleCols(Eigen::Index(4 * b), 4)), 1e-6) << b;
    }
}

TEST_F(ConformerTools, TheConvertedModelHoldsCompressedBlocks) {
    const std::string bin = dir.file("model.bin");
    std::string out;
    ASSERT_EQ(run(VIMORA_NN_CONVERT, model_path + " " + bin, out), 0);
    const std::string bytes = file_text(bin);
    EXPECT_NE(bytes.find("CompressedConformer"), std::string::npos);
    EXPECT_NE(bytes.find("CompressedRelMHA"), std::string::npos);
    // The committed weights are sixteenths, exact in half precision: the scores stay within
    // the float rounding of the XML model's.
    EXPECT_LT(worst(score("--block 4", bin), score("--block 4", model_path)), 1e-5);
}

}  // namespace tools_test
