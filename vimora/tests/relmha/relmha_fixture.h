// Fixtures of the attention-layer tests: one-call helpers, the layers' texts and records, and
// the double-precision references of the joint networks and the relative attention.
#pragma once

#include <gtest/gtest.h>

#include <rapidxml_print.hpp>

#include <Eigen/Core>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "lstm/lstm_fixture.h"
#include "relmha/relmha_records.h"
#include "test_util.h"
#include "vimora/builder.h"

namespace vimora_test {

// One call with one input; the state may be empty.
inline Eigen::MatrixXf call(const NNLayer& layer, const Eigen::MatrixXf& X,
                            const std::shared_ptr<NNLayerState>& state = nullptr) {
    return layer.forward(MinibatchList{std::make_shared<Minibatch>(X)}, state)->content;
}

inline std::string binary_of(const NNLayer& layer) {
    std::ostringstream out;
    layer.dump_binary(out);
    return out.str();
}

inline std::string xml_of(const NNLayer& layer) {
    vimora::XmlDocument document;
    vimora::XmlNode* root = document.allocate_node(rapidxml::node_element, "root");
    document.append_node(root);
    layer.dump_xml(root, document);
    std::string text;
    rapidxml::print(std::back_inserter(text), *root->first_node(), rapidxml::print_no_indenting);
    return text;
}

// A layer through the registry, from an XML text or (with binary) from a record.
inline std::unique_ptr<NNLayer> build_xml(const std::string& key, const std::string& xml) {
    const Xml parsed(xml);
    std::istringstream none;
    return vimora::Builder<vimora::NNLayerBuilder>::get_factory(key)("layer", parsed.element(), none);
}
inline std::unique_ptr<NNLayer> build_binary(const std::string& key, const std::string& bytes) {
    std::istringstream in(bytes);
    return vimora::Builder<vimora::NNLayerBuilder>::get_factory(key)("layer", nullptr, in);
}

inline double max_error(const Eigen::MatrixXf& got, const Eigen::MatrixXd& expected) {
    if (got.rows() != expected.rows() || got.cols() != expected.cols())
        return std::numeric_limits<double>::infinity();
    if (got.size() == 0) return 0.0;
    return (got.cast<double>() - expected).cwiseAbs().maxCoeff();
}

// ---- Joint networks ------------------------------------------------------------------------------

// tanh(enc_w enc + dec_w dec + bias) in double; the encoder term only when `with_encoder`.
inline Eigen::MatrixXd joint_hidden(const JointWeights& w, const Eigen::MatrixXf& X,
                                    bool with_encoder) {
    const Eigen::Index E = w.enc.cols(), D = w.dec.cols();
    Eigen::MatrixXd h = w.dec.cast<double>() * X.bottomRows(D).cast<double>();
    if (with_encoder) h += w.enc.cast<double>() * X.topRows(E).cast<double>();
    h.colwise() += w.bias.cast<double>();
    return h.array().tanh().matrix();
}
inline Eigen::MatrixXd project(const Eigen::MatrixXf& W, const Eigen::VectorXf& b,
                               const Eigen::MatrixXd& h) {
    Eigen::MatrixXd out = W.cast<double>() * h;
    out.colwise() += b.cast<double>();
    return out;
}

inline std::string joint_xml(const JointWeights& w) {
    return layer_xml("Joint", {{"lin_enc_weight", w.enc}, {"lin_dec_weight", w.dec},
                               {"lin_out_weight", w.out}, {"lin_bias", w.bias},
                               {"lin_out_bias", w.out_bias}});
}
inline std::string jointhat_xml(const JointWeights& w) {
    return layer_xml("JointHAT", {{"lin_enc_weight", w.enc}, {"lin_dec_weight", w.dec},
                                  {"lin_out_weight", w.out}, {"lin_out_blk_weight", w.blk},
                                  {"lin_bias", w.bias}, {"lin_out_bias", w.out_bias},
                                  {"lin_out_blk_bias", w.blk_bias}});
}
// ---- Relative attention ----------------------------------------------------------------------------

// The XML element; `skip` names children to leave out, `nhead` replaces the attribute's text.
inline std::string relmha_xml(const RelMhaWeights& w, const std::vector<std::string>& skip = {},
                              const std::string& nhead = "", const std::string& type = "RelMHA") {
    const std::vector<std::pair<std::string, Eigen::MatrixXf>> all = {
        {"linear_q_weight", w.q},   {"linear_k_weight", w.k},   {"linear_v_weight", w.v},
        {"linear_pos_weight", w.pos}, {"linear_out_weight", w.out}, {"linear_q_bias", w.q_bias},
        {"linear_k_bias", w.k_bias}, {"linear_v_bias", w.v_bias}, {"linear_out_bias", w.out_bias},
        {"pos_bias_u", w.u},        {"pos_bias_v", w.bv}};
    std::vector<std::pair<std::string, Eigen::MatrixXf>> children;
    for (const auto& child : all)
        if (std::find(skip.begin(), skip.end(), child.first) == skip.end()) children.push_back(child);
    std::string xml = layer_xml(type, children);
    const std::string head = nhead.empty() ? std::to_string(w.nhead) : nhead;
    return xml.replace(xml.find(" id="), 0, " nhead=\"" + head + "\"");
}

// The attention of the layer's formulas in double precision, head by head: content term
// (Q + u)_h . K_h, position term (Q + v)_h . P_h(key's relative index), softmax over the keys.
inline Eigen::MatrixXd relmha_reference(const RelMhaWeights& w, const Eigen::MatrixXf& Xf) {
    const Eigen::MatrixXd X = Xf.cast<double>();
    const Eigen::Index d = X.rows() / 2, N = X.cols() / 3, dk = d / w.nhead;
    const auto lin = [](const Eigen::MatrixXf& W, const Eigen::VectorXf& b, const Eigen::MatrixXd& in) {
        Eigen::MatrixXd out = W.cast<double>() * in;
        out.colwise() += b.cast<double>();
        return out;
    };
    const Eigen::MatrixXd Q = lin(w.q, w.q_bias, X.block(0, 0, d, N));
    const Eigen::MatrixXd K = lin(w.k, w.k_bias, X.block(0, N, d, N));
    const Eigen::MatrixXd V = lin(w.v, w.v_bias, X.block(0, 2 * N, d, N));
    const Eigen::MatrixXd P = w.pos.cast<double>() * X.block(d, 0, d, 2 * N - 1);
    Eigen::MatrixXd O(d, N);
    for (int h = 0; h < w.nhead; ++h)
        for (Eigen::Index i = 0; i < N; ++i) {
            Eigen::VectorXd score(N);
            for (Eigen::Index j = 0; j < N; ++j) {
                double ac = 0, bd = 0;
                // Column r of P encodes the relative position N - 1 - r; key j seen from query
                // i is at i - j.
                const Eigen::Index r = N - 1 - (i - j);
                for (Eigen::Index a = h * dk; a < (h + 1) * dk; ++a) {
                    ac += (Q(a, i) + w.u[a]) * K(a, j);
                    bd += (Q(a, i) + w.bv[a]) * P(a, r);
                }
                score[j] = (ac + bd) / std::sqrt(static_cast<double>(dk));
            }
            const Eigen::VectorXd p = (score.array() - score.maxCoeff()).exp();
            O.block(h * dk, i, dk, 1) = V.middleRows(h * dk, dk) * (p / p.sum());
        }
    return lin(w.out, w.out_bias, O);
}

}  // namespace vimora_test
