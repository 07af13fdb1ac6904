// Every forward against a loop written from the layer's definition over a table of seeded
// shapes, and the worked cases of each layer.
#include <cmath>

#include "layers_fixture.h"
#include "vimora/framescore/nnlayer/bias.h"
#include "vimora/framescore/nnlayer/embedding.h"
#include "vimora/framescore/nnlayer/fullyconnected.h"
#include "vimora/framescore/nnlayer/maxpooling.h"
#include "vimora/framescore/nnlayer/prod.h"

namespace forward_test {

using namespace vimora_test;
using namespace vimora::impl_host;

namespace {

// ---- Against loops over random shapes ------------------------------------------------------------

TEST(DenseForward, FullyConnectedStaysWithinTheFloatRoundingOfTheExactSum) {
    // The weight is o x i and the input i x n, so n counts the frames, one to a column.
    struct Shape {
        Eigen::Index o, i, n;
    };
    // The sizes mix single rows, odd counts and a long row of 300 inputs. The last shape has no
    // frames: its loops do not run, and only the 16 x 0 size of the result is checked.
    const Shape shapes[] = {{1, 1, 1}, {3, 2, 1}, {7, 5, 4}, {33, 17, 9}, {64, 130, 3},
                            {5, 300, 1}, {40, 31, 16}, {16, 16, 0}};
    std::mt19937 rng(4201);
    for (const Shape& s : shapes) {
        SCOPED_TRACE(testing::Message() << s.o << " x " << s.i << ", N = " << s.n);
        const RowMajorMatrixXf W = random_matrix(rng, s.o, s.i);
        const Eigen::VectorXf b = random_matrix(rng, s.o, 1);
        const Eigen::MatrixXf X = random_matrix(rng, s.i, s.n, -3.0f, 3.0f);
        // The bytes follow the order in which the layer is loaded: the type name, the weight
        // record, then the bias as an O x 1 record.
        const auto layer = from_binary<FullyConnectedLayer>("FullyConnected" + float_record(W) +
                                                            float_record(as_column(b)));
        const Eigen::MatrixXf Y = run(layer, X);
        ASSERT_EQ(Y.rows(), s.o);
        ASSERT_EQ(Y.cols(), s.n);
        for (Eigen::Index c = 0; c < s.n; ++c)
            for (Eigen::Index r = 0; r < s.o; ++r) {
                // A product of two floats fits a double without rounding, so the reference loses
                // next to nothing. The magnitude adds up absolute values, because terms of
                // opposite sign can cancel and leave a sum near 0 that says nothing about the
                // rounding on the way.
                double exact = b[r], magnitude = std::abs(b[r]);
                for (Eigen::Index k = 0; k < s.i; ++k) {
                    exact += double(W(r, k)) * X(k, c);
                    magnitude += std::abs(double(W(r, k)) * X(k, c));
                }
                EXPECT_LE(std::abs(Y(r, c) - exact), double(s.i) * std::ldexp(1.0, -23) * magnitude)
                    << r << ", " << c;
            }
    }
}

TEST(DenseForward, BiasAndProductAreExact) {
    struct Shape {
        Eigen::Index s, n;
    };
    // The odd frame counts 1, 5 and 7 matter for the doubled input further down, where half of N
    // is rounded up. With N = 0 only the sizes are compared.
    const Shape shapes[] = {{1, 1}, {3, 2}, {8, 5}, {17, 1}, {5, 0}, {12, 7}};
    std::mt19937 rng(4202);
    for (const Shape& sh : shapes) {
        SCOPED_TRACE(testing::Message() << "S = " << sh.s << ", N = " << sh.n);
        const Eigen::VectorXf w = random_matrix(rng, sh.s, 1);
        // Both layers load the same vector, so the two records differ in the type name alone.
        const std::string weights = float_record(as_column(w));
        const auto bias = from_binary<BiasLayer>("Bias" + weights);
        const auto prod = from_binary<ProdLayer>("Prod" + weights);

        const Eigen::MatrixXf X = random_matrix(rng, sh.s, sh.n);
        const Eigen::MatrixXf added = run(bias, X), scaled = run(prod, X);
        ASSERT_EQ(added.rows(), sh.s);
        ASSERT_EQ(scaled.cols(), sh.n);
        for (Eigen::Index c = 0; c < sh.n; ++c)
            for (Eigen::Index r = 0; r < sh.s; ++r) {
                // The sum is formed in double and rounded once to float, which gives the same
                // value as a correctly rounded float addition. That is why equality can be asked
                // for here, where the fully connected layer needs a tolerance.
                EXPECT_EQ(added(r, c), static_cast<float>(double(X(r, c)) + w[r]));
                EXPECT_EQ(scaled(r, c), static_cast<float>(double(X(r, c)) * w[r]));
            }

        // Twice the rows: the upper half's first ceil(N / 2) columns scaled, the rest 0, the
        // lower half copied.
        const Eigen::MatrixXf X2 = random_matrix(rng, 2 * sh.s, sh.n);
        // The same layer object now gets 2 S rows: the input's row count, not a setting of the
        // layer, selects this mode.
        const Eigen::MatrixXf doubled = run(prod, X2);
        ASSERT_EQ(doubled.rows(), 2 * sh.s);
        for (Eigen::Index c = 0; c < sh.n; ++c)
            for (Eigen::Index r = 0; r < sh.s; ++r) {
                // With N = 5 the test 2 c < N holds for c = 0, 1 and 2, so three columns are
                // scaled and columns 3 and 4 must be 0. With N = 1 the single column is scaled.
                const float upper =
                    2 * c < sh.n ? static_cast<float>(double(X2(r, c)) * w[r]) : 0.0f;
                EXPECT_EQ(doubled(r, c), upper) << r << ", " << c;
                EXPECT_EQ(doubled(sh.s + r, c), X2(sh.s + r, c));
            }
    }
}

TEST(DenseForward, EmbeddingPicksTheTruncatedEntrysColumn) {
    struct Shape {
        Eigen::Index d, c, n;
    };
    const Shape shapes[] = {{1, 1, 1}, {2, 3, 6}, {9, 40, 25}, {4, 7, 0}};
    std::mt19937 rng(4203);
    for (const Shape& s : shapes) {
        SCOPED_TRACE(testing::Message() << s.d << " x " << s.c << ", N = " << s.n);
        const RowMajorMatrixXf table = random_matrix(rng, s.d, s.c);
        const auto layer = from_binary<EmbeddingLayer>("Embedding" + float_record(table));
        // Both ends of the range are included, hence the - 1. The fraction stays below 1, so the
        // entry plus its fraction truncates back to the entry and remains inside the table: 39 +
        // 0.99 still picks column 39 of 40.
        std::uniform_int_distribution<int> entry(0, static_cast<int>(s.c) - 1);
        std::uniform_real_distribution<float> fraction(0.0f, 0.99f);
        Eigen::MatrixXf X(1, s.n);
        for (Eigen::Index j = 0; j < s.n; ++j) X(0, j) = float(entry(rng)) + fraction(rng);
        const Eigen::MatrixXf Y = run(layer, X);
        ASSERT_EQ(Y.rows(), s.d);
        ASSERT_EQ(Y.cols(), s.n);
        // For entries of 0 and above floor and truncation agree, so floor can serve as the
        // reference. They part below 0, which the worked case with -0.7 covers.
        for (Eigen::Index j = 0; j < s.n; ++j)
            for (Eigen::Index i = 0; i < s.d; ++i)
                EXPECT_EQ(Y(i, j), table(i, static_cast<Eigen::Index>(std::floor(X(0, j)))));
    }
}

TEST(DenseForward, MaxPoolingTakesTheLargestOfEachWindow) {
    std::mt19937 rng(4204);
    // l positions in each of c channels, a window of p positions, and n frames.
    struct Shape1 {
        std::uint64_t l, c, p;
        Eigen::Index n;
    };
    // The shapes cover a length that the window divides (6 by 3), short last windows (5 by 2, 7 by
    // 3), a window longer than the input (4 by 9), a window of 1 and an input without frames.
    for (const Shape1& s : {Shape1{5, 1, 2, 1}, Shape1{6, 3, 3, 4}, Shape1{7, 2, 3, 2},
                            Shape1{4, 5, 9, 3}, Shape1{10, 4, 1, 2}, Shape1{8, 2, 4, 0}}) {
        SCOPED_TRACE(testing::Message() << "L = " << s.l << ", C = " << s.c << ", P = " << s.p);
        MaxPooling1DLayer layer("p");
        layer.pool_size = s.p;
        const Eigen::MatrixXf X = random_matrix(rng, Eigen::Index(s.l * s.c), s.n);
        const auto out = layer.forward(MinibatchList{batch(X, {s.l, s.c})});
        // The number of windows is L / P rounded up, so a remainder gets a window of its own: L =
        // 5 and P = 2 give (5 + 1) / 2 = 3.
        const std::uint64_t t = (s.l + s.p - 1) / s.p;
        ASSERT_EQ(out->axes, (Minibatch::Axes{t, s.c}));
        ASSERT_EQ(out->content.cols(), s.n);
        for (Eigen::Index j = 0; j < s.n; ++j)
            for (std::uint64_t c = 0; c < s.c; ++c)
                for (std::uint64_t w = 0; w < t; ++w) {
                    // Starting below any finite value keeps a window of negative numbers right; a
                    // start at 0 would win over them.
                    float best = -INFINITY;
                    // The end is cut at L so that the last window does not run into the next
                    // channel. For L = 5, P = 2 the window w = 2 holds position 4 only. Within a
                    // column the positions of one channel lie together, so channel c starts at row
                    // L c, and in the result at row T c.
                    for (std::uint64_t l = w * s.p; l < std::min(s.l, (w + 1) * s.p); ++l)
                        best = std::max(best, X(Eigen::Index(l + s.l * c), j));
                    EXPECT_EQ(out->content(Eigen::Index(w + t * c), j), best);
                }
    }
    // The 2-D layer pools over frames as well: pr rows by pc columns of the r x n input make one
    // window.
    struct Shape2 {
        Eigen::Index r, n;
        std::uint64_t pr, pc;
    };
    // Here 8 x 8 over a 4 x 3 input leaves a single value, 1 x 1 changes nothing, and an input
    // without columns must give a result without columns.
    for (const Shape2& s : {Shape2{3, 4, 2, 3}, Shape2{6, 6, 3, 2}, Shape2{5, 7, 1, 1},
                            Shape2{4, 3, 8, 8}, Shape2{9, 0, 2, 2}}) {
        SCOPED_TRACE(testing::Message() << s.r << " x " << s.n << " by " << s.pr << " x " << s.pc);
        MaxPooling2DLayer layer("p");
        layer.pool_rows = s.pr;
        layer.pool_cols = s.pc;
        const Eigen::MatrixXf X = random_matrix(rng, s.r, s.n);
        const auto out = layer.forward(MinibatchList{batch(X)});
        // Both counts round up: 3 rows by 2 and 4 columns by 3 give a 2 x 2 result. With 0
        // columns, (0 + 2 - 1) / 2 is 0.
        const Eigen::Index rows = Eigen::Index((s.r + s.pr - 1) / s.pr),
                           cols = Eigen::Index((s.n + s.pc - 1) / s.pc);
        ASSERT_EQ(out->content.rows(), rows);
        ASSERT_EQ(out->content.cols(), cols);
        EXPECT_EQ(out->axes, (Minibatch::Axes{std::uint64_t(rows)}));
        for (Eigen::Index i = 0; i < rows; ++i)
            for (Eigen::Index j = 0; j < cols; ++j) {
                float best = -INFINITY;
                // Windows at the lower and right edges are cut to what is left of the input, as in
                // the 1-D case.
                for (Eigen::Index r = i * Eigen::Index(s.pr); r < std::min(s.r, (i + 1) * Eigen::Index(s.pr)); ++r)
                    for (Eigen::Index c = j * Eigen::Index(s.pc); c < std::min(s.n, (j + 1) * Eigen::Index(s.pc)); ++c)
                        best = std::max(best, X(r, c));
                EXPECT_EQ(out->content(i, j), best);
            }
    }
}

// ---- Worked cases --------------------------------------------------------------------------------

TEST(DenseCases, FullyConnectedOfTwoInputsAndThreeOutputs) {
    RowMajorMatrixXf W(3, 2);
    W << 1, 2, 3, 4, 5, 6;
    Eigen::VectorXf b(3);
    b << 0.5f, 0, -1;
    auto layer =
        from_binary<FullyConnectedLayer>("FullyConnected" + float_record(W) + float_record(as_column(b)));
    // Row by row: 1 + 2 + 0.5 = 3.5, 3 + 4 + 0 = 7 and 5 + 6 - 1 = 10. An input without frames
    // still has to give the three output rows.
    EXPECT_EQ(run(layer, column({1, 1})), column({3.5f, 7, 10}));
    EXPECT_EQ(run(layer, Eigen::MatrixXf(2, 0)).rows(), 3);

    // A new bias of O values is used from the next call on.
    layer.set_bias(Eigen::Vector3f(0, 0, 0));
    EXPECT_EQ(run(layer, column({1, 1})), column({3, 7, 11}));
}

TEST(DenseCases, BiasRecordShapes) {
    RowMajorMatrixXf row(1, 3), wide(2, 3);
    row << 1, 2, 3;
    wide << 1, 2, 3, 4, 5, 6;
    const auto from_row = from_binary<BiasLayer>("Bias" + float_record(row));
    // The transposed row is stored as 3 x 1. Both orientations must load to the same bias and be
    // written back as the same bytes, so the orientation read is not kept.
    const auto from_column = from_binary<BiasLayer>("Bias" + float_record(row.transpose()));
    EXPECT_EQ(run(from_row, Eigen::MatrixXf::Zero(3, 2)), Eigen::MatrixXf(Eigen::Vector3f(1, 2, 3).replicate(1, 2)));
    EXPECT_EQ(binary_of(from_row), binary_of(from_column));

    // A 2 x 3 matrix: its first row from a record, its first column from an element.
    EXPECT_EQ(from_binary<BiasLayer>("Bias" + float_record(wide)).get_bias().map(),
              Eigen::Vector3f(1, 2, 3));
    // The semicolon ends a row, so this is the same 2 x 3 matrix as the record above, yet the
    // element gives two values, 1 and 4, where the record gave three. The product layer's element
    // follows the same rule.
    const auto element =
        from_xml<BiasLayer>(R"(<layer type="Bias" id="b"><bias>1 2 3; 4 5 6</bias></layer>)");
    EXPECT_EQ(element.get_bias().map(), Eigen::Vector2f(1, 4));
    EXPECT_EQ(from_xml<ProdLayer>(R"(<layer type="Prod" id="p"><bias>1 2 3; 4 5 6</bias></layer>)")
                  .get_bias()
                  .map(),
              Eigen::Vector2f(1, 4));
}

TEST(DenseCases, SetBiasOnACopyLeavesTheSource) {
    const auto source = from_binary<BiasLayer>("Bias" + float_record(as_column(Eigen::Vector3f(1, 2, 3))));
    BiasLayer copy(source);
    // The new bias also changes the length, so a buffer shared with the source would show up in
    // both its values and its size.
    copy.set_bias(Eigen::VectorXf::Constant(5, 1.0f));
    EXPECT_EQ(source.get_bias().map(), Eigen::Vector3f(1, 2, 3));
    // The bias layer takes any length: 5 rows now, not 3.
    EXPECT_EQ(run(copy, Eigen::MatrixXf::Zero(5, 1)), Eigen::MatrixXf::Ones(5, 1));
    // The accepted row count follows the current bias: the 3 rows that the source takes are now
    // refused by the copy.
    EXPECT_EQ(error_of([&] { run(copy, Eigen::MatrixXf::Zero(3, 1)); }),
              "Dimension mismatch in layer Bias");

    const auto prod = from_binary<ProdLayer>("Prod" + float_record(as_column(Eigen::Vector2f(2, 3))));
    ProdLayer prod_copy(prod);
    prod_copy.set_bias(Eigen::Vector2f(5, 7));
    EXPECT_EQ(run(prod, column({1, 1})), column({2, 3}));
    EXPECT_EQ(run(prod_copy, column({1, 1})), column({5, 7}));
}

TEST(DenseCases, ProductOfSAndTwiceSRows) {
    // The bias (2, 3) takes inputs of 2 or 4 rows. Two rows are simply scaled: (1, 1) becomes (2,
    // 2) and (4, 5) becomes (12, 15).
    const auto prod = from_binary<ProdLayer>("Prod" + float_record(as_column(Eigen::Vector2f(2, 3))));
    Eigen::MatrixXf two(2, 2);
    two << 1, 1, 4, 5;
    Eigen::MatrixXf want(2, 2);
    want << 2, 2, 12, 15;
    EXPECT_EQ(run(prod, two), want);

    Eigen::MatrixXf four(4, 3);
    four << 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12;
    Eigen::MatrixXf scaled(4, 3);
    // N = 3 scales two columns of the upper rows, (1, 2) to (2, 4) and (4, 5) to (12, 15), and
    // sets the third to 0. Rows 2 and 3 come through unchanged.
    scaled << 2, 4, 0, 12, 15, 0, 7, 8, 9, 10, 11, 12;
    EXPECT_EQ(run(prod, four), scaled);
    // With one frame, half of N rounds up to 1, so nothing is zeroed: 1 x 2 and 2 x 3 above, 3 and
    // 4 copied. Three rows are neither S nor 2 S and are refused.
    EXPECT_EQ(run(prod, column({1, 2, 3, 4})), column({2, 6, 3, 4}));
    EXPECT_EQ(error_of([&] { run(prod, column({1, 2, 3})); }), "Dimension mismatch in layer Prod");
}

TEST(DenseCases, EmbeddingEntries) {
    RowMajorMatrixXf table(2, 3);
    table << 1, 2, 3, 10, 20, 30;
    const auto layer = from_binary<EmbeddingLayer>("Embedding" + float_record(table));
    Eigen::MatrixXf entries(1, 5);
    // The columns picked are 2, 0, 2, 1 and 0. Truncation goes toward zero, so -0.7 selects column
    // 0, where rounding down would give -1.
    entries << 2, 0, 2, 1.99f, -0.7f;
    Eigen::MatrixXf want(2, 5);
    want << 3, 1, 3, 2, 1, 30, 10, 30, 20, 10;
    EXPECT_EQ(run(layer, entries), want);
    EXPECT_EQ(run(layer, Eigen::MatrixXf(1, 0)).rows(), 2);
    EXPECT_EQ(error_of([&] { run(layer, Eigen::MatrixXf::Zero(2, 1)); }),
              "Dimension mismatch in layer Embedding");
}

TEST(DenseCases, MaxPoolingWindows) {
    MaxPooling1DLayer one("p");
    one.pool_size = 2;
    // The windows are (1, 5), (2, 2) and the short (7).
    auto out = one.forward(MinibatchList{batch(column({1, 5, 2, 2, 7}), {5, 1})});
    EXPECT_EQ(out->content, column({5, 2, 7}));
    EXPECT_EQ(out->axes, (Minibatch::Axes{3, 1}));
    // Channel 0 is 1, 3, 2 and channel 1 is 6, 4, 5. Each is pooled alone, as (1, 3), (2) and (6,
    // 4), (5); a window crossing from 2 to 6 would give other values.
    out = one.forward(MinibatchList{batch(column({1, 3, 2, 6, 4, 5}), {3, 2})});
    EXPECT_EQ(out->content, column({3, 2, 6, 5}));
    EXPECT_EQ(out->axes, (Minibatch::Axes{2, 2}));

    // P = 1 gives the input back with its axes; P above L one window per channel.
    one.pool_size = 1;
    // The values need no seed, since the result is compared with this same input.
    const auto input = batch(Eigen::MatrixXf::Random(6, 3), {3, 2});
    out = one.forward(MinibatchList{input});
    EXPECT_EQ(out->content, input->content);
    EXPECT_EQ(out->axes, input->axes);
    EXPECT_EQ(out->minibatch_size, input->minibatch_size);
    one.pool_size = 9;
    out = one.forward(MinibatchList{batch(column({1, 3, 2, 6, 4, 5}), {3, 2})});
    EXPECT_EQ(out->content, column({3, 6}));

    MaxPooling2DLayer two("q");
    two.pool_rows = 2;
    two.pool_cols = 3;
    Eigen::MatrixXf x(3, 4);
    // The 2 x 3 windows split x into rows 0-1 and row 2, and columns 0-2 and column 3. Their
    // largest values are 8 and 11 above, 9 and 12 below. The frames shrink from 4 to 2, which the
    // minibatch size must follow.
    x << 1, 4, 7, 10, 2, 5, 8, 11, 3, 6, 9, 12;
    out = two.forward(MinibatchList{batch(x)});
    Eigen::MatrixXf want(2, 2);
    want << 8, 11, 9, 12;
    EXPECT_EQ(out->content, want);
    EXPECT_EQ(out->axes, (Minibatch::Axes{2}));
    EXPECT_EQ(out->minibatch_size, 2u);
    two.pool_rows = two.pool_cols = 1;
    // The content comes back unchanged, but the axes {3, 2} of the input become the single axis
    // {6}, unlike in the 1-D layer, which keeps them.
    out = two.forward(MinibatchList{input});
    EXPECT_EQ(out->content, input->content);
    EXPECT_EQ(out->axes, (Minibatch::Axes{6}));
}

TEST(DenseCases, ZeroWindows) {
    // The 2-D layer refuses a zero while loading, be it the row size in an element or the column
    // size in a record.
    EXPECT_EQ(any_error_of([] {
                  from_xml<MaxPooling2DLayer>(R"(<layer type="MaxPooling2D" id="m" pool_size="0,3"/>)");
              }),
              "Pooling size must be a positive integer");
    EXPECT_EQ(any_error_of([] {
                  from_binary<MaxPooling2DLayer>("MaxPooling2D" + raw_bytes(std::uint64_t{2}) +
                                                 raw_bytes(std::uint64_t{0}));
              }),
              "Pooling size must be a positive integer");
    // A window of 0 loads into the 1-D layer and fails at its first forward.
    for (const std::string& bytes : {std::string("MaxPooling1D") + raw_bytes(std::uint64_t{0})}) {
        const auto from_record = from_binary<MaxPooling1DLayer>(bytes);
        const auto from_element =
            from_xml<MaxPooling1DLayer>(R"(<layer type="MaxPooling1D" id="m" pool_size="0"/>)");
        // Both ways of loading must end in the same error, so neither may replace the 0 by a
        // default.
        for (const MaxPooling1DLayer* layer : {&from_record, &from_element})
            EXPECT_EQ(error_of([&] {
                          layer->forward(MinibatchList{batch(Eigen::MatrixXf::Ones(4, 1), {2, 2})});
                      }),
                      "Pooling size must be a positive integer");
    }
    EXPECT_EQ(any_error_of([] {
                  from_xml<MaxPooling2DLayer>(R"(<layer type="MaxPooling2D" id="m" pool_size="3"/>)");
              }),
              "pool_size must have two numbers on MaxPooling2D");
}

}  // namespace

}  // namespace forward_test
