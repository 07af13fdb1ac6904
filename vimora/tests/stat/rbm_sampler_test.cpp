/*
 * Checks RBM sampling against double-precision loops and against std::mt19937. Frames enter
 * through infer_h or gibbs_step, are gathered into a matrix, and yield means, from which samples
 * are drawn with the sampler's own engine. A fresh sampler starts as std::mt19937(0) does, and its
 * engine goes on from call to call, so the number and order of draws are part of what is tested.
 * The later tests cover draws at the edge of the range, a Gibbs step with its gradient worked by
 * hand, and refused inputs that must leave the engine where it was.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "rbm_fixture.h"

using namespace vimora;
using namespace vimora_test;
using impl_host::RBMGradient;
using impl_host::RBMParameter;
using impl_host::RBMSampler;
using impl_host::UniformDraw;

namespace {

constexpr std::uint32_t gaussian_v = RBMParameter::visible_gaussian;
constexpr std::uint32_t bernoulli_v = RBMParameter::visible_bernoulli;
constexpr std::uint32_t softmax_v = RBMParameter::visible_softmax;
constexpr std::uint32_t gaussian_h = RBMParameter::hidden_gaussian;
constexpr std::uint32_t bernoulli_h = RBMParameter::hidden_bernoulli;
constexpr std::uint32_t softmax_h = RBMParameter::hidden_softmax;

// Positions in the sequence of std::mt19937(0) whose output gives a known draw.
constexpr unsigned long long draw_of_one = 6541537;          // y = 4294967281: u = 1
// Floats between 2^31 and 2^32 lie 256 apart, so this y, which is 5 above 0.75 * 2^32, rounds to
// exactly 0.75.
constexpr unsigned long long draw_of_three_quarters = 1979456;  // y = 3221225477: u = 0.75


// The conversion to float rounds to 24 bits before the scaling. The largest integers round up to
// 2^32, so a draw can be exactly 1 and the range is closed at both ends.
float draw_of(std::uint32_t y) { return static_cast<float>(y) * 0x1p-32f; }

// Whether the engine goes on as the reference would (neither is advanced).
bool continues_as(impl_host::MersenneTwister engine, std::mt19937 reference) {
    // 700 outputs are more than the 624 words of the engine's state, so the comparison reaches
    // past one whole refill.
    for (int k = 0; k < 700; ++k)
        if (engine() != reference()) return false;
    return true;
}

// op(W) x + b in double, one column a frame.
Eigen::MatrixXd affine_reference(const Eigen::MatrixXf& weight, bool transpose,
                                 const Eigen::VectorXf& bias, const Eigen::MatrixXf& input) {
    // The weight is hidden x visible. The plain product maps visible to hidden, the transposed one
    // maps hidden to visible, and the bias must have as many elements as the result has rows.
    const Eigen::Index rows = transpose ? weight.cols() : weight.rows();
    Eigen::MatrixXd out(rows, input.cols());
    for (Eigen::Index c = 0; c < input.cols(); ++c)
        for (Eigen::Index r = 0; r < rows; ++r) {
            double sum = bias[r];
            for (Eigen::Index k = 0; k < input.rows(); ++k)
                sum += double(transpose ? weight(k, r) : weight(r, k)) * input(k, c);
            out(r, c) = sum;
        }
    return out;
}

// The expected means for a unit type: identity, logistic, or the column softmax.
Eigen::MatrixXd means_reference(Eigen::MatrixXd a, const std::string& type) {
    // Any other type name, such as "gaussian", leaves the activations as they are. Softmax is
    // normalised within each column, since a column is one frame.
    for (Eigen::Index c = 0; c < a.cols(); ++c) {
        if (type == "bernoulli") {
            for (Eigen::Index r = 0; r < a.rows(); ++r) a(r, c) = 1.0 / (1.0 + std::exp(-a(r, c)));
        } else if (type == "softmax") {
            double sum = 0;
            // The inner assignment stores the exponential and the same value is added to the sum,
            // which the column is divided by afterwards.
            for (Eigen::Index r = 0; r < a.rows(); ++r) sum += a(r, c) = std::exp(a(r, c));
            a.col(c) /= sum;
        }
    }
    return a;
}

std::vector<Eigen::MatrixXf> two_bernoulli_calls(const RBMParameter& p,
                                                 const vimora::FlowItemVector& frames) {
    RBMSampler s(&p);
    s.infer_h(frames.begin(), frames.end());
    // The sample is copied because the next call overwrites hid_sample. The second call uses the
    // draws that follow, not the same ones again.
    const Eigen::MatrixXf first = s.hid_sample;
    s.infer_h(frames.begin(), frames.end());
    return {first, s.hid_sample};
}

}  // namespace

TEST(RBMSampler, MeansAgainstPlainLoops) {
    const struct {
        std::uint32_t word;
        const char* hidden;
        const char* visible;
    } cases[] = {{gaussian_v | gaussian_h, "gaussian", "gaussian"},
                 {bernoulli_v | bernoulli_h, "bernoulli", "bernoulli"},
                 {softmax_v | softmax_h, "softmax", "softmax"}};
    // Shapes around the blocks of the product: 32 or 16 rows, 6 frames.
    const struct {
        // The first and last shapes are smaller than a block. The others leave remainders: 70
        // hidden units are 2 * 32 + 6 and 13 frames are 2 * 6 + 1, while 33 units and 7 frames go
        // just one past a block.
        Eigen::Index v, h, n;
    } shapes[] = {{5, 4, 3}, {37, 70, 13}, {256, 33, 7}, {1, 1, 1}};
    for (const auto& shape : shapes)
        for (const auto& c : cases) {
            const RBMParameter p = random_rbm(shape.v, shape.h, c.word, 7);
            std::mt19937 rng(8);
            const Eigen::MatrixXf visible = random_matrix(rng, shape.v, shape.n, -2.0f, 2.0f);
            const Eigen::MatrixXf hidden = random_matrix(rng, shape.h, shape.n, 0.0f, 1.0f);
            RBMSampler s(&p);
            const auto frames = frames_of(visible);
            s.infer_h(frames->begin(), frames->end());
            EXPECT_EQ(s.get_vis_data(), visible);
            EXPECT_TRUE(s.hid_mean.cast<double>().isApprox(
                means_reference(affine_reference(p.weight, false, p.hbias, visible), c.hidden), 1e-5))
                << c.hidden << " " << shape.v << " " << shape.h << " " << shape.n;
            Eigen::MatrixXf sample, mean;
            // The results go to local matrices, so hid_sample and hid_mean from infer_h are still
            // there for the checks below.
            s.sample_v(hidden, sample, mean);
            EXPECT_TRUE(mean.cast<double>().isApprox(
                means_reference(affine_reference(p.weight, true, p.vbias, hidden), c.visible), 1e-5))
                << c.visible << " " << shape.v << " " << shape.h << " " << shape.n;
            ASSERT_EQ(s.hid_sample.rows(), shape.h);
            ASSERT_EQ(s.hid_sample.cols(), shape.n);
            ASSERT_EQ(sample.rows(), shape.v);
            ASSERT_EQ(sample.cols(), shape.n);
            if (std::string(c.hidden) == "gaussian") {
                EXPECT_EQ(s.hid_sample, s.hid_mean);
                EXPECT_EQ(sample, mean);
            } else {
                EXPECT_TRUE((s.hid_sample.array() == 0 || s.hid_sample.array() == 1).all());
                if (std::string(c.hidden) == "softmax") {
                    EXPECT_TRUE((s.hid_sample.colwise().sum().array() == 1).all());
                    // A hidden softmax column picks exactly one unit, but a visible column may
                    // stay all zero when rounding leaves the probabilities short of the draw, so
                    // its sum is only bounded by 1.
                    EXPECT_TRUE((sample.colwise().sum().array() <= 1).all());
                }
            }
        }
}

TEST(RBMSampler, BernoulliGoldenRun) {
    const RBMParameter p = random_rbm(3, 4, bernoulli_v | bernoulli_h, 9);
    std::mt19937 rng(10);
    const auto frames = frames_of(random_matrix(rng, 3, 5, -1.0f, 1.0f));
    RBMSampler s(&p);
    // The reference lives outside the loop over the calls, so the second call is expected to
    // continue the sequence where the first ended.
    std::mt19937 reference(0);
    std::vector<Eigen::MatrixXf> samples;
    for (int call = 0; call < 2; ++call) {
        s.infer_h(frames->begin(), frames->end());
        // One draw per unit, frames outer, units inner.
        for (Eigen::Index c = 0; c < 5; ++c)
            for (Eigen::Index r = 0; r < 4; ++r) {
                const float u = draw_of(static_cast<std::uint32_t>(reference()));
                // The comparison is strict: a draw equal to the mean gives 0.
                EXPECT_EQ(s.hid_sample(r, c), s.hid_mean(r, c) > u ? 1.0f : 0.0f) << call << r << c;
            }
        samples.push_back(s.hid_sample);
    }
    // After two calls of 5 frames with 4 units the engine must stand exactly 40 draws on, with no
    // extra draw taken.
    EXPECT_TRUE(continues_as(s.engine, reference));
    EXPECT_NE(samples[0], samples[1]);
    EXPECT_EQ(two_bernoulli_calls(p, *frames), samples);
}

TEST(RBMSampler, EngineIsTheMersenneTwister) {
    for (const std::uint32_t seed : {0u, 5489u, 0xFFFFFFFFu}) {
        impl_host::MersenneTwister engine(seed);
        std::mt19937 reference(seed);
        std::vector<std::uint32_t> block(1000);
        for (int round = 0; round < 5; ++round) {
            for (int k = 0; k < 7; ++k) ASSERT_EQ(engine(), reference()) << seed;
            // Each round starts with seven single draws, so the block begins inside the state. Its
            // length falls from 1000 to 400, which covers blocks both longer and shorter than the
            // 624 words of the state.
            engine.fill(block.data(), block.size() - round * 150);
            for (std::size_t k = 0; k < block.size() - round * 150; ++k) ASSERT_EQ(block[k], reference()) << seed;
            engine.discard(round * 311);
            reference.discard(round * 311);
        }
        EXPECT_TRUE(continues_as(engine, reference));
        impl_host::MersenneTwister other(seed);
        EXPECT_FALSE(engine == other);
        // Counts the draws of all rounds: 35 single ones, 5000 - 1500 = 3500 from the blocks and
        // 311 * (0 + 1 + 2 + 3 + 4) = 3110 discarded, 6645 in total. One discard of that length
        // must reach an equal state.
        other.discard(5 * 7 + 5 * 1000 - 150 * 10 + 311 * 10);
        EXPECT_TRUE(engine == other);
    }
}

TEST(RBMSampler, DrawBoundaries) {
    const UniformDraw unit;
    EXPECT_LT(unit(4294967167u), 1.0f);
    // 4294967168 is 2^32 - 128, halfway between two neighbouring floats, and rounds to the even
    // one, 2^32. One less rounds down to 2^32 - 256 and stays below 1.
    EXPECT_EQ(unit(4294967168u), 1.0f);
    EXPECT_EQ(unit(0u), 0.0f);
    // 2^31 is half of the range, so the result is 2 + 0.5 * (4 - 2) = 3.
    EXPECT_EQ((UniformDraw{2.0f, 4.0f}(2147483648u)), 3.0f);

    // A probability of exactly 1 meets a draw of exactly 1 and gives 0; the next draw gives 1.
    std::mt19937 reference(0);
    reference.discard(draw_of_one);
    ASSERT_EQ(draw_of(static_cast<std::uint32_t>(reference())), 1.0f);
    RBMParameter p(1, 2, bernoulli_v | bernoulli_h);
    // exp(-100) is far too small to change 1 in a float, so the logistic function gives exactly 1.
    // The frame below is zero, which leaves the bias as the whole activation.
    p.hbias << 100.0f, 100.0f;
    RBMSampler s(&p);
    s.engine.discard(draw_of_one);
    const auto frames = frames_of(Eigen::MatrixXf::Zero(1, 1));
    s.infer_h(frames->begin(), frames->end());
    EXPECT_EQ(s.hid_mean, Eigen::MatrixXf::Ones(2, 1));
    EXPECT_EQ(s.hid_sample, (Eigen::MatrixXf(2, 1) << 0.0f, 1.0f).finished());
}

TEST(RBMSampler, SoftmaxResidualRules) {
    std::mt19937 reference(0);
    reference.discard(draw_of_three_quarters);
    ASSERT_EQ(draw_of(static_cast<std::uint32_t>(reference())), 0.75f);
    // Zero weights and zero biases give n units a probability of 1 / n each. The probabilities are
    // taken from the draw in turn: 0.75 - 3 * 0.25 = 0 at unit 2. The hidden layer stops when the
    // residual reaches zero, the visible one only when it is below zero, at unit 3. If the
    // residual never gets there, the hidden layer takes its last unit and the visible one takes
    // none.
    const struct {
        unsigned long long skip;
        Eigen::Index units;
        Eigen::Index hidden_pick;   // the unit the hidden layer picks
        Eigen::Index visible_pick;  // -1: the visible column stays all zero
    } cases[] = {
        // Four units of 0.25 and u = 0.75: the residual is exactly 0 at unit 2.
        {draw_of_three_quarters, 4, 2, 3},
        // 25 units of 0.04 (rounded) add up to less than u = 1.
        {draw_of_one, 25, 24, -1},
    };
    for (const auto& c : cases) {
        RBMParameter p(c.units, c.units, softmax_v | softmax_h);
        RBMSampler hidden(&p);
        hidden.engine.discard(c.skip);
        hidden.sample_h(Eigen::MatrixXf::Zero(c.units, 1), hidden.hid_sample, hidden.hid_mean);
        Eigen::MatrixXf expected = Eigen::MatrixXf::Zero(c.units, 1);
        expected(c.hidden_pick, 0) = 1.0f;
        EXPECT_EQ(hidden.hid_sample, expected) << c.units;

        RBMSampler visible(&p);
        // The second sampler skips to the same draw as the first, so a different pick can only
        // come from the rule of the layer.
        visible.engine.discard(c.skip);
        visible.sample_v(Eigen::MatrixXf::Zero(c.units, 1), visible.vis_sample, visible.vis_mean);
        expected.setZero();
        if (c.visible_pick >= 0) expected(c.visible_pick, 0) = 1.0f;
        EXPECT_EQ(visible.vis_sample, expected) << c.units;
    }
}

TEST(RBMSampler, GaussianUnitsDrawNothing) {
    const RBMParameter p = random_rbm(3, 2, bernoulli_v | gaussian_h, 12);
    const auto frames = frames_of(Eigen::MatrixXf::Ones(3, 4));
    RBMSampler s(&p);
    s.infer_h(frames->begin(), frames->end());
    EXPECT_TRUE(continues_as(s.engine, std::mt19937(0)));
    EXPECT_EQ(s.hid_sample, s.hid_mean);
    // A Gibbs step draws only the 3 x 4 visible units.
    s.gibbs_step(frames->begin(), frames->end());
    std::mt19937 reference(0);
    // 3 units times 4 frames make 12 draws. The gaussian hidden units take none in either hidden
    // pass.
    reference.discard(12);
    EXPECT_TRUE(continues_as(s.engine, reference));
    EXPECT_EQ(s.hid_sample2, s.hid_mean2);
}

TEST(RBMSampler, GibbsStepAndGradientByHand) {
    RBMParameter p(3, 2, gaussian_v | gaussian_h);
    // The rows of the weight are (1, 0, 1) and (0, 1, 0). The first frame (1, 2, 0) gives the
    // hidden values 1 and 2 + 1 = 3; going back gives the visible values 1, 3 and 1 + 1 = 2, and
    // from there the second hidden values 3 and 4.
    p.weight << 1, 0, 1, 0, 1, 0;
    p.hbias << 0, 1;
    p.vbias << 0, 0, 1;
    Eigen::MatrixXf frames(3, 2);
    frames << 1, 0, 2, 0, 0, 0;
    const auto items = frames_of(frames);
    const auto s = RBMSampler::create(&p);
    s->gibbs_step(items->begin(), items->end());
    EXPECT_EQ(s->hid_sample, (Eigen::MatrixXf(2, 2) << 1, 0, 3, 1).finished());
    EXPECT_EQ(s->get_vis_sample(), (Eigen::MatrixXf(3, 2) << 1, 0, 3, 1, 2, 1).finished());
    EXPECT_EQ(s->get_vis_mean(), s->get_vis_sample());
    EXPECT_EQ(s->get_hid_mean2(), (Eigen::MatrixXf(2, 2) << 3, 1, 4, 2).finished());

    const auto g = RBMGradient::create(&p);
    EXPECT_EQ(g->dweight, Eigen::MatrixXf::Zero(2, 3));
    // The return value is the squared difference between frames and reconstruction: 0 + 1 + 4 for
    // the first frame and 0 + 1 + 1 for the second, 7 together.
    EXPECT_EQ(g->accumulate(s), 7.0f);
    EXPECT_EQ(g->accumulate(s), 7.0f);
    // Two equal steps were added, so halving gives the sums of one. Each sum is the data term less
    // the reconstruction term: for dweight(0, 0) that is 1 * 1 - 3 * 1 = -2, and for dvbias(1) it
    // is (2 - 3) + (0 - 1) = -2.
    g->scale(0.5f);
    EXPECT_EQ(g->dvbias, Eigen::Vector3f(0, -2, -3));
    EXPECT_EQ(g->dhbias, Eigen::Vector2f(-3, -2));
    EXPECT_EQ(g->dweight, (Eigen::MatrixXf(2, 3) << -2, -8, -7, -1, -8, -10).finished());

    // A sampler without a Gibbs step of this set is refused.
    EXPECT_EQ(outcome_of([&] { g->accumulate(RBMSampler::create(&p)); }),
              "the sampler holds no Gibbs step of a 2 x 3 RBM");
}

TEST(RBMSampler, SampleGivenFrames) {
    const RBMParameter p = random_rbm(3, 2, gaussian_v | gaussian_h, 13);
    std::mt19937 rng(14);
    const Eigen::MatrixXf visible = random_matrix(rng, 3, 2);
    const Eigen::MatrixXf hidden = random_matrix(rng, 2, 4);
    const auto v = frames_of(visible);
    const auto h = frames_of(hidden);
    RBMSampler s(&p);
    // The two inputs have 2 and 4 frames on purpose of the test data, and neither has to match the
    // other: the visible means follow from the given hidden frames, the second hidden means from
    // the given visible ones. hid_mean is filled with zeros, as no means come with given samples.
    s.sample_given(v->begin(), v->end(), h->begin(), h->end());
    EXPECT_EQ(s.hid_sample, hidden);
    EXPECT_EQ(s.hid_mean, Eigen::MatrixXf::Zero(2, 4));
    EXPECT_TRUE(s.vis_mean.cast<double>().isApprox(affine_reference(p.weight, true, p.vbias, hidden), 1e-5));
    EXPECT_TRUE(s.hid_mean2.cast<double>().isApprox(affine_reference(p.weight, false, p.hbias, visible), 1e-5));
}

TEST(RBMSampler, BadInputsAreRefusedAndTheSamplerStaysUsable) {
    const RBMParameter p = random_rbm(3, 4, bernoulli_v | bernoulli_h, 15);
    std::mt19937 rng(16);
    const Eigen::MatrixXf good = random_matrix(rng, 3, 2);
    const auto shorter = frames_of(good);
    (*shorter)[1] = Eigen::VectorXf(Eigen::Vector2f(1, 2));
    // The vector is copied so that one frame can be replaced with integers, which are refused and
    // not converted. An empty range gives the same error as a wrong type.
    vimora::FlowItemVector with_ints = *frames_of(good);
    with_ints[1] = Eigen::VectorXi(Eigen::Vector3i(1, 2, 3));
    const vimora::FlowItemVector text_first{std::string("frame")};
    const vimora::FlowItemVector empty;
    const auto narrow = frames_of(Eigen::MatrixXf::Ones(2, 2));
    const struct {
        const vimora::FlowItemVector* frames;
        std::string error;
    } cases[] = {
        {shorter.get(), "frame 1 has 2 values, fewer than the 3 of the first frame"},
        {&with_ints, "bad_get"},
        {&text_first, "bad_get"},
        {&empty, "bad_get"},
        {narrow.get(), "visible input has 2 rows, but the RBM has 3 visible units"},
    };
    // Taken from a sampler that saw only good frames. The samples after a refused call can match
    // it only if that call left the engine unmoved.
    const auto expected = two_bernoulli_calls(p, *frames_of(good));
    for (const auto& c : cases) {
        RBMSampler s(&p);
        EXPECT_EQ(outcome_of([&] { s.infer_h(c.frames->begin(), c.frames->end()); }), c.error);
        // The refused call drew nothing: the sampler goes on as a fresh one.
        const auto frames = frames_of(good);
        s.infer_h(frames->begin(), frames->end());
        EXPECT_EQ(s.hid_sample, expected[0]) << c.error;
    }

    // A longer later frame gives its first values.
    auto longer = frames_of(good);
    (*longer)[1] = Eigen::VectorXf(Eigen::Vector4f(good(0, 1), good(1, 1), good(2, 1), 9.0f));
    Eigen::MatrixXf gathered;
    // The first frame fixes the number of rows, so the fourth value of the second frame is
    // dropped, while a shorter frame is an error.
    RBMSampler::gather_frames(longer->begin(), longer->end(), gathered);
    EXPECT_EQ(gathered, good);
    RBMSampler s(&p);

    RBMParameter visible_only = random_rbm(3, 4, bernoulli_v, 17);
    RBMParameter hidden_only = random_rbm(3, 4, bernoulli_h, 17);
    RBMParameter misshapen = random_rbm(3, 4, bernoulli_v | bernoulli_h, 17);
    // The biases keep their sizes of 4 and 3, so the set contradicts itself without any load being
    // involved; the shapes have to be checked again when sampling.
    misshapen.weight.resize(4, 2);
    Eigen::MatrixXf sample, mean;
    EXPECT_EQ(outcome_of([&] { RBMSampler(&visible_only).sample_h(good, sample, mean); }), "Unknown hidden type");
    EXPECT_EQ(outcome_of([&] { RBMSampler(&hidden_only).sample_v(Eigen::MatrixXf::Ones(4, 1), sample, mean); }),
              "Unknown visible type");
    EXPECT_EQ(outcome_of([&] { RBMSampler(&p).sample_v(Eigen::MatrixXf::Ones(3, 1), sample, mean); }),
              "hidden input has 3 rows, but the RBM has 4 hidden units");
    EXPECT_EQ(outcome_of([&] { RBMSampler(&misshapen).sample_h(good, sample, mean); }),
              "weight size (4 x 2) does not accord with hbias (4) and vbias (3)");

    // One frame gives one column.
    const auto one = frames_of(good.leftCols(1));
    s.infer_h(one->begin(), one->end());
    EXPECT_EQ(s.hid_sample.rows(), 4);
    EXPECT_EQ(s.hid_mean.cols(), 1);
}
