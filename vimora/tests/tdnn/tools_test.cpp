// nn_score and nn_convert as processes on a committed causal TDNN -> BatchNorm -> LayerNorm
// model: scored in blocks of 3 frames it prints the frames of the whole stream, and converted
// to binary it holds the compressed layers, whose scores are those of half-precision weights.
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "shape/shape_fixture.h"
#include "vimora/base/fp16.h"
#include "vimora/io/xml_matrix.h"

using namespace vimora_test;

namespace {

const std::string data_dir = VIMORA_TDNN_DATA;
const std::string model_xml = data_dir + "/causal_tdnn_norm.xml";

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Outcome {
    int code;
    std::string out, err;
};

// The model's values, read from its text, rounded to half precision as stored when asked.
struct Values {
    Eigen::MatrixXd w, b, bn_w, bn_b, var, mean, ln_w, ln_b;
    double bn_eps = 0, ln_eps = 1e-5f;

    explicit Values(bool half) {
        const ParsedXml xml(file_text(model_xml));
        const auto read = [&](const vimora::XmlNode* layer, const char* name) {
            Eigen::MatrixXf m = vimora::load_row_major_matrix_xml(layer->first_node(name));
            if (half)
                m = m.unaryExpr([](float v) { return vimora::fp16_to_float(vimora::float_to_fp16(v)); });
            return Eigen::MatrixXd(m.cast<double>());
        };
        const vimora::XmlNode* layer = xml.element()->first_node("layers")->first_node("layer");
        w = read(layer, "weight");
        b = read(layer, "bias").transpose();
        layer = layer->next_sibling("layer");
        bn_w = read(layer, "weight").transpose();
        bn_b = read(layer, "bias").transpose();
        var = read(layer, "var").transpose();
        mean = read(layer, "mean").transpose();
        bn_eps = std::stof(layer->first_node("eps")->value());
        layer = layer->next_sibling("layer");
        ln_w = read(layer, "weight").transpose();
        ln_b = read(layer, "bias").transpose();
    }
};

// The whole stream in double precision from the layers' definitions: the causal TDNN (K 3,
// pad 2) reads frames t - 2, t - 1 and t, then the batch and the layer normalisation.
Eigen::MatrixXd reference(const Values& v) {
    const Eigen::MatrixXd x = printed_frames(file_text(data_dir + "/frames.txt"));
    const Eigen::Index T = x.cols(), O = v.b.rows();
    Eigen::MatrixXd y(O, T);
    for (Eigen::Index t = 0; t < T; ++t) {
        y.col(t) = v.b;
        for (Eigen::Index k = 0; k < 3; ++k)
            if (t - 2 + k >= 0) y.col(t) += v.w.middleRows(k * O, O) * x.col(t - 2 + k);
    }
    for (Eigen::Index r = 0; r < O; ++r)
        y.row(r) = ((y.row(r).array() - v.mean(r)) / std::sqrt(v.var(r) + v.bn_eps) * v.bn_w(r) +
                    v.bn_b(r))
                       .matrix();
    for (Eigen::Index t = 0; t < T; ++t) {
        const Eigen::ArrayXd d = y.col(t).array() - y.col(t).mean();
        const double s = std::sqrt((d * d).mean() + v.ln_eps);
        y.col(t) = (d / s * v.ln_w.array() + v.ln_b.array()).matrix();
    }
    return y;
}

class Tools : public ::testing::Test {
protected:
    Outcome run(const std::string& program, const std::string& args) {
        const std::string out = dir.file("out"), err = dir.file("err");
        const int status = std::system((program + " " + args + " > " + out + " 2> " + err).c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, file_text(out), file_text(err)};
    }
    Eigen::MatrixXd score(const std::string& options, const std::string& model) {
        const Outcome r = run(VIMORA_NN_SCORE, options + " " + model + " " + data_dir + "/frames.txt");
        EXPECT_EQ(r.code, 0) << r.err;
        return printed_frames(r.out);
    }

    TempDir dir;
};

double worst(const Eigen::MatrixXd& got, const Eigen::MatrixXd& want) {
    EXPECT_EQ(got.rows(), want.rows());
    EXPECT_EQ(got.cols(), want.cols());
    if (got.rows() != want.rows() || got.cols() != want.cols()) return INFINITY;
    return (got - want).cwiseAbs().maxCoeff();
}

TEST_F(Tools, BlocksOfThreeGiveTheWholeStreamAndTheBinaryModelIsCompressed) {
    const Eigen::MatrixXd want = reference(Values(false));
    ASSERT_EQ(want.cols(), 11);
    EXPECT_LT(worst(score("--block 3", model_xml), want), 2e-5);
    EXPECT_LT(worst(score("", model_xml), want), 2e-5);

    const std::string bin = dir.file("model.bin");
    const Outcome converted = run(VIMORA_NN_CONVERT, model_xml + " " + bin);
    ASSERT_EQ(converted.code, 0) << converted.err;
    const std::string bytes = file_text(bin);
    for (const char* label : {"CompressedTDNN", "CompressedBatchNorm", "CompressedLayerNorm"})
        EXPECT_NE(bytes.find(label), std::string::npos) << label;
    // The binary model scores with the half-precision values (eps as it was), which moves the
    // frames well beyond the float rounding.
    const Eigen::MatrixXd half = reference(Values(true));
    EXPECT_GT(worst(half, want), 1e-3);
    EXPECT_LT(worst(score("--block 3", bin), half), 2e-5);
    EXPECT_LT(worst(score("", bin), half), 2e-5);
}

}  // namespace
