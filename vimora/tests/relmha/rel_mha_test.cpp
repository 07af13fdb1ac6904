// The relative multi-head attention: the relative shift, the outputs against a naive per-head
// double reference, what the layer ignores, the position term over RelPosEnc's encodings, and
// its loaders.
#include <gtest/gtest.h>

#include <sstream>

#include "relmha_fixture.h"
#include "vimora/framescore/nnlayer/rel_mha.h"
#include "vimora/framescore/nnlayer/rel_pos_enc.h"

namespace rel_mha_test {

using namespace vimora_test;
using vimora::impl_host::CompressedRelMHALayer;
using vimora::impl_host::RelMHALayer;

namespace {

// Two heads share the 8 features, 4 each. d_out differs from d, so a mix-up of the two sizes shows
// in the output shape.
constexpr Eigen::Index d = 8, d_out = 6;
constexpr int nhead = 2;

RelMHALayer make(const RelMhaWeights& w) { return RelMHALayer("a", Xml(relmha_xml(w)).element()); }

// The upper d rows hold queries, keys and values one after the other, and the lower d rows hold
// the encodings, so cols is 3 N for a complete input.
Eigen::MatrixXf random_input(std::uint32_t seed, Eigen::Index cols) {
    std::mt19937 rng(seed);
    return uniform(rng, 2 * d, cols);
}

TEST(RelMha, RelShift) {
    // For N = 3 there are 2 N - 1 = 5 distances. Each entry is 10 * row + column, so a result
    // value tells where it came from.
    Eigen::MatrixXf B(3, 5);
    for (Eigen::Index i = 0; i < 3; ++i)
        for (Eigen::Index j = 0; j < 5; ++j) B(i, j) = static_cast<float>(10 * i + j);
    Eigen::MatrixXf expected(3, 3);
    // Row i starts at column N - 1 - i of its source row: 2, then 11, then 20. Each row is thus
    // moved so that equal distances lie on one diagonal.
    expected << 2, 3, 4, 11, 12, 13, 20, 21, 22;
    EXPECT_EQ(RelMHALayer::rel_shift(B), expected);
    // With N = 1 there is a single distance and nothing moves.
    EXPECT_EQ(RelMHALayer::rel_shift(Eigen::MatrixXf::Constant(1, 1, 7.0f)), Eigen::MatrixXf::Constant(1, 1, 7.0f));
    // Another width: the zero column reaches the result.
    Eigen::MatrixXf wide(2, 2);
    wide << 1, 2, 3, 4;
    Eigen::MatrixXf shifted(2, 2);
    shifted << 2, 0, 3, 4;  // 0 1 2 0 3 4 read on from its third number
    EXPECT_EQ(RelMHALayer::rel_shift(wide), shifted);
}

TEST(RelMha, MatchesTheNaiveReference) {
    const RelMhaWeights w = relmha_weights(110, d, nhead, d_out);
    const RelMHALayer layer = make(w);
    // One layer takes the widest, the narrowest and a middle input in turn, so sizes kept from an
    // earlier call would show.
    for (const Eigen::Index N : {4, 1, 3}) {
        SCOPED_TRACE(N);
        const Eigen::MatrixXf X = random_input(111 + N, 3 * N);
        const Eigen::MatrixXf Y = call(layer, X);
        EXPECT_EQ(Y.rows(), d_out);
        EXPECT_LT(max_error(Y, relmha_reference(w, X)), 1e-5);
    }
    // The state is ignored: an empty one is fine, and the layer makes none.
    EXPECT_EQ(layer.create_state(), nullptr);
    EXPECT_TRUE(layer.is_variable_length());
    EXPECT_EQ(error_of([&] { layer.forward(MinibatchList{std::make_shared<Minibatch>(random_input(1, 3))}); }),
              "NOT IMPLEMENTED");
}

TEST(RelMha, IgnoresWhatItDoesNotRead) {
    const RelMhaWeights w = relmha_weights(112, d, nhead, d_out);
    const RelMHALayer layer = make(w);
    // N = 1: one key, so all attention on it; query, key and encoding do not matter.
    const Eigen::MatrixXf one = random_input(113, 3);
    Eigen::MatrixXf other = random_input(114, 3);
    // Column 2 is the only value column when N = 1. Its upper d rows are made equal, while the
    // query in column 0, the key in column 1 and the lower half differ.
    other.block(0, 2, d, 1) = one.block(0, 2, d, 1);
    expect_same_bits(call(layer, one), call(layer, other));
    // The softmax over a single key is 1 whatever the score, so what remains is the value
    // projection followed by the output projection.
    Eigen::MatrixXd value = w.v.cast<double>() * one.block(0, 2, d, 1).cast<double>() + w.v_bias.cast<double>();
    EXPECT_LT(max_error(call(layer, one), w.out.cast<double>() * value + w.out_bias.cast<double>()), 1e-5);
    // C = 7: N = 2; the seventh column and the lower columns 3 .. 6 are not read.
    const Eigen::MatrixXf seven = random_input(115, 7);
    Eigen::MatrixXf changed = seven;
    // 7 / 3 rounds down to N = 2, which uses columns 0 to 5 and leaves column 6 out.
    changed.col(6).setConstant(9.0f);
    // N = 2 needs 2 N - 1 = 3 encodings, found in the lower half of columns 0 to 2. From column 3
    // on, the lower half has no meaning.
    changed.block(d, 3, d, 4).setConstant(-9.0f);
    const Eigen::MatrixXf Y = call(layer, seven);
    EXPECT_EQ(Y.cols(), 2);
    expect_same_bits(Y, call(layer, changed));
    EXPECT_LT(max_error(Y, relmha_reference(w, seven.leftCols(6))), 1e-5);
}

TEST(RelMha, PositionTermOverRelPosEncDependsOnTheDistance) {
    // One head over N one-hot frames (queries, keys and values alike). No content term and no
    // query: the scores are the position terms pos_bias_v . P(encoding of i - j); identity
    // values and output read the attention out, A(j, i) = Y(j, i).
    constexpr Eigen::Index N = 5;
    // One head and an output of size d, so that the identity matrices below fit and the weights of
    // the single head can be read out directly.
    RelMhaWeights w = relmha_weights(116, d, 1, d);
    // Clearing the query and key projections removes each product in which they take part, also
    // that of pos_bias_u with the keys. Only pos_bias_v with the projected encodings is left.
    w.q.setZero();
    w.q_bias.setZero();
    w.k.setZero();
    w.k_bias.setZero();
    w.v.setIdentity();
    w.v_bias.setZero();
    w.out.setIdentity();
    w.out_bias.setZero();
    w.pos *= 4.0f;  // scores spread far enough to be told apart
    const RelMHALayer layer = make(w);

    // Frame j is the unit vector j, so a weighted sum of the values carries the weight of frame j
    // in row j. This needs N <= d, here 5 <= 8.
    const Eigen::MatrixXf F = Eigen::MatrixXf::Identity(d, N);
    vimora::impl_host::RelPositionalEncodingLayer encoder("p");
    // A fresh state holds no cached frames, so 5 frames give 9 encodings.
    const Eigen::MatrixXf encoded = call(encoder, F, encoder.create_state());
    ASSERT_EQ(encoded.cols(), 2 * N - 1);
    Eigen::MatrixXf X = Eigen::MatrixXf::Zero(2 * d, 3 * N);
    // Queries, keys and values fill columns 0-4, 5-9 and 10-14.
    for (int part = 0; part < 3; ++part) X.block(0, part * N, d, N) = F;
    // The encodings are the lower d rows of the encoder's output. They take 9 of the 15 columns;
    // the other lower columns stay zero and are not read.
    X.block(d, 0, d, 2 * N - 1) = encoded.bottomRows(d);

    // Rows N and beyond stay out because no frame has a feature there.
    const Eigen::MatrixXf A = call(layer, X).topRows(N);
    EXPECT_LT(max_error(call(layer, X), relmha_reference(w, X)), 1e-5);
    // log A(j, i) - log A(j + 1, i) = g(i - j) - g(i - j - 1), the same along every diagonal.
    const auto step = [&](Eigen::Index j, Eigen::Index i) {
        // Each column i is a softmax with its own normalizing sum. The difference of two logs in
        // one column cancels that sum and leaves the difference of the raw scores.
        return std::log(double{A(j, i)}) - std::log(double{A(j + 1, i)});
    };
    double spread = 0;
    // step(j + 1, i + 1) reads A(j + 2, i + 1), so j ends at N - 3 = 2 and i at N - 2 = 3.
    for (Eigen::Index i = 0; i + 1 < N; ++i)
        for (Eigen::Index j = 0; j + 2 < N; ++j) {
            EXPECT_NEAR(step(j, i), step(j + 1, i + 1), 1e-4) << i << ", " << j;
            spread = std::max(spread, std::abs(step(j, i) - step(0, 0)));
        }
    // Uniform attention would make every step 0 and pass the diagonal check, so some steps must
    // differ clearly from the first.
    EXPECT_GT(spread, 1e-2);  // the steps do differ between distances
}

TEST(RelMha, ForwardRefusesWhatItCannotRun) {
    const RelMHALayer layer = make(relmha_weights(117, d, nhead, d_out));
    const auto X = std::make_shared<Minibatch>(random_input(118, 6));
    EXPECT_EQ(error_of([&] { layer.forward({X, X}, nullptr); }), "Layer RelMHA does not accept multiple input streams");
    EXPECT_EQ(error_of([&] { layer.forward(MinibatchList{}, nullptr); }), "No data is being provided to layer RelMHA");
    // In turn: too few columns, an odd row count, an even count that is not 16, and no rows. The
    // lambda takes copies under the same names because C++17 does not let it capture structured
    // bindings by reference.
    for (const auto& [rows, cols] : {std::pair<Eigen::Index, Eigen::Index>{2 * d, 2}, {2 * d + 1, 6}, {2 * d - 2, 6}, {0, 6}})
        EXPECT_NE(error_of([&, rows = rows, cols = cols] { call(layer, Eigen::MatrixXf::Zero(rows, cols)); })
                      .find("Layer RelMHA needs 2 x 8 rows and at least 3 columns"),
                  std::string::npos)
            << rows << " x " << cols;
    // A layer without parameters refuses even an input of 0 rows and 3 columns, so it does not run
    // on a feature size of 0.
    EXPECT_NE(error_of([] { call(RelMHALayer("empty"), Eigen::MatrixXf::Zero(0, 3)); }).find("needs"), std::string::npos);
}

// A layer that holds no parameters refuses to be dumped, in every form, and writes nothing.
TEST(RelMha, AnEmptyLayerIsNotDumped) {
    const RelMHALayer plain("empty");
    const CompressedRelMHALayer compressed("empty");
    // Both pointers need the same type to stand in one braced list, hence the cast to the base
    // class.
    for (const RelMHALayer* layer : {&plain, static_cast<const RelMHALayer*>(&compressed)}) {
        std::ostringstream out;
        EXPECT_EQ(error_of([&] { layer->dump_binary(out); }), "Layer " + layer->get_type() + " holds no parameters");
        // The refusal must come before the label is written, otherwise a broken record would be
        // left in the stream.
        EXPECT_TRUE(out.str().empty());
    }
    vimora::XmlDocument document;
    EXPECT_EQ(error_of([&] { plain.dump_xml(&document, document); }), "Layer RelMHA holds no parameters");
    // Likewise for XML: no half-built layer node stays in the document.
    EXPECT_EQ(document.first_node(), nullptr);
}

TEST(RelMha, LoaderTable) {
    const RelMhaWeights w = relmha_weights(119, d, nhead, d_out);
    // No linear_v_bias: zeros of d.
    const RelMHALayer no_bias("a", Xml(relmha_xml(w, {"linear_v_bias", "linear_out_bias"})).element());
    // Tolerance 0 asks for exact zeros. The sizes checked next follow from the weights, as the
    // elements are absent: d for the value bias, d_out for the output bias.
    EXPECT_TRUE(no_bias.linear_v_bias->map().isZero(0));
    EXPECT_EQ(no_bias.linear_v_bias->size, d);
    EXPECT_EQ(no_bias.linear_out_bias->size, d_out);
    // The conversion reads the leading digits and ignores the rest, so "4abc" means 4 heads, which
    // divides 8.
    EXPECT_EQ(RelMHALayer("a", Xml(relmha_xml(w, {}, "4abc")).element()).nhead, 4);

    // Takes the text of any std::exception, so number conversion errors and the layer's own
    // refusals fit in one table. A load that succeeds gives "no error" and so fails its row.
    const auto what = [](const std::function<void()>& load) -> std::string {
        try {
            load();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no error";
    };
    const auto from_xml = [&](const std::string& xml, const std::string& key = "RelMHA") {
        // Captures copies, because the strings passed in are temporaries that are gone by the time
        // the table runs.
        return [xml, key] { build_xml(key, xml); };
    };
    // Each of these variants spoils one shape only: an 8 x 9 position weight, a pos_bias_u of 7
    // values, and an output weight that takes 6 features instead of 8.
    RelMhaWeights bad_shape = w;
    bad_shape.pos = Eigen::MatrixXf::Zero(d, d + 1);
    RelMhaWeights short_u = w;
    short_u.u = Eigen::VectorXf::Zero(d - 1);
    RelMhaWeights narrow_out = w;
    narrow_out.out = Eigen::MatrixXf::Zero(d_out, d - 2);
    const std::string heads = "Layer RelMHA cannot split 8 features into ";
    // The head counts cover separate traps: 4294967296 does not fit an int, 0 cannot be a divisor,
    // -2 divides 8 without remainder and needs a sign check, and 3 leaves a remainder of 2.
    struct Case {
        const char* name;
        std::function<void()> load;
        std::string message;
    } cases[] = {
        {"letters", from_xml(relmha_xml(w, {}, "abc")), "invalid stoi argument"},
        {"too large", from_xml(relmha_xml(w, {}, "4294967296")), "stoi argument out of range"},
        {"nhead 0", from_xml(relmha_xml(w, {}, "0")), heads + "0 heads"},
        {"nhead -2", from_xml(relmha_xml(w, {}, "-2")), heads + "-2 heads"},
        {"d % nhead", from_xml(relmha_xml(w, {}, "3")), heads + "3 heads"},
        {"pos weight", from_xml(relmha_xml(bad_shape)), "The shape of the weight matrix for layer RelMHA is incorrect"},
        {"out weight", from_xml(relmha_xml(narrow_out)), "The shape of the weight matrix for layer RelMHA is incorrect"},
        {"pos_bias_u", from_xml(relmha_xml(short_u)),
         "The number of dimensions of the bias vector for layer RelMHA is incorrect"},
        {"no pos_bias_v", from_xml(relmha_xml(w, {"pos_bias_v"})),
         "\"<pos_bias_v>\" not found in a layer of type \"RelMHA\" "},
        {"no k weight", from_xml(relmha_xml(w, {"linear_k_weight"})),
         "\"<linear_k_weight>\" not found in a layer of type \"RelMHA\" "},
        {"compressed type", from_xml(relmha_xml(w, {}, "", "CompressedRelMHA"), "CompressedRelMHA"),
         "RelMHALayer::load_xml() has been called for a wrong layer type - indicating an implementation error"},
    };
    // The closures above call build_xml only when the loop runs them, so registering here is early
    // enough. Both keys are needed, as the last row builds under "CompressedRelMHA".
    RelMHALayer::regist_builder();
    RelMHALayer::regist_compressed_builder();
    for (const Case& c : cases) EXPECT_EQ(what(c.load), c.message) << c.name;

    // Binary: a 2 x 3 vector is refused; the layer keeps its weights.
    RelMHALayer layer = make(w);
    // Only the address is kept. If it is the same after the failed load, the weight object was not
    // replaced.
    const auto* before = layer.linear_q_weight.get();
    RelMhaWeights stored = w;
    std::string bytes = relmha_record(stored);
    Eigen::MatrixXf two_by_three = Eigen::MatrixXf::Ones(2, 3);
    // The four bytes after the label come from a valid record, and every matrix but the key bias
    // fits, so the 2 x 3 vector is the only cause for refusal.
    std::string bad = "RelMHA" + bytes.substr(6, 4) +
                      record("", {w.q, w.k, w.v, w.pos, w.out, w.q_bias, two_by_three, w.v_bias, w.out_bias, w.u, w.bv}) +
                      std::string(4, '\0');
    std::istringstream in(bad);
    EXPECT_EQ(error_of([&] { layer.load_binary(in); }), "A vector of layer RelMHA is stored as a 2 x 3 matrix");
    // The query weight comes first in the record and was already read when the bad vector turned
    // up, so fields may be replaced only after the whole record has passed.
    EXPECT_EQ(layer.linear_q_weight.get(), before);
    // A row vector is its row; extension entries are read and ignored.
    std::string entry;
    // The entry is built by hand: the count 1, the key length 4, the key "mode" without a
    // terminator, then two more integers.
    const std::int32_t one = 1, key = 4, tag = 0, value = 77;
    for (const std::int32_t* v : {&one, &key}) entry.append(reinterpret_cast<const char*>(v), 4);
    entry += "mode";
    for (const std::int32_t* v : {&tag, &value}) entry.append(reinterpret_cast<const char*>(v), 4);
    std::string row_bias = "RelMHA" + bytes.substr(6, 4) +
                           record("", {w.q, w.k, w.v, w.pos, w.out, w.q_bias.transpose(), w.k_bias, w.v_bias,
                                       w.out_bias, w.u, w.bv}) + entry;
    std::istringstream row_in(row_bias);
    layer.load_binary(row_in);
    // The same layer that refused the earlier record now takes a good one, with the 1 x 8 query
    // bias turned into a vector.
    EXPECT_EQ(Eigen::VectorXf(layer.linear_q_bias->map()), w.q_bias);
    // Reaching the end shows that the entry was consumed; bytes left over would be read as the
    // start of the next layer in a longer stream.
    EXPECT_EQ(row_in.peek(), std::char_traits<char>::eof());
    // Wrong label.
    std::istringstream label_in("RelMHB" + bytes.substr(6));
    // One letter of the label differs and the rest is intact. The error names the expected label
    // as "RelMHA Layer".
    EXPECT_NE(error_of([&] { layer.load_binary(label_in); }).find("\"RelMHA Layer\""), std::string::npos);
}

}  // namespace

}  // namespace rel_mha_test
