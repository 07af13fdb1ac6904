// Multi-GMM sets for the tests and the double-precision references they are scored against.
#pragma once

#include <cmath>
#include <numbers>
#include <utility>
#include <vector>

#include "stat_fixture.h"
#include "vimora/framescore/multigmm.h"

namespace vimora_test {

using vimora::impl_host::MultiGMMParameter;

// Two means, a diagonal, a full (upper triangular) and a one-row factor, four Gaussians and
// three mixtures: {0, 1}, {1, 2, 3} and {2}; Gaussian 1 is in the first two.
inline MultiGMMParameter mixed_set(Eigen::Index d, std::uint32_t seed) {
    std::mt19937 rng(seed);
    MultiGMMParameter p;
    p.means = {random_matrix(rng, d, 1), random_matrix(rng, d, 1)};
    Eigen::MatrixXf full = random_matrix(rng, d, d, -0.5f, 0.5f).triangularView<Eigen::Upper>();
    full.diagonal() = random_matrix(rng, d, 1, 0.5f, 2.0f);
    Eigen::MatrixXf row = random_matrix(rng, 1, d);
    row(0, 0) = 1.5f;
    p.chols = {random_matrix(rng, d, 1, 0.5f, 2.0f), full, row};
    for (const auto& [mean, chol] : std::vector<std::pair<int, int>>{{0, 0}, {1, 1}, {0, 2}, {1, 0}})
        p.gaussians.push_back({std::uint64_t(mean), std::uint64_t(chol),
                               MultiGMMParameter::compute_log_normalizer(p.chols[chol])});
    p.mixtures = {{Eigen::Vector2f(std::log(0.3f), std::log(0.7f)), Eigen::Vector2i(0, 1)},
                  {Eigen::Vector3f(std::log(0.2f), std::log(0.5f), std::log(0.3f)),
                   Eigen::Vector3i(1, 2, 3)},
                  {Eigen::VectorXf::Zero(1), Eigen::VectorXi::Constant(1, 2)}};
    return p;
}

// Z - |C (x - m)|^2 / 2 in double, Z from the factor with the exact ln(2 pi).
inline double density_reference(const MultiGMMParameter& p, std::uint64_t g, const Eigen::VectorXf& x) {
    const Eigen::VectorXd d = (x - p.means[p.gaussians[g].mean]).cast<double>();
    const Eigen::MatrixXd c = p.chols[p.gaussians[g].chol].cast<double>();
    double z = -static_cast<double>(c.rows()) * 0.5 * std::log(2 * std::numbers::pi);
    Eigen::VectorXd y;
    if (c.cols() == 1) {
        z += c.array().log().sum();
        y = c.col(0).cwiseProduct(d);
    } else {
        z += c.diagonal().array().log().sum();
        y = c * d;
    }
    return z - 0.5 * y.squaredNorm();
}

inline double mixture_reference(const MultiGMMParameter& p, std::uint64_t s, const Eigen::VectorXf& x) {
    const auto& m = p.mixtures[s];
    double sum = 0;
    for (Eigen::Index i = 0; i < m.gaussians.size(); ++i)
        sum += std::exp(density_reference(p, m.gaussians[i], x) + m.logweight[i]);
    return std::log(sum);
}

}  // namespace vimora_test
