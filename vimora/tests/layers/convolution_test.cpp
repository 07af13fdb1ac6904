// The convolution layers against naive loops of their formulas (double sums) over random
// geometries, their worked examples, the learned input length, the quantized 1-D form and the
// per-stream states.
#include <cmath>

#include "layers_fixture.h"
#include "vimora/framescore/nnlayer/convolution1d.h"
#include "vimora/framescore/nnlayer/convolution2d.h"
#include "vimora/framescore/nnlayer/convolution3d.h"
#include "vimora/io/matrix.h"

namespace convolution_test {

using namespace vimora_test;
using namespace vimora::impl_host;

namespace {

// A reference value: the double sum, the sum of the magnitudes of its terms and their number.
struct Reference {
    double value = 0, magnitude = 0;
    int terms = 0;
    // The bias goes in as add(b, 1), so it is counted in terms and its absolute value in
    // magnitude. That is how the tolerance in expect_within covers |b| without a separate field.
    void add(double w, double x) {
        value += w * x;
        magnitude += std::abs(w * x);
        ++terms;
    }
};

// |got - want| <= terms 2^-23 (sum |w x| + |b|) for every entry.
void expect_within(const Eigen::MatrixXf& got, const std::vector<Reference>& want) {
    // Eigen stores a MatrixXf column by column, so data()[k] walks down each output column in
    // turn. The naive functions must number their entries the same way, row + rows * column.
    ASSERT_EQ(got.size(), static_cast<Eigen::Index>(want.size()));
    for (Eigen::Index k = 0; k < got.size(); ++k) {
        const Reference& r = want[static_cast<std::size_t>(k)];
        // With 3 terms and a magnitude of 10 the bound is 4 * 10 / 2^23, about 4.8e-6. The 1e-30
        // keeps the bound above zero when the terms are all zero.
        const double bound = (r.terms + 1) * std::ldexp(r.magnitude, -23) + 1e-30;
        ASSERT_LE(std::abs(got.data()[k] - r.value), bound) << "entry " << k;
    }
}

// The order of the fields is part of the format: name, K, L, weight, bias. An L of 0 writes a
// record whose input length is still to be learned by the first forward.
std::string conv1d_record(std::uint64_t K, std::uint64_t L, const RowMajorMatrixXf& W,
                          const Eigen::VectorXf& b) {
    return "Convolution1D" + raw_bytes(K) + raw_bytes(L) + float_record(W) + float_record(as_column(b));
}

// Y(t + T f, n) = b(f) + sum over k, c of W(f, k C + c) X(t + k + L c, n).
std::vector<Reference> naive1d(const RowMajorMatrixXf& W, const Eigen::VectorXf& b, int K, int L,
                               const Eigen::MatrixXf& X) {
    // The channel count is not passed in but follows from the weight, which has K * C columns. A
    // kernel of K = 2 over L = 4 has T = 3 positions.
    const int F = static_cast<int>(W.rows()), C = static_cast<int>(W.cols()) / K, T = L - K + 1;
    std::vector<Reference> out(static_cast<std::size_t>(T * F * X.cols()));
    for (int n = 0; n < X.cols(); ++n)
        for (int f = 0; f < F; ++f)
            for (int t = 0; t < T; ++t) {
                // Column n holds T * F rows, with the T positions of one output channel next to
                // each other. With T = 3, channel 1 at position 2 is row 5.
                Reference& r = out[static_cast<std::size_t>(n * T * F + f * T + t)];
                r.add(b(f), 1);
                for (int k = 0; k < K; ++k)
                    for (int c = 0; c < C; ++c) r.add(W(f, k * C + c), X(t + k + L * c, n));
            }
    return out;
}

TEST(Convolution1D, RandomGeometriesMatchTheFormula) {
    // The fixed seed makes a given build repeat the same geometries, and the trace below prints
    // the sizes of the one that failed.
    std::mt19937 rng(4301);
    std::uniform_int_distribution<int> small(1, 6);
    for (int trial = 0; trial < 40; ++trial) {
        const int F = small(rng), C = small(rng), K = small(rng);
        const int L = K + (trial % 4 == 0 ? 0 : small(rng));  // L = K gives one position
        // Trials 0, 7, 14 and so on use an empty minibatch. The reference is then empty too, so
        // these trials check that forward accepts zero columns and still reports the right axes.
        const int N = trial % 7 == 0 ? 0 : small(rng);
        SCOPED_TRACE(testing::Message() << F << " " << C << " " << K << " " << L << " " << N);
        const RowMajorMatrixXf W = random_matrix(rng, F, K * C);
        const Eigen::VectorXf b = random_matrix(rng, F, 1);
        const Eigen::MatrixXf X = random_matrix(rng, C * L, N);
        // Odd trials store the length in the record, even trials store 0 and leave it to be
        // learned from the axes of the input below.
        const std::string record = conv1d_record(K, trial % 2 ? L : 0, W, b);
        const auto B = from_binary<Convolution1DLayerImplB>(record);
        const auto A = from_binary<Convolution1DLayerImplA>(record);
        // The axes [L, C] are needed by the even trials: the row count C * L alone does not tell
        // where the length ends and the channel count begins.
        const auto input = batch(X, {static_cast<std::uint64_t>(L), static_cast<std::uint64_t>(C)});
        // Both forms are held to the same reference, so they must take and return the same layout,
        // although their expanded matrices order rows and columns differently, as
        // TheExpansionsFollowTheirLayouts shows.
        for (const NNLayer* layer : {static_cast<const NNLayer*>(&B), static_cast<const NNLayer*>(&A)}) {
            const auto out = layer->forward(MinibatchList{input});
            expect_within(out->content, naive1d(W, b, K, L, X));
            EXPECT_EQ(out->axes, (Minibatch::Axes{std::uint64_t(L - K + 1), std::uint64_t(F)}));
        }
    }
}

TEST(Convolution1D, TheWorkedExamples) {
    RowMajorMatrixXf W1(1, 2);
    W1 << 1, 2;
    // The window of two slides over 1, 2, 3, 4: 1 + 2*2 + 0.5 = 5.5, then 2 + 2*3 + 0.5 = 8.5,
    // then 3 + 2*4 + 0.5 = 11.5.
    const auto one = from_binary<Convolution1DLayerImplB>(conv1d_record(2, 4, W1, Eigen::VectorXf::Constant(1, 0.5f)));
    const auto out = one.forward(MinibatchList{batch(column({1, 2, 3, 4}), {4, 1})});
    EXPECT_EQ(out->content, column({5.5f, 8.5f, 11.5f}));
    EXPECT_EQ(out->axes, (Minibatch::Axes{3, 1}));

    // Powers of ten show which weight met which input. With K = 2 and L = 3 there are two
    // channels, 1 2 3 and 4 5 6. Position 0 gives 1*1 + 10*4 + 100*2 + 1000*5 = 5241, and position
    // 1 gives 2 + 50 + 300 + 6000 = 6352. A swap of kernel offset and channel would change the
    // digits.
    RowMajorMatrixXf W(1, 4);
    W << 1, 10, 100, 1000;
    const std::string record = conv1d_record(2, 3, W, Eigen::VectorXf::Zero(1));
    const Eigen::MatrixXf x = column({1, 2, 3, 4, 5, 6});
    EXPECT_EQ(run(from_binary<Convolution1DLayerImplB>(record), x), column({5241, 6352}));
    const auto A = from_binary<Convolution1DLayerImplA>(record);
    EXPECT_EQ(A.forward(MinibatchList{batch(x, {3, 2})})->content, column({5241, 6352}));

    // Learned from the first input, then kept.
    const std::string unknown = conv1d_record(2, 0, W, Eigen::VectorXf::Zero(1));
    // The layer is const, yet a forward changes its input_len, so the checks on learner below
    // depend on the order in which they run.
    const auto learner = from_binary<Convolution1DLayerImplB>(unknown);
    // Six values in one axis could be split into length and channels in more than one way, so a
    // layer without a length has to refuse them.
    EXPECT_EQ(error_of([&] { run(learner, x); }),
              "In layer Convolution1D: model definition file must provide shape information when "
              "features are arranged in a one-dimensional vector");
    // The refused input must leave the length at 0, or the next forward would be checked against a
    // wrong value.
    EXPECT_EQ(learner.input_len(), 0u);
    EXPECT_EQ(learner.forward(MinibatchList{batch(x, {3, 2})})->content, column({5241, 6352}));
    EXPECT_EQ(learner.input_len(), 3u);
    // Length 4 with 2 channels suits the kernel, but the layer has already learned 3 and must not
    // learn again.
    EXPECT_EQ(error_of([&] { learner.forward(MinibatchList{batch(Eigen::MatrixXf::Ones(8, 1), {4, 2})}); }),
              "Model-size inconsistency in layer Convolution1D");
    // The axes must be [L, C]: the right row count in other axes is refused.
    EXPECT_EQ(error_of([&] { learner.forward(MinibatchList{batch(x, {6, 1})}); }),
              "Model-size inconsistency in layer Convolution1D");
    EXPECT_EQ(run(learner, x), column({5241, 6352}));  // one axis now that L is known

    // An input that does not fit is not learned from.
    const auto careful = from_binary<Convolution1DLayerImplB>(unknown);
    // A weight of 4 columns with K = 2 means two channels, while the axes {6, 1} offer one. The
    // row count would pass as 3 * 2, so the axes have to be compared before the length is stored.
    EXPECT_EQ(error_of([&] { careful.forward(MinibatchList{batch(Eigen::MatrixXf::Ones(6, 1), {6, 1})}); }),
              "Model-size inconsistency in layer Convolution1D");
    EXPECT_EQ(careful.input_len(), 0u);

    // A dump after the forward keeps the learned length; the record reloads exactly.
    const std::string dumped = binary_of(learner);
    // The length field now reads 3 where the loaded record had 0; the other bytes are unchanged.
    EXPECT_EQ(dumped, conv1d_record(2, 3, W, Eigen::VectorXf::Zero(1)));
    const auto reloaded = from_binary<Convolution1DLayerImplB>(dumped);
    EXPECT_EQ(reloaded.input_len(), 3u);
    // No forward has run on reloaded, so a record that carries a length must lead to the expansion
    // during loading.
    EXPECT_TRUE(reloaded.unfolded());

    // Three axes, and several inputs.
    EXPECT_EQ(error_of([&] { learner.forward(MinibatchList{batch(x, {1, 3, 2})}); }),
              "Layer Convolution1D requires 3D minibatches as input");
    EXPECT_EQ(error_of([&] { learner.forward(MinibatchList{batch(x), batch(x)}); }),
              "Layer Convolution1D does not accept multiple input streams");

    // The element form reads the same kernel, whatever channel count it names.
    for (const char* sizes : {"7,3", "2,3"}) {
        // The channel count comes from the weight, 4 values over a filter size of 2, so the 7 has
        // no effect and the dump writes 2 in its place. The second number is the input length and
        // is kept.
        const auto element = from_xml<Convolution1DLayerImplB>(
            std::string(R"(<layer type="Convolution1D" id="c" filter_size="2" input_size=")") + sizes +
            R"("><weight>1 10 100 1000</weight><bias>0</bias></layer>)");
        EXPECT_EQ(run(element, x), column({5241, 6352}));
        EXPECT_NE(xml_of(element).find(R"(input_size="2,3")"), std::string::npos) << xml_of(element);
    }
    // The 2-D element: M(r, f K + k) is W(f, k R0 + r).
    const auto two_d = from_xml<Convolution1DLayerImplB>(
        R"(<layer type="Convolution2D" id="c" num_filter="1" filter_size="1,2" input_size="1,2,3">)"
        R"(<weight>1 100; 10 1000</weight><bias>0</bias></layer>)");
    // Here R0 is 2 and K is 2, so M(0,0) = 1, M(1,0) = 10, M(0,1) = 100 and M(1,1) = 1000 land in
    // columns 0 to 3 of the single row of W. This is a transposition within each filter, not a
    // plain copy.
    EXPECT_EQ(two_d.weight, W);
    EXPECT_EQ(run(two_d, x), column({5241, 6352}));
}

TEST(Convolution1D, TheExpansionsFollowTheirLayouts) {
    std::mt19937 rng(4302);
    // These sizes give T = 4, so each expansion is a 12 by 12 matrix.
    const int F = 3, C = 2, K = 3, L = 6, T = L - K + 1;
    const RowMajorMatrixXf W = random_matrix(rng, F, K * C);
    const Eigen::VectorXf b = random_matrix(rng, F, 1);
    const RowMajorMatrixXf U = Convolution1DLayerImplB::unfold_weight(W, K, L);
    const RowMajorMatrixXf UA = Convolution1DLayerImplA::unfold_weight(W, K, L);
    ASSERT_EQ(U.rows(), F * T);
    ASSERT_EQ(U.cols(), C * L);
    RowMajorMatrixXf wantB = RowMajorMatrixXf::Zero(F * T, C * L), wantA = wantB;
    for (int f = 0; f < F; ++f)
        for (int t = 0; t < T; ++t)
            for (int k = 0; k < K; ++k)
                for (int c = 0; c < C; ++c) {
                    // Form B groups rows by output channel and columns by input channel, form A
                    // groups both by position. For f = 1, t = 2, k = 1, c = 1 the weight W(1, 3)
                    // goes to (6, 9) in B and to (7, 7) in A.
                    wantB(f * T + t, c * L + t + k) = W(f, k * C + c);
                    wantA(t * F + f, t * C + k * C + c) = W(f, k * C + c);
                }
    EXPECT_EQ(U, wantB);
    EXPECT_EQ(UA, wantA);
    // Each bias is repeated for the T positions of its channel, and the copies must follow the row
    // order of the matching weight expansion.
    const Eigen::VectorXf u = Convolution1DLayerImplB::unfold_bias(b, K, L);
    const Eigen::VectorXf uA = Convolution1DLayerImplA::unfold_bias(b, K, L);
    for (int f = 0; f < F; ++f)
        for (int t = 0; t < T; ++t) {
            EXPECT_EQ(u(f * T + t), b(f));
            EXPECT_EQ(uA(t * F + f), b(f));
        }
    // Folding must undo unfolding exactly. F and K * C are passed in because the shape of the
    // folded weight is given by the caller.
    EXPECT_EQ(Convolution1DLayerImplB::fold_weight(U, K, L, F, K * C), W);
    EXPECT_EQ(Convolution1DLayerImplA::fold_weight(UA, K, L, F, K * C), W);
    EXPECT_EQ(Convolution1DLayerImplB::fold_bias(u, K, L, F), b);
    EXPECT_EQ(Convolution1DLayerImplA::fold_bias(uA, K, L, F), b);
    // The expansion of the benchmark's layer would take 98 MB; one past 256 MiB is refused.
    EXPECT_NE(error_of([] { Convolution1DLayerImplB::unfold_weight(RowMajorMatrixXf::Zero(64, 5), 5, 1 << 20); })
                  .find("exceeds 256 MiB"),
              std::string::npos);
    EXPECT_EQ(error_of([] { Convolution1DLayerImplQ::fold_bias(Eigen::VectorXf(), 1, 1, 1); }),
              "Convolution1DLayerImplQ::fold_bias is not implemeted.");
}

TEST(Convolution1D, TheQuantizedFormStaysWithinTheQuantizationBound) {
    std::mt19937 rng(4303);
    const int F = 4, C = 3, K = 3, L = 9, N = 5, T = L - K + 1;
    const RowMajorMatrixXf W = random_matrix(rng, F, K * C);
    const Eigen::VectorXf b = random_matrix(rng, F, 1);
    const Eigen::MatrixXf X = random_matrix(rng, C * L, N);
    const auto B = from_binary<Convolution1DLayerImplB>(conv1d_record(K, L, W, b));
    // The quantized form loads the same float record as form B, under the plain type name, and
    // reports its own type afterwards.
    const auto Q = from_binary<Convolution1DLayerImplQ>(conv1d_record(K, L, W, b));
    EXPECT_EQ(Q.get_type(), "QuantizedConvolution1D");
    const Eigen::MatrixXf exact = run(B, X), quantized = run(Q, X);
    // Each operand is rounded to a step of its range / 255: per term at most half a step of each.
    for (int n = 0; n < N; ++n) {
        // The range is taken per input column and is stretched to include zero: values between 0.2
        // and 0.8 give 0.8, not 0.6.
        const double rx = std::max(0.0f, X.col(n).maxCoeff()) - std::min(0.0f, X.col(n).minCoeff());
        for (int f = 0; f < F; ++f) {
            // Weights have one range per output channel, so a channel with large weights does not
            // coarsen the bound of the others.
            const double rw = std::max(0.0f, W.row(f).maxCoeff()) - std::min(0.0f, W.row(f).minCoeff());
            for (int t = 0; t < T; ++t) {
                double bound = 0;
                // Each of the K * C = 9 products may be off by a full step of either operand plus
                // the product of both steps. The 1.0 stands where |x| would be, so inputs are
                // taken to be at most 1 in magnitude. With |w| = 0.5 and both ranges 2, one
                // product adds 3/255 + 4/65025, about 0.0118.
                for (int j = 0; j < K * C; ++j)
                    bound += (std::abs(W(f, j)) * rx + rw * 1.0) / 255.0 + rw * rx / (255.0 * 255.0);
                EXPECT_LE(std::abs(quantized(f * T + t, n) - exact(f * T + t, n)), bound);
            }
        }
    }
    // The quantized record reloads to the same bits; without a length nothing can be dumped.
    Convolution1DLayerImplQ again("q");
    std::istringstream in(binary_of(Q));
    again.load_binary2(in);
    // Equality of bits, not closeness, is required: a dump and reload must not round the weights a
    // second time.
    EXPECT_TRUE(same_bits(run(again, X), quantized));
    const ParsedXml xml(xml_of(Q));
    Convolution1DLayerImplQ from_text("q");
    from_text.load_xml2(xml.element());
    EXPECT_EQ(from_text.input_len(), static_cast<std::uint64_t>(L));
    // Loading a record without a length is allowed for the quantized form; it is the two dumps
    // below that must fail.
    const auto unknown = from_binary<Convolution1DLayerImplQ>(conv1d_record(K, 0, W, b));
    EXPECT_EQ(error_of([&] { binary_of(unknown); }),
              "If input_len is 0, dumping in quantization mode is not possible.");
    EXPECT_EQ(error_of([&] { xml_of(unknown); }),
              "If input_len is 0, dumping in quantization mode is not possible.");
    EXPECT_EQ(error_of([&] { unknown.forward(MinibatchList{batch(X, {9, 3, 1})}); }),
              "Layer QuantizedConvolution1D requires 3D minibatches as input");
    // Expansions the integer kernels cannot take are refused before they are built.
    EXPECT_NE(error_of([&] { from_binary<Convolution1DLayerImplQ>(conv1d_record(34000, 34000, RowMajorMatrixXf::Ones(1, 34000),
                                                                                Eigen::VectorXf::Ones(1))); })
                  .find("more than the quantized kernels take"),
              std::string::npos);
}

// ---- 2-D ---------------------------------------------------------------------------------------

struct Geometry2D {
    // T is the number of input frames. It is not part of the record, since the layer takes it from
    // the width of each input.
    int C, H, F, kh, kw, sh, sw, ph, pw, T;
};

std::string conv2d_record(const Geometry2D& g, const RowMajorMatrixXf& W, const Eigen::VectorXf& b) {
    std::string out = "Convolution2D";
    // The nine sizes are written as 32-bit integers, with the pads ahead of the kernel sizes and
    // strides. This differs from the field order of Geometry2D, so the list must not be reordered
    // to match it.
    for (const int v : {g.C, g.H, g.F, g.ph, g.pw, g.kh, g.kw, g.sh, g.sw}) out += raw_bytes(std::int32_t{v});
    return out + float_record(W) + float_record(as_column(b));
}

// The padded input and the window sums of the formula, the right pad grown for short inputs.
std::vector<Reference> naive2d(const Geometry2D& g, const RowMajorMatrixXf& W,
                               const Eigen::VectorXf& b, const Eigen::MatrixXf& X) {
    // When the padded input is narrower than the kernel, the right pad grows until the width
    // equals kw and one window fits. With T = 2, kw = 4 and pw = 0 it becomes 2, so Wp = 4 and ow
    // = 1.
    const int right = g.T + 2 * g.pw < g.kw ? g.kw - g.T - g.pw : g.pw;
    const int Hp = g.H + 2 * g.ph, Wp = g.T + g.pw + right;
    auto value = [&](int c, int r, int t) -> double {
        // Coordinates are in the padded picture; taking off the pads gives the place in X, and
        // positions outside X read as zero.
        const int rr = r - g.ph, tt = t - g.pw;
        return rr < 0 || rr >= g.H || tt < 0 || tt >= g.T ? 0.0 : X(c * g.H + rr, tt);
    };
    // The division drops a partial stride at the end. For T = 8, kw = 3, sw = 2 without padding,
    // ow = 5 / 2 + 1 = 3: windows start at frames 0, 2 and 4, and frame 7 is not read.
    const int oh = (Hp - g.kh) / g.sh + 1, ow = (Wp - g.kw) / g.sw + 1;
    std::vector<Reference> out(static_cast<std::size_t>(g.F * oh * ow));
    for (int x = 0; x < ow; ++x)
        for (int f = 0; f < g.F; ++f)
            for (int y = 0; y < oh; ++y) {
                // One output frame is one column, made of F blocks of oh rows.
                Reference& r = out[static_cast<std::size_t>(x * g.F * oh + f * oh + y)];
                r.add(b(f), 1);
                for (int c = 0; c < g.C; ++c)
                    for (int i = 0; i < g.kh; ++i)
                        for (int j = 0; j < g.kw; ++j)
                            r.add(W(c * g.kh + i, f * g.kw + j), value(c, y * g.sh + i, x * g.sw + j));
            }
    return out;
}

TEST(Convolution2D, RandomGeometriesMatchTheFormula) {
    std::mt19937 rng(4304);
    std::uniform_int_distribution<int> small(1, 4), pad(0, 2);
    std::vector<Geometry2D> cases = {
        {2, 5, 3, 3, 4, 1, 1, 0, 0, 2},  // T < kw: one frame over a widened buffer
        {1, 6, 2, 2, 3, 2, 2, 0, 0, 8},  // odd remainders along both axes
        {3, 4, 2, 4, 1, 3, 1, 0, 0, 5},  // the kernel as tall as the input
    };
    for (int k = 0; k < 30; ++k) {
        // T is at least 4 and kw at most 4, so the random cases do not reach the widened right
        // pad; the first fixed case is the one that covers it.
        Geometry2D g{small(rng), small(rng) + 2, small(rng), small(rng), small(rng), small(rng),
                     small(rng), pad(rng), pad(rng), small(rng) + 3};
        // Height has no such widening, so a kernel of 4 over a height of 3 without padding would
        // have no valid row and is cut to 3.
        g.kh = std::min(g.kh, g.H + 2 * g.ph);
        cases.push_back(g);
    }
    for (const Geometry2D& g : cases) {
        SCOPED_TRACE(testing::Message() << g.C << " " << g.H << " " << g.F << " " << g.kh << "x" << g.kw
                                        << " /" << g.sh << "," << g.sw << " +" << g.ph << "," << g.pw
                                        << " T" << g.T);
        const RowMajorMatrixXf W = random_matrix(rng, g.C * g.kh, g.F * g.kw);
        const Eigen::VectorXf b = random_matrix(rng, g.F, 1);
        const Eigen::MatrixXf X = random_matrix(rng, g.C * g.H, g.T);
        const auto layer = from_binary<Convolution2DLayer>(conv2d_record(g, W, b));
        const auto state = layer.create_state();
        expect_within(layer.forward(MinibatchList{batch(X)}, state)->content, naive2d(g, W, b, X));
        // The window sum of get agrees with the product at the cursor.
        auto& own = dynamic_cast<Convolution2DLayerState&>(*state);
        // get returns the window sum of one input channel without the bias, so the sum starts at
        // the bias and runs over the channels. The position is not set here: the comparison below
        // takes the cursor to stand at output row 0 and frame 0.
        own.output_channel = g.F - 1;
        double sum = b(g.F - 1);
        for (int c = 0; c < g.C; ++c) {
            own.input_channel = c;
            sum += layer.kernel->get(own);
        }
        const int oh = (g.H + 2 * g.ph - g.kh) / g.sh + 1;
        EXPECT_NEAR(sum, layer.forward(MinibatchList{batch(X)}, state)->content((g.F - 1) * oh, 0), 1e-4);
    }
}

TEST(Convolution2D, StatesAreIndependentAndEachCallSeesItsOwnInput) {
    std::mt19937 rng(4305);
    // A 3 by 3 kernel with stride 1 and pad 1 keeps the size: 6 frames in give (6 + 2 - 3) / 1 + 1
    // = 6 frames out.
    const Geometry2D g{2, 4, 3, 3, 3, 1, 1, 1, 1, 6};
    const RowMajorMatrixXf W = random_matrix(rng, g.C * g.kh, g.F * g.kw);
    const Eigen::VectorXf b = random_matrix(rng, g.F, 1);
    const auto layer = from_binary<Convolution2DLayer>(conv2d_record(g, W, b));
    const Eigen::MatrixXf a = random_matrix(rng, 8, 6), c = random_matrix(rng, 8, 3);
    const auto s1 = layer.create_state(), s2 = layer.create_state();
    // Each reference result uses a fresh state, so nothing from an earlier call can have shaped
    // it.
    const Eigen::MatrixXf alone_a = layer.forward(MinibatchList{batch(a)}, layer.create_state())->content;
    const Eigen::MatrixXf alone_c = layer.forward(MinibatchList{batch(c)}, layer.create_state())->content;
    for (int round = 0; round < 2; ++round) {
        // The two states are used in turn with inputs of 6 and 3 frames, so a buffer shared
        // through the layer would show. The second round repeats this on states already used.
        EXPECT_TRUE(same_bits(layer.forward(MinibatchList{batch(a)}, s1)->content, alone_a));
        EXPECT_TRUE(same_bits(layer.forward(MinibatchList{batch(c)}, s2)->content, alone_c));
    }
    const auto copy = s1->clone();
    EXPECT_EQ(dynamic_cast<Convolution2DLayerState&>(*copy).buffer,
              dynamic_cast<Convolution2DLayerState&>(*s1).buffer);
    // Fed in two blocks, the frames at the border see zero padding: the results differ from the
    // whole input's, and each block gives its own number of frames.
    const Eigen::MatrixXf whole = layer.forward(MinibatchList{batch(a)}, s1)->content;
    // The state has just held 6 frames and now gets 3, so its buffer must follow the new width.
    const Eigen::MatrixXf first = layer.forward(MinibatchList{batch(a.leftCols(3))}, s1)->content;
    const Eigen::MatrixXf second = layer.forward(MinibatchList{batch(a.rightCols(3))}, s1)->content;
    ASSERT_EQ(whole.cols(), 6);
    ASSERT_EQ(first.cols() + second.cols(), 6);
    // Output frame 1 reads input frames 0 to 2, all in the first block. Frame 2 also needs frame
    // 3, which is zero padding when the block is fed alone.
    EXPECT_TRUE(first.leftCols(2).isApprox(whole.leftCols(2)));
    EXPECT_FALSE(first.col(2).isApprox(whole.col(2)));
    // A foreign or missing state is refused.
    EXPECT_EQ(error_of([&] { layer.forward(MinibatchList{batch(a)}, nullptr); }),
              "invalid state for layer Convolution2D");
    // The overload without a state is not supported by this layer, unlike the 1-D forms above,
    // which need none.
    EXPECT_EQ(error_of([&] { layer.forward(MinibatchList{batch(a)}); }), "NOT IMPLEMENTED");
    // The input must have C * H = 8 rows per frame; 7 rows are refused before any sum is taken.
    EXPECT_EQ(error_of([&] { layer.forward(MinibatchList{batch(a.topRows(7))}, s1); }),
              "Input matrix size is not 8 * N.");
}

// ---- 3-D ---------------------------------------------------------------------------------------

struct Geometry3D {
    // There are no pads here, so a kernel must fit into the input along depth, height and time.
    int C, D, H, F, kd, kh, kt, sd, sh, st, T;
};

std::string conv3d_record(const Geometry3D& g, const RowMajorMatrixXf& W, const Eigen::VectorXf& b) {
    std::string out = "Convolution3D";
    for (const int v : {g.C, g.D, g.H, g.F, g.kd, g.kh, g.kt, g.sd, g.sh, g.st}) out += raw_bytes(std::int32_t{v});
    return out + float_record(W) + float_record(as_column(b));
}

std::vector<Reference> naive3d(const Geometry3D& g, const RowMajorMatrixXf& W,
                               const Eigen::VectorXf& b, const Eigen::MatrixXf& X) {
    // The time extent comes from X itself. The second fixed case gives od = 3, oh = 2 and ot = (7
    // - 2) / 2 + 1 = 3, with the last input frame unread.
    const int od = (g.D - g.kd) / g.sd + 1, oh = (g.H - g.kh) / g.sh + 1,
              ot = (static_cast<int>(X.cols()) - g.kt) / g.st + 1;
    std::vector<Reference> out(static_cast<std::size_t>(g.F * od * oh * ot));
    for (int t = 0; t < ot; ++t)
        for (int f = 0; f < g.F; ++f)
            for (int d = 0; d < od; ++d)
                for (int h = 0; h < oh; ++h) {
                    // Within a column, height runs fastest, then depth, then output channel. In
                    // the weight, time runs along the columns and the filter and input channel
                    // pick the rows, unlike the 2-D weight, whose columns hold the filters.
                    Reference& r = out[static_cast<std::size_t>(t * g.F * od * oh + f * od * oh + d * oh + h)];
                    r.add(b(f), 1);
                    for (int c = 0; c < g.C; ++c)
                        for (int i = 0; i < g.kd; ++i)
                            for (int j = 0; j < g.kh; ++j)
                                for (int k = 0; k < g.kt; ++k)
                                    r.add(W((f * g.C + c) * g.kd * g.kh + i * g.kh + j, k),
                                          X(c * g.D * g.H + (d * g.sd + i) * g.H + h * g.sh + j, t * g.st + k));
                }
    return out;
}

TEST(Convolution3D, RandomGeometriesMatchTheFormula) {
    std::mt19937 rng(4306);
    std::uniform_int_distribution<int> small(1, 3);
    std::vector<Geometry3D> cases = {
        {2, 3, 4, 2, 3, 4, 5, 1, 1, 1, 5},  // the full-size kernel: one frame per channel
        {1, 4, 5, 3, 2, 2, 2, 1, 2, 2, 7},  // odd time stride remainder
    };
    for (int k = 0; k < 25; ++k) {
        Geometry3D g{small(rng), small(rng) + 1, small(rng) + 2, small(rng), small(rng), small(rng),
                     small(rng), small(rng), small(rng), small(rng), small(rng) + 3};
        // Depth may be 2 while the drawn kernel is 3; without the cut no window would fit.
        g.kd = std::min(g.kd, g.D);
        g.kh = std::min(g.kh, g.H);
        cases.push_back(g);
    }
    for (const Geometry3D& g : cases) {
        SCOPED_TRACE(testing::Message() << g.C << " " << g.D << " " << g.H << " " << g.F << " T" << g.T);
        const RowMajorMatrixXf W = random_matrix(rng, g.C * g.F * g.kd * g.kh, g.kt);
        const Eigen::VectorXf b = random_matrix(rng, g.F, 1);
        const Eigen::MatrixXf X = random_matrix(rng, g.C * g.D * g.H, g.T);
        const auto layer = from_binary<Convolution3DLayer>(conv3d_record(g, W, b));
        const auto state = layer.create_state();
        expect_within(layer.forward(MinibatchList{batch(X)}, state)->content, naive3d(g, W, b, X));
        // Fewer frames on the same state give what a fresh state gives.
        const Eigen::MatrixXf shorter = X.leftCols(g.kt);
        EXPECT_TRUE(same_bits(layer.forward(MinibatchList{batch(shorter)}, state)->content,
                              layer.forward(MinibatchList{batch(shorter)}, layer.create_state())->content));
    }
}

TEST(Convolution3D, TheKernelChecksAndTheWindowSum) {
    // The weight needs C * F * kd * kh = 8 rows and kt = 2 columns. The output has 2 depths, 2
    // heights and 3 frames per channel.
    const Geometry3D g{2, 2, 3, 2, 1, 2, 2, 1, 1, 1, 4};
    std::mt19937 rng(4307);
    const Eigen::VectorXf b = random_matrix(rng, g.F, 1);
    const RowMajorMatrixXf W = random_matrix(rng, 8, 2);
    // Each of the three loads breaks one size and leaves the others right, so each message belongs
    // to one check.
    EXPECT_EQ(error_of([&] { from_binary<Convolution3DLayer>(conv3d_record(g, random_matrix(rng, 9, 2), b)); }),
              "Weight matrix size is not 8 * N.");
    EXPECT_EQ(error_of([&] { from_binary<Convolution3DLayer>(conv3d_record(g, random_matrix(rng, 8, 3), b)); }),
              "The weight of layer Convolution3D has 3 columns, not the kernel length 2");
    EXPECT_EQ(error_of([&] { from_binary<Convolution3DLayer>(conv3d_record(g, W, random_matrix(rng, 3, 1))); }),
              "Bias vector size is not 2.");
    const auto layer = from_binary<Convolution3DLayer>(conv3d_record(g, W, b));
    const auto state = layer.create_state();
    const Eigen::MatrixXf X = random_matrix(rng, 12, 4);
    const Eigen::MatrixXf Y = layer.forward(MinibatchList{batch(X)}, state)->content;
    auto& own = dynamic_cast<Convolution3DLayerState&>(*state);
    own.output_channel = 1;
    // The positions are output indices in the order depth, height, time.
    own.position[0] = 1;
    own.position[1] = 1;
    own.position[2] = 2;
    double sum = b(1);
    for (int c = 0; c < 2; ++c) {
        own.input_channel = c;
        sum += layer.kernel->get(own);
    }
    // Channel 1, depth 1, height 1 is row 4 + 2 + 1 = 7, in output frame 2.
    EXPECT_NEAR(sum, Y(1 * 4 + 1 * 2 + 1, 2), 1e-5);
    // A window starting at frame 3 would need frame 4, but the input ends at frame 3. is_in_range
    // reports this, and get must throw instead of reading past the buffer.
    own.position[2] = 3;
    EXPECT_FALSE(layer.kernel->is_in_range(own));
    EXPECT_EQ(error_of([&] { layer.kernel->get(own); }), "This position(1,13) is out of range.");
    // The 2-D layer widens a short input with zeros; this one refuses it.
    EXPECT_EQ(error_of([&] { layer.forward(MinibatchList{batch(X.leftCols(1))}, state); }),
              "Input of 1 frames is shorter than the kernel (2) of layer Convolution3D");
    EXPECT_EQ(error_of([&] { layer.forward(MinibatchList{batch(X.topRows(11))}, state); }),
              "Input matrix size is not 12 * N.");
    // A state of the wrong layer type gets the same kind of message as a missing state does in the
    // 2-D layer.
    EXPECT_EQ(error_of([&] { layer.forward(MinibatchList{batch(X)}, std::make_shared<Convolution2DLayerState>()); }),
              "invalid state for layer Convolution3D");
}

}  // namespace

}  // namespace convolution_test
