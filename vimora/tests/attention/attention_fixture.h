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

// Binary pieces.
inline void put_i32(std::ostream& out, std::int32_t v) {
    out.write(reinterpret_cast<const char*>(&v), sizeof v);
}
inline void put_f32(std::ostream& out, float v) { out.write(reinterpret_cast<const char*>(&v), sizeof v); }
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

struct AttentionArrays {
    Eigen::MatrixXf in_weight;   // D x D
    Eigen::VectorXf in_bias;     // D
    Eigen::MatrixXf out_weight;  // O x 2D
    Eigen::VectorXf out_bias;    // O
    Eigen::Index D() const { return in_weight.rows(); }
};

inline AttentionArrays random_attention(std::uint32_t seed, Eigen::Index D, Eigen::Index O) {
    std::mt19937 rng(seed);
    AttentionArrays a;
    a.in_weight = uniform(rng, D, D);
    a.in_bias = uniform(rng, D, 1);
    a.out_weight = uniform(rng, O, 2 * D);
    a.out_bias = uniform(rng, O, 1);
    return a;
}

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

// The plain record; `extension` is the closing block (empty by default).
inline std::string attention_record(const AttentionArrays& a, std::int32_t in_use_bias,
                                    const std::string& extension = std::string(4, '\0')) {
    std::ostringstream out;
    out << "Attention";
    put_i32(out, in_use_bias);
    if (in_use_bias == 1) vimora::dump_matrix_bin(out, column(a.in_bias));
    vimora::dump_matrix_bin(out, a.in_weight);
    vimora::dump_matrix_bin(out, column(a.out_bias));
    vimora::dump_matrix_bin(out, a.out_weight);
    return out.str() + extension;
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

struct SimpleArrays {
    Eigen::MatrixXf weight;  // D x D
    Eigen::VectorXf bias;    // D
    Eigen::VectorXf context; // D
};

inline SimpleArrays random_simple(std::uint32_t seed, Eigen::Index D) {
    std::mt19937 rng(seed);
    return {uniform(rng, D, D), uniform(rng, D, 1), uniform(rng, D, 1)};
}

inline std::string simple_xml(const SimpleArrays& a, const std::string& type = "SimpleAttention") {
    return element(type, {{"input_size", std::to_string(a.weight.rows())}},
                   {{"bias", a.bias}, {"weight", a.weight}, {"context", a.context}});
}

inline std::string simple_record(const SimpleArrays& a) {
    return record("SimpleAttention", {column(a.bias), a.weight, column(a.context)});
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

struct AdditiveArrays {
    float scaling = 0.75f;
    Eigen::VectorXf query;        // A
    Eigen::MatrixXf key_weight;   // A x D
    Eigen::VectorXf key_bias;     // A
    Eigen::MatrixXf gvec_weight;  // 1 x A
    Eigen::VectorXf gvec_bias;    // 1
};

inline AdditiveArrays random_additive(std::uint32_t seed, Eigen::Index D, Eigen::Index A) {
    std::mt19937 rng(seed);
    AdditiveArrays a;
    a.query = uniform(rng, A, 1);
    a.key_weight = uniform(rng, A, D);
    a.key_bias = uniform(rng, A, 1);
    a.gvec_weight = uniform(rng, 1, A);
    a.gvec_bias = uniform(rng, 1, 1);
    return a;
}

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

inline std::string additive_record(const AdditiveArrays& a,
                                   const std::string& label = "AdditiveSelfAttention") {
    std::ostringstream out;
    out << label;
    put_f32(out, a.scaling);
    vimora::dump_matrix_bin(out, column(a.query));
    vimora::dump_matrix_bin(out, a.key_weight);
    vimora::dump_matrix_bin(out, column(a.key_bias));
    vimora::dump_matrix_bin(out, a.gvec_weight);
    vimora::dump_matrix_bin(out, column(a.gvec_bias));
    return out.str();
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
