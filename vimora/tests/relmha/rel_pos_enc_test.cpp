// The relative positional encoding: its layout against a double reference, the stream's block
// length and tables, its forms and its refusals.
#include <gtest/gtest.h>

#include <stdexcept>

#include "relmha_fixture.h"
#include "vimora/framescore/nnlayer/jointhat.h"
#include "vimora/framescore/nnlayer/rel_pos_enc.h"

using namespace vimora_test;
using vimora::impl_host::RelPositionalEncodingLayer;
using vimora::impl_host::RelPositionalEncodingLayerState;

namespace {

// Sets the counts as plain fields and so skips the checks made while loading, which lets a later
// test write out a record with a negative cache_frame.
RelPositionalEncodingLayer layer_of(std::int32_t cache_frame, std::int32_t reserve = 0) {
    RelPositionalEncodingLayer layer("p");
    layer.cache_frame = cache_frame;
    layer.reserve = reserve;
    return layer;
}

// The encoding of relative position p in d rows, in double.
Eigen::VectorXd encoding(Eigen::Index d, double p) {
    // d must be even, since only d / 2 sine and cosine pairs are written. With d = 4 the rates are
    // 1 and 10000^(-0.5) = 0.01, so p = 1 gives sin 1, cos 1, sin 0.01, cos 0.01.
    Eigen::VectorXd e(d);
    for (Eigen::Index k = 0; k < d / 2; ++k) {
        const double w = std::pow(10000.0, -2.0 * static_cast<double>(k) / static_cast<double>(d));
        e[2 * k] = std::sin(w * p);
        e[2 * k + 1] = std::cos(w * p);
    }
    return e;
}

// One layer with one state of its own, handed to each call, so a second call is laid out as a
// continuation of the first.
struct Stream {
    explicit Stream(const RelPositionalEncodingLayer& layer)
        : layer(layer), state(std::static_pointer_cast<RelPositionalEncodingLayerState>(layer.create_state())) {}
    Eigen::MatrixXf operator()(const Eigen::MatrixXf& x) { return call(layer, x, state); }
    // Held by reference: the layer has to outlive the stream, so tests keep it in a named local.
    const RelPositionalEncodingLayer& layer;
    std::shared_ptr<RelPositionalEncodingLayerState> state;
};

TEST(RelPosEnc, LayoutAgainstTheReference) {
    constexpr Eigen::Index d = 8;
    std::mt19937 rng(109);
    const auto layer = layer_of(3);
    Stream stream(layer);
    // First call T = 1: one column, sqrt(d) times the frame over the encoding of 0.
    const Eigen::MatrixXf one = uniform(rng, d, 1);
    // A first call leaves cache_frame out of the length: L is 1 here, not 4, which gives 2 * 1 - 1
    // = 1 column.
    const Eigen::MatrixXf first = stream(one);
    ASSERT_EQ(first.rows(), 2 * d);
    ASSERT_EQ(first.cols(), 1);
    EXPECT_LT(max_error(first.topRows(d), one.cast<double>() * std::sqrt(8.0)), 1e-6);
    EXPECT_LT(max_error(first.bottomRows(d), encoding(d, 0)), 0.0 + 1e-7);

    // Second call, T = 5: L = 5 + 3, the frames then zeros above, positions L-1 .. -(L-1) below.
    const Eigen::MatrixXf x = uniform(rng, d, 5);
    // Only one frame has gone before, yet the length counts all 3 cache frames: L = 8 and 15
    // columns.
    const Eigen::MatrixXf Y = stream(x);
    constexpr Eigen::Index L = 8;
    ASSERT_EQ(Y.cols(), 2 * L - 1);
    EXPECT_LT(max_error(Y.topLeftCorner(d, 5), x.cast<double>() * std::sqrt(8.0)), 1e-6);
    // A precision of 0 asks for exact zeros in the 10 columns to the right of the 5 frames.
    EXPECT_TRUE(Y.topRightCorner(d, 2 * L - 1 - 5).isZero(0));
    for (Eigen::Index c = 0; c < 2 * L - 1; ++c) {
        SCOPED_TRACE(c);
        // Column 0 encodes 7, column 7 encodes 0 and column 14 encodes -7.
        EXPECT_LT(max_error(Y.col(c).tail(d), encoding(d, static_cast<double>(L - 1 - c))), 1e-5);
        // +k and -k: equal cosines, opposite sines, bit for bit.
        const Eigen::VectorXf plus = Y.col(c).tail(d), minus = Y.col(2 * L - 2 - c).tail(d);
        for (Eigen::Index k = 0; k < d / 2; ++k) {
            // At the centre, c = 7, both columns are the same one. The comparison still holds
            // there because 0 and -0 compare equal.
            EXPECT_EQ(plus[2 * k], -minus[2 * k]);
            EXPECT_EQ(plus[2 * k + 1], minus[2 * k + 1]);
        }
    }
    // The reference at 0 is exactly sine 0 and cosine 1 and loses nothing in the cast to float, so
    // no tolerance is needed.
    expect_same_bits(Y.col(L - 1).tail(d), encoding(d, 0).cast<float>());
}

TEST(RelPosEnc, FourFeaturesEncodeOneAndMinusOne) {
    const auto layer = layer_of(0);
    Stream stream(layer);
    // Two frames without cache give L = 2 and three columns, for the positions 1, 0 and -1.
    const Eigen::MatrixXf Y = stream(Eigen::MatrixXf::Zero(4, 2));
    const Eigen::Vector4d plus(std::sin(1.0), std::cos(1.0), std::sin(0.01), std::cos(0.01));
    const Eigen::Vector4d minus(-std::sin(1.0), std::cos(1.0), -std::sin(0.01), std::cos(0.01));
    EXPECT_LT(max_error(Y.col(0).tail(4), plus), 1e-6);
    EXPECT_LT(max_error(Y.col(2).tail(4), minus), 1e-6);
    // cache_frame 0: the next call is laid out like a first one.
    EXPECT_EQ(stream(Eigen::MatrixXf::Zero(4, 2)), Y);
    // The second call was counted as a second one, so the equal layout comes from cache_frame 0
    // and not from a state that started over.
    EXPECT_EQ(stream.state->call_count, 2);
}

TEST(RelPosEnc, TablesGrowByTheirReserve) {
    // Each step is a frame count and the table width expected after it. One stream runs through
    // the whole list, so a width depends on the steps before it; with cache_frame 0 the block
    // length is just L.
    const auto grow = [](std::int32_t reserve, std::initializer_list<std::pair<Eigen::Index, Eigen::Index>> steps) {
        const auto layer = layer_of(0, reserve);
        Stream stream(layer);
        // Nothing is held at first, and as every expected width is positive, the first step never
        // compares against this null.
        const float* previous = nullptr;
        Eigen::Index held = 0;
        for (const auto& [L, positions] : steps) {
            SCOPED_TRACE(testing::Message() << "reserve " << reserve << ", L " << L);
            stream(Eigen::MatrixXf::Zero(4, L));
            EXPECT_EQ(stream.state->positive_table.cols(), positions);
            EXPECT_EQ(stream.state->negative_table.cols(), positions);
            // Kept tables are the same memory.
            if (positions == held) EXPECT_EQ(stream.state->positive_table.data(), previous);
            previous = stream.state->positive_table.data();
            held = positions;
        }
    };
    // 5 positions give a width of 8, 9 no longer fit and give 16, then 16, 3 and 12 reuse that
    // table until 17 needs 24.
    grow(8, {{5, 8}, {9, 16}, {16, 16}, {3, 16}, {12, 16}, {17, 24}});
    // Without a reserve a table is exactly as wide as the longest block so far: 3 after 5 keeps
    // the 5 columns.
    grow(0, {{5, 5}, {3, 5}, {6, 6}, {9, 9}});
    // make_position_tables(d, R): d x R each, the negative one encoding -p.
    const auto [positive, negative] = RelPositionalEncodingLayer::make_position_tables(6, 4);
    EXPECT_EQ(positive.rows(), 6);
    EXPECT_EQ(negative.cols(), 4);
    EXPECT_LT(max_error(negative.col(3), encoding(6, -3)), 1e-6);
}

TEST(RelPosEnc, ChangedFeatureSizeRebuildsTheTables) {
    const auto layer = layer_of(1, 16);
    Stream stream(layer);
    stream(Eigen::MatrixXf::Zero(4, 3));
    // Both calls need 3 positions, first 3 frames, then 2 plus 1 of cache. The width would still
    // fit, so only the change from 4 to 6 rows can call for new tables.
    const Eigen::MatrixXf Y = stream(Eigen::MatrixXf::Zero(6, 2));
    EXPECT_EQ(stream.state->positive_table.rows(), 6);
    EXPECT_LT(max_error(Y.col(0).tail(6), encoding(6, 2)), 1e-6);
}

TEST(RelPosEnc, RefusalsComeBackAtOnce) {
    // The largest 32-bit count does no harm on a first call, which ignores the cache, and
    // overflows the length on the next.
    const auto layer = layer_of(std::numeric_limits<std::int32_t>::max(), 8);
    Stream stream(layer);
    EXPECT_EQ(error_of([&] { stream(Eigen::MatrixXf::Zero(4, 0)); }),
              "Layer RelPosEnc cannot encode a block of 0 positions");
    EXPECT_EQ(error_of([&] { stream(Eigen::MatrixXf::Zero(3, 2)); }),
              "Layer RelPosEnc needs an even number of features, not 3");
    // Refused calls must not count. Otherwise the one-frame call below would no longer be a first
    // one and would already ask for 2^31 positions.
    EXPECT_EQ(stream.state->call_count, 0);
    stream(Eigen::MatrixXf::Zero(4, 1));
    // Now L = 1 + 2^31 - 1 does not fit 32 bits.
    EXPECT_EQ(error_of([&] { stream(Eigen::MatrixXf::Zero(4, 1)); }),
              "Layer RelPosEnc cannot encode a block of 2147483648 positions");
    EXPECT_EQ(stream.state->call_count, 1);

    const std::string refused = "Layer RelPosEnc needs the state made by its own create_state";
    const auto frame = Eigen::MatrixXf::Zero(4, 1);
    EXPECT_EQ(error_of([&] { call(layer, frame, nullptr); }), refused);
    // A state made by another kind of layer is turned away with the same message as a null one.
    EXPECT_EQ(error_of([&] { call(layer, frame, vimora::impl_host::JointHATLayer("h").create_state()); }), refused);
    // The overload without a state cannot work for this layer, whose layout depends on earlier
    // calls.
    EXPECT_EQ(error_of([&] { layer.forward(MinibatchList{std::make_shared<Minibatch>(Eigen::MatrixXf(frame))}); }),
              "NOT IMPLEMENTED");

    // Negative counts are refused while loading, and the layer keeps what it had.
    RelPositionalEncodingLayer loaded("p");
    EXPECT_EQ(error_of([&] { loaded.load_xml(Xml("<layer type=\"RelPosEnc\" cache_frame=\"2\" reserve=\"-8\"/>").element()); }),
              "The reserve of layer RelPosEnc must not be negative (-8)");
    // Dumping writes the -1 as it is; the refusal comes when the record is read.
    std::string bytes = binary_of(layer_of(-1, 0));
    std::istringstream in(bytes);
    EXPECT_EQ(error_of([&] { loaded.load_binary(in); }), "The cache_frame of layer RelPosEnc must not be negative (-1)");
    // The XML above had a valid cache_frame of 2. Finding 0 here shows that no field is set before
    // both counts have passed.
    EXPECT_EQ(loaded.cache_frame, 0);
    EXPECT_EQ(loaded.reserve, 0);
}

TEST(RelPosEnc, FormsAndTheirReaders) {
    const auto from = [](const std::string& attributes) {
        return RelPositionalEncodingLayer("p", Xml("<layer type=\"RelPosEnc\" " + attributes + "/>").element());
    };
    // The number is read as std::stoi does it: leading blanks and a plus sign are accepted, and
    // reading stops at the first character that is no digit.
    EXPECT_EQ(from("cache_frame=\" +4abc\"").cache_frame, 4);
    EXPECT_EQ(from("cache_frame=\"4\"").reserve, 0);
    // Attribute names are case-sensitive, so Reserve is passed over and the default of 0 stays.
    EXPECT_EQ(from("cache_frame=\"4\" Reserve=\"3\"").reserve, 0);
    EXPECT_EQ(from("cache_frame=\"4\" reserve=\"32\"").reserve, 32);
    const auto what = [&](const std::string& attributes) -> std::string {
        try {
            from(attributes);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no error";
    };
    EXPECT_EQ(what("cache_frame=\"abc\""), "invalid stoi argument");
    EXPECT_EQ(what("cache_frame=\"4\" reserve=\"99999999999\""), "stoi argument out of range");
    EXPECT_EQ(what("reserve=\"4\""), "\"cache_frame\" i mandatory in layer");
    EXPECT_NE(error_of([] { RelPositionalEncodingLayer("p", Xml("<layer type=\"RelPos\" cache_frame=\"1\"/>").element()); })
                  .find("RelPositionalEncodingLayer::load_xml() has been called for a wrong layer type"),
              std::string::npos);

    const auto layer = layer_of(7, 24);
    EXPECT_EQ(xml_of(layer), "<layer type=\"RelPosEnc\" id=\"p\" cache_frame=\"7\" reserve=\"24\"/>");
    const RelPositionalEncodingLayer back("p", Xml(xml_of(layer)).element());
    EXPECT_EQ(back.cache_frame, 7);
    EXPECT_EQ(back.reserve, 24);
    const std::string bytes = binary_of(layer);
    // 9 bytes of label and two 32-bit counts.
    EXPECT_EQ(bytes.size(), 17u);
    RelPositionalEncodingLayer read("p");
    std::istringstream in(bytes);
    read.load_binary(in);
    EXPECT_EQ(read.cache_frame, 7);
    EXPECT_EQ(read.reserve, 24);
    for (std::size_t at = 0; at < 9; ++at) {
        std::string changed = bytes;
        // Flipping this bit changes the case of one letter of the label, so the reader has to
        // compare all 9 letters exactly.
        changed[at] ^= 0x20;
        std::istringstream bad(changed);
        try {
            RelPositionalEncodingLayer("p").load_binary(bad);
            ADD_FAILURE() << at;
        } catch (const vimora::InvalidFormat& e) {
            EXPECT_NE(std::string(e.what()).find("\"RelPositionalEncoding Layer\""), std::string::npos);
        }
    }
}

}  // namespace
