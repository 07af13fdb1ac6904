// The GLU and Swish gates: values, shapes, axis lists and their two forms.
#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>

#include "relmha_fixture.h"
#include "vimora/framescore/nnlayer/glu.h"
#include "vimora/framescore/nnlayer/swish.h"

using namespace vimora_test;
using vimora::impl_host::GLULayer;
using vimora::impl_host::SwishLayer;

namespace {

// Makes a matrix of one column, with one row per listed value. A test that wants one row over
// several frames transposes the result.
Eigen::MatrixXf column(std::initializer_list<float> values) {
    Eigen::MatrixXf m(static_cast<Eigen::Index>(values.size()), 1);
    Eigen::Index r = 0;
    for (const float v : values) m(r++, 0) = v;
    return m;
}

// Sets the parameters straight on the fields, so the gate can be tested without going through a
// loader.
GLULayer glu(float slope, float bias) {
    GLULayer layer("g");
    layer.slope = slope;
    layer.bias = bias;
    return layer;
}

TEST(GluSwish, GluValuesAndShapes) {
    // 2 * s(1 * 0 - 0) = 2 * 0.5 = 1.
    EXPECT_FLOAT_EQ(call(glu(1, 0), column({2, 0}))(0, 0), 1.0f);
    // Tells the sign of the bias: 3 * s(2 * 0.5 - 1) = 3 * s(0) = 1.5, while an added bias would
    // give 3 * s(2), about 2.64.
    EXPECT_FLOAT_EQ(call(glu(2, 1), column({3, 0.5f}))(0, 0), 1.5f);
    // (a1, a2, b1, b2) -> (a1 s(b1), a2 s(b2)); an odd last row takes no part.
    const auto sigma = [](double z) { return 1.0 / (1.0 + std::exp(-z)); };
    // Five rows give H = 2. The expected values are the same for both last rows, so a gate that
    // read the fifth row would fail for 100.
    for (const float last : {0.0f, 100.0f}) {
        const Eigen::MatrixXf Y = call(glu(1, 0), column({0.5f, -1.5f, 0.25f, 2.0f, last}));
        ASSERT_EQ(Y.rows(), 2);
        EXPECT_NEAR(Y(0, 0), 0.5 * sigma(0.25), 1e-6);
        EXPECT_NEAR(Y(1, 0), -1.5 * sigma(2.0), 1e-6);
    }
    // One row halves to H = 0: the result has no rows, and the call is not refused.
    EXPECT_EQ(call(glu(1, 0), Eigen::MatrixXf::Ones(1, 3)).rows(), 0);
    // Two feature axes: the first becomes H, which the product no longer matches.
    const GLULayer layer = glu(1, 0);
    // Eight rows split as 2 x 4. The gate leaves 4 rows, but the axes become {4, 4}, which call
    // for 16.
    const auto two_axes = std::make_shared<Minibatch>(Eigen::MatrixXf::Ones(8, 2), Minibatch::Axes{2, 4});
    EXPECT_EQ(error_of([&] { layer.forward({two_axes}); }),
              "Specified dimensionlity does not match the size of the given minibatch content");
    const auto out = layer.forward({std::make_shared<Minibatch>(Eigen::MatrixXf::Ones(6, 2))});
    EXPECT_EQ(out->axes, Minibatch::Axes{3});
}

TEST(GluSwish, SwishValuesNeverNaN) {
    SwishLayer swish("s");
    // A row of three frames. Swish is x * s(x) here: 2 * 0.8808 = 1.7616 and -2 * 0.1192 =
    // -0.2384.
    const Eigen::MatrixXf Y = call(swish, column({0, 2, -2}).transpose());
    EXPECT_EQ(Y(0, 0), 0.0f);
    EXPECT_NEAR(Y(0, 1), 1.7616, 1e-4);
    EXPECT_NEAR(Y(0, 2), -0.2384, 1e-4);
    // The float exponential is still finite at 88 and overflows at 100; 3.4e38 lies just below the
    // largest float. A formula that divides one exponential by another would give inf / inf, hence
    // NaN, at these inputs.
    for (const float x : {1e30f, -1e30f, 88.0f, -88.0f, 100.0f, -100.0f, 3.4e38f, -3.4e38f}) {
        SCOPED_TRACE(x);
        const float y = call(swish, column({x}))(0, 0);
        EXPECT_TRUE(std::isfinite(y));
        // The sigmoid rounds to exactly 1 this far out, so the input must come back unchanged and
        // no tolerance is needed.
        if (x > 50) EXPECT_EQ(y, x);
        if (x < -50) EXPECT_LT(std::abs(y), 1e-8f);
    }
    // With slope 0 and bias 0 the sigmoid is s(0) = 0.5 for any finite input. Halving a float of
    // this size is exact, so the results can be compared with equality.
    swish.slope = 0;
    const Eigen::MatrixXf halves = call(swish, column({4, -3, 1e30f}));
    EXPECT_EQ(halves, column({2, -1.5f, 5e29f}));
    // The input's shape and axes stay.
    const auto in = std::make_shared<Minibatch>(Eigen::MatrixXf::Ones(6, 2), Minibatch::Axes{2, 3});
    const auto out = swish.forward({in});
    EXPECT_EQ(out->axes, (Minibatch::Axes{2, 3}));
    EXPECT_EQ(out->content.rows(), 6);
    EXPECT_EQ(out->content.cols(), 2);
}

TEST(GluSwish, XmlAndBinaryForms) {
    // Defaults written "1" and "0"; other values read back identically, nan and inf included.
    EXPECT_EQ(xml_of(GLULayer("g")),
              "<layer type=\"GLU\" id=\"g\"><slope>1</slope><bias>0</bias></layer>");
    // An element without children is accepted and leaves both parameters at their defaults.
    SwishLayer loaded("s", Xml("<layer type=\"Swish\"/>").element());
    EXPECT_EQ(loaded.slope, 1.0f);
    EXPECT_EQ(loaded.bias, 0.0f);
    // 0.1f and -3.25e-7f have no short exact decimal form, so equality holds only if enough digits
    // are written. Since the bias is the negated slope, both fields see both signs.
    for (const float value : {0.1f, -3.25e-7f, std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity()}) {
        GLULayer layer = glu(value, -value);
        const GLULayer back("g", Xml(xml_of(layer)).element());
        EXPECT_EQ(back.slope, value);
        EXPECT_EQ(back.bias, -value);
    }
    // NaN compares unequal to itself, so it cannot go through the loop above and is checked with
    // isnan.
    const GLULayer nan_back("g", Xml(xml_of(glu(std::nanf(""), 0))).element());
    EXPECT_TRUE(std::isnan(nan_back.slope));
    EXPECT_NE(xml_of(glu(std::nanf(""), 0)).find("<slope>nan</slope>"), std::string::npos);
    // The whole text must be a number: empty text and the trailing x of "1.5x" are refused, not
    // cut off.
    for (const char* text : {"abc", "", "1.5x"})
        EXPECT_THROW(GLULayer("g", Xml(std::string("<layer type=\"GLU\"><bias>") + text + "</bias></layer>").element()),
                     boost::bad_lexical_cast)
            << text;
    EXPECT_EQ(error_of([] { SwishLayer("s", Xml("<layer type=\"GLU\"/>").element()); }),
              "SwishLayer::load_xml() has been called for a wrong layer type - indicating an implementation error");

    // Binary: the label and two floats.
    SwishLayer swish("s");
    swish.slope = 2.5f;
    swish.bias = -0.75f;
    const std::string bytes = binary_of(swish);
    // 5 label bytes and 2 floats of 4 bytes make 13, so there is no length field or terminator in
    // between.
    ASSERT_EQ(bytes.size(), 13u);
    EXPECT_EQ(bytes.substr(0, 5), "Swish");
    SwishLayer back("s");
    std::istringstream in(bytes);
    back.load_binary(in);
    EXPECT_EQ(back.slope, 2.5f);
    EXPECT_EQ(back.bias, -0.75f);
    // The replacement has the same length, so the two floats stay in place and only the label can
    // cause the refusal.
    std::istringstream glu_in(binary_of(glu(1, 0)).replace(0, 3, "GLV"));
    try {
        GLULayer("g").load_binary(glu_in);
        // Without this line a load that does not throw would let the test pass.
        ADD_FAILURE() << "accepted";
    } catch (const vimora::InvalidFormat& e) {
        EXPECT_NE(std::string(e.what()).find("\"GLU Layer\""), std::string::npos) << e.what();
    }
}

}  // namespace
