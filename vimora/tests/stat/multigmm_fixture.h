// Multi-GMM sets for the tests and the double-precision references they are scored against.
#pragma once

#include <Eigen/Cholesky>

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

// Two well separated Gaussians in d dimensions (the second one correlated), `n` frames drawn
// with weights 0.3 and 0.7, one frame a column.
inline Eigen::MatrixXf two_gaussian_frames(Eigen::Index d, int n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal;
    std::uniform_real_distribution<float> pick(0.0f, 1.0f);
    Eigen::MatrixXf frames(d, n);
    for (int t = 0; t < n; ++t) {
        Eigen::VectorXf z(d);
        for (Eigen::Index i = 0; i < d; ++i) z[i] = normal(rng);
        if (pick(rng) < 0.3f) {
            frames.col(t) = z * 0.5f - Eigen::VectorXf::Constant(d, 1.0f);
        } else {
            Eigen::VectorXf x = z;
            for (Eigen::Index i = 1; i < d; ++i) x[i] = 0.6f * z[i - 1] + 0.8f * z[i];
            frames.col(t) = x + Eigen::VectorXf::Constant(d, 1.5f);
        }
    }
    return frames;
}

// A starting set for the frames above: two Gaussians with their own mean and factor.
inline MultiGMMParameter two_gaussian_start(Eigen::Index d, bool full) {
    MultiGMMParameter p;
    p.means = {Eigen::VectorXf::Constant(d, -0.5f), Eigen::VectorXf::Constant(d, 0.5f)};
    if (full) {
        p.chols = {Eigen::MatrixXf::Identity(d, d), Eigen::MatrixXf::Identity(d, d) * 0.8f};
    } else {
        p.chols = {Eigen::VectorXf::Constant(d, 1.0f), Eigen::VectorXf::Constant(d, 0.8f)};
    }
    for (std::uint64_t g = 0; g < 2; ++g)
        p.gaussians.push_back({g, g, MultiGMMParameter::compute_log_normalizer(p.chols[g])});
    p.mixtures = {{Eigen::Vector2f(std::log(0.5f), std::log(0.5f)), Eigen::Vector2i(0, 1)}};
    return p;
}

// One EM step in double precision, from the set's own values: posteriors by log-sum-exp, then
// means, covariances (floored at floor x the global variance) and weights.
struct EmStep {
    std::vector<Eigen::VectorXd> means;
    std::vector<Eigen::MatrixXd> chols;  // as the set stores them
    Eigen::VectorXd weights;
    double average_ll = 0;
};

inline EmStep em_step(const MultiGMMParameter& p, const Eigen::MatrixXf& frames, double floor) {
    const Eigen::Index d = frames.rows();
    const int k = 2;
    std::vector<double> n(k, 0.0);
    std::vector<Eigen::VectorXd> f(k, Eigen::VectorXd::Zero(d));
    std::vector<Eigen::MatrixXd> s(k, Eigen::MatrixXd::Zero(d, d));
    EmStep step;
    Eigen::VectorXd all_f = Eigen::VectorXd::Zero(d), all_s = Eigen::VectorXd::Zero(d);
    for (Eigen::Index t = 0; t < frames.cols(); ++t) {
        const Eigen::VectorXf x = frames.col(t);
        double a[2], top = -1e300;
        for (int i = 0; i < k; ++i) {
            a[i] = density_reference(p, static_cast<std::uint64_t>(i), x) + p.mixtures[0].logweight[i];
            top = std::max(top, a[i]);
        }
        const double total = std::exp(a[0] - top) + std::exp(a[1] - top);
        step.average_ll += std::log(total) + top;
        const Eigen::VectorXd xd = x.cast<double>();
        for (int i = 0; i < k; ++i) {
            const double post = std::exp(a[i] - top) / total;
            n[i] += post;
            f[i] += post * xd;
            s[i] += post * xd * xd.transpose();
        }
        all_f += xd;
        all_s += xd.cwiseProduct(xd);
    }
    step.average_ll /= static_cast<double>(frames.cols());
    const double count = static_cast<double>(frames.cols());
    const Eigen::VectorXd gmean = all_f / count;
    const Eigen::VectorXd gvar = all_s / count - gmean.cwiseProduct(gmean);
    step.weights = Eigen::VectorXd(k);
    for (int i = 0; i < k; ++i) {
        const Eigen::VectorXd mean = f[i] / n[i];
        step.means.push_back(mean);
        Eigen::MatrixXd cov = s[i] / n[i] - mean * mean.transpose();
        for (Eigen::Index j = 0; j < d; ++j) cov(j, j) = std::max(floor * gvar[j], cov(j, j));
        if (p.chols[static_cast<std::size_t>(i)].cols() == 1) {
            step.chols.push_back((1.0 / cov.diagonal().array().sqrt()).matrix());
        } else {
            const Eigen::MatrixXd l = Eigen::LLT<Eigen::MatrixXd>(cov).matrixL();
            step.chols.push_back(l.triangularView<Eigen::Lower>().solve(Eigen::MatrixXd::Identity(d, d)));
        }
        step.weights[i] = n[i];
    }
    step.weights /= step.weights.sum();
    return step;
}

}  // namespace vimora_test
