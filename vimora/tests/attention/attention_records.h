// Records of the attention layers written from seeded arrays in [-0.5, 0.5]: the plain,
// simple and additive self-attention records.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <ostream>
#include <random>
#include <sstream>
#include <string>

#include "lstm/lstm_records.h"

namespace vimora_test {

// Binary pieces.
inline void put_i32(std::ostream& out, std::int32_t v) {
    // The four bytes go out in the byte order of the host, with no separator or length.
    out.write(reinterpret_cast<const char*>(&v), sizeof v);
}
inline void put_f32(std::ostream& out, float v) { out.write(reinterpret_cast<const char*>(&v), sizeof v); }

// The feature count is taken from the rows of in_weight, so an object has a meaningful D() only
// once that matrix is filled.
struct AttentionArrays {
    Eigen::MatrixXf in_weight;   // D x D
    Eigen::VectorXf in_bias;     // D
    Eigen::MatrixXf out_weight;  // O x 2D
    Eigen::VectorXf out_bias;    // O
    Eigen::Index D() const { return in_weight.rows(); }
};

// The arrays are drawn one after another from one generator. Reordering the draws would change the
// values that a given seed stands for.
inline AttentionArrays random_attention(std::uint32_t seed, Eigen::Index D, Eigen::Index O) {
    std::mt19937 rng(seed);
    AttentionArrays a;
    a.in_weight = uniform(rng, D, D);
    a.in_bias = uniform(rng, D, 1);
    a.out_weight = uniform(rng, O, 2 * D);
    a.out_bias = uniform(rng, O, 1);
    return a;
}

// The plain record; `extension` is the closing block (empty by default).
inline std::string attention_record(const AttentionArrays& a, std::int32_t in_use_bias,
                                    const std::string& extension = std::string(4, '\0')) {
    std::ostringstream out;
    out << "Attention";
    put_i32(out, in_use_bias);
    // The bias block is present only for a flag of exactly 1. Another value, such as 2, is still
    // written as given, but no bias follows it.
    if (in_use_bias == 1) vimora::dump_matrix_bin(out, Eigen::MatrixXf(a.in_bias));
    vimora::dump_matrix_bin(out, a.in_weight);
    // The output bias goes before the output weight, the reverse of their order in the struct.
    vimora::dump_matrix_bin(out, Eigen::MatrixXf(a.out_bias));
    vimora::dump_matrix_bin(out, a.out_weight);
    // out.str() keeps embedded zero bytes, which the binary numbers are bound to contain.
    return out.str() + extension;
}

struct SimpleArrays {
    Eigen::MatrixXf weight;  // D x D
    Eigen::VectorXf bias;    // D
    Eigen::VectorXf context; // D
};

inline SimpleArrays random_simple(std::uint32_t seed, Eigen::Index D) {
    std::mt19937 rng(seed);
    // The elements of a braced list are evaluated from left to right, so the draws run weight,
    // bias, context on every compiler. Function arguments would give no such promise.
    return {uniform(rng, D, D), uniform(rng, D, 1), uniform(rng, D, 1)};
}

inline std::string simple_record(const SimpleArrays& a) {
    // The record starts with the bias, although the struct starts with the weight.
    return record("SimpleAttention", {Eigen::MatrixXf(a.bias), a.weight, Eigen::MatrixXf(a.context)});
}

struct AdditiveArrays {
    float scaling = 0.75f;
    Eigen::VectorXf query;        // A
    Eigen::MatrixXf key_weight;   // A x D
    Eigen::VectorXf key_bias;     // A
    Eigen::MatrixXf gvec_weight;  // 1 x A
    Eigen::VectorXf gvec_bias;    // 1
};

// The scaling is not drawn and keeps its default of 0.75.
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

inline std::string additive_record(const AdditiveArrays& a,
                                   const std::string& label = "AdditiveSelfAttention") {
    std::ostringstream out;
    out << label;
    // The scaling follows the label as a raw float. After the query, each weight precedes its
    // bias, unlike in the plain record.
    put_f32(out, a.scaling);
    vimora::dump_matrix_bin(out, Eigen::MatrixXf(a.query));
    vimora::dump_matrix_bin(out, a.key_weight);
    vimora::dump_matrix_bin(out, Eigen::MatrixXf(a.key_bias));
    vimora::dump_matrix_bin(out, a.gvec_weight);
    vimora::dump_matrix_bin(out, Eigen::MatrixXf(a.gvec_bias));
    return out.str();
}

}  // namespace vimora_test
