// Records of the joint networks and the relative attention written from seeded arrays in
// [-0.5, 0.5].
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <random>
#include <string>

#include "lstm/lstm_records.h"

namespace vimora_test {

struct JointWeights {
    Eigen::MatrixXf enc, dec, out, blk;  // H x E, H x D, O x H, B x H
    Eigen::VectorXf bias, out_bias, blk_bias;
};

inline JointWeights joint_weights(std::uint32_t seed, Eigen::Index E, Eigen::Index D,
                                  Eigen::Index H, Eigen::Index O, Eigen::Index B) {
    std::mt19937 rng(seed);
    JointWeights w;
    w.enc = uniform(rng, H, E);
    w.dec = uniform(rng, H, D);
    w.out = uniform(rng, O, H);
    w.blk = uniform(rng, B, H);
    w.bias = uniform(rng, H, 1);
    w.out_bias = uniform(rng, O, 1);
    w.blk_bias = uniform(rng, B, 1);
    return w;
}

inline std::string joint_record(const JointWeights& w) {
    return record("Joint", {w.enc, w.dec, w.out, w.bias, w.out_bias});
}
inline std::string jointhat_record(const JointWeights& w) {
    return record("JointHAT", {w.enc, w.dec, w.out, w.blk, w.bias, w.out_bias, w.blk_bias});
}

struct RelMhaWeights {
    int nhead;
    Eigen::MatrixXf q, k, v, pos, out;                        // d x d, out d_out x d
    Eigen::VectorXf q_bias, k_bias, v_bias, out_bias, u, bv;  // d, out_bias d_out
};

inline RelMhaWeights relmha_weights(std::uint32_t seed, Eigen::Index d, int nhead,
                                    Eigen::Index d_out) {
    std::mt19937 rng(seed);
    RelMhaWeights w{nhead, uniform(rng, d, d), uniform(rng, d, d), uniform(rng, d, d),
                    uniform(rng, d, d), uniform(rng, d_out, d), uniform(rng, d, 1),
                    uniform(rng, d, 1), uniform(rng, d, 1), uniform(rng, d_out, 1),
                    uniform(rng, d, 1), uniform(rng, d, 1)};
    return w;
}

// The binary record: label, nhead, the eleven arrays (vectors N x 1), an empty extension block.
inline std::string relmha_record(const RelMhaWeights& w, const std::string& extension = std::string(4, '\0')) {
    std::string bytes = "RelMHA";
    const std::int32_t heads = w.nhead;
    bytes.append(reinterpret_cast<const char*>(&heads), 4);
    bytes += record("", {w.q, w.k, w.v, w.pos, w.out, w.q_bias, w.k_bias, w.v_bias, w.out_bias,
                         w.u, w.bv});
    return bytes + extension;
}

}  // namespace vimora_test
