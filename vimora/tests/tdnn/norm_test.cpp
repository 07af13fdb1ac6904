// Batch, layer and global layer normalisation: forward passes against double-precision loops
// written from their formulas, the binary and XML forms, the compressed forms and the registry.
#include <cmath>
#include <cstdint>
#include <typeindex>

#include "alloc_cap.h"
#include "shape/shape_fixture.h"
#include "vimora/builder.h"
#include "vimora/framescore/nnlayer/batchnorm.h"
#include "vimora/framescore/nnlayer/globallayernorm.h"
#include "vimora/framescore/nnlayer/layer_kinds.h"
#include "vimora/framescore/nnlayer/layernorm.h"

using namespace vimora_test;
using namespace vimora::impl_host;
using vimora::Builder;

namespace {

// One stored record of `rows` x `cols` floats (or halves) with the given values row by row.
std::string record(std::int64_t rows, std::int64_t cols, const std::vector<float>& values,
                   bool half = false) {
    // Two 64-bit counts come first, rows and then columns, followed by the values. A 1 x 3 record
    // takes 16 + 12 = 28 bytes with floats and 16 + 6 = 22 with halves. The number of values is
    // not checked against the counts, so the caller must keep them in step.
    std::string out = raw_bytes(rows) + raw_bytes(cols);
    for (const float v : values)
        out += half ? raw_bytes(vimora::float_to_fp16(v)) : raw_bytes(v);
    return out;
}
// Stores a vector as an n x 1 record, the shape the layer writers are compared against below.
std::string column_record(const Eigen::VectorXf& v, bool half = false) {
    return record(v.size(), 1, std::vector<float>(v.data(), v.data() + v.size()), half);
}

// Advances the generator by its draws, so adding or moving a call changes every later value in the
// same test.
Eigen::VectorXf random_vector(std::mt19937& rng, Eigen::Index n, float lo, float hi) {
    return random_matrix(rng, n, 1, lo, hi).col(0);
}

// The bytes must start with the type label the layer expects. The name given to the constructor is
// not part of them, and a refused form leaves here as an exception.
template <class Layer>
Layer loaded_binary(const std::string& bytes) {
    Layer layer("n");
    std::istringstream in(bytes);
    layer.load_binary(in);
    return layer;
}

// Sends one block as the single input stream and returns the output matrix, one column per frame.
Eigen::MatrixXf run(const NNLayer& layer, const Eigen::MatrixXf& x) {
    return layer.forward(MinibatchList{batch(x)}, nullptr)->content;
}

// The largest |a - b| relative to max(1, |b|).
double worst(const Eigen::MatrixXf& a, const Eigen::MatrixXd& b) {
    // The floor of 1 in the divisor keeps references near zero from inflating the error: 0.002
    // against 0.001 counts as 0.001, while 101 against 100 counts as 0.01. Both matrices must have
    // the same shape, since b is indexed by the size of a.
    double w = 0;
    for (Eigen::Index k = 0; k < a.size(); ++k)
        w = std::max(w, std::abs(a.data()[k] - b.data()[k]) / std::max(1.0, std::abs(b.data()[k])));
    return w;
}

// ---- Forward -------------------------------------------------------------------------------------

TEST(BatchNorm, MatchesTheFormulaWithEpsZeroFromABinaryForm) {
    std::mt19937 rng(4501);
    const Eigen::Index n = 6;
    // The declarators are initialised from left to right, so the draws have a fixed order. The
    // variances start at 0.5 because eps is zero here and nothing else keeps the divisor away from
    // zero.
    const Eigen::VectorXf w = random_vector(rng, n, -2, 2), b = random_vector(rng, n, -1, 1),
                          var = random_vector(rng, n, 0.5f, 3), mean = random_vector(rng, n, -1, 1);
    // The records follow the label in the order weight, bias, variance, mean, with eps last as a
    // plain float. Variance comes before mean; swapping them would still load, as both have the
    // same length.
    const auto layer = loaded_binary<BatchNormLayer>("BatchNorm" + column_record(w) +
                                                     column_record(b) + column_record(var) +
                                                     column_record(mean) + raw_bytes(0.0f));
    EXPECT_EQ(layer.eps, 0.0f);
    EXPECT_EQ(layer.var, var);
    EXPECT_EQ(layer.mean, mean);
    const Eigen::MatrixXf x = random_matrix(rng, n, 5, -3, 3);
    // The stored mean and variance are applied per feature and nothing is taken from the block.
    // With x = 2, mean 1, variance 4, weight 3 and bias 1 the result is (2 - 1) / 2 * 3 + 1 = 2.5.
    Eigen::MatrixXd want(n, 5);
    for (Eigen::Index t = 0; t < 5; ++t)
        for (Eigen::Index r = 0; r < n; ++r)
            want(r, t) = (double(x(r, t)) - mean[r]) / std::sqrt(double(var[r])) * w[r] + b[r];
    // Four single-precision operations and a square root: a few float steps.
    EXPECT_LT(worst(run(layer, x), want), 1e-6);
    // Every frame on its own: one frame alone gives its column of the whole block.
    EXPECT_EQ(run(layer, x.col(3)), run(layer, x).col(3));
}

// The statistics are those of each frame over its own features, so the reference computes a mean
// and a variance per column.
TEST(LayerNorm, MatchesTheFormulaAndAllOnesGiveTheBias) {
    std::mt19937 rng(4502);
    const Eigen::Index n = 9;
    const Eigen::VectorXf w = random_vector(rng, n, -2, 2), b = random_vector(rng, n, -1, 1);
    const auto layer = loaded_binary<LayerNormLayer>("LayerNorm" + column_record(w) +
                                                     column_record(b) + raw_bytes(0.0f));
    const Eigen::MatrixXf x = random_matrix(rng, n, 4, -3, 3);
    Eigen::MatrixXd want(n, 4);
    for (Eigen::Index t = 0; t < 4; ++t) {
        const Eigen::VectorXd c = x.col(t).cast<double>();
        const double m = c.mean();
        // The sum of squares is divided by n, not by n - 1; with nine features the other divisor
        // would change the outputs by about 6 percent, far beyond the tolerance.
        const double v = (c.array() - m).square().mean();
        want.col(t) = ((c.array() - m) / std::sqrt(v) * w.cast<double>().array() +
                       b.cast<double>().array()).matrix();
    }
    EXPECT_LT(worst(run(layer, x), want), 2e-6);
    // A constant frame has zero variance, and with eps at zero the layer would divide 0 by 0. With
    // eps in place the centred value is exactly 0, so weight has no effect and the output is the
    // bias bit for bit.
    LayerNormLayer with_eps = layer;
    with_eps.eps = 1e-5f;
    EXPECT_EQ(run(with_eps, Eigen::MatrixXf::Ones(n, 3)), b.replicate(1, 3));
    // A block without frames is valid input and keeps its row count.
    EXPECT_EQ(run(with_eps, Eigen::MatrixXf(n, 0)).rows(), n);
}

// Over a single frame the statistics of the block are those of the frame, so both layers must
// agree there; with more frames they part.
TEST(GlobalLayerNorm, OneFrameIsLayerNormAndAllOnesGiveTheBias) {
    std::mt19937 rng(4503);
    const Eigen::Index n = 12;
    const Eigen::VectorXf w = random_vector(rng, n, -2, 2), b = random_vector(rng, n, -1, 1);
    // After the label the two layers share one layout, weight, bias and eps, so the same bytes
    // serve both.
    const std::string tail = column_record(w) + column_record(b) + raw_bytes(1e-5f);
    const auto global = loaded_binary<GlobalLayerNormLayer>("GlobalLayerNorm" + tail);
    const auto frame = loaded_binary<LayerNormLayer>("LayerNorm" + tail);
    const Eigen::MatrixXf x = random_matrix(rng, n, 1, -3, 3);
    EXPECT_LT((run(global, x) - run(frame, x)).cwiseAbs().maxCoeff(), 1e-6f);
    EXPECT_EQ(run(global, Eigen::MatrixXf::Ones(n, 4)), b.replicate(1, 4));
    // Each call by its own statistics: the same block twice gives the same output twice, and
    // half of it alone another one.
    const Eigen::MatrixXf block = random_matrix(rng, n, 6, -3, 3);
    EXPECT_EQ(run(global, block), run(global, block));
    // The first three frames have another mean and variance on their own than within the block of
    // six. The lower bound on the difference shows that the statistics really span all frames of a
    // call.
    EXPECT_GT((run(global, block.leftCols(3)) - run(global, block).leftCols(3)).norm(), 1e-3f);
}

TEST(GlobalLayerNorm, A256By100BlockIsWithinSinglePrecisionOfDouble) {
    std::mt19937 rng(4504);
    const Eigen::Index n = 256, frames = 100;
    // The fields are set directly and eps is left at its default, so the 1e-5f in the reference
    // below also pins that default.
    GlobalLayerNormLayer layer("g");
    layer.weight = random_vector(rng, n, -2, 2);
    layer.bias = random_vector(rng, n, -1, 1);
    // The range is centred on 1 instead of 0, so the block has a clear mean that must be
    // subtracted.
    const Eigen::MatrixXf x = random_matrix(rng, n, frames, -4, 6);
    const Eigen::MatrixXd xd = x.cast<double>();
    const double m = xd.mean();
    // eps is added to the variance under the root, and it is the float value widened to double,
    // the same number the layer holds.
    const double s = std::sqrt((xd.array() - m).square().mean() + double(1e-5f));
    Eigen::MatrixXd want(n, frames);
    for (Eigen::Index t = 0; t < frames; ++t)
        want.col(t) = ((xd.col(t).array() - m) / s * layer.weight.cast<double>().array() +
                       layer.bias.cast<double>().array()).matrix();
    // 25600 single-precision terms in each sum: the mean and the variance carry ~1e-5 relative
    // error at worst; the outputs stay within 1e-4 of double.
    EXPECT_LT(worst(run(layer, x), want), 1e-4);
}

// The messages name the layer type, not the name given to the constructor. Zero streams, two
// streams and a wrong row count each have their own outcome.
TEST(Normalisation, ForwardErrors) {
    LayerNormLayer layer("n");
    layer.weight = Eigen::VectorXf::Ones(3);
    layer.bias = Eigen::VectorXf::Zero(3);
    const auto three = batch(Eigen::MatrixXf::Ones(3, 2));
    EXPECT_EQ(error_of([&] { layer.forward(MinibatchList{three, three}); }),
              "Layer LayerNorm does not accept multiple input streams");
    EXPECT_EQ(error_of([&] { layer.forward(MinibatchList{}); }),
              "No data is being provided to layer LayerNorm");
    EXPECT_EQ(error_of([&] { layer.forward(MinibatchList{batch(Eigen::MatrixXf::Ones(4, 2))}); }),
              "Dimension mismatch in layer LayerNorm");
    // A layer that was never filled has no features, so any block with rows is a mismatch and is
    // refused before the values are used.
    const CompressedBatchNormLayer compressed("c");
    EXPECT_EQ(error_of([&] { compressed.forward(MinibatchList{three}); }),
              "Dimension mismatch in layer CompressedBatchNorm");
    // Several feature axes whose product is the row count: one feature axis out.
    const auto out = layer.forward(MinibatchList{batch(Eigen::MatrixXf::Ones(3, 2), {1, 3})});
    // The input axes {1, 3} multiply to the three rows; the output reports them as the single axis
    // {3}.
    EXPECT_EQ(out->axes, (Minibatch::Axes{3}));
}

// ---- Forms ---------------------------------------------------------------------------------------

BatchNormLayer sample_batchnorm() {
    // Two values are chosen to leave the range of half precision: 70000 is above the largest
    // finite half, 65504, and 1e-8 is below the smallest positive one, about 6e-8. The compressed
    // round trip relies on finding them at weight[2] and bias[1].
    BatchNormLayer layer("bn");
    // Values of six significant digits: the XML matrix text is written with six.
    layer.weight = Eigen::Vector3f(1.5f, -0.3125f, 70000.0f);
    layer.bias = Eigen::Vector3f(0.1f, 1e-8f, -3.25f);
    layer.var = Eigen::Vector3f(1.0f, 0.2f, 4.0f);
    layer.mean = Eigen::Vector3f(-0.7f, 0.0f, 1e-3f);
    layer.eps = 1e-5f;
    return layer;
}

// Equality is tested on the written bytes, which covers all four vectors and eps at once, without
// a tolerance.
TEST(BatchNorm, BinaryAndXmlRoundTripsAreExact) {
    const BatchNormLayer layer = sample_batchnorm();
    const std::string bytes = binary_of(layer);
    // Spells out the whole stored layout, so a reordered or added field fails here even if reader
    // and writer still agree with each other.
    EXPECT_EQ(bytes, "BatchNorm" + column_record(layer.weight) + column_record(layer.bias) +
                         column_record(layer.var) + column_record(layer.mean) +
                         raw_bytes(1e-5f));
    const auto back = loaded_binary<BatchNormLayer>(bytes);
    EXPECT_EQ(binary_of(back), bytes);
    const std::string xml = xml_of(layer);
    EXPECT_NE(xml.find("<layer type=\"BatchNorm\" id=\"bn\">"), std::string::npos) << xml;
    // eps is written with nine significant digits, enough to bring the float back exactly; 1e-5f
    // is not exactly 0.00001, which is why the text shows 9.99999975e-06.
    EXPECT_NE(xml.find("<eps>9.99999975e-06</eps>"), std::string::npos) << xml;
    // The XML elements follow the same order as the binary records.
    EXPECT_LT(xml.find("<weight"), xml.find("<bias"));
    EXPECT_LT(xml.find("<bias"), xml.find("<var"));
    EXPECT_LT(xml.find("<var"), xml.find("<mean"));
    BatchNormLayer from_xml("bn");
    const ParsedXml parsed(xml);
    from_xml.load_xml(parsed.element());
    EXPECT_EQ(binary_of(from_xml), bytes);
}

TEST(Normalisation, CompressedRoundTripsTruncateToHalfAndKeepEps) {
    const BatchNormLayer plain = sample_batchnorm();
    // Building the compressed layer from a plain one copies full floats. Precision is lost when
    // the binary form is written, which the reloaded values show.
    CompressedBatchNormLayer compressed(plain);
    // This value lies between two halves, so finding it unchanged after the reload proves that eps
    // is stored as a full float.
    compressed.eps = 3.3e-7f;
    EXPECT_EQ(compressed.weight, plain.weight);  // nothing rounded by the copy
    const std::string bytes = binary_of(compressed);
    // The label is 19 characters long: 10 for the prefix and 9 for the plain type name.
    EXPECT_EQ(bytes.substr(0, 19), "CompressedBatchNorm");
    const auto back = loaded_binary<CompressedBatchNormLayer>(bytes);
    // The first pair is written with its type so that the list type can be deduced; the braced
    // pairs after it convert to that type.
    for (const auto& [got, want] : {std::pair{&back.weight, &plain.weight},
                                    {&back.bias, &plain.bias}, {&back.var, &plain.var},
                                    {&back.mean, &plain.mean}})
        for (Eigen::Index k = 0; k < want->size(); ++k)
            EXPECT_EQ((*got)[k], vimora::fp16_to_float(vimora::float_to_fp16((*want)[k])));
    EXPECT_TRUE(std::isinf(back.weight[2]));  // 70000 is beyond half precision
    EXPECT_EQ(back.bias[1], 0.0f);              // below the smallest half: toward zero
    EXPECT_EQ(back.eps, 3.3e-7f);
    // XML under the plain type text.
    EXPECT_NE(xml_of(compressed).find("type=\"BatchNorm\""), std::string::npos);

    CompressedGlobalLayerNormLayer global("g");
    global.weight = Eigen::Vector2f(0.1f, -1.0f / 3);
    global.bias = Eigen::Vector2f(5.0f, 1e-3f);
    const auto global_back =
        loaded_binary<CompressedGlobalLayerNormLayer>(binary_of(global));
    // 0.1 has no exact half: the stored value is 1638/16384, about 0.0999756, so the expected
    // number is not 0.1f itself.
    EXPECT_EQ(global_back.weight[0], vimora::fp16_to_float(vimora::float_to_fp16(0.1f)));
    EXPECT_EQ(global_back.eps, 1e-5f);
    EXPECT_EQ(global_back.get_type(), "CompressedGlobalLayerNorm");
}

// Some labels contain others, such as GlobalLayerNorm and LayerNorm, so every reader is tried on
// the form of every other type.
TEST(Normalisation, EachBinaryLabelIsRefusedByTheOtherReaders) {
    const Eigen::VectorXf v = Eigen::Vector2f(1, 2);
    // Holds weight, bias and eps. The four-vector form below puts two more records in front of it,
    // giving the layout with variance and mean.
    const std::string two = column_record(v) + column_record(v) + raw_bytes(1e-5f);
    const std::string four = column_record(v) + column_record(v) + two;
    const struct {
        std::string bytes;
    } forms[] = {{"BatchNorm" + four}, {"LayerNorm" + two}, {"GlobalLayerNorm" + two},
                 {"CompressedBatchNorm" + four}, {"CompressedLayerNorm" + two},
                 {"CompressedGlobalLayerNorm" + two}};
    // The order must be that of the forms above, because equal indices mark the one matching pair
    // to skip. Six forms and six readers leave 30 refusals to check.
    std::vector<std::unique_ptr<NNLayer>> readers;
    readers.push_back(std::make_unique<BatchNormLayer>("n"));
    readers.push_back(std::make_unique<LayerNormLayer>("n"));
    readers.push_back(std::make_unique<GlobalLayerNormLayer>("n"));
    readers.push_back(std::make_unique<CompressedBatchNormLayer>("n"));
    readers.push_back(std::make_unique<CompressedLayerNormLayer>("n"));
    readers.push_back(std::make_unique<CompressedGlobalLayerNormLayer>("n"));
    for (std::size_t f = 0; f < std::size(forms); ++f)
        for (std::size_t r = 0; r < readers.size(); ++r) {
            if (f == r) continue;
            SCOPED_TRACE(readers[r]->get_type() + " reading form " + std::to_string(f));
            std::istringstream in(forms[f].bytes);
            // The exception is caught by hand so that its text can be checked as well; one of
            // another type escapes and fails the test.
            try {
                readers[r]->load_binary(in);
                ADD_FAILURE() << "loaded";
            } catch (const vimora::InvalidFormat& e) {
                // The message names the type the reader wanted, not the label found in the bytes.
                EXPECT_NE(std::string(e.what()).find(readers[r]->get_type() + " Layer"),
                          std::string::npos)
                    << e.what();
            }
        }
}

TEST(Normalisation, BinaryReaderTable) {
    const std::string eps = raw_bytes(1e-5f);
    const struct {
        std::string bytes;
        const char* error;
        // The three expected weights, or empty where the load must fail and leave the layer alone.
        std::vector<float> weight;
    } cases[] = {
        // One row and one column read the same; 2 x 3 gives its first row.
        {"LayerNorm" + record(1, 3, {1, 2, 3}) + record(3, 1, {4, 5, 6}) + eps, "no error",
         {1, 2, 3}},
        {"LayerNorm" + record(2, 3, {1, 2, 3, 4, 5, 6}) + record(3, 1, {4, 5, 6}) + eps,
         "no error", {1, 2, 3}},
        {"LayerNorm" + record(2, 1, {1, 2}) + record(3, 1, {4, 5, 6}) + eps,
         "The shape of the weight and bias vectors for layer LayerNorm is incorrect", {}},
        {"LayerNorm" + record(0, 1, {}) + record(0, 1, {}) + eps, "Failed to read matrix binary",
         {}},
        {"LayerNorm" + record(1, 1, {1}) + record(1, 1, {2}), "Failed to read eps", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        LayerNormLayer layer("n");
        // A value that occurs nowhere in the table, so an overwritten weight is noticed. The last
        // case reads both vectors well and fails only at eps, which shows that the layer takes its
        // new values after the whole form has been read.
        layer.weight = Eigen::VectorXf::Constant(1, 9.0f);
        std::istringstream in(c.bytes);
        // error_of gives the text "no error" when nothing is thrown, so good and bad rows share
        // one comparison.
        EXPECT_EQ(error_of([&] { layer.load_binary(in); }), c.error);
        if (!c.weight.empty())
            EXPECT_EQ(layer.weight, Eigen::Map<const Eigen::VectorXf>(c.weight.data(), 3));
        else
            EXPECT_EQ(layer.weight, Eigen::VectorXf::Constant(1, 9.0f));  // left as it was
    }
    // BatchNorm's mean and var must describe the same features as weight.
    const Eigen::VectorXf v2 = Eigen::Vector2f(1, 2), v3 = Eigen::Vector3f(1, 2, 3);
    // The first form has a variance of the wrong length and the second a mean; weight and bias
    // agree in both. The error is the same text as for a weight and bias mismatch.
    for (const std::string& bytes :
         {"BatchNorm" + column_record(v2) + column_record(v2) + column_record(v3) +
              column_record(v2) + eps,
          "BatchNorm" + column_record(v2) + column_record(v2) + column_record(v2) +
              column_record(v3) + eps}) {
        BatchNormLayer layer("n");
        std::istringstream in(bytes);
        EXPECT_EQ(error_of([&] { layer.load_binary(in); }),
                  "The shape of the weight and bias vectors for layer BatchNorm is incorrect");
    }
}

TEST(Normalisation, XmlReaderTable) {
    // The first row lists the elements in another order than the writer and omits eps, so it
    // checks that lookup goes by name and that eps falls back to 1e-5. The row of type
    // CompressedBatchNorm is refused because the reader accepts the plain type text alone.
    const struct {
        const char* text;
        const char* error;
        // Compared only when the load succeeds; the zeros in the failing rows have no meaning.
        float eps;
    } cases[] = {
        {"<layer type=\"BatchNorm\"><mean>1 2</mean><var>1 2</var><bias>0 0</bias>"
         "<weight>1 1</weight></layer>",
         "no error", 1e-5f},
        {"<layer type=\"BatchNorm\"><weight>1</weight><bias>1</bias><var>1</var><mean>1</mean>"
         "<eps>0.5</eps></layer>",
         "no error", 0.5f},
        {"<layer type=\"CompressedBatchNorm\"><weight>1</weight></layer>",
         "BatchNormLayer::load_xml() has been called for a wrong layer type - indicating an "
         "implementation error",
         0},
        {"<layer type=\"BatchNorm\"><bias>1</bias><var>1</var><mean>1</mean></layer>",
         "\"<weight>\" not found in a layer of type \"BatchNorm\" ", 0},
        {"<layer type=\"BatchNorm\"><weight>1</weight><bias>1</bias><mean>1</mean></layer>",
         "\"<var>\" not found in a layer of type \"BatchNorm\" ", 0},
        {"<layer type=\"BatchNorm\"><weight>1</weight><bias>1</bias><var>1</var></layer>",
         "\"<mean>\" not found in a layer of type \"BatchNorm\" ", 0},
        {"<layer type=\"BatchNorm\"><weight>1 2</weight><bias>1</bias><var>1</var><mean>1</mean>"
         "</layer>",
         "The number of dimensions of the weight and bias vectors for layer BatchNorm is "
         "incorrect",
         0},
        {"<layer type=\"BatchNorm\"><weight>1</weight><bias>1</bias><var>1 2</var><mean>1</mean>"
         "</layer>",
         "The number of dimensions of the weight and bias vectors for layer BatchNorm is "
         "incorrect",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        BatchNormLayer layer("n");
        const ParsedXml xml(c.text);
        EXPECT_EQ(error_of([&] { layer.load_xml(xml.element()); }), c.error);
        if (std::string(c.error) == "no error") {
            EXPECT_EQ(layer.eps, c.eps);
        }
    }
    // The two layers without stored statistics need weight and bias; bias is the one missing here,
    // and the message must carry the type of the layer that was read.
    for (const char* text : {"<layer type=\"LayerNorm\"><weight>1</weight></layer>",
                             "<layer type=\"GlobalLayerNorm\"><weight>1</weight></layer>"}) {
        const ParsedXml xml(text);
        LayerNormLayer layer("n");
        GlobalLayerNormLayer global("n");
        // Without the cast the two branches would have unrelated class types; casting one to the
        // shared base lets the other convert to it, and the reference binds to the layer itself.
        NormalisationLayer& reader = std::string(text).find("Global") != std::string::npos
                                         ? static_cast<NormalisationLayer&>(global)
                                         : layer;
        EXPECT_EQ(error_of([&] { reader.load_xml(xml.element()); }),
                  std::string("\"<bias>\" not found in a layer of type \"") +
                      (&reader == &layer ? "LayerNorm" : "GlobalLayerNorm") + "\" ");
    }
    // Unlike a missing eps, one that is present but not a number is an error. The text is that of
    // Boost's lexical cast, passed on unchanged.
    const ParsedXml bad_eps("<layer type=\"LayerNorm\"><weight>1</weight><bias>1</bias>"
                            "<eps>small</eps></layer>");
    LayerNormLayer layer("n");
    EXPECT_EQ(any_error_of([&] { layer.load_xml(bad_eps.element()); }),
              "bad lexical cast: source type value could not be interpreted as target");
}

// The binary reader refuses a record with zero rows, so writing an empty layer would produce a
// form that could not be loaded again. Both writers refuse it with the same message.
TEST(Normalisation, AnEmptyLayerIsNotWritten) {
    const LayerNormLayer layer("n");
    EXPECT_EQ(error_of([&] { binary_of(layer); }), "Layer LayerNorm holds no values to write");
    EXPECT_EQ(error_of([&] { xml_of(layer); }), "Layer LayerNorm holds no values to write");
}

TEST(Normalisation, TheRegistryCompressesThePlainKeys) {
    // Must run before the lookups below, which need the factories to be registered.
    vimora::regist_layer_kinds();
    const std::string eps = raw_bytes(1e-5f);
    const Eigen::VectorXf v = Eigen::Vector2f(1, 2);
    // A plain key reads the float form but builds the compressed class, so the label in the bytes
    // and the type of the object differ in the first three rows. The last row stores halves and is
    // read under its own key.
    const struct {
        const char* key;
        std::string bytes;
        std::type_index type;
        const char* type_text;
    } table[] = {
        {"BatchNorm", "BatchNorm" + column_record(v) + column_record(v) + column_record(v) +
                          column_record(v) + eps,
         typeid(CompressedBatchNormLayer), "CompressedBatchNorm"},
        {"LayerNorm", "LayerNorm" + column_record(v) + column_record(v) + eps,
         typeid(CompressedLayerNormLayer), "CompressedLayerNorm"},
        {"GlobalLayerNorm", "GlobalLayerNorm" + column_record(v) + column_record(v) + eps,
         typeid(CompressedGlobalLayerNormLayer), "CompressedGlobalLayerNorm"},
        {"CompressedLayerNorm",
         "CompressedLayerNorm" + column_record(v, true) + column_record(v, true) + eps,
         typeid(CompressedLayerNormLayer), "CompressedLayerNorm"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.key);
        std::istringstream in(row.bytes);
        const auto layer =
            Builder<vimora::NNLayerBuilder>::get_factory(row.key)("name", nullptr, in);
        // typeid on a reference to a polymorphic class gives the type of the object itself, which
        // tells the compressed layer from its base.
        const NNLayer& built = *layer;
        EXPECT_EQ(std::type_index(typeid(built)), row.type);
        EXPECT_EQ(layer->get_type(), row.type_text);
        // The values 1 and 2 are exact in half precision, so one comparison serves the float rows
        // and the half row.
        EXPECT_EQ(static_cast<const NormalisationLayer&>(built).weight, v);
    }
    // A compressed key reads only the compressed binary form.
    std::istringstream plain_bytes(table[1].bytes);
    EXPECT_THROW(
        Builder<vimora::NNLayerBuilder>::get_factory("CompressedLayerNorm")("n", nullptr,
                                                                           plain_bytes),
        vimora::InvalidFormat);
}

TEST(Normalisation, EveryDamagedBinaryFormIsRefusedUnderTheCap) {
    BatchNormLayer plain = sample_batchnorm();
    // Replaces the 70000 of the sample, which would become infinite in the compressed form.
    plain.weight[2] = 7.0f;
    const CompressedBatchNormLayer compressed(plain);
    GlobalLayerNormLayer global("g");
    global.weight = plain.weight;
    global.bias = plain.bias;
    // Each reader is paired with an undamaged form of its own type, and the same reader object is
    // used again after every refusal.
    std::vector<std::pair<std::unique_ptr<NormalisationLayer>, std::string>> forms;
    forms.emplace_back(std::make_unique<BatchNormLayer>("r"), binary_of(plain));
    forms.emplace_back(std::make_unique<CompressedBatchNormLayer>("r"), binary_of(compressed));
    forms.emplace_back(std::make_unique<GlobalLayerNormLayer>("r"), binary_of(global));
    std::mt19937 rng(4505);
    for (auto& [reader, bytes] : forms) {
        SCOPED_TRACE(reader->get_type());
        // Every truncation is refused with a library error.
        for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
            // cut stays below the full size, so at least the last byte of eps is missing and no
            // prefix is a complete form.
            std::istringstream in(bytes.substr(0, cut));
            EXPECT_THROW(reader->load_binary(in), vimora::BaseRuntimeError) << cut;
        }
        // Random byte changes either load or are refused; none reads or allocates beyond bounds.
        for (int round = 0; round < 300; ++round) {
            // Each round damages a fresh copy in at most three places, so damage does not pile up.
            // The generator has a fixed seed, which makes a failing round repeatable.
            std::string damaged = bytes;
            for (int k = 0; k < 3; ++k)
                damaged[rng() % damaged.size()] = static_cast<char>(rng());
            std::istringstream in(damaged);
            // Loading is an accepted outcome because a changed byte may fall in a value and leave
            // the form valid. An exception of any other type escapes and fails the test.
            try {
                reader->load_binary(in);
            } catch (const vimora::BaseRuntimeError&) {
            } catch (const std::bad_alloc&) {
                // Counts whose product overflows are refused so by the record reader; a real
                // request above the cap fails the test in the allocation hook itself.
            }
        }
    }
}

}  // namespace
