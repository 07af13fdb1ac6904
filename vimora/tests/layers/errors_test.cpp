// Damaged records and elements, refused inputs and the operations on layers that were never
// loaded: each ends in the library's error, under the test binary's allocation cap.
#include <boost/lexical_cast.hpp>

#include <cmath>
#include <functional>
#include <limits>

#include "layers_fixture.h"
#include "vimora/framescore/nnlayer/bias.h"
#include "vimora/framescore/nnlayer/embedding.h"
#include "vimora/framescore/nnlayer/fullyconnected.h"
#include "vimora/framescore/nnlayer/maxpooling.h"
#include "vimora/framescore/nnlayer/prod.h"

namespace errors_test {

using namespace vimora_test;
using namespace vimora::impl_host;

namespace {

using Loader = std::function<void(const std::string&)>;

// Reads a new layer and drops it at once, so a case shows only whether the bytes were accepted.
// Loader lets layers of different types share one table.
template <class L>
Loader plain_reader() {
    return [](const std::string& bytes) { from_binary<L>(bytes); };
}
// The quantized layer has two readers: from_binary takes a plain FullyConnected record, as
// valid_records shows, while its own stored record goes through load_binary2 and so needs this
// loader.
Loader quantized_reader() {
    return [](const std::string& bytes) {
        QuantizedFullyConnectedLayer layer("q");
        std::istringstream in(bytes);
        layer.load_binary2(in);
    };
}

struct Record {
    const char* name;
    std::string bytes;
    Loader load;
};

// The fixed seed gives the same bytes on every run. W has 5 rows and b has 5 values because the
// readers compare the two. The quantized record is written by a quantized layer that was loaded
// from the plain one.
std::vector<Record> valid_records() {
    std::mt19937 rng(4220);
    const RowMajorMatrixXf W = eighths(rng, 5, 3), b = eighths(rng, 5, 1), t = eighths(rng, 2, 4);
    const std::string fc = "FullyConnected" + float_record(W) + float_record(b);
    return {
        {"Bias", "Bias" + float_record(b), plain_reader<BiasLayer>()},
        {"Prod", "Prod" + float_record(b), plain_reader<ProdLayer>()},
        {"CompressedProd", "CompressedProd" + half_record(b), plain_reader<CompressedProdLayer>()},
        {"FullyConnected", fc, plain_reader<FullyConnectedLayer>()},
        {"CompressedFullyConnected", "CompressedFullyConnected" + half_record(W) + half_record(b),
         plain_reader<CompressedFullyConnectedLayer>()},
        {"QuantizedFullyConnected", binary_of(from_binary<QuantizedFullyConnectedLayer>(fc)),
         quantized_reader()},
        {"Embedding", "Embedding" + float_record(t), plain_reader<EmbeddingLayer>()},
        {"CompressedEmbedding", "CompressedEmbedding" + half_record(t),
         plain_reader<CompressedEmbeddingLayer>()},
        {"MaxPooling1D", "MaxPooling1D" + raw_bytes(std::uint64_t{2}), plain_reader<MaxPooling1DLayer>()},
        {"MaxPooling2D", "MaxPooling2D" + raw_bytes(std::uint64_t{2}) + raw_bytes(std::uint64_t{3}),
         plain_reader<MaxPooling2DLayer>()},
    };
}

TEST(DenseDamage, EveryPrefixOfEveryRecordIsRefused) {
    for (const Record& r : valid_records()) {
        SCOPED_TRACE(r.name);
        // The whole record has to load first; otherwise a prefix could be refused for a reason
        // that has nothing to do with the cut.
        EXPECT_NO_THROW(r.load(r.bytes));
        // Cuts run from the empty string to one byte short of the whole, so they fall inside the
        // kind, the counts and the values. The Bias record has 4 + 16 + 20 = 40 bytes, which gives
        // the cuts 0 to 39.
        for (std::size_t cut = 0; cut < r.bytes.size(); ++cut)
            EXPECT_THROW(r.load(r.bytes.substr(0, cut)), vimora::BaseRuntimeError) << cut;
    }
}

// The two 64-bit counts that open a matrix record, without values, so that a case can claim a size
// its bytes do not back. They are signed so that -1 can be written.
std::string counts(std::int64_t rows, std::int64_t cols) {
    return raw_bytes(rows) + raw_bytes(cols);
}

TEST(DenseDamage, InconsistentFieldsAreRefusedWithTheirMessages) {
    RowMajorMatrixXf W(3, 2);
    W << 1, 2, 3, 4, 5, 6;
    const std::string weights = float_record(W), two = float_record(as_column(Eigen::Vector2f(1, 2)));
    // Claims 2^40 rows of one column but holds four bytes. That many floats would take 4 TiB, so a
    // reader that allocated from the count before comparing it with the stream would hit the
    // allocation cap instead of giving the expected message.
    const std::string huge = counts(std::int64_t{1} << 40, 1) + "abcd";
    const std::string failed = "Failed to read matrix binary";
    // A valid quantized record that ends in a 3 x 1 bias: two 64-bit counts and three floats, 16 +
    // 12 bytes. The short-bias case replaces just those bytes with a bias of two values and keeps
    // the quantized weights intact.
    const std::string quantized =
        binary_of(from_binary<QuantizedFullyConnectedLayer>("FullyConnected" + weights + float_record(W.col(0))));
    struct Case {
        const char* what;
        std::string bytes;
        Loader load;
        std::string message;
    };
    // Messages are compared as whole strings, so a change to the library's wording has to be made
    // here too. In the size messages the weight rows come first and the bias length second: 3 rows
    // against 2 values gives (3 , 2).
    const Case cases[] = {
        {"bias shorter than the weight rows", "FullyConnected" + weights + two,
         plain_reader<FullyConnectedLayer>(), "Bias size does not match. (3 , 2)"},
        {"compressed bias shorter", "CompressedFullyConnected" + half_record(W) + half_record(as_column(Eigen::Vector2f(1, 2))),
         plain_reader<CompressedFullyConnectedLayer>(), "Bias size does not match. (3 , 2)"},
        {"quantized bias shorter", quantized.substr(0, quantized.size() - (16 + 12)) + two,
         quantized_reader(), "Bias size does not match. (3 , 2)"},
        {"weight of no rows", "FullyConnected" + counts(0, 2) + two, plain_reader<FullyConnectedLayer>(), failed},
        {"negative columns", "FullyConnected" + counts(2, -1) + two, plain_reader<FullyConnectedLayer>(), failed},
        {"a count the stream does not hold", "FullyConnected" + huge, plain_reader<FullyConnectedLayer>(), failed},
        {"a huge table", "Embedding" + huge, plain_reader<EmbeddingLayer>(), failed},
        {"a huge half table", "CompressedEmbedding" + huge, plain_reader<CompressedEmbeddingLayer>(), failed},
        {"a huge bias", "Bias" + huge, plain_reader<BiasLayer>(), failed},
        {"an empty table", "Embedding" + counts(2, 0), plain_reader<EmbeddingLayer>(), failed},
        {"lower-case kind", "bias" + two, plain_reader<BiasLayer>(), "invalid format (expected \"Bias Layer\")"},
        {"other kind", "Prom" + two, plain_reader<ProdLayer>(), "invalid format (expected \"Prod Layer\")"},
        {"plain kind for the half record", "Prod" + two, plain_reader<CompressedProdLayer>(),
         "invalid format (expected \"CompressedProd Layer\")"},
        {"compressed embedding kind", "Embedding" + two, plain_reader<CompressedEmbeddingLayer>(),
         "invalid format (expected \"CompressredEmbedding Layer\")"},
        {"quantized kind", "FullyConnected" + weights, quantized_reader(),
         "invalid format (expected \"QuantizedFullyConnected Layer\")"},
        {"a window of 0", "MaxPooling2D" + raw_bytes(std::uint64_t{0}) + raw_bytes(std::uint64_t{1}),
         plain_reader<MaxPooling2DLayer>(), "Pooling size must be a positive integer"},
        {"pooling kind", "MaxPooling2D" + raw_bytes(std::uint64_t{2}), plain_reader<MaxPooling1DLayer>(),
         "invalid format (expected \"MaxPooling1D Layer\")"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of([&] { c.load(c.bytes); }), c.message) << c.what;
}

TEST(DenseDamage, ElementsAreRefusedWithTheirMessages) {
    using Read = std::function<void(const vimora::XmlNode*)>;
    // make is a factory, not a layer, so each read starts from a newly built layer and no case can
    // see what an earlier one left behind.
    const auto reader = [](auto make) -> Read {
        return [make](const vimora::XmlNode* e) {
            auto layer = make();
            layer.load_xml(e);
        };
    };
    const Read bias = reader([] { return BiasLayer("b"); });
    const Read fc = reader([] { return FullyConnectedLayer("f"); });
    const Read prod = reader([] { return ProdLayer("p"); });
    const Read embedding = reader([] { return EmbeddingLayer("e"); });
    const Read pool1 = reader([] { return MaxPooling1DLayer("m"); });
    const Read pool2 = reader([] { return MaxPooling2DLayer("m"); });
    const Read quantized2 = [](const vimora::XmlNode* e) {
        QuantizedFullyConnectedLayer layer("q");
        layer.load_xml2(e);
    };
    const std::string wrong = " has been called for a wrong layer type - indicating an implementation error";
    struct Case {
        std::string xml;
        Read read;
        std::string message;
    };
    // The Prod element given to the Bias reader has a good bias child, so its type alone is
    // refused. The 1-D pooling reader also takes a MaxPooling2D element, hence its message about
    // one or two numbers. A window of 4294967295, which is 2^32 - 1, still loads; one more is out
    // of range.
    const Case cases[] = {
        {R"(<layer type="Prod" id="x"><bias>1</bias></layer>)", bias, "BiasLayer::load_xml()" + wrong},
        {R"(<layer type="Bias" id="x"><Bias>1</Bias></layer>)", bias,
         "\"<bias>\" not found in a layer of type \"Bias\" "},
        {R"(<layer type="CompressedFullyConnected" id="x"><weight>1</weight><bias>1</bias></layer>)", fc,
         "FullyConnectedLayer::load_xml()" + wrong},
        {R"(<layer type="FullyConnected" id="x"><bias>1</bias></layer>)", fc,
         "\"<weight>\" not found in a layer of type \"FullyConnected\" "},
        {R"(<layer type="FullyConnected" id="x"><weight>1</weight></layer>)", fc,
         "\"<bias>\" not found in a layer of type \"FullyConnected\" "},
        {R"(<layer type="FullyConnected" id="x"><weight>1 2; 3 4</weight><bias>1 2 3</bias></layer>)", fc,
         "Bias size does not match. (2 , 3)"},
        {R"(<layer type="CompressedProd" id="x"><bias>1</bias></layer>)", prod, "ProdLayer::load_xml()" + wrong},
        {R"(<layer type="Prod" id="x"/>)", prod, "\"<bias>\" not found in a layer of type \"Prod\" "},
        {R"(<layer type="CompressedEmbedding" id="x"><weight>1</weight></layer>)", embedding,
         "EmbeddingLayer::load_xml()" + wrong},
        {R"(<layer type="Embedding" id="x"/>)", embedding, "\"<weight>\" not found in a layer of type \"Embedding\" "},
        {R"(<layer type="Bias" id="x" pool_size="2"/>)", pool1, "MaxPooling1DLayer::load_xml()" + wrong},
        {R"(<layer type="MaxPooling2D" id="x" pool_size="1,2,3"/>)", pool1,
         "pool_size must have one or two numbers on MaxPooling2D"},
        {R"(<layer type="MaxPooling1D" id="x" pool_size="2"/>)", pool2, "MaxPooling2DLayer::load_xml()" + wrong},
        {R"(<layer type="MaxPooling2D" id="x" pool_size="x,3"/>)", pool2, "invalid stoul argument"},
        {R"(<layer type="MaxPooling2D" id="x" pool_size="2,4294967296"/>)", pool2, "stoul argument out of range"},
        {R"(<layer type="MaxPooling2D" id="x" pool_size="2,4294967295"/>)", pool2, "no error"},
        {R"(<layer type="FullyConnected" id="x"><qweight/><bias>1</bias></layer>)", quantized2,
         "QuantizedFullyConnectedLayer::load_xml2()" + wrong},
        {R"(<layer type="QuantizedFullyConnected" id="x"><weight>1</weight><bias>1</bias></layer>)", quantized2,
         "\"<weight>\" not found in a layer of type \"QuantizedFullyConnected\" "},
    };
    for (const Case& c : cases) {
        const ParsedXml xml(c.xml);
        EXPECT_EQ(any_error_of([&] { c.read(xml.element()); }), c.message) << c.xml;
    }
    // This case is checked by type: a single window that is not a number surfaces as boost's own
    // conversion error, whose wording belongs to boost.
    EXPECT_THROW(
        {
            const ParsedXml xml(R"(<layer type="MaxPooling1D" id="x" pool_size="two"/>)");
            pool1(xml.element());
        },
        boost::bad_lexical_cast);

    // The quantized element without a bias names the plain layer's element.
    RowMajorMatrixXf W(2, 2);
    W << 1, 2, 3, 4;
    std::string text = xml_of(from_binary<QuantizedFullyConnectedLayer>(
        "FullyConnected" + float_record(W) + float_record(as_column(Eigen::Vector2f(1, 2)))));
    const auto bias_at = text.find("<bias>");
    // Without this stop, a missing bias tag would make substr(0, npos) keep the whole text, and
    // the closing tag added below would come on top of the one already there.
    ASSERT_NE(bias_at, std::string::npos);
    // Cutting at the bias and closing the layer by hand keeps the element parseable, so the
    // missing bias is the one thing left to refuse.
    text = text.substr(0, bias_at) + "</layer>";
    const ParsedXml xml(text);
    EXPECT_EQ(error_of([&] { quantized2(xml.element()); }),
              "\"<bias>\" not found in a layer of type \"FullyConnected\" ");
}

TEST(DenseDamage, AFailedLoadLeavesTheLayerAsItWas) {
    RowMajorMatrixXf W(3, 2);
    W << 1, 2, 3, 4, 5, 6;
    auto fc = from_binary<FullyConnectedLayer>("FullyConnected" + float_record(W) +
                                               float_record(as_column(Eigen::Vector3f(1, 1, 1))));
    // Weights and bias are each readable here; the refusal comes only when 3 rows meet 2 bias
    // values, by which point the weights have been read. A loader that stored parts as it read
    // them could already have changed the layer.
    std::istringstream bad("FullyConnected" + float_record(W) + float_record(as_column(Eigen::Vector2f(1, 1))));
    EXPECT_THROW(fc.load_binary(bad), vimora::BaseRuntimeError);
    // The old bias of ones is still in use: 1 + 2 + 1 = 4, 3 + 4 + 1 = 8 and 5 + 6 + 1 = 12.
    EXPECT_EQ(run(fc, column({1, 1})), column({4, 8, 12}));
}

TEST(DenseRefusals, ForwardAndSetBiasRefuseWhatTheLayerCannotServe) {
    RowMajorMatrixXf W(3, 2);
    W << 1, 2, 3, 4, 5, 6;
    const std::string fc_record = "FullyConnected" + float_record(W) + float_record(as_column(Eigen::Vector3f(0, 0, 0)));
    auto fc = from_binary<FullyConnectedLayer>(fc_record);
    auto quantized = from_binary<QuantizedFullyConnectedLayer>(fc_record);
    RowMajorMatrixXf table(2, 3);
    // Two rows by three columns: the entries are the columns, so the table counts 3 entries and
    // the valid numbers are 0, 1 and 2.
    table << 1, 2, 3, 10, 20, 30;
    const auto embedding = from_binary<EmbeddingLayer>("Embedding" + float_record(table));
    const auto prod = from_binary<ProdLayer>("Prod" + float_record(as_column(Eigen::Vector2f(2, 3))));
    const CompressedFullyConnectedLayer compressed(fc);

    const auto one = MinibatchList{batch(column({1, 1}))};
    // Each batch alone has the two rows that fc and prod take, so what is refused is the number of
    // streams.
    const auto two = MinibatchList{batch(column({1, 1})), batch(column({1, 1}))};
    struct Case {
        std::function<void()> call;
        std::string message;
    };
    // Every ordered comparison with NaN is false, so a range test written as x < 0 || x >= 3 would
    // let it through; the check has to be one that NaN fails.
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = INFINITY;
    // The calls are only stored here and run in the loop below, while the locals they capture are
    // still alive. A list holding a null batch must give the same message as an empty list. Entry
    // 2.5e9 is beyond a 32-bit signed int, so it has to be judged as a float: converting an
    // out-of-range float to an integer is undefined in C++.
    Case cases[] = {
        {[&] { fc.forward(two); }, "Layer FullyConnected does not accept multiple input streams"},
        {[&] { fc.forward(MinibatchList{}); }, "No data is being provided to layer FullyConnected"},
        {[&] { run(fc, column({1, 1, 1})); }, "Dimension mismatch in layer FullyConnected"},
        {[&] { run(compressed, column({1, 1, 1})); }, "Dimension mismatch in layer CompressedFullyConnected"},
        {[&] { run(quantized, column({1, 1, 1})); }, "Dimension mismatch in layer QuantizedFullyConnected"},
        {[&] { prod.forward(two); }, "Layer Prod does not accept multiple input streams"},
        {[&] { embedding.forward(MinibatchList{nullptr}); }, "No data is being provided to layer Embedding"},
        {[&] { fc.set_bias(Eigen::Vector2f(1, 2)); }, "Bias size does not match. (3 , 2)"},
        {[&] { quantized.set_bias(Eigen::Vector4f(1, 2, 3, 4)); }, "Bias size does not match. (3 , 4)"},
        // Never loaded: the type text names the layer.
        {[] { BiasLayer("b").forward(MinibatchList{batch(column({1}))}); }, "Layer Bias holds no parameters"},
        {[] { FullyConnectedLayer("f").forward(MinibatchList{batch(column({1}))}); },
         "Layer FullyConnected holds no parameters"},
        {[] { FullyConnectedLayer("f").set_bias(Eigen::Vector2f(1, 2)); }, "Layer FullyConnected holds no parameters"},
        {[] { QuantizedFullyConnectedLayer("q").forward(MinibatchList{batch(column({1}))}); },
         "Layer QuantizedFullyConnected holds no parameters"},
        {[] { ProdLayer("p").forward(MinibatchList{batch(column({1}))}); }, "Layer Prod holds no parameters"},
        {[] { ProdLayer("p").set_bias(Eigen::Vector2f(1, 2)); }, "Layer Prod holds no parameters"},
        {[] { EmbeddingLayer("e").forward(MinibatchList{batch(column({1}))}); }, "Layer Embedding holds no parameters"},
        {[] { CompressedEmbeddingLayer("e").forward(MinibatchList{batch(column({1}))}); },
         "Layer CompressedEmbedding holds no parameters"},
        // Entry numbers outside the table, judged before any column is made.
        {[&] { run(embedding, Eigen::MatrixXf::Constant(1, 1, nan)); },
         "Entry nan is not in the table of 3 entries of layer Embedding"},
        {[&] { run(embedding, Eigen::MatrixXf::Constant(1, 1, inf)); },
         "Entry inf is not in the table of 3 entries of layer Embedding"},
        {[&] { run(embedding, Eigen::MatrixXf::Constant(1, 1, -1.0f)); },
         "Entry -1 is not in the table of 3 entries of layer Embedding"},
        {[&] { run(embedding, Eigen::MatrixXf::Constant(1, 1, 3.0f)); },
         "Entry 3 is not in the table of 3 entries of layer Embedding"},
        {[&] { run(embedding, Eigen::MatrixXf::Constant(1, 1, 2.5e9f)); },
         "Entry 2.5e+09 is not in the table of 3 entries of layer Embedding"},
        // Pooling inputs.
        {[] {
             MaxPooling1DLayer m("m");
             m.pool_size = 2;
             m.forward(MinibatchList{batch(column({1, 2}))});
         },
         "Layer MaxPooling1D requires 3D minibatches as input"},
        {[] {
             MaxPooling1DLayer m("m");
             m.pool_size = 2;
             // Zero rows agree with the shape {4, 0}, since 4 x 0 = 0, so the matrix and its shape
             // are consistent and only the absence of channels is left to refuse.
             m.forward(MinibatchList{batch(Eigen::MatrixXf(0, 3), {4, 0})});
         },
         "Layer MaxPooling1D got an input without channels"},
        {[] { MaxPooling2DLayer("m").forward(MinibatchList{batch(column({1}))}); },
         "Pooling size must be a positive integer"},
        {[] { MaxPooling2DLayer("m").forward(MinibatchList{}); }, "No data is being provided to layer MaxPooling2D"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(c.call), c.message);

    // A bias put past the length check (through the base class) is refused by forward.
    fc.BiasLayer::set_bias(Eigen::VectorXf::Ones(5));
    // Forward compares the lengths again and does not rely on set_bias having done so. The input
    // has the right two rows, which leaves the bias as the only mismatch. This comes last because
    // fc keeps the five values.
    EXPECT_EQ(error_of([&] { run(fc, column({1, 1})); }), "Bias size does not match. (3 , 5)");
}

TEST(DenseRefusals, QuantizedInputRowsAreJudgedByTheQuantizedWeights) {
    RowMajorMatrixXf W(3, 2);
    W << 1, 2, 3, 4, 5, 6;
    const auto plain = from_binary<QuantizedFullyConnectedLayer>(
        "FullyConnected" + float_record(W) + float_record(as_column(Eigen::Vector3f(0, 0, 0))));
    QuantizedFullyConnectedLayer stored("q");
    std::istringstream in(binary_of(plain));
    stored.load_binary2(in);
    // The weight pointer is set but its matrix is empty, so a row check against the float weights
    // would have no column count to compare with. The expected count has to come from the
    // quantized weights.
    EXPECT_TRUE(stored.weight->empty());
    EXPECT_EQ(error_of([&] { run(stored, column({1, 1, 1})); }),
              "Dimension mismatch in layer QuantizedFullyConnected");
    EXPECT_EQ(run(stored, column({1, 1})).rows(), 3);
}

}  // namespace

}  // namespace errors_test
