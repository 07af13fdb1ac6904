// Element-wise activations, softmax and print against loops written from their formulas.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "shape_fixture.h"
#include "vimora/framescore/nnlayer/prelu.h"
#include "vimora/framescore/nnlayer/print.h"
#include "vimora/framescore/nnlayer/relu.h"
#include "vimora/framescore/nnlayer/sigmoid.h"
#include "vimora/framescore/nnlayer/softmax.h"
#include "vimora/framescore/nnlayer/tanh.h"

using namespace vimora_test;
using namespace vimora::impl_host;

namespace {

// Runs each layer on small matrices and compares the output with formulas evaluated in double
// precision or with tables of hand-worked values. Layer settings are written straight into public
// fields before forward is called, and matrices are wrapped into minibatches in which a column is
// one frame. Random inputs come from generators with fixed seeds. Element-wise layers must keep
// the axes of their input, while softmax and print flatten them to one. The last test covers the
// input checks that all six layers share.
constexpr float nan_value = std::numeric_limits<float>::quiet_NaN();

// The layer gets the matrix as its sole input and a null state. The content is returned by value,
// so it outlives the minibatch that forward made.
Eigen::MatrixXf run(const NNLayer& layer, const Eigen::MatrixXf& x) {
    return layer.forward(MinibatchList{batch(x)}, nullptr)->content;
}

// Every element of the layer's output against the formula in double precision, within
// `tolerance` times the larger of 1 and the exact value's magnitude.
void expect_elementwise(const NNLayer& layer, const std::function<double(double)>& formula,
                        double tolerance) {
    // The generator is seeded anew on each call, so the layers are all compared on the same draw.
    std::mt19937 rng(4401);
    const Eigen::MatrixXf x = random_matrix(rng, 7, 9, -6.0f, 6.0f);
    const auto out = layer.forward(MinibatchList{batch(x, {7})}, nullptr);
    ASSERT_EQ(out->content.rows(), 7);
    ASSERT_EQ(out->content.cols(), 9);
    // The tolerance is absolute below magnitude 1 and relative above it: an exact value of 4.2
    // with tolerance 1.2e-7 may be off by about 5e-7, while 0.01 may still be off by 1.2e-7.
    for (Eigen::Index j = 0; j < x.cols(); ++j)
        for (Eigen::Index i = 0; i < x.rows(); ++i)
            EXPECT_NEAR(out->content(i, j), formula(x(i, j)),
                        tolerance * std::max(1.0, std::abs(formula(x(i, j)))))
                << i << "," << j;
}

TEST(Activations, MatchTheirFormulasWithTheBiasSubtracted) {
    SigmoidLayer sigmoid("s");
    // The formula below repeats these values as float literals, so both sides use the same rounded
    // 1.7 and 0.6. Double literals would add a difference that is not the layer's error.
    sigmoid.slope = 1.7f;
    sigmoid.bias = 0.6f;
    // Eigen's single-precision exp and tanh: within a few float steps of the exact value.
    expect_elementwise(sigmoid, [](double x) { return 1 / (1 + std::exp(-(1.7f * x - 0.6f))); },
                       2e-7);
    TanhLayer tanh_layer("t");
    tanh_layer.slope = 0.8f;
    // The bias is subtracted, so a negative one shows up as + 0.3 in the formula.
    tanh_layer.bias = -0.3f;
    expect_elementwise(tanh_layer, [](double x) { return std::tanh(0.8f * x + 0.3f); }, 2e-7);
    // Zero tolerance: ReLU either copies the input or gives 0, so there is no rounding to allow
    // for.
    expect_elementwise(ReLULayer("r"), [](double x) { return 0 > x ? 0 : x; }, 0);
    PReLULayer prelu("p");
    // A negative slope turns negative inputs positive, for example -4 into 2.8.
    prelu.a = -0.7f;
    // One float product and sum: half a float step each.
    expect_elementwise(prelu, [](double x) { return (0 > x ? 0 : x) + -0.7f * (x > 0 ? 0 : x); },
                       1.2e-7);
    // An untouched layer must match the plain logistic function, which pins the defaults to slope
    // 1 and bias 0.
    expect_elementwise(SigmoidLayer("d"), [](double x) { return 1 / (1 + std::exp(-x)); }, 2e-7);
}

TEST(Activations, EdgeValues) {
    SigmoidLayer sigmoid("s");
    // With the default slope, input 2 gives 2 - 2 = 0, and the sigmoid of 0 is exactly 0.5. For
    // the tanh layer, 2 * 0.5 - 1 = 0 likewise gives an exact 0.
    sigmoid.bias = 2.0f;
    TanhLayer tanh_layer("t");
    tanh_layer.slope = 2.0f;
    tanh_layer.bias = 1.0f;
    const ReLULayer relu("r");
    // The slope stays at its default, which the table fixes at 0.25: -4 must become -1.
    const PReLULayer prelu("p");
    // The cases hold references, so the layers above must be declared before the table and outlive
    // it.
    struct Case {
        const NNLayer& layer;
        float x;
        float y;
    } cases[] = {
        {sigmoid, 2.0f, 0.5f},   {tanh_layer, 0.5f, 0.0f}, {prelu, -4.0f, -1.0f},
        {prelu, 3.0f, 3.0f},     {relu, -4.0f, 0.0f},      {relu, 3.0f, 3.0f},
        {relu, nan_value, nan_value}, {relu, -0.0f, -0.0f}, {prelu, nan_value, nan_value},
        {prelu, -0.0f, -0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layer.get_type() + " of " + std::to_string(c.x));
        const float y = run(c.layer, column({c.x}))(0, 0);
        // NaN compares unequal even to itself, so it needs its own check.
        if (std::isnan(c.y)) {
            EXPECT_TRUE(std::isnan(y));
        } else {
            EXPECT_EQ(y, c.y);
            // -0.0f == 0.0f is true, so the equality above cannot tell the zeros apart. ReLU must
            // turn -4 into +0 yet pass -0 through as -0.
            EXPECT_EQ(std::signbit(y), std::signbit(c.y));
        }
    }
}

TEST(Activations, KeepShapesAxesAndEmptyBlocks) {
    const SigmoidLayer sigmoid("s");
    const TanhLayer tanh_layer("t");
    const ReLULayer relu("r");
    const PReLULayer prelu("p");
    // The list type is spelled out because it cannot be deduced from pointers to different
    // classes.
    for (const NNLayer* layer : std::initializer_list<const NNLayer*>{&sigmoid, &tanh_layer, &relu, &prelu}) {
        SCOPED_TRACE(layer->get_type());
        const auto out = layer->forward(MinibatchList{batch(Eigen::MatrixXf::Ones(6, 2), {2, 3})});
        EXPECT_EQ(out->axes, (Minibatch::Axes{2, 3}));
        EXPECT_EQ(out->minibatch_size, 2u);
        // No frames and no rows are both legal inputs. The matrices are left unfilled, as they
        // have no elements.
        for (const auto& [rows, cols] : {std::pair{0, 4}, std::pair{5, 0}}) {
            const Eigen::MatrixXf y = run(*layer, Eigen::MatrixXf(rows, cols));
            EXPECT_EQ(y.rows(), rows);
            EXPECT_EQ(y.cols(), cols);
        }
        EXPECT_FALSE(layer->is_variable_length());
        // A null state means that nothing is carried from one call to the next.
        EXPECT_EQ(layer->create_state(), nullptr);
    }
}

// ---- Softmax -------------------------------------------------------------------------------------

TEST(Softmax, MatchesTheFormulaPerColumn) {
    std::mt19937 rng(4402);
    const Eigen::MatrixXf x = random_matrix(rng, 11, 6, -20.0f, 20.0f);
    SoftmaxLayer layer("sm");
    layer.temperature = 1.3f;
    const Eigen::MatrixXf y = run(layer, x);
    for (Eigen::Index j = 0; j < x.cols(); ++j) {
        // Taking the column's maximum off every exponent leaves the ratios unchanged and keeps
        // each exponential at 1 or below.
        const double m = x.col(j).maxCoeff();
        double sum = 0;
        for (Eigen::Index i = 0; i < x.rows(); ++i) sum += std::exp((x(i, j) - m) / 1.3f);
        for (Eigen::Index i = 0; i < x.rows(); ++i)
            EXPECT_NEAR(y(i, j), std::exp((x(i, j) - m) / 1.3f) / sum, 1e-6) << i << "," << j;
    }
}

TEST(Softmax, EdgeValues) {
    const float ln3 = std::log(3.0f);
    // exp(0) = 1 and exp(ln 3) = 3 give 1/4 and 3/4, and temperature 2 halves 2 ln 3 back to ln 3.
    // exp(1000) overflows a float, so that case passes only if the layer works with differences:
    // the result is that of (0, 1).
    struct Case {
        const char* name;
        float temperature;
        Eigen::MatrixXf x;
        Eigen::MatrixXf y;
    } cases[] = {
        {"(0, ln 3)", 1.0f, column({0.0f, ln3}), column({0.25f, 0.75f})},
        {"(0, 2 ln 3) at 2", 2.0f, column({0.0f, 2 * ln3}), column({0.25f, 0.75f})},
        {"(1000, 1001)", 1.0f, column({1000.0f, 1001.0f}), column({0.268941421f, 0.731058579f})},
        {"one row", 1.0f, column({-123.0f}), column({1.0f})},
        {"equal values", 1.0f, column({5.0f, 5.0f, 5.0f, 5.0f}), column({0.25f, 0.25f, 0.25f, 0.25f})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SoftmaxLayer layer("sm");
        layer.temperature = c.temperature;
        const Eigen::MatrixXf y = run(layer, c.x);
        ASSERT_EQ(y.rows(), c.y.rows());
        for (Eigen::Index i = 0; i < y.rows(); ++i) EXPECT_NEAR(y(i, 0), c.y(i, 0), 1e-6);
    }
    const SoftmaxLayer layer("sm");
    const auto no_rows = layer.forward(MinibatchList{batch(Eigen::MatrixXf(0, 3))});
    EXPECT_EQ(no_rows->content.rows(), 0);
    EXPECT_EQ(no_rows->minibatch_size, 3u);
    EXPECT_EQ(run(layer, Eigen::MatrixXf(4, 0)).size(), 0);
    std::mt19937 rng(4403);
    const Eigen::MatrixXf x = random_matrix(rng, 24, 2);
    const auto three_axes = layer.forward(MinibatchList{batch(x, {2, 3, 4})});
    // Normalization runs over the whole column of 24 values, so the three axes come back as one
    // and each frame sums to 1.
    EXPECT_EQ(three_axes->axes, (Minibatch::Axes{24}));
    EXPECT_EQ(three_axes->minibatch_size, 2u);
    EXPECT_NEAR(three_axes->content.col(1).sum(), 1.0f, 1e-6);
}

// ---- Print ---------------------------------------------------------------------------------------

TEST(Print, WritesAHeaderAndOneLinePerFrame) {
    Eigen::MatrixXf two_by_three(2, 3);
    // The comma initializer fills row by row, while the layer prints column by column: the first
    // printed line is 1.5 3.
    two_by_three << 1.5f, -2.0f, 0.125f, 3.0f, 1e-7f, 123456789.0f;
    PrintLayer named("p");
    named.layer_name = "probe";
    const PrintLayer unnamed("p");
    // The stored name is a 64-bit length followed by that many bytes. The explicit 5 keeps the
    // bytes after the embedded zero in the stream, and the loaded name must still end at "ab".
    std::istringstream stored(std::string("Print") + raw_bytes<std::uint64_t>(5) +
                              std::string("ab\0cd", 5));
    PrintLayer with_nul("p");
    with_nul.load_binary(stored);
    EXPECT_EQ(with_nul.layer_name, "ab");
    // Numbers appear with six significant digits, so 123456789 prints as 1.23457e+08. Without
    // frames there is just the header, and two frames without rows give two empty lines.
    struct Case {
        const PrintLayer& layer;
        Eigen::MatrixXf x;
        const char* text;
    } cases[] = {
        {named, two_by_three, "Layer:probe [2,3]\n1.5 3 \n-2 1e-07 \n0.125 1.23457e+08 \n"},
        {named, Eigen::MatrixXf(4, 0), "Layer:probe [4,0]\n"},
        {named, Eigen::MatrixXf(0, 2), "Layer:probe [0,2]\n\n\n"},
        {unnamed, column({7.0f}), "Layer: [1,1]\n7 \n"},
        {with_nul, column({7.0f}), "Layer:ab [1,1]\n7 \n"},
    };
    for (const Case& c : cases) {
        std::shared_ptr<Minibatch> out;
        // The lambda stores the result while its output is captured, so one call yields both the
        // text and the minibatch, which must equal the input.
        EXPECT_EQ(stdout_of([&] { out = c.layer.forward(MinibatchList{batch(c.x)}); }), c.text);
        EXPECT_EQ(out->content, c.x);
    }
    std::mt19937 rng(4404);
    const Eigen::MatrixXf x = random_matrix(rng, 20, 3);
    std::shared_ptr<Minibatch> out;
    stdout_of([&] { out = named.forward(MinibatchList{batch(x, {4, 5})}); });
    EXPECT_EQ(out->axes, (Minibatch::Axes{20}));
    EXPECT_EQ(out->content, x);
}

// ---- Input guards ----------------------------------------------------------------------------------

TEST(SingleInputLayers, RefuseSeveralInputsAndNoneWithTheirTypeText) {
    const SigmoidLayer sigmoid("name");
    const TanhLayer tanh_layer("name");
    const ReLULayer relu("name");
    const PReLULayer prelu("name");
    const SoftmaxLayer softmax("name");
    const PrintLayer print("name");
    for (const NNLayer* layer : std::initializer_list<const NNLayer*>{&sigmoid, &tanh_layer, &relu, &prelu, &softmax, &print}) {
        // The layers are all called "name", so a message built from the layer's name instead of
        // its type would fail here.
        const std::string type = layer->get_type();
        const auto one = batch(column({1.0f}));
        EXPECT_EQ(error_of([&] { layer->forward(MinibatchList{one, one}); }),
                  "Layer " + type + " does not accept multiple input streams");
        EXPECT_EQ(error_of([&] { layer->forward(MinibatchList{}); }),
                  "No data is being provided to layer " + type);
        // A list holding one null pointer has the right length, so the layer must look at the
        // pointer as well as the count.
        EXPECT_EQ(error_of([&] { layer->forward(MinibatchList{nullptr}); }),
                  "No data is being provided to layer " + type);
    }
}

}  // namespace
