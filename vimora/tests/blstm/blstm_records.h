// Records of the bidirectional recurrent layers: seeded weights of both directions, their
// matrices in the written order and the float records with their tail fields.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "lstm/lstm_records.h"

namespace vimora_test {

struct BlstmWeights {
    LstmWeights forward, backward;
};

inline BlstmWeights random_blstm(std::uint32_t seed, Eigen::Index D, Eigen::Index N) {
    return {random_weights(seed, D, N), random_weights(seed + 1000, D, N)};
}

// The eight children in their written order.
inline std::vector<std::pair<std::string, Eigen::MatrixXf>> blstm_children(const BlstmWeights& w) {
    std::vector<std::pair<std::string, Eigen::MatrixXf>> children;
    for (const auto& [prefix, d] :
         {std::pair<std::string, const LstmWeights*>{"forward_", &w.forward}, {"backward_", &w.backward}}) {
        children.emplace_back(prefix + "upward_weight", d->upward_weight);
        children.emplace_back(prefix + "upward_bias", d->upward_bias);
        children.emplace_back(prefix + "lateral_weight", d->lateral_weight);
        children.emplace_back(prefix + "lateral_bias", d->lateral_bias);
    }
    return children;
}

inline std::string u32(std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// The float records: the label, the eight matrices, then the tail fields.
inline std::string blstm_record(const BlstmWeights& w, std::uint32_t format = 0) {
    std::vector<Eigen::MatrixXf> parts;
    for (const auto& [name, value] : blstm_children(w)) parts.push_back(value);
    return record("BLSTM", parts) + u32(format);
}
inline std::string lcblstm_record(const BlstmWeights& w, std::int32_t C, std::int32_t F,
                                  std::uint32_t store, std::uint32_t format = 0) {
    std::vector<Eigen::MatrixXf> parts;
    for (const auto& [name, value] : blstm_children(w)) parts.push_back(value);
    return record("LCBLSTM", parts) + u32(static_cast<std::uint32_t>(C)) +
           u32(static_cast<std::uint32_t>(F)) + u32(store) + u32(format);
}

}  // namespace vimora_test
