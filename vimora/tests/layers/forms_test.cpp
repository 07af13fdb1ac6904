// The stored forms: golden records, round trips of both forms, the half-precision records and
// the quantized layer's forms and accuracy.
#include <cmath>

#include "layers_fixture.h"
#include "vimora/framescore/nnlayer/bias.h"
#include "vimora/framescore/nnlayer/embedding.h"
#include "vimora/framescore/nnlayer/fullyconnected.h"
#include "vimora/framescore/nnlayer/maxpooling.h"
#include "vimora/framescore/nnlayer/prod.h"

namespace forms_test {

using namespace vimora_test;
using namespace vimora::impl_host;

namespace {

// Two lower-case digits a byte, high half first, the spelling the golden records use.
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The bytes are read as unsigned: as a signed char 0x80 would be -128, and shifting it right
    // by 4 would give the index -8.
    for (const unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string ascii_hex(const char* text) { return hex(text); }

// Returns the base pointer so that the instances for different layer types have one signature and
// fit the plain function pointer in Golden.
template <class L>
std::shared_ptr<NNLayer> loaded(const std::string& bytes) {
    return std::make_shared<L>(from_binary<L>(bytes));
}

// Every record kind, written by hand: the kind, 64-bit counts, then the values (1, 2, 3 ... as
// floats 0000803f, 00000040, 00004040 ...; halves 003c, 0040, 0042 ...).
TEST(DenseForms, GoldenRecordsLoadAndDumpByteForByte) {
    // Counts are stored with the lowest byte first: 3 is 03 followed by seven zero bytes.
    const std::string three = "0300000000000000", two = "0200000000000000",
                      one = "0100000000000000";
    // size repeats the length as a sum of parts, so a digit lost from the hand-written text shows
    // up as a length error and not as a puzzling load.
    struct Golden {
        const char* name;
        std::string bytes;
        std::size_t size;
        std::shared_ptr<NNLayer> (*load)(const std::string&);
    };
    // The values are exact in half precision, so the compressed records come back unchanged after
    // being widened to floats. The FullyConnected record is 14 letters, 16 bytes of counts, six
    // floats, 16 bytes of counts and three floats, 82 bytes in all. Its bias is 0.5, 0 and -1, in
    // halves 0038, 0000 and 00bc.
    const Golden table[] = {
        {"Bias", ascii_hex("Bias") + three + one + "0000803f0000004000004040", 4 + 8 + 8 + 12,
         loaded<BiasLayer>},
        {"Prod", ascii_hex("Prod") + two + one + "0000004000004040", 4 + 8 + 8 + 8,
         loaded<ProdLayer>},
        {"CompressedProd", ascii_hex("CompressedProd") + two + one + "00400042", 14 + 8 + 8 + 4,
         loaded<CompressedProdLayer>},
        {"FullyConnected",
         ascii_hex("FullyConnected") + three + two +
             "0000803f0000004000004040000080400000a0400000c040" + three + one +
             "0000003f00000000000080bf",
         14 + 16 + 24 + 16 + 12, loaded<FullyConnectedLayer>},
        {"CompressedFullyConnected",
         ascii_hex("CompressedFullyConnected") + three + two + "003c00400042004400450046" + three +
             one + "0038000000bc",
         24 + 16 + 12 + 16 + 6, loaded<CompressedFullyConnectedLayer>},
        {"Embedding",
         ascii_hex("Embedding") + two + three +
             "0000803f0000004000004040000020410000a0410000f041",
         9 + 8 + 8 + 24, loaded<EmbeddingLayer>},
        {"CompressedEmbedding",
         ascii_hex("CompressedEmbedding") + two + three + "003c004000420049004d804f",
         19 + 8 + 8 + 12, loaded<CompressedEmbeddingLayer>},
        {"MaxPooling1D", ascii_hex("MaxPooling1D") + two, 12 + 8, loaded<MaxPooling1DLayer>},
        {"MaxPooling2D", ascii_hex("MaxPooling2D") + two + three, 12 + 16,
         loaded<MaxPooling2DLayer>},
    };
    for (const Golden& g : table) {
        SCOPED_TRACE(g.name);
        std::string bytes;
        for (std::size_t k = 0; k < g.bytes.size(); k += 2)
            bytes += static_cast<char>(std::stoi(g.bytes.substr(k, 2), nullptr, 16));
        ASSERT_EQ(bytes.size(), g.size);
        const auto layer = g.load(bytes);
        EXPECT_EQ(hex(binary_of(*layer)), g.bytes);
    }
}

// Records are compared as byte strings, so each float has to survive with its exact bits, not
// merely to printed precision.
TEST(DenseForms, RecordsOfEveryShapeRoundTripExactly) {
    std::mt19937 rng(4210);
    const RowMajorMatrixXf W = random_matrix(rng, 6, 4), table = random_matrix(rng, 3, 9);
    const RowMajorMatrixXf b = random_matrix(rng, 6, 1);
    const std::string records[] = {
        "Bias" + float_record(b.transpose()),  // a 1 x S record is written back as S x 1
        "Prod" + float_record(b),
        "FullyConnected" + float_record(W) + float_record(b),
        "Embedding" + float_record(table),
    };
    const auto fc = from_binary<FullyConnectedLayer>(records[2]);
    EXPECT_EQ(binary_of(fc), records[2]);
    EXPECT_EQ(binary_of(from_binary<BiasLayer>(records[0])), "Bias" + float_record(b));
    EXPECT_EQ(binary_of(from_binary<ProdLayer>(records[1])), records[1]);
    EXPECT_EQ(binary_of(from_binary<EmbeddingLayer>(records[3])), records[3]);
    // A 1 x S bias loads as the same S values in both FC forms.
    EXPECT_EQ(binary_of(from_binary<FullyConnectedLayer>("FullyConnected" + float_record(W) +
                                                         float_record(b.transpose()))),
              records[2]);
    // A half widened to single precision is exact, so narrowing it again on writing gives back the
    // same bits; what changes is the bias's counts, from 1 x 6 to 6 x 1.
    EXPECT_EQ(binary_of(from_binary<CompressedFullyConnectedLayer>(
                  "CompressedFullyConnected" + half_record(W) + half_record(b.transpose()))),
              "CompressedFullyConnected" + half_record(W) + half_record(b));
    // The plain record is not the compressed one.
    EXPECT_EQ(error_of([&] { from_binary<CompressedFullyConnectedLayer>(records[2]); }),
              "invalid format (expected \"CompressedFullyConnected Layer\")");
}

TEST(DenseForms, XmlKeepsSixDigitsAndNamesThePlainKind) {
    RowMajorMatrixXf W(2, 2);
    W << 0.123456789f, 1, -2, 3;
    const auto fc = from_binary<FullyConnectedLayer>(
        "FullyConnected" + float_record(W) + float_record(as_column(Eigen::Vector2f(0.123456789f, 5))));
    const CompressedFullyConnectedLayer compressed(fc);
    // The compressed layer's text comes from its single-precision values: the nearest half to
    // 0.123456789 is 2023/16384, which would print as 0.123474. Its element also names the plain
    // kind, so the plain layer can read it back.
    for (const NNLayer* layer : {static_cast<const NNLayer*>(&fc), static_cast<const NNLayer*>(&compressed)}) {
        const std::string text = xml_of(*layer);
        EXPECT_NE(text.find("type=\"FullyConnected\" id=\"layer\""), std::string::npos) << text;
        const auto back = from_xml<FullyConnectedLayer>(text);
        // Exact comparison works because the six digits in the text and the literal here parse to
        // the same float.
        EXPECT_EQ(back.weight->map()(0, 0), 0.123457f);
        EXPECT_EQ(back.get_bias().map()[0], 0.123457f);
        EXPECT_EQ(back.weight->map().bottomRows(1), W.bottomRows(1));
    }
    const auto bias = from_xml<BiasLayer>(xml_of(from_binary<BiasLayer>(
        "Bias" + float_record(as_column(Eigen::Vector2f(0.123456789f, -4))))));
    EXPECT_EQ(bias.get_bias().map(), Eigen::Vector2f(0.123457f, -4));
    // ProdLayer refuses an element of type CompressedProd, so this round trip also shows that the
    // plain kind was written.
    const auto prod = from_xml<ProdLayer>(xml_of(CompressedProdLayer(from_binary<ProdLayer>(
        "Prod" + float_record(as_column(Eigen::Vector2f(0.123456789f, 7)))))));
    EXPECT_EQ(prod.get_bias().map(), Eigen::Vector2f(0.123457f, 7));
    RowMajorMatrixXf table(2, 2);
    table << 0.123456789f, 2, 3, 4;
    const CompressedEmbeddingLayer embedding(from_binary<EmbeddingLayer>("Embedding" + float_record(table)));
    const std::string text = xml_of(embedding);
    EXPECT_NE(text.find("type=\"Embedding\""), std::string::npos) << text;
    table(0, 0) = 0.123457f;
    EXPECT_EQ(from_xml<EmbeddingLayer>(text).weight->map(), table);

    MaxPooling2DLayer pool("m");
    pool.pool_rows = 2;
    pool.pool_cols = 3;
    EXPECT_EQ(xml_of(pool), R"(<layer type="MaxPooling2D" id="m" pool_size="2,3"/>)");
    const auto pool_back = from_xml<MaxPooling2DLayer>(xml_of(pool));
    EXPECT_EQ(pool_back.pool_rows, 2u);
    EXPECT_EQ(pool_back.pool_cols, 3u);
    // The 1-D layer reads a 2-D element's second window and writes itself as 1-D.
    const auto one = from_xml<MaxPooling1DLayer>(R"(<layer type="MaxPooling2D" id="m" pool_size="2,3"/>)");
    EXPECT_EQ(one.pool_size, 3u);
    // The element's id m is not carried over; the layer writes its own name.
    EXPECT_EQ(xml_of(one), R"(<layer type="MaxPooling1D" id="layer" pool_size="3"/>)");
}

TEST(DenseForms, CompressedLayersComputeInSinglePrecisionAndStoreHalves) {
    std::mt19937 rng(4211);
    const RowMajorMatrixXf W = random_matrix(rng, 12, 7);
    const Eigen::VectorXf b = random_matrix(rng, 12, 1);
    const auto plain =
        from_binary<FullyConnectedLayer>("FullyConnected" + float_record(W) + float_record(as_column(b)));
    const CompressedFullyConnectedLayer converted(plain);
    EXPECT_EQ(converted.weight->data, plain.weight->data);  // shared, not copied
    const Eigen::MatrixXf X = random_matrix(rng, 7, 5);
    EXPECT_TRUE(same_bits(run(converted, X), run(plain, X)));

    // The half record reloads as the plain layer given the halves' values, bit for bit.
    const auto reloaded = from_binary<CompressedFullyConnectedLayer>(binary_of(converted));
    // The expected weights are made by sending each value to a half and back, then loaded into the
    // plain layer, which gives a reference that does not use the compressed reader.
    RowMajorMatrixXf Wh = W;
    Eigen::VectorXf bh = b;
    for (Eigen::Index k = 0; k < Wh.size(); ++k) Wh.data()[k] = vimora::fp16_to_float(vimora::float_to_fp16(W.data()[k]));
    for (Eigen::Index k = 0; k < bh.size(); ++k) bh[k] = vimora::fp16_to_float(vimora::float_to_fp16(b[k]));
    const auto truncated =
        from_binary<FullyConnectedLayer>("FullyConnected" + float_record(Wh) + float_record(as_column(bh)));
    EXPECT_TRUE(same_bits(run(reloaded, X), run(truncated, X)));
    // Weights in the normal half range move by less than 2^-10 of themselves.
    const Eigen::ArrayXXf moved = (reloaded.weight->map().array() - W.array()).abs() / W.array().abs();
    // Division by the weight makes this a relative error. Halves keep ten fraction bits, so
    // rounding to the nearest moves a value by at most 2^-11 of itself, inside the bound.
    EXPECT_LT(moved.maxCoeff(), std::ldexp(1.0f, -10));

    // 0.1 is stored as the half 0.0999755859375; the writer still computes with 0.1.
    RowMajorMatrixXf tenth(1, 1);
    // Between 1/16 and 1/8 halves are 1/16384 apart; 0.1 is 1638.4 of those steps and rounds to
    // 1638, which is 0.0999755859375.
    tenth << 0.1f;
    const CompressedFullyConnectedLayer small(from_binary<FullyConnectedLayer>(
        "FullyConnected" + float_record(tenth) + float_record(as_column(Eigen::VectorXf::Zero(1)))));
    // With input 1 and bias 0 the output is the weight itself, so exact equality shows which
    // precision was used.
    EXPECT_EQ(run(small, column({1}))(0, 0), 0.1f);
    EXPECT_EQ(run(from_binary<CompressedFullyConnectedLayer>(binary_of(small)), column({1}))(0, 0),
              0.0999755859375f);

    // The same for the product and embedding layers.
    const CompressedProdLayer prod(from_binary<ProdLayer>("Prod" + float_record(tenth)));
    EXPECT_EQ(run(prod, column({1}))(0, 0), 0.1f);
    EXPECT_EQ(from_binary<CompressedProdLayer>(binary_of(prod)).get_bias().map()[0], 0.0999755859375f);
    const CompressedEmbeddingLayer embedding(from_binary<EmbeddingLayer>("Embedding" + float_record(tenth)));
    // Entry 0 is the table's only column, so the output is the stored value.
    EXPECT_EQ(run(embedding, column({0}))(0, 0), 0.1f);
    EXPECT_EQ(run(from_binary<CompressedEmbeddingLayer>(binary_of(embedding)), column({0}))(0, 0),
              0.0999755859375f);
}

TEST(DenseForms, QuantizedLayerStaysWithinTheQuantizationErrorOfTheFloatLayer) {
    std::mt19937 rng(4212);
    const Eigen::Index O = 37, I = 70, N = 5;
    const RowMajorMatrixXf W = random_matrix(rng, O, I);
    const Eigen::VectorXf b = random_matrix(rng, O, 1);
    const std::string record = "FullyConnected" + float_record(W) + float_record(as_column(b));
    const auto quantized = from_binary<QuantizedFullyConnectedLayer>(record);
    const auto plain = from_binary<FullyConnectedLayer>(record);
    const Eigen::MatrixXf X = random_matrix(rng, I, N, -2.0f, 2.0f);
    const Eigen::MatrixXf got = run(quantized, X), want = run(plain, X);
    vimora::QuantizedMatrix xq;
    vimora::quantize_matrix(xq, X, 'r');
    for (Eigen::Index j = 0; j < N; ++j)
        for (Eigen::Index i = 0; i < O; ++i) {
            // Rounding a scaled value to an integer moves it by at most 0.5, which is 0.5 / scale
            // in the original units. Weights have one scale per output row, inputs one per column
            // of X; a scale of 50 gives an error of 0.01.
            const double ew = 0.5 / quantized.qweight.qvector[i], ex = 0.5 / xq.qvector[j];
            double bound = 0;
            for (Eigen::Index k = 0; k < I; ++k)
                bound += ew * std::abs(X(k, j)) + ex * std::abs(W(i, k)) + ew * ex;
            // The factor and the 1e-4 leave room for single-precision rounding, which the bound
            // does not count.
            EXPECT_LE(std::abs(got(i, j) - want(i, j)), bound * 1.001 + 1e-4) << i << ", " << j;
        }

    // Written, it is the quantized record, which only the second reader takes.
    const std::string stored = binary_of(quantized);
    EXPECT_EQ(stored.substr(0, 23), "QuantizedFullyConnected");
    EXPECT_EQ(error_of([&] { from_binary<QuantizedFullyConnectedLayer>(stored); }),
              "invalid format (expected \"FullyConnected Layer\")");
    QuantizedFullyConnectedLayer from_record("q");
    std::istringstream in(stored);
    from_record.load_binary2(in);
    // The record keeps the quantized weights and their scales exactly, so the output must match in
    // each bit.
    EXPECT_TRUE(same_bits(run(from_record, X), got));
    EXPECT_EQ(binary_of(from_record), stored);

    const std::string text = xml_of(quantized);
    EXPECT_NE(text.find("type=\"QuantizedFullyConnected\""), std::string::npos);
    const ParsedXml xml(text);
    QuantizedFullyConnectedLayer from_element("q");
    from_element.load_xml2(xml.element());
    // Major is the output side and minor the input side, so swapped sizes would be caught, 37
    // against 70.
    EXPECT_EQ(from_element.qweight.size_major, O);
    EXPECT_EQ(from_element.qweight.size_minor, I);
    // The element holds numbers as text, so the result is held to a small tolerance, not to equal
    // bits as for the record.
    EXPECT_LT((run(from_element, X) - got).cwiseAbs().maxCoeff(), 1e-3);
}

}  // namespace

}  // namespace forms_test
