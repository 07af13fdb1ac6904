// Multi-GMM statistics (observations, soft assignment of frames, stored forms) and the
// re-estimation of a multi-GMM set from them, checked against EM steps written as plain loops.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "multigmm_fixture.h"

using namespace vimora_test;
using vimora::GaussianStat;
using vimora::impl_host::MultiGMMScorer;
using vimora::impl_host::MultiGMMStat;

namespace {

using Observation = MultiGMMStat::sample_type;

std::shared_ptr<GaussianStat> gaussian_of(const MultiGMMStat& s, unsigned int g) { return s.gaussian.get(g); }

// A statistic with given sums, for the re-estimation examples.
std::shared_ptr<GaussianStat> sums(double acc0, const Eigen::VectorXd& acc1, const Eigen::VectorXd& acc2) {
    // The `false` makes the statistic diagonal: acc1 and acc2 each hold one sum for each
    // dimension, and no cross products are kept. Updating a full factor from such a statistic is
    // refused, which a later test relies on.
    auto g = std::make_shared<GaussianStat>(false, acc1.size());
    g->acc0 = acc0;
    g->acc1 = acc1;
    g->acc2 = acc2;
    return g;
}

Eigen::VectorXd vec(std::initializer_list<double> values) {
    // Parentheses matter here: they set the length of the vector, and the loop below then fills
    // each element.
    Eigen::VectorXd v(static_cast<Eigen::Index>(values.size()));
    Eigen::Index k = 0;
    for (double x : values) v[k++] = x;
    return v;
}

// One-dimensional set: Gaussians (mean, factor) and one mixture over all of them.
MultiGMMParameter one_dim(const std::vector<std::pair<int, int>>& gaussians, int nmean, int nchol) {
    // The mean at index m has the value m and each factor is 1, so the tests can read a starting
    // mean from its index. Pairs may repeat an index, which is how a test makes several Gaussians
    // share one mean or one factor.
    MultiGMMParameter p;
    for (int m = 0; m < nmean; ++m) p.means.push_back(Eigen::VectorXf::Constant(1, static_cast<float>(m)));
    for (int c = 0; c < nchol; ++c) p.chols.push_back(Eigen::MatrixXf::Constant(1, 1, 1.0f));
    for (const auto& [m, c] : gaussians)
        p.gaussians.push_back({std::uint64_t(m), std::uint64_t(c), MultiGMMParameter::compute_log_normalizer(p.chols[c])});
    // The mixture lists its Gaussians in order with equal log weights that sum to one after exp:
    // three Gaussians get -log 3 each, a weight of 1/3. The list must not be empty, since log 0
    // would give an infinite weight.
    const auto n = static_cast<Eigen::Index>(gaussians.size());
    Eigen::VectorXi ids(n);
    for (Eigen::Index i = 0; i < n; ++i) ids[i] = static_cast<int>(i);
    p.mixtures = {{Eigen::VectorXf::Constant(n, -std::log(static_cast<float>(n))), ids}};
    return p;
}

// The largest absolute difference is divided by the largest expected magnitude, so small elements
// are judged on the scale of the whole matrix and not on their own. Shapes must agree, and the
// expected matrix needs at least one nonzero element, or the quotient is not a usable number.
double relative_error(const Eigen::MatrixXd& actual, const Eigen::MatrixXd& expected) {
    return (actual - expected).cwiseAbs().maxCoeff() / expected.cwiseAbs().maxCoeff();
}

// Index i stands for mean i, factor i and component i at once, so this fits only sets whose two
// Gaussians use their own mean and factor in that order. Weights are stored as logarithms and go
// through exp before they are compared.
void expect_step(const MultiGMMParameter& p, const EmStep& step, double tolerance) {
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_LE(relative_error(p.means[i].cast<double>(), step.means[i]), tolerance) << i;
        EXPECT_LE(relative_error(p.chols[i].cast<double>(), step.chols[i]), tolerance) << i;
        EXPECT_NEAR(std::exp(p.mixtures[0].logweight[static_cast<Eigen::Index>(i)]), step.weights[static_cast<Eigen::Index>(i)],
                    tolerance * step.weights[static_cast<Eigen::Index>(i)]);
        // Z is compared with the value computed from the set's own new factor, not with the
        // reference step. It catches an update that changes a factor and leaves the old normalizer
        // beside it.
        EXPECT_FLOAT_EQ(p.gaussians[i].Z, MultiGMMParameter::compute_log_normalizer(p.chols[i]));
    }
}

// Adds every column of `frames` to mixture 0. The scorer works through a pointer to p and ends
// with this call, so the caller can change p afterwards without a scorer still attached to it.
void accumulate_all(MultiGMMStat& stats, MultiGMMParameter& p, const Eigen::MatrixXf& frames) {
    MultiGMMScorer scorer(&p);
    scorer.set_data(frames_of(frames));
    for (Eigen::Index t = 0; t < frames.cols(); ++t) stats.accumulate_frame(scorer, 0, static_cast<int>(t));
}

}  // namespace

TEST(MultiGMMStat, ObservationsGoToBothSets) {
    const Eigen::VectorXf x = Eigen::Vector2f(1, 2), y = Eigen::Vector2f(3, -1);
    MultiGMMStat s(false);
    // The fields are mixture 2, component 1, Gaussian 17 and the vector. The weight 0.25 scales
    // the sums to 0.25 * (1, 2) = (0.25, 0.5), and these values are exact in binary, so plain
    // equality is enough.
    s.accumulate(Observation{2, 1, 17, x}, 0.25);
    ASSERT_TRUE(s.gaussian.has(17));
    EXPECT_EQ(gaussian_of(s, 17)->acc0, 0.25);
    EXPECT_EQ(gaussian_of(s, 17)->acc1, Eigen::Vector2d(0.25, 0.5));
    EXPECT_EQ(s.mixture.get(2)->get_count(1), 0.25);
    EXPECT_EQ(s.mixture.get(2)->total, 0.25);
    // A single observation carries no likelihood, so score and total stay at zero here;
    // accumulate_frame is the call that moves them.
    EXPECT_EQ(s.score, 0.0);
    EXPECT_EQ(s.total, 0.0);

    MultiGMMStat two(true);
    two.accumulate(Observation{2, 0, 5, x});
    // Mixtures 2 and 3 both name Gaussian 5. Its statistic is pooled under one key, with the
    // default weight 1 counted twice, while each mixture keeps its own counts.
    two.accumulate(Observation{3, 0, 5, y});
    EXPECT_EQ(two.gaussian.members.size(), 1u);
    EXPECT_EQ(gaussian_of(two, 5)->acc0, 2.0);
    EXPECT_TRUE(gaussian_of(two, 5)->full);
    EXPECT_EQ(two.mixture.members.size(), 2u);
    // Gaussian keys are unsigned, so a negative index wraps instead of being refused: -2 becomes
    // 2^32 - 2 = 4294967294.
    two.accumulate(Observation{-1, 0, -2, x});
    EXPECT_TRUE(two.gaussian.has(4294967294u));

    MultiGMMStat a, b;
    a.score = 0.5;
    b.score = 1.5;
    a.add(b);
    a.scale(2);
    // add sums the scores and scale multiplies the result: (0.5 + 1.5) * 2 = 4.
    EXPECT_EQ(a.score, 4.0);

    // A clone shares the members the source holds; keys new to it stay its own.
    auto clone = std::dynamic_pointer_cast<MultiGMMStat>(s.clone());
    ASSERT_TRUE(clone);
    // Key 17 exists in the source, so this weight lands in the shared statistic and the source
    // reads 0.25 + 0.25 = 0.5.
    clone->accumulate(Observation{2, 1, 17, x}, 0.25);
    EXPECT_EQ(gaussian_of(s, 17)->acc0, 0.5);
    clone->accumulate(Observation{9, 0, 40, x}, 1.0);
    EXPECT_FALSE(s.gaussian.has(40));
    EXPECT_FALSE(s.mixture.has(9));
}

TEST(MultiGMMStat, AccumulateFrameIsThePosteriorWeightedSum) {
    MultiGMMParameter p = mixed_set(3, 17);
    std::mt19937 rng(3);
    const Eigen::MatrixXf frames = random_matrix(rng, 3, 200, -2.0f, 2.0f);
    MultiGMMScorer scorer(&p);
    scorer.set_data(frames_of(frames));
    MultiGMMStat stats(true);
    std::vector<Eigen::VectorXd> f(4, Eigen::VectorXd::Zero(3));
    std::vector<double> n(4, 0.0), counts(3, 0.0);
    double score = 0;
    for (int t = 0; t < 200; ++t) {
        // Gaussian 1 belongs to both mixtures, so its sums must gather posteriors from even and
        // odd frames alike.
        const int s = t % 2;  // mixtures {0, 1} and {1, 2, 3}
        const auto& m = p.mixtures[static_cast<std::size_t>(s)];
        std::vector<double> a, c;
        // The largest joint log value is taken out before exp. With values such as -1000 and -1001
        // both exponentials would underflow to 0 and the posterior would be 0 / 0; shifted by the
        // top they become 1 and exp(-1), and the total is at least 1.
        double top = -1e300;
        for (Eigen::Index i = 0; i < m.gaussians.size(); ++i) {
            c.push_back(density_reference(p, static_cast<std::uint64_t>(m.gaussians[i]), frames.col(t)));
            a.push_back(c.back() + m.logweight[i]);
            top = std::max(top, a.back());
        }
        double total = 0, ll = 0;
        for (double v : a) total += std::exp(v - top);
        for (std::size_t i = 0; i < a.size(); ++i) {
            const double post = std::exp(a[i] - top) / total;
            // The score averages the log densities without the mixture weights, using the
            // posteriors as weights. It is therefore not the log likelihood of the mixture, which
            // would be top + log(total).
            ll += post * c[i];
            n[static_cast<std::size_t>(m.gaussians[static_cast<Eigen::Index>(i)])] += post;
            f[static_cast<std::size_t>(m.gaussians[static_cast<Eigen::Index>(i)])] += post * frames.col(t).cast<double>();
            // Counts are kept by position within the mixture, while n and f above are indexed by
            // Gaussian: position 0 of mixture 1 is Gaussian 1.
            if (s == 1) counts[i] += post;
        }
        score += ll;
        EXPECT_NEAR(stats.accumulate_frame(scorer, s, t), ll, 1e-5 * std::abs(ll)) << t;
    }
    // The posteriors of one frame sum to one, and total grows by exactly 1 for each frame, so it
    // can be compared without a tolerance.
    EXPECT_EQ(stats.total, 200.0);
    EXPECT_NEAR(stats.score, score, 1e-5 * std::abs(score));
    for (unsigned int g = 0; g < 4; ++g) {
        EXPECT_NEAR(gaussian_of(stats, g)->acc0, n[g], 1e-5 * n[g]) << g;
        EXPECT_LE(relative_error(gaussian_of(stats, g)->acc1, f[g]), 1e-5) << g;
    }
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(stats.mixture.get(1)->get_count(i), counts[static_cast<std::size_t>(i)], 1e-5 * counts[static_cast<std::size_t>(i)]);

    EXPECT_EQ(outcome_of([&] { stats.accumulate_frame(scorer, 0, 200); }), "out_of_range");
    EXPECT_EQ(outcome_of([&] { stats.accumulate_frame(scorer, 3, 0); }), "out_of_range");
    EXPECT_EQ(outcome_of([&] { stats.accumulate_frame(scorer, -1, 0); }), "out_of_range");
    // The three refused calls must fail before they add their frame to the total.
    EXPECT_EQ(stats.total, 200.0);
}

TEST(MultiGMMStat, StoredForms) {
    MultiGMMStat s(true);
    s.accumulate(Observation{0, 1, 3, Eigen::Vector2f(1, 2)}, 0.5);
    s.accumulate(Observation{1, 0, 0, Eigen::Vector2f(-1, 0.5f)}, 2.0);
    // 0.1 has no exact binary form and needs 17 significant digits to come back as the same
    // double; the infinite total checks that values outside the finite range survive as well.
    s.score = 0.1;
    s.total = -std::numeric_limits<double>::infinity();

    const std::string xml = xml_text_of(s, "StatSet");
    EXPECT_NE(xml.find("score=\"0.10000000000000001\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("total=\"-inf\""), std::string::npos);
    EXPECT_NE(xml.find("magic=\"VmGMMsta\""), std::string::npos);
    const std::string bytes = binary_of(s);
    EXPECT_EQ(bytes.substr(0, 8), "VmGMMsta");
    for (const bool as_xml : {false, true}) {
        // The target starts out diagonal although the stored statistics are full, so the load has
        // to take the form from the data and not from the object it fills.
        MultiGMMStat back(false);
        if (as_xml)
            load_xml_text(back, xml);
        else
            load_binary_text(back, bytes);
        EXPECT_EQ(back.score, 0.1);
        EXPECT_EQ(back.total, -std::numeric_limits<double>::infinity());
        ASSERT_TRUE(back.gaussian.has(3));
        EXPECT_TRUE(gaussian_of(back, 3)->full);
        EXPECT_EQ(gaussian_of(back, 0)->acc2, gaussian_of(s, 0)->acc2);
        EXPECT_EQ(back.mixture.get(0)->get_count(1), 0.5);
        // Writing the loaded statistics again must give the first bytes. On the XML pass this
        // shows that the text kept each stored sum exactly.
        EXPECT_EQ(binary_of(back), bytes) << as_xml;
    }

    const struct {
        std::string xml;
        std::string error;
    } refused[] = {
        {"<StatSet score=\"1\" total=\"1\"><mixture/></StatSet>", "gaussian element not found"},
        {"<StatSet score=\"1\" total=\"1\"><gaussian/></StatSet>", "mixture element not found"},
        {"<StatSet total=\"1\"><gaussian/><mixture/></StatSet>", "\"score\""},
        {"<StatSet score=\"1\" total=\"x\"><gaussian/><mixture/></StatSet>", "bad_lexical_cast"},
    };
    for (const auto& r : refused) {
        MultiGMMStat target(false);
        // The value 7 marks the target: if a refused load had already stored the score of 1 found
        // in the element, the check at the end of the loop would see it.
        target.score = 7;
        const std::string result = outcome_of([&] { load_xml_text(target, r.xml); });
        EXPECT_NE(result.find(r.error), std::string::npos) << r.xml << " -> " << result;
        EXPECT_EQ(target.score, 7.0);
    }
    MultiGMMStat target(false);
    // Infinity is also read in its long upper-case spelling, and empty gaussian and mixture
    // elements are valid. The total needs isnan, because a NaN never equals itself.
    load_xml_text(target, "<StatSet score=\"-INFINITY\" total=\"nan\"><gaussian/><mixture/></StatSet>");
    EXPECT_EQ(target.score, -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(target.total));

    // Every prefix is refused (and leaves the statistics alone); damaged copies load or fail.
    damage_loop(bytes, bytes.size(), [&](const std::string& b) {
        MultiGMMStat kept = s;
        const std::string before = binary_of(kept);
        try {
            load_binary_text(kept, b);
        } catch (...) {
            // The comparison runs first and the exception is then thrown on, so that damage_loop
            // still sees the load as refused.
            EXPECT_EQ(binary_of(kept), before);
            throw;
        }
        // Damaged bytes may still load. Adding a vector of ones of the statistic's own dimension
        // makes use of the sizes just read; a null statistic is passed over.
        for (const auto& entry : kept.gaussian.members)
            if (!entry.second->null) entry.second->accumulate(Eigen::VectorXf::Ones(entry.second->dimension()), 1.0);
    }, [] {}, 400, 31);
}

TEST(MultiGMMUpdate, TheReestimationExamples) {
    // Two Gaussians sharing mean 0.
    MultiGMMParameter shared = one_dim({{0, 0}, {0, 1}}, 1, 2);
    MultiGMMStat stats;
    stats.gaussian.members[0] = sums(1, vec({2}), vec({5}));
    stats.gaussian.members[1] = sums(3, vec({10}), vec({40}));
    // The arguments after the statistics are the minimum occupancy, the count floor and the
    // variance floor, then the switches for weights, means and covariances. The shared mean pools
    // both statistics: (2 + 10) / (1 + 3) = 3.
    shared.update(stats, 0, 0, 0, false, true, false);
    EXPECT_EQ(shared.means[0][0], 3.0f);
    EXPECT_EQ(shared.chols[0](0, 0), 1.0f);  // covariances not asked for: unchanged, Z too
    EXPECT_EQ(shared.gaussians[0].Z, MultiGMMParameter::compute_log_normalizer(Eigen::MatrixXf::Ones(1, 1)));

    // Occupancy equal to min_occupancy is re-estimated; below it the factor stays.
    for (const float min_occupancy : {4.0f, 4.5f}) {
        MultiGMMParameter p = one_dim({{0, 0}, {1, 0}}, 2, 1);  // means 0 and 1 share factor 0
        MultiGMMStat st;
        st.gaussian.members[0] = sums(1, vec({0}), vec({4}));
        st.gaussian.members[1] = sums(3, vec({3}), vec({15}));
        p.update(st, min_occupancy, 0, 0, false, false, true);
        // pooled: (4 - 0) + (15 - 3 * 1) = 16 over 4 -> variance 4, factor 0.5
        EXPECT_FLOAT_EQ(p.chols[0](0, 0), min_occupancy == 4.0f ? 0.5f : 1.0f) << min_occupancy;
    }

    // The variance floor: factor 1 / sqrt(floor x gvar).
    {
        MultiGMMParameter p = one_dim({{0, 0}, {1, 1}}, 2, 2);
        MultiGMMStat st;
        st.gaussian.members[0] = sums(2, vec({0}), vec({0.02}));  // variance 0.01
        st.gaussian.members[1] = sums(2, vec({2}), vec({4}));     // variance 1
        // The floor is 0.5 * 0.755 = 0.3775. Variance 0.01 lies below it and is raised, giving a
        // factor of about 1.63; variance 4 / 2 - 1 = 1 lies above it and is kept.
        p.update(st, 0, 0, 0.5f, false, false, true);
        // global: acc0 4, mean 0.5, variance 4.02 / 4 - 0.25 = 0.755
        EXPECT_FLOAT_EQ(p.chols[0](0, 0), static_cast<float>(1.0 / std::sqrt(0.5 * 0.755)));
        EXPECT_FLOAT_EQ(p.chols[1](0, 0), 1.0f);
        EXPECT_FLOAT_EQ(p.gaussians[0].Z, MultiGMMParameter::compute_log_normalizer(p.chols[0]));
    }

    // Weights from floored counts: 2, absent, 6 with floor 2 -> 0.2, 0.2, 0.6.
    {
        MultiGMMParameter p = one_dim({{0, 0}, {0, 0}, {0, 0}}, 1, 1);
        MultiGMMStat st;
        // The key is the mixture and the position within it. Position 1 gets no entry, and an
        // absent count is floored like a small one.
        st.mixture.accumulate({0u, 0}, 2.0);
        st.mixture.accumulate({0u, 2}, 6.0);
        p.update(st, 0, 2.0f, 0, true, false, false);
        EXPECT_FLOAT_EQ(std::exp(p.mixtures[0].logweight[0]), 0.2f);
        EXPECT_FLOAT_EQ(std::exp(p.mixtures[0].logweight[1]), 0.2f);
        EXPECT_FLOAT_EQ(std::exp(p.mixtures[0].logweight[2]), 0.6f);
    }

    // Without the mean step the covariances use the stored means.
    {
        MultiGMMParameter p = one_dim({{1, 0}}, 2, 1);  // mean 1
        MultiGMMStat st;
        st.gaussian.members[0] = sums(2, vec({4}), vec({12}));  // own mean 2
        // The variance is acc2 / acc0 less the square of the mean in the set: 12 / 2 - 1 = 5 with
        // the stored mean 1.
        p.update(st, 0, 0, 0, false, false, true);
        EXPECT_FLOAT_EQ(p.chols[0](0, 0), static_cast<float>(1.0 / std::sqrt((12 - 2 * 1.0) / 2)));
        // With the mean step on, the mean moves to 4 / 2 = 2 before the covariance uses it, so the
        // variance falls to 12 / 2 - 4 = 2. Running the steps in the other order would give 5
        // again.
        p.update(st, 0, 0, 0, false, true, true);
        EXPECT_FLOAT_EQ(p.chols[0](0, 0), static_cast<float>(1.0 / std::sqrt((12 - 2 * 4.0) / 2)));
    }
}

TEST(MultiGMMUpdate, UnusableStatisticsAreSkippedAndBadOnesChangeNothing) {
    MultiGMMParameter p = one_dim({{0, 0}, {1, 1}}, 2, 2);
    const MultiGMMParameter before = p;
    const auto same_as_before = [&] {
        for (std::size_t g = 0; g < 2; ++g) {
            EXPECT_EQ(p.means[g], before.means[g]);
            EXPECT_EQ(p.chols[g], before.chols[g]);
        }
        EXPECT_EQ(p.mixtures[0].logweight, before.mixtures[0].logweight);
    };
    // Nothing at all, a null statistic, a pool of zero weight, counts that floor to zero.
    MultiGMMStat empty;
    // With a floor of 0 the absent counts sum to zero, and dividing by that sum would spoil the
    // weights, so the old ones have to stay.
    p.update(empty, 0, 0, 0, true, true, true);
    same_as_before();
    MultiGMMStat st;
    st.gaussian.members[0] = std::make_shared<GaussianStat>(false);
    st.gaussian.members[1] = sums(0, vec({0}), vec({0}));
    st.mixture.accumulate({0u, 0}, 0.0);
    p.update(st, 0, 0, 0, true, true, true);
    same_as_before();

    // Statistics of another dimension: refused, the set unchanged even though other steps ran
    // first.
    MultiGMMStat wrong;
    // Gaussian 0 and the mixture count are usable on their own; only Gaussian 1 has the wrong
    // dimension. An update that stored each result as soon as it was ready would leave new weights
    // or a new mean behind.
    wrong.gaussian.members[0] = sums(2, vec({4}), vec({12}));
    wrong.gaussian.members[1] = sums(2, vec({1, 2}), vec({1, 2}));
    wrong.mixture.accumulate({0u, 1}, 3.0);
    EXPECT_NE(outcome_of([&] { p.update(wrong, 0, 0, 0, true, true, true); }).find("2 dimensions, the set 1"),
              std::string::npos);
    same_as_before();

    // A full factor needs full statistics.
    MultiGMMParameter full = two_gaussian_start(2, true);
    MultiGMMStat diagonal;
    diagonal.gaussian.members[0] = sums(2, vec({1, 1}), vec({2, 2}));
    EXPECT_NE(outcome_of([&] { full.update(diagonal, 0, 0, 0, false, true, true); }).find("are diagonal"),
              std::string::npos);
    // The sums would move this mean to 1 / 2 = 0.5. It stays at the starting value because the
    // covariance step was refused in the same call.
    EXPECT_EQ(full.means[0], Eigen::VectorXf::Constant(2, -0.5f));

    // A covariance that cannot be factorised.
    MultiGMMStat singular(true);
    singular.accumulate(Observation{0, 0, 0, Eigen::Vector2f(1, 1)}, 1.0);
    // Both points lie on one line through the origin. Their mean is (1.5, 1.5) and every
    // covariance element is 2.5 - 2.25 = 0.25, so the determinant is zero and no inverse exists.
    singular.accumulate(Observation{0, 0, 0, Eigen::Vector2f(2, 2)}, 1.0);
    EXPECT_EQ(outcome_of([&] { full.update(singular, 0, 0, 0, false, true, true); }),
              "covariance matrix rank defficient");
    EXPECT_EQ(full.chols[0], Eigen::MatrixXf::Identity(2, 2));
}

TEST(MultiGMMUpdate, OneEmIterationMatchesDoubleLoops) {
    for (const bool full : {false, true}) {
        const Eigen::MatrixXf frames = two_gaussian_frames(3, 600, full ? 41 : 42);
        MultiGMMParameter p = two_gaussian_start(3, full);
        // The reference step must be taken before the update, since both start from p and the
        // update overwrites it.
        const EmStep expected = em_step(p, frames, 0.01);
        MultiGMMStat stats(full);
        accumulate_all(stats, p, frames);
        p.update(stats, 0, 0, 0.01f, true, true, true);
        SCOPED_TRACE(full ? "full" : "diagonal");
        expect_step(p, expected, 1e-5);
        if (full) {
            // C'C is the inverse of the covariance; the factor stays square and triangular.
            ASSERT_EQ(p.chols[1].rows(), 3);
            EXPECT_EQ(p.chols[1](0, 2), 0.0f);
        }
    }
}
