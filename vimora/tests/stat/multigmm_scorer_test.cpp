/*
 * Checks the scores a scorer computes for frames against a set of Gaussian mixtures, using
 * double-precision references or values that can be worked out by hand. A scorer is built on a
 * pointer to the set, is given frames, and then answers for single scores, whole score matrices
 * and the densities of a mixture's members. Results are cached per frame until new data is
 * accepted, and several tests rely on that by changing the set or offering bad data in between.
 * Softmax is tested on its own at the end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "multigmm_fixture.h"

namespace multigmm_scorer_test {

using namespace vimora;
using namespace vimora_test;
using impl_host::MultiGMMParameter;
using impl_host::MultiGMMScorer;

namespace {

constexpr float minus_inf = -std::numeric_limits<float>::infinity();

// Returns the message, so a test can tell the scorer's own text from another out_of_range. Other
// exceptions pass through and fail the test, and a normal return gives a text that matches no
// expected message.
std::string out_of_range_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::out_of_range& e) {
        return e.what();
    }
    return "no out_of_range";
}

}  // namespace

TEST(MultiGMMScorer, ScoresAgainstDoublePrecision) {
    // Diagonal, full and one-row factors; one Gaussian in two mixtures.
    const MultiGMMParameter p = mixed_set(3, 21);
    std::mt19937 rng(22);
    const Eigen::MatrixXf frames = random_matrix(rng, 3, 4, -1.5f, 1.5f);
    // The scorer keeps the pointer and reads the set later, when values are asked for, so the set
    // has to outlive it.
    MultiGMMScorer scorer(&p);
    EXPECT_EQ(scorer.get_score_dim(), 3u);
    scorer.set_data(frames_of(frames));
    const Eigen::MatrixXf scores = scorer.get_scores();
    ASSERT_EQ(scores.rows(), 3);
    ASSERT_EQ(scores.cols(), 4);
    for (Eigen::Index t = 0; t < 4; ++t) {
        for (std::uint64_t s = 0; s < 3; ++s) {
            EXPECT_NEAR(scores(s, t), mixture_reference(p, s, frames.col(t)), 1e-4) << s << " " << t;
            // The single score must be exactly the matrix entry, not just close. The frame comes
            // first in the call but is the column in the matrix.
            EXPECT_EQ(scorer.get_score(t, s), scores(s, t));
            const Eigen::VectorXi& ids = p.mixtures[s].gaussians;
            // Densities come in the order of the mixture's id list and without the log weights:
            // for mixture 1 entry 0 belongs to Gaussian 1.
            const Eigen::VectorXf components = scorer.get_component_scores(s, t);
            ASSERT_EQ(components.size(), ids.size());
            for (Eigen::Index i = 0; i < ids.size(); ++i)
                EXPECT_NEAR(components[i], density_reference(p, ids[i], frames.col(t)), 1e-4);
        }
        EXPECT_EQ(scorer.get_frame(t), Eigen::VectorXf(frames.col(t)));
    }
}

TEST(MultiGMMScorer, UnitFactorsAtTheMean) {
    for (const int d : {1, 5, 40}) {
        MultiGMMParameter p;
        std::mt19937 rng(23);
        p.means = {random_matrix(rng, d, 1)};
        p.chols = {Eigen::MatrixXf::Ones(d, 1)};
        p.gaussians = {{0, 0, MultiGMMParameter::compute_log_normalizer(p.chols[0])}};
        p.mixtures = {{Eigen::VectorXf::Zero(1), Eigen::VectorXi::Zero(1)}};
        MultiGMMScorer scorer(&p);
        scorer.set_data(frames_of(p.means[0]));
        // At the mean the distance is 0, and a factor of ones adds no logs, so just -d/2 ln(2 pi)
        // is left, about -4.5947 for d = 5. The comparison is exact, which ties the result to this
        // rounding of the constant. With d = 1 the factor is one row and one column at once.
        const float expected = -static_cast<float>(d) * 0.5f * 1.837877f;
        EXPECT_EQ(scorer.get_component_scores(0, 0)[0], expected) << d;
        EXPECT_EQ(scorer.get_score(0, 0), expected) << d;
    }
}

TEST(MultiGMMScorer, LogWeightsOfMinusInfinity) {
    MultiGMMParameter p = mixed_set(3, 24);
    // The second mixture has no member with any weight. Its score must be minus infinity, although
    // subtracting the largest term, as log-sum-exp usually does, would give NaN there.
    p.mixtures = {{Eigen::Vector2f(minus_inf, 0.0f), Eigen::Vector2i(0, 1)},
                  {Eigen::Vector2f(minus_inf, minus_inf), Eigen::Vector2i(0, 1)},
                  {Eigen::Vector2f(-0.5f, minus_inf), Eigen::Vector2i(2, 0)}};
    MultiGMMScorer scorer(&p);
    scorer.set_data(frames_of(Eigen::Vector3f(0.1f, -0.2f, 0.3f)));
    const Eigen::VectorXf first = scorer.get_component_scores(0, 0);
    EXPECT_EQ(scorer.get_score(0, 0), first[1]);
    EXPECT_EQ(scorer.get_score(0, 1), minus_inf);
    EXPECT_EQ(scorer.get_score(0, 2), scorer.get_component_scores(2, 0)[0] - 0.5f);
}

TEST(MultiGMMScorer, ValuesAreComputedOnceAndKeptUntilTheNextData) {
    MultiGMMParameter p = mixed_set(3, 25);
    // Gaussian 1 belongs to mixtures 0 and 1.
    ASSERT_EQ(p.mixtures[0].gaussians[1], 1);
    ASSERT_EQ(p.mixtures[1].gaussians[0], 1);
    std::mt19937 rng(26);
    const Eigen::MatrixXf frames = random_matrix(rng, 3, 2);
    MultiGMMScorer scorer(&p);
    scorer.set_data(frames_of(frames));
    // Fills the caches for frame 1 with the score of mixture 0 and the densities of Gaussians 0
    // and 1.
    const float first = scorer.get_score(1, 0);
    const float shared = scorer.get_component_scores(0, 1)[1];

    // Changing the shared Gaussian's factor afterwards shows which values are read from the
    // caches: it keeps its density in mixture 1, and mixture 0 keeps its score.
    const MultiGMMParameter before = p;
    // Doubling the factor raises Z by 3 ln 2 and makes the squared distance four times as large,
    // so a density computed again would be visibly different.
    p.chols[1] *= 2.0f;
    p.gaussians[1].Z = MultiGMMParameter::compute_log_normalizer(p.chols[1]);
    EXPECT_EQ(scorer.get_component_scores(1, 1)[0], shared);
    // Gaussians 2 and 3 are evaluated for the first time here, but their parameters did not
    // change. With the cached density of Gaussian 1 the result is that of the set before the
    // change.
    EXPECT_NEAR(scorer.get_score(1, 1), mixture_reference(before, 1, frames.col(1)), 1e-4);
    EXPECT_EQ(scorer.get_score(1, 0), first);
    // A reset does not drop cached values; it takes new data to do that.
    scorer.reset();
    EXPECT_EQ(scorer.get_score(1, 0), first);

    // The next data starts with empty caches of its own size.
    const Eigen::MatrixXf more = random_matrix(rng, 3, 5);
    scorer.set_data(frames_of(more));
    for (Eigen::Index t = 0; t < 5; ++t)
        EXPECT_NEAR(scorer.get_score(t, 0), mixture_reference(p, 0, more.col(t)), 1e-4);
    EXPECT_EQ(scorer.get_scores().cols(), 5);
    scorer.set_data(frames_of(frames));
    EXPECT_NEAR(scorer.get_score(1, 1), mixture_reference(p, 1, frames.col(1)), 1e-4);
    // The same frames set again are scored with the changed factor, so the earlier value must not
    // return.
    EXPECT_NE(scorer.get_score(1, 0), first);
}

TEST(MultiGMMScorer, RefusedDataKeepsTheScorerAsItWas) {
    const MultiGMMParameter p = mixed_set(3, 27);
    std::mt19937 rng(28);
    const Eigen::MatrixXf frames = random_matrix(rng, 3, 2);
    // Puts one foreign item into an otherwise good list, at a chosen position.
    const auto with = [&](int at, vimora::FlowItem item) {
        auto list = std::make_shared<vimora::FlowItemVector>(*frames_of(frames));
        (*list)[at] = std::move(item);
        return list;
    };
    const std::string dimension = "number of dimentions of input data does not accord";
    // Faults in item 1 follow a good item 0, so the whole list has to be checked before any of the
    // scorer's state is replaced.
    const struct {
        vimora::FrameList frames;
        std::string error;
    } cases[] = {
        {std::make_shared<vimora::FlowItemVector>(), "out_of_range"},
        {nullptr, "out_of_range"},
        {with(0, Eigen::VectorXi(Eigen::VectorXi::Zero(3))), "bad_get"},
        {with(0, Eigen::VectorXf(Eigen::VectorXf::Zero(2))), dimension},
        {with(1, Eigen::VectorXf(Eigen::VectorXf::Zero(2))), dimension},
        {with(1, Eigen::VectorXf(Eigen::VectorXf::Zero(4))), dimension},
        {with(1, std::string("text")), "bad_get"},
    };
    MultiGMMScorer scorer(&p);
    scorer.set_data(frames_of(frames));
    const float kept = scorer.get_score(1, 2);
    for (const auto& c : cases) {
        EXPECT_EQ(outcome_of([&] { scorer.set_data(c.frames); }), c.error);
        EXPECT_EQ(scorer.get_score(1, 2), kept);
        EXPECT_EQ(scorer.get_frame(1), Eigen::VectorXf(frames.col(1)));
    }
}

TEST(MultiGMMScorer, IndicesOutsideTheDataOrTheSet) {
    const MultiGMMParameter p = mixed_set(3, 29);
    MultiGMMScorer scorer(&p);
    const std::string text = "invalid vector subscript";
    // Before any data there are no frames, so index 0 is already outside, while the full matrix is
    // simply 3 x 0.
    EXPECT_EQ(out_of_range_of([&] { scorer.get_score(0, 0); }), text);
    EXPECT_EQ(out_of_range_of([&] { scorer.get_frame(0); }), text);
    EXPECT_EQ(scorer.get_scores().rows(), 3);
    EXPECT_EQ(scorer.get_scores().cols(), 0);
    scorer.set_data(frames_of(Eigen::MatrixXf::Zero(3, 2)));
    EXPECT_EQ(out_of_range_of([&] { scorer.get_score(2, 0); }), text);
    EXPECT_EQ(out_of_range_of([&] { scorer.get_score(0, 3); }), text);
    EXPECT_EQ(out_of_range_of([&] { scorer.get_component_scores(3, 0); }), text);
    EXPECT_EQ(out_of_range_of([&] { scorer.get_component_scores(0, 2); }), text);
    EXPECT_EQ(out_of_range_of([&] { scorer.get_frame(2); }), text);
    // The largest 64-bit index must not wrap around to a valid one in the range check.
    EXPECT_EQ(out_of_range_of([&] { scorer.get_score(~std::uint64_t{0}, 0); }), text);
}

TEST(MultiGMMScorer, Softmax) {
    // Subtracting the largest entry keeps the exponentials finite: two entries of 1000 give 0.5
    // each, though exp(1000) overflows. An entry of minus infinity gets 0, and a single entry gets
    // 1 whatever its value.
    const struct {
        Eigen::VectorXf v;
    } cases[] = {{Eigen::Vector3f(0.5f, -1.0f, 2.0f)}, {Eigen::Vector2f(1000.0f, 1000.0f)},
                 {Eigen::Vector2f(minus_inf, 3.0f)}, {Eigen::VectorXf::Constant(1, -7.0f)}};
    for (const auto& c : cases) {
        const Eigen::VectorXf p = impl_host::softmax(c.v);
        const double top = c.v.maxCoeff();
        double sum = 0;
        for (Eigen::Index i = 0; i < c.v.size(); ++i) sum += std::exp(c.v[i] - top);
        for (Eigen::Index i = 0; i < c.v.size(); ++i)
            EXPECT_NEAR(p[i], std::exp(c.v[i] - top) / sum, 1e-6) << c.v.transpose();
    }
    EXPECT_EQ(outcome_of([] { impl_host::softmax(Eigen::VectorXf()); }), "softmax of an empty vector");
}

}  // namespace multigmm_scorer_test
