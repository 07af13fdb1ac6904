// Fixtures of the attention-layer tests: seeded arrays in [-0.5, 0.5], the layers' XML elements
// and binary records, and double-precision references written from the layers' formulas.
#pragma once

#include <gtest/gtest.h>

#include <Eigen/Core>

#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "attention/attention_records.h"
#include "lstm/lstm_fixture.h"
#include "test_util.h"
#include "vimora/framescore/nnlayer/additive_self_attention.h"
#include "vimora/framescore/nnlayer/attention.h"
#include "vimora/framescore/nnlayer/simple_attention.h"

namespace vimora_test {

using vimora::impl_host::AdditiveSelfAttentionLayer;
using vimora::impl_host::AttentionLayer;
using vimora::impl_host::CompressedAdditiveSelfAttentionLayer;
using vimora::impl_host::CompressedAttentionLayer;
using vimora::impl_host::CompressedSimpleAttentionLayer;
using vimora::impl_host::SimpleAttentionLayer;
using vimora::impl_host::SimpleAttentionLayerState;

using Children = std::vector<std::pair<std::string, Eigen::MatrixXf>>;

// A layer element with the attributes (name, value) after "type" and the children in order.
inline std::string element(const std::string& type,
                           const std::vector<std::pair<std::string, std::string>>& attributes,
                           const Children& children) {
    std::string xml = "<layer type=\"" + type + "\"";
    for (const auto& [name, value] : attributes) xml += " " + name + "=\"" + value + "\"";
    xml += " id=\"att\">";
    for (const auto& [name, value] : children)
        xml += "<" + name + ">" + matrix_text(value) + "</" + name + ">";
    return xml + "</layer>";
}

// A network of the one layer element (id "att") between the input and the output.
inline std::string net_xml(const std::string& layer, Eigen::Index ninput, Eigen::Index noutput) {
    return "<NN magic=\"VimNNpar\" ninput=\"" + std::to_string(ninput) + "\" noutput=\"" +
           std::to_string(noutput) + "\"><layers>" + layer +
           "</layers><links><link from_id=\"_input\" to_id=\"att\"/>"
           "<link from_id=\"att\" to_id=\"_output\"/></links></NN>";
}

inline Eigen::MatrixXf column(const Eigen::VectorXf& v) { return v; }
inline Eigen::MatrixXf row(const Eigen::VectorXf& v) { return v.transpose(); }

// Every frame of one call.
inline Eigen::MatrixXf run(const NNLayer& layer, const Eigen::MatrixXf& frames) {
    return layer.forward(MinibatchList{std::make_shared<Minibatch>(frames)})->content;
}

template <class Layer>
void load_text(Layer& layer, const std::string& xml_text) {
    const Xml parsed(xml_text);
    layer.load_xml(parsed.element());
}
template <class Layer>
void load_bytes(Layer& layer, const std::string& bytes) {
    std::istringstream in(bytes);
    layer.load_binary(in);
}

inline Eigen::MatrixXf random_frames(std::uint32_t seed, Eigen::Index D, Eigen::Index T) {
    std::mt19937 rng(seed);
    return uniform(rng, D, T);
}

// Every element truncated to half precision and back.
inline Eigen::MatrixXf fp16_rounded(const Eigen::MatrixXf& m) {
    return vimora::fp16_to_float_matrix(vimora::float_to_fp16_matrix(m));
}

inline double max_error(const Eigen::MatrixXf& got, const Eigen::MatrixXd& expected) {
    EXPECT_EQ(got.rows(), expected.rows());
    EXPECT_EQ(got.cols(), expected.cols());
    if (got.rows() != expected.rows() || got.cols() != expected.cols()) return INFINITY;
    return (got.cast<double>() - expected).cwiseAbs().maxCoeff();
}

inline Eigen::VectorXd softmax_d(const Eigen::VectorXd& s) {
    const Eigen::ArrayXd e = (s.array() - s.maxCoeff()).exp();
    return (e / e.sum()).matrix();
}

// ---- Attention -----------------------------------------------------------------------------------

inline std::string attention_xml(const AttentionArrays& a, bool with_bias,
                                 const std::string& type = "Attention",
                                 const std::string& input_size = "") {
    Children children;
    if (with_bias) children.push_back({"in_bias", a.in_bias});
    children.push_back({"in_weight", a.in_weight});
    children.push_back({"out_bias", a.out_bias});
    children.push_back({"out_weight", a.out_weight});
    return element(type, {{"input_size", input_size.empty() ? std::to_string(a.D()) : input_size}},
                   children);
}

inline Eigen::MatrixXd attention_reference(const AttentionArrays& a, bool with_bias,
                                           const Eigen::MatrixXf& frames) {
    const Eigen::MatrixXd X = frames.cast<double>();
    const Eigen::Index D = X.rows(), T = X.cols(), h = D / 2;
    Eigen::VectorXd q = Eigen::VectorXd::Zero(D);
    for (Eigen::Index i = 0; i < h; ++i) {
        q[i] = X(h + i, 0);
        q[h + i] = X(i, T - 1);
    }
    Eigen::VectorXd p = a.in_weight.cast<double>() * q;
    if (with_bias) p += a.in_bias.cast<double>();
    const Eigen::VectorXd w = softmax_d(X.transpose() * p);
    Eigen::VectorXd z(2 * D);
    z << X * w, q;
    return a.out_weight.cast<double>() * z + a.out_bias.cast<double>();
}

// ---- SimpleAttention -----------------------------------------------------------------------------

inline std::string simple_xml(const SimpleArrays& a, const std::string& type = "SimpleAttention") {
    return element(type, {{"input_size", std::to_string(a.weight.rows())}},
                   {{"bias", a.bias}, {"weight", a.weight}, {"context", a.context}});
}

// The summary of every frame so far (D x 1).
inline Eigen::MatrixXd simple_reference(const SimpleArrays& a, const Eigen::MatrixXf& history) {
    const Eigen::MatrixXd H = history.cast<double>();
    if (H.cols() == 0) return Eigen::MatrixXd::Zero(a.weight.rows(), 1);
    const Eigen::MatrixXd U =
        ((a.weight.cast<double>() * H).colwise() + a.bias.cast<double>()).array().tanh().matrix();
    return H * softmax_d(U.transpose() * a.context.cast<double>());
}

// ---- AdditiveSelfAttention -----------------------------------------------------------------------

inline std::string additive_xml(const AdditiveArrays& a, const std::string& type = "AdditiveSelfAttention",
                                const std::string& input_size = "",
                                const std::string& scaling = "0.75") {
    return element(type,
                   {{"input_size", input_size.empty() ? std::to_string(a.key_weight.cols()) : input_size},
                    {"scaling", scaling}},
                   {{"query", a.query},
                    {"key_weight", a.key_weight},
                    {"key_bias", a.key_bias},
                    {"gvec_weight", a.gvec_weight},
                    {"gvec_bias", a.gvec_bias}});
}

inline Eigen::MatrixXd additive_reference(const AdditiveArrays& a, const Eigen::MatrixXf& frames) {
    const Eigen::MatrixXd X = frames.cast<double>();
    const Eigen::MatrixXd H =
        ((a.key_weight.cast<double>() * X).colwise() +
         (a.key_bias.cast<double>() + a.query.cast<double>())).array().tanh().matrix();
    const Eigen::VectorXd s =
        double(a.scaling) *
        ((a.gvec_weight.cast<double>() * H).transpose().array() + double(a.gvec_bias[0])).matrix();
    return X * softmax_d(s);
}

}  // namespace vimora_test
