// The statistical models beside plain computations of the same results, timed in the same run:
// the multi-GMM scorer against a float loop that computes every density and mixture score once,
// and the RBM hidden-unit inference against one single-threaded cblas_sgemm and a sigmoid loop.
// The counter "ratio" is the model's time over the plain computation's.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <chrono>
#include <cmath>
#include <random>

#include "bench_ratio.h"
#include "vimora/framescore/multigmm.h"
#include "vimora/stat/rbm.h"

namespace {

using Clock = std::chrono::steady_clock;
using vimora::impl_host::MultiGMMParameter;

// Draws continue the caller's generator, so the order of calls fixes the data. With one column the
// result can also be stored as a vector.
Eigen::MatrixXf uniform_matrix(std::mt19937& rng, Eigen::Index rows, Eigen::Index cols, float lo,
                               float hi) {
    std::uniform_real_distribution<float> value(lo, hi);
    Eigen::MatrixXf m(rows, cols);
    for (Eigen::Index k = 0; k < m.size(); ++k) m.data()[k] = value(rng);
    return m;
}

std::shared_ptr<vimora::FlowItemVector> frames_of(const Eigen::MatrixXf& columns) {
    auto frames = std::make_shared<vimora::FlowItemVector>();
    // Every column is copied into an item of its own. The explicit VectorXf turns the column
    // expression into the type of the variant's float vector alternative.
    for (Eigen::Index t = 0; t < columns.cols(); ++t)
        frames->push_back(Eigen::VectorXf(columns.col(t)));
    return frames;
}

// 100 frames of 40 values; 256 diagonal Gaussians, 4 in each of 64 mixtures.
void multigmm_scorer(benchmark::State& state) {
    constexpr int dim = 40, ngauss = 256, nstate = 64, members = 4, nframes = 100;
    std::mt19937 rng(1);
    MultiGMMParameter p;
    for (int g = 0; g < ngauss; ++g) {
        p.means.push_back(uniform_matrix(rng, dim, 1, -1.0f, 1.0f));
        // The plain loop multiplies differences by these values, so they act as inverse standard
        // deviations, here from 0.5 to 2.
        p.chols.push_back(uniform_matrix(rng, dim, 1, 0.5f, 2.0f));
        p.gaussians.push_back({std::uint64_t(g), std::uint64_t(g),
                               MultiGMMParameter::compute_log_normalizer(p.chols.back())});
    }
    for (int s = 0; s < nstate; ++s) {
        MultiGMMParameter::Mixture m;
        // Equal weights of 1/4 that sum to 1, stored as logarithms because they are added to log
        // densities.
        m.logweight = Eigen::VectorXf::Constant(members, std::log(1.0f / members));
        m.gaussians.resize(members);
        // Draws are independent, so a Gaussian may occur in several mixtures or twice in one. The
        // plain loop still computes its density only once per frame.
        for (int i = 0; i < members; ++i) m.gaussians[i] = static_cast<int>(rng() % ngauss);
        p.mixtures.push_back(m);
    }
    const Eigen::MatrixXf data = uniform_matrix(rng, dim, nframes, -1.5f, 1.5f);
    const auto frames = frames_of(data);
    // The scorer is given the address of p, which is declared earlier and so is destroyed after
    // it.
    vimora::impl_host::MultiGMMScorer scorer(&p);

    std::vector<float> density(ngauss), plain_scores(nstate * nframes), member(members);
    double model_seconds = 0, plain_seconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        // Handing over the frames is repeated in every iteration and falls inside the model's
        // time, together with the queries for all 100 * 64 scores.
        scorer.set_data(frames);
        float sum = 0;
        for (int t = 0; t < nframes; ++t)
            for (int s = 0; s < nstate; ++s) sum += scorer.get_score(t, s);
        benchmark::DoNotOptimize(sum);
        const auto t1 = Clock::now();
        for (int t = 0; t < nframes; ++t) {
            const float* x = data.col(t).data();
            // All densities of the frame are needed before the mixtures, which look them up by
            // Gaussian index.
            for (int g = 0; g < ngauss; ++g) {
                const float* mean = p.means[g].data();
                const float* precision = p.chols[g].data();
                float q = 0;
                for (int d = 0; d < dim; ++d) {
                    const float y = (x[d] - mean[d]) * precision[d];
                    q += y * y;
                }
                // A log density: the Gaussian's precomputed normalizer minus half the squared
                // scaled distance.
                density[g] = p.gaussians[g].Z - 0.5f * q;
            }
            for (int s = 0; s < nstate; ++s) {
                const auto& m = p.mixtures[s];
                // The mixture score is the log of a sum of exponentials. Taking out the largest
                // term keeps exp from overflowing and leaves at least one term equal to 1, so very
                // low densities do not give log(0). Four members at -2 give total = 4 and a score
                // of log(4) - 2, about -0.61.
                float top = -INFINITY;
                for (int i = 0; i < members; ++i) {
                    member[i] = density[m.gaussians[i]] + m.logweight[i];
                    top = std::max(top, member[i]);
                }
                float total = 0;
                for (int i = 0; i < members; ++i) total += std::exp(member[i] - top);
                // Scores are laid out state by state with 100 frames each, so state 2 at frame 5
                // goes to index 205.
                plain_scores[s * nframes + t] = std::log(total) + top;
            }
        }
        benchmark::DoNotOptimize(plain_scores.data());
        const auto t2 = Clock::now();
        // The reading t1 ends the model's span and starts the plain one, so both are timed in
        // every iteration under like conditions. Their sums over all iterations form the ratio.
        model_seconds += std::chrono::duration<double>(t1 - t0).count();
        plain_seconds += std::chrono::duration<double>(t2 - t1).count();
    }
    set_ratio(state, model_seconds, plain_seconds);
}

// 100 frames, 256 Bernoulli visible and hidden units.
void rbm_infer_h(benchmark::State& state) {
    constexpr int units = 256, nframes = 100;
    // The setting is global to OpenBLAS in the process, so it is made before either side is timed.
    openblas_set_num_threads(1);
    std::mt19937 rng(2);
    using vimora::impl_host::RBMParameter;
    RBMParameter p(units, units, RBMParameter::visible_bernoulli | RBMParameter::hidden_bernoulli);
    p.weight = uniform_matrix(rng, units, units, -0.1f, 0.1f);
    p.hbias = uniform_matrix(rng, units, 1, -0.5f, 0.5f);
    const Eigen::MatrixXf data = uniform_matrix(rng, units, nframes, 0.0f, 1.0f);
    const auto frames = frames_of(data);
    // The sampler and the plain computation work from the same p, so both use identical weights
    // and biases.
    vimora::impl_host::RBMSampler sampler(&p);

    Eigen::MatrixXf mean(units, nframes);
    double model_seconds = 0, plain_seconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        sampler.infer_h(frames->cbegin(), frames->cend());
        benchmark::DoNotOptimize(sampler.hid_sample.data());
        const auto t1 = Clock::now();
        // Computes weight times data for all frames at once, 256 x 256 by 256 x 100. Beta 0
        // overwrites mean, which holds the sigmoids of the previous iteration.
        cblas_sgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, units, nframes, units, 1.0f,
                    p.weight.data(), units, data.data(), units, 0.0f, mean.data(), units);
        float* m = mean.data();
        for (int c = 0; c < nframes; ++c)
            for (int r = 0; r < units; ++r) {
                // The reference lets the activation be replaced in place: v is the weighted input
                // when read and the unit's probability once written. An input of 0 with bias 0
                // would give 0.5.
                float& v = m[c * units + r];
                v = 1.0f / (1.0f + std::exp(-(v + p.hbias[r])));
            }
        benchmark::DoNotOptimize(mean.data());
        const auto t2 = Clock::now();
        model_seconds += std::chrono::duration<double>(t1 - t0).count();
        plain_seconds += std::chrono::duration<double>(t2 - t1).count();
    }
    set_ratio(state, model_seconds, plain_seconds);
}

// The unit changes only how times are printed; the ratio is formed from seconds on both sides.
BENCHMARK(multigmm_scorer)->Unit(benchmark::kMicrosecond);
BENCHMARK(rbm_infer_h)->Unit(benchmark::kMicrosecond);

}  // namespace
