// Fixtures of the recurrent-layer tests: seeded weights in [-0.5, 0.5], the layers' XML and
// binary texts, and a double-precision LSTM written from the cell's equations.
#pragma once

#include <gtest/gtest.h>

#include <rapidxml_print.hpp>

#include <Eigen/Core>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "lstm/lstm_records.h"
#include "vimora/base/fp16.h"
#include "vimora/builder.h"
#include "vimora/framescore/nnlayer/lstm.h"
#include "vimora/framescore/nnlayer/ulstm.h"
#include "vimora/io/matrix.h"

namespace vimora_test {

using vimora::impl_host::LSTMLayerState;
using vimora::impl_host::Minibatch;
using vimora::impl_host::MinibatchList;
using vimora::impl_host::NNLayer;
using vimora::impl_host::NNLayerState;
using vimora::impl_host::RowMajorMatrixXf;

inline std::shared_ptr<vimora::impl_host::LSTMLayer> make_lstm(const LstmWeights& w) {
    return std::make_shared<vimora::impl_host::LSTMLayer>("rnn", w.upward_weight, w.upward_bias,
                                                          w.lateral_weight);
}
inline std::shared_ptr<vimora::impl_host::ULSTMLayer> make_ulstm(const LstmWeights& w) {
    return std::make_shared<vimora::impl_host::ULSTMLayer>("rnn", w.upward_weight, w.upward_bias,
                                                           w.lateral_weight, w.lateral_bias);
}

// One call with one input.
inline Eigen::MatrixXf run(const NNLayer& layer, const Eigen::MatrixXf& frames,
                           const std::shared_ptr<NNLayerState>& state) {
    return layer.forward(MinibatchList{std::make_shared<Minibatch>(frames)}, state)->content;
}

// The cell in double precision from its equations, frame by frame from (h, c).
inline Eigen::MatrixXd reference_run(const LstmWeights& w, bool lateral_bias,
                                     const Eigen::MatrixXd& X, Eigen::VectorXd& h,
                                     Eigen::VectorXd& c) {
    const Eigen::Index N = w.cells();
    const Eigen::MatrixXd Wu = w.upward_weight.cast<double>(), Wl = w.lateral_weight.cast<double>();
    Eigen::VectorXd b = w.upward_bias.cast<double>();
    if (lateral_bias) b += w.lateral_bias.cast<double>();
    const auto sigma = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
    Eigen::MatrixXd Y(N, X.cols());
    for (Eigen::Index t = 0; t < X.cols(); ++t) {
        const Eigen::VectorXd a = Wu * X.col(t) + Wl * h + b;
        for (Eigen::Index j = 0; j < N; ++j) {
            const double g = std::tanh(a[j]), i = sigma(a[N + j]), f = sigma(a[2 * N + j]),
                         o = sigma(a[3 * N + j]);
            c[j] = g * i + f * c[j];
            h[j] = o * std::tanh(c[j]);
        }
        Y.col(t) = h;
    }
    return Y;
}

// The values as the half-precision records keep them.
inline RowMajorMatrixXf truncated(const RowMajorMatrixXf& m) {
    return vimora::fp16_to_float_matrix(vimora::float_to_fp16_matrix(m));
}
inline Eigen::VectorXf truncated(const Eigen::VectorXf& v) {
    return vimora::fp16_to_float_vector(vimora::float_to_fp16_vector(v));
}

// The bound on |quantized W x - W x| of the core's product test: each operand is off by at most
// half a quantization step per value, plus the float rescaling.
inline Eigen::VectorXd product_bound(const vimora::QuantizedMatrix& qw, const RowMajorMatrixXf& W,
                                     const Eigen::VectorXf& x) {
    vimora::QuantizedVector qx;
    vimora::quantize_vector(qx, x);
    const double ex = 0.5 / qx.qparam;
    Eigen::VectorXd bound(W.rows());
    for (Eigen::Index i = 0; i < W.rows(); ++i) {
        const double ew = 0.5 / qw.qvector[i];
        double b = 0;
        for (Eigen::Index k = 0; k < W.cols(); ++k)
            b += ew * std::abs(x[k]) + ex * std::abs(W(i, k)) + ew * ex;
        bound[i] = b * 1.001 + 1e-4;
    }
    return bound;
}

inline std::string matrix_text(const Eigen::MatrixXf& m) {
    std::ostringstream text;
    text.precision(9);
    for (Eigen::Index r = 0; r < m.rows(); ++r) {
        for (Eigen::Index c = 0; c < m.cols(); ++c) text << m(r, c) << ' ';
        text << ';';
    }
    return text.str();
}

// A layer element of the given type with the named children (name, matrix) in that order.
inline std::string layer_xml(const std::string& type,
                             const std::vector<std::pair<std::string, Eigen::MatrixXf>>& children) {
    std::string xml = "<layer type=\"" + type + "\" id=\"rnn\">";
    for (const auto& [name, value] : children)
        xml += "<" + name + ">" + matrix_text(value) + "</" + name + ">";
    return xml + "</layer>";
}

inline std::string lstm_xml(const LstmWeights& w, const std::string& type = "LSTM") {
    return layer_xml(type, {{"upward_weight", w.upward_weight},
                            {"upward_bias", w.upward_bias},
                            {"lateral_weight", w.lateral_weight}});
}
inline std::string ulstm_xml(const LstmWeights& w) {
    return layer_xml("ULSTM", {{"upward_weight", w.upward_weight},
                               {"upward_bias", w.upward_bias},
                               {"lateral_weight", w.lateral_weight},
                               {"lateral_bias", w.lateral_bias}});
}

// The layer's binary record and its XML element as texts.
inline std::string binary(const NNLayer& layer) {
    std::ostringstream out;
    layer.dump_binary(out);
    return out.str();
}
inline std::string xml(const NNLayer& layer) {
    vimora::XmlDocument document;
    vimora::XmlNode* root = document.allocate_node(rapidxml::node_element, "root");
    document.append_node(root);
    layer.dump_xml(root, document);
    std::string text;
    rapidxml::print(std::back_inserter(text), *root->first_node(), rapidxml::print_no_indenting);
    return text;
}

inline void expect_same_bits(const Eigen::MatrixXf& a, const Eigen::MatrixXf& b) {
    ASSERT_EQ(a.rows(), b.rows());
    ASSERT_EQ(a.cols(), b.cols());
    EXPECT_EQ(std::memcmp(a.data(), b.data(), sizeof(float) * static_cast<std::size_t>(a.size())), 0);
}

}  // namespace vimora_test

namespace vimora_test {

// A parsed XML text whose first element is handed to the loaders.
class Xml {
public:
    explicit Xml(std::string text) : text_(std::move(text)) {
        document_.parse<0>(text_.data());
    }
    const vimora::XmlNode* element() const { return document_.first_node(); }

private:
    std::string text_;
    vimora::XmlDocument document_;
};

// A layer made by the factory registered under `key`, from an XML text or a binary record.
template <class Registry>
std::unique_ptr<NNLayer> build(const std::string& key, const std::string& xml) {
    const Xml parsed(xml);
    std::istringstream none;
    return vimora::Builder<Registry>::get_factory(key)("rnn", parsed.element(), none);
}
template <class Registry>
std::unique_ptr<NNLayer> build_binary(const std::string& key, const std::string& bytes) {
    std::istringstream in(bytes);
    return vimora::Builder<Registry>::get_factory(key)("rnn", nullptr, in);
}

// The whole record loads, and every shorter prefix of it is refused with a library error.
inline void expect_prefixes_refused(const std::string& bytes,
                                    const std::function<void(std::istream&)>& load) {
    {
        std::istringstream whole(bytes);
        EXPECT_NO_THROW(load(whole));
    }
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        std::istringstream in(bytes.substr(0, n));
        EXPECT_THROW(load(in), vimora::BaseRuntimeError) << n << " bytes";
    }
}

}  // namespace vimora_test
