// The transposed time-delay layer: forward passes and streams against a scatter written from
// the layer's definition, its readers and writers, the compressed form and the registry; and the
// exact round trips of both time-delay kinds.
#include <cmath>
#include <cstdint>
#include <functional>
#include <typeindex>

#include "alloc_cap.h"
#include "tdnn/tdnn_fixture.h"
#include "vimora/builder.h"
#include "vimora/framescore/nnlayer/layer_kinds.h"
#include "vimora/framescore/nnlayer/transposetdnn.h"

namespace transposetdnn_test {

using namespace vimora_test;
using namespace vimora::impl_host;
using vimora::Builder;

namespace {

// The label goes into the record and must be the transposed one: the two kinds share the same
// record layout, and the reader tells them apart by the label.
TransposeTDNNLayer make_layer(const TapShape& s, std::uint32_t seed) {
    return make_tap_layer<TransposeTDNNLayer>(s, seed, "TransposeTDNN");
}

// Input frame t reaches output frames t stride + k dilation - lead; `frames` outputs from 0.
Eigen::MatrixXd reference(const TransposeTDNNLayer& layer, const Eigen::MatrixXf& x, long lead,
                          long frames) {
    // Every output frame starts as the bias, including one that no input reaches. The lower bound
    // of 0 guards the column count, which must not be negative.
    Eigen::MatrixXd y = layer.bias().cast<double>().replicate(1, std::max(0L, frames));
    for (long t = 0; t < x.cols(); ++t)
        for (std::size_t k = 0; k < layer.kernels.size(); ++k) {
            // With stride 2, dilation 1 and lead 1, input 0 reaches outputs -1, 0 and 1, and input
            // 1 reaches 1, 2 and 3. Both add to output 1, so the contributions are summed and the
            // order of the inputs does not matter.
            const long p = t * layer.stride + long(k) * layer.dilation - lead;
            // The lead cuts frames off the front, and the frame count cuts them off the end. For
            // this kind pad removes output frames, whereas in the time-delay layer it adds zero
            // input frames.
            if (p < 0 || p >= frames) continue;
            const Eigen::MatrixXd w = layer.kernels[k]->weight().cast<double>();
            const Eigen::VectorXd col = x.col(t).cast<double>();
            // A grouped tap is one row with a weight for each feature, applied element by element;
            // a full tap is an O x C matrix.
            if (layer.groups)
                y.col(p) += (w.row(0).transpose().array() * col.array()).matrix();
            else
                y.col(p) += w * col;
        }
    return y;
}

// One call on a whole causal stream: every frame before the last Kw - stride.
long causal_frames(const TransposeTDNNLayer& layer, long input_frames) {
    // All the outputs together are (T - 1) stride + Kw frames; taking away pad at the front and Kw
    // - stride at the end leaves T stride - pad. Three frames at stride 2 and pad 1 give 5. The
    // frames left out are those that a later input could still change.
    return std::max(0L, input_frames * layer.stride - layer.pad);
}

// ---- Forward -------------------------------------------------------------------------------------

TEST(TransposeTDNN, NonCausalCasesMatchTheScatter) {
    // The expected lengths are (T - 1) stride + Kw - 2 pad, and 0 when this is negative. The first
    // case gives 3 x 2 + 3 - 2 = 7 and the third 2 x 3 + 3 - 4 = 5. The fourth, one frame with one
    // tap and pad 1, comes to -1 and so to no frame.
    std::mt19937 rng(4520);
    const struct {
        TapShape shape;
        int frames, out_frames;
    } cases[] = {
        {{4, 3, 3, 1, 2, 1, false, false}, 4, 7},
        {{3, 2, 2, 2, 1, 0, false, false}, 5, 7},
        {{4, 4, 3, 1, 3, 2, false, true}, 3, 5},
        // An output length of 0 or less, and no input frame: no frame.
        {{2, 2, 1, 1, 1, 1, false, false}, 1, 0},
        {{4, 3, 3, 1, 2, 1, false, false}, 0, 0},
    };
    for (const auto& c : cases) {
        const TransposeTDNNLayer layer = make_layer(c.shape, 7);
        const Eigen::MatrixXf x = random_matrix(rng, c.shape.c, c.frames, -2, 2);
        const Eigen::MatrixXf y = run(layer, x, layer.create_state());
        EXPECT_EQ(y.cols(), c.out_frames);
        // With no frame expected the sizes are still compared, so an empty result must have the
        // layer's number of output features as its rows.
        expect_near(y, reference(layer, x, c.shape.pad, c.out_frames));
    }
}

// One state goes through the refused calls from the start of the test and is then used as a real
// stream at the end. Comparing it with a twin that saw no refused call covers the early refusals
// as well as the one in the middle of the stream.
TEST(TransposeTDNN, ForwardErrorsLeaveTheStateAsItWas) {
    const TransposeTDNNLayer layer = make_layer({4, 3, 3, 1, 1, 0, true, false}, 3);
    const auto state = layer.create_state();
    EXPECT_EQ(error_of([&] { run(layer, Eigen::MatrixXf::Ones(5, 6), state); }),
              "Dimension mismatch in layer TransposeTDNN");
    EXPECT_EQ(error_of([&] { layer.forward(MinibatchList{batch(Eigen::MatrixXf::Ones(4, 6))}); }),
              "NOT IMPLEMENTED");
    EXPECT_EQ(error_of([&] { layer.forward(MinibatchList{}, state); }),
              "No data is being provided to layer TransposeTDNN");
    // This kernel spans 2 frames instead of 3. The next layer has the very same shape but is of
    // the other kind, so its state must be told apart by kind and not by size; the third misfit is
    // a null pointer.
    const TransposeTDNNLayer other = make_layer({4, 3, 2, 1, 1, 0, true, false}, 3);
    const TDNNLayer forward_kind = make_tap_layer<TDNNLayer>({4, 3, 3, 1, 1, 0, true, false}, 3,
                                                             "TDNN");
    for (const auto& misfit : {other.create_state(), forward_kind.create_state(),
                               std::shared_ptr<NNLayerState>()})
        EXPECT_EQ(error_of([&] { run(layer, Eigen::MatrixXf::Ones(4, 6), misfit); }),
                  "The state does not fit layer TransposeTDNN");
    // A stride of 0 loads and is refused by the forward pass.
    const TransposeTDNNLayer still = make_layer({4, 3, 3, 1, 0, 1, false, false}, 3);
    EXPECT_EQ(error_of([&] { run(still, Eigen::MatrixXf::Ones(4, 6), still.create_state()); }),
              "Incorrect \"stride\" for \"TransposeTDNN\"");
    // A causal stream refused mid-way goes on as if the refused call had not been made.
    std::mt19937 rng(4521);
    const Eigen::MatrixXf x = random_matrix(rng, 4, 9);
    const auto twin = layer.create_state();
    // After 3 frames the stream has outputs that are still open. A state without anything in it
    // would not show whether a refused call had disturbed it.
    run(layer, x.leftCols(3), state);
    run(layer, x.leftCols(3), twin);
    EXPECT_THROW(run(layer, Eigen::MatrixXf::Ones(3, 2), state), vimora::BaseRuntimeError);
    // Both streams did the same arithmetic, so exact equality is required rather than a tolerance.
    EXPECT_EQ(run(layer, x.rightCols(6), state), run(layer, x.rightCols(6), twin));
}

// ---- Streams -------------------------------------------------------------------------------------

TEST(TransposeTDNN, CausalStreamsInBlocksGiveTheWholeStreamFrames) {
    // keep 2; keep 0 with pad 1; grouped, dilation 2, keep 3 and pad 2.
    const TapShape shapes[] = {{3, 2, 3, 1, 1, 0, true, false},
                               {3, 2, 2, 1, 2, 1, true, false},
                               {3, 3, 3, 2, 2, 2, true, true}};
    std::mt19937 rng(4522);
    for (const TapShape& s : shapes) {
        const TransposeTDNNLayer layer = make_layer(s, 9);
        const Eigen::MatrixXf x = random_matrix(rng, s.c, 23, -2, 2);
        // For 23 input frames the three shapes give 23, 2 x 23 - 1 = 45 and 2 x 23 - 2 = 44
        // frames.
        const long frames = causal_frames(layer, x.cols());
        const Eigen::MatrixXd want = reference(layer, x, s.pad, frames);
        // A bound of 0 means one call with everything. In the third shape a first block of a
        // single frame gives 1 x 2 - 2 = 0 frames, so the trimming at the front can use up a whole
        // block and the stream must still go on correctly.
        for (int max_block : {0, 1, 2, 3, 4, 5}) {
            SCOPED_TRACE("blocks up to " + std::to_string(max_block));
            expect_near(stream_in_blocks(layer, x, max_block, rng), want);
        }
    }
}

TEST(TransposeTDNN, CausalBlockEdgeCases) {
    std::mt19937 rng(4523);
    const Eigen::MatrixXf x = random_matrix(rng, 2, 8);
    // K 3, stride 1, pad 0 (keep 2): blocks of 4 yield 4 frames each, the second complete.
    const TransposeTDNNLayer keep2 = make_layer({2, 2, 3, 1, 1, 0, true, false}, 13);
    auto state = keep2.create_state();
    EXPECT_EQ(run(keep2, x.leftCols(4), state).cols(), 4);
    // Input 3 reaches outputs 3, 4 and 5, but inputs 4 and 5 still add to the last two. These are
    // held back, Kw - stride = 2 of them, and the carry has a column for each.
    EXPECT_EQ(static_cast<TransposeTDNNLayerState&>(*state).carry.cols(), 2);
    // The first two frames of this block combine both calls' inputs. They match the whole-stream
    // reference only if the carry is added in, and only if the bias is counted once.
    expect_near(run(keep2, x.rightCols(4), state), reference(keep2, x, 0, 8).rightCols(4));
    // K 2, stride 2 (keep 0): every block of T frames yields 2 T frames, nothing carried.
    const TransposeTDNNLayer keep0 = make_layer({2, 2, 2, 1, 2, 0, true, false}, 15);
    state = keep0.create_state();
    // Only the lengths matter here, so the blocks may overlap in x. At a stride equal to the
    // kernel's span no two inputs reach the same output, and each block is complete by itself.
    for (const int n : {3, 1, 4}) EXPECT_EQ(run(keep0, x.leftCols(n), state).cols(), 2 * n);
    EXPECT_EQ(static_cast<TransposeTDNNLayerState&>(*state).carry.cols(), 0);
    // keep 0 and pad 1: only the stream's first block is trimmed, whatever the later lengths.
    const TransposeTDNNLayer trimmed = make_layer({2, 2, 2, 1, 2, 1, true, false}, 17);
    state = trimmed.create_state();
    // 3 x 2 - 1 = 5, then 3 x 2 = 6 and 2 x 2 = 4: together the 8 x 2 - 1 = 15 frames of the whole
    // stream. With an empty carry, its size cannot tell a first block from a later one, so the
    // state needs another way to know.
    EXPECT_EQ(run(trimmed, x.leftCols(3), state).cols(), 5);
    EXPECT_EQ(run(trimmed, x.middleCols(3, 3), state).cols(), 6);
    EXPECT_EQ(run(trimmed, x.rightCols(2), state).cols(), 4);
    // A clone goes on as its source does; two streams do not touch each other.
    state = keep2.create_state();
    run(keep2, x.leftCols(3), state);
    const auto fork = state->clone();
    const auto other = keep2.create_state();
    // This stream runs on the same layer between the fork and its use, so anything kept in the
    // layer instead of the state would spoil the result below.
    run(keep2, Eigen::MatrixXf::Ones(2, 5), other);
    // The source goes on before the clone does. If the two shared their carry, the clone would
    // start from the one this call leaves behind and the next comparison would fail.
    const Eigen::MatrixXf next = run(keep2, x.rightCols(5), state);
    EXPECT_EQ(next, run(keep2, x.rightCols(5), fork));
    expect_near(next, reference(keep2, x, 0, 8).rightCols(5));
}

// ---- Forms ---------------------------------------------------------------------------------------

TEST(TransposeTDNN, XmlReaderTable) {
    // The weight is 4 x 2, two taps of two outputs over two inputs, with the bias as a column of
    // two.
    const char* good = "<weight>1 2 ; 3 4 ; 5 6 ; 7 8</weight><bias>1 ; 2</bias>";
    // The first row and the one with stride 3 mark the causal limit: the kernel spans 2 frames, a
    // stride of 2 loads and a stride of 3 is refused. The rows with a bad pad or kernel have no
    // children, so these attributes are judged before the matrices are looked up.
    const struct {
        const char* attributes;
        const char* children;
        const char* error;
    } cases[] = {
        {"groups=\"False\" causal=\"1\" pad=\"1\" kernel=\"2\" dilation=\"1\" stride=\"2\"", good,
         "no error"},
        {"groups=\"yes\" causal=\"0\" pad=\"1\" kernel=\"2\" dilation=\"1\" stride=\"1\"", good,
         "Incorrect \"groups\" for \"TransposeTDNN\""},
        {"groups=\"0\" causal=\"no\" pad=\"1\" kernel=\"2\" dilation=\"1\" stride=\"1\"", good,
         "Incorrect \"causal\" for \"TransposeTDNN\""},
        {"groups=\"0\" causal=\"0\" pad=\"-1\" kernel=\"2\" dilation=\"1\" stride=\"1\"", "",
         "Incorrect \"pad\" for \"TransposeTDNN\""},
        {"groups=\"0\" causal=\"0\" pad=\"0\" kernel=\"2\" dilation=\"1\" stride=\"-1\"", good,
         "Incorrect \"stride\" for \"TransposeTDNN\""},
        {"groups=\"0\" causal=\"0\" pad=\"0\" kernel=\"0\" dilation=\"1\" stride=\"1\"", "",
         "Incorrect \"kernel\" for \"TransposeTDNN\""},
        {"groups=\"0\" causal=\"1\" pad=\"0\" kernel=\"2\" dilation=\"1\" stride=\"3\"", good,
         "Incorrect \"stride\" for \"TransposeTDNN\""},
        {"groups=\"0\" causal=\"0\" pad=\"0\" kernel=\"2\" dilation=\"1\" stride=\"1\"",
         "<bias>1</bias>", "\"<weight>\" not found in a layer of type \"TransposeTDNN\" "},
        {"groups=\"0\" causal=\"0\" pad=\"0\" kernel=\"2\" dilation=\"1\" stride=\"1\"",
         "<weight>1 2 ; 3 4</weight>", "\"<bias>\" not found in a layer of type \"TransposeTDNN\" "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attributes);
        const ParsedXml xml(std::string("<layer type=\"TransposeTDNN\" ") + c.attributes + ">" +
                            c.children + "</layer>");
        TransposeTDNNLayer layer("t");
        EXPECT_EQ(error_of([&] { layer.load_xml(xml.element()); }), c.error);
    }
    // Neither the other kind nor this kind's own compressed name is accepted in XML. The elements
    // are otherwise empty, so the type is compared before any attribute is read.
    for (const char* type : {"TDNN", "CompressedTransposeTDNN"}) {
        const ParsedXml other(std::string("<layer type=\"") + type + "\"/>");
        TransposeTDNNLayer layer("t");
        EXPECT_EQ(error_of([&] { layer.load_xml(other.element()); }),
                  "TransposeTDNN::load_xml() has been called for a wrong layer type - indicating "
                  "an implementation error");
    }
}

// The forms of both kinds: a plain loader, a compressed loader and the compressed copy.
struct Kind {
    const char* plain_label;
    const char* compressed_label;
    // Makes an empty layer of the plain kind, ready for a loader. Both makers return the common
    // base, which lets one test body serve both kinds.
    std::function<std::unique_ptr<TimeDelayLayer>()> plain;
    std::function<std::unique_ptr<TimeDelayLayer>()> compressed;
    // The argument must be a layer of the same kind's plain class: the functions in kinds() cast
    // it down without a check.
    std::function<std::unique_ptr<TimeDelayLayer>(const TimeDelayLayer&)> compress;
};

// Tests also pick an entry by position, 0 for the time-delay kind and 1 for the transposed one, so
// the order here must stay as it is.
std::vector<Kind> kinds() {
    return {
        {"TDNN", "CompressedTDNN", [] { return std::make_unique<TDNNLayer>("t"); },
         [] { return std::make_unique<CompressedTDNNLayer>("t"); },
         [](const TimeDelayLayer& l) {
             return std::make_unique<CompressedTDNNLayer>(static_cast<const TDNNLayer&>(l));
         }},
        {"TransposeTDNN", "CompressedTransposeTDNN",
         [] { return std::make_unique<TransposeTDNNLayer>("t"); },
         [] { return std::make_unique<CompressedTransposeTDNNLayer>("t"); },
         [](const TimeDelayLayer& l) {
             return std::make_unique<CompressedTransposeTDNNLayer>(
                 static_cast<const TransposeTDNNLayer&>(l));
         }},
    };
}

// A failed load leaves by its exception and the half-filled layer is destroyed on the way, so a
// caller receives only a layer whose load went through.
std::unique_ptr<TimeDelayLayer> loaded(const std::function<std::unique_ptr<TimeDelayLayer>()>& make,
                                       const std::string& bytes) {
    auto layer = make();
    std::istringstream in(bytes);
    layer->load_binary(in);
    return layer;
}

// The value a float has after being written to a compressed record and read back. As a plain
// function it can be handed to unaryExpr by address.
float half_rounded(float v) { return vimora::fp16_to_float(vimora::float_to_fp16(v)); }

TEST(TimeDelayForms, RoundTripsOfBothKinds) {
    std::mt19937 rng(4524);
    for (const Kind& kind : kinds()) {
        SCOPED_TRACE(kind.plain_label);
        // The two shapes differ in causality, dilation, stride and grouping, so both layouts of
        // the weight are written: 6 x 3 for the full form and 2 x 4 for the grouped one.
        for (const TapShape& s :
             {TapShape{3, 2, 3, 2, 1, 1, true, false}, TapShape{4, 4, 2, 1, 2, 0, false, true}}) {
            // Any float values: the binary form keeps every bit.
            const vimora::RowMajorMatrixXf w = random_matrix(rng, s.groups ? s.k : s.k * s.o, s.c);
            const vimora::RowMajorMatrixXf b = random_matrix(rng, s.groups ? s.c : s.o, 1);
            const std::string bytes = binary_form(s, w, b, kind.plain_label);
            const auto plain = loaded(kind.plain, bytes);
            EXPECT_EQ(binary_of(*plain), bytes);
            EXPECT_EQ(plain->stacked_weight(), w);
            // XML: the text read back writes the same text and the same layer again.
            const std::string text = xml_of(*plain);
            const ParsedXml xml(text);
            auto again = kind.plain();
            again->load_xml(xml.element());
            EXPECT_EQ(xml_of(*again), text);
            // The text may drop the last bits of a float, so the first trip through XML is held
            // only to a tolerance.
            EXPECT_LT((again->stacked_weight() - w).cwiseAbs().maxCoeff(), 1e-5f);
            const ParsedXml xml_again(xml_of(*again));
            auto third = kind.plain();
            third->load_xml(xml_again.element());
            // From the second trip on nothing may change: the values now come from text, and
            // writing them and reading them again must give the same bits. An error that grew with
            // every trip would show here.
            EXPECT_EQ(binary_of(*third), binary_of(*again));
            // Compressed: shares the buffers, writes halves, XML under the plain type.
            const auto compressed = kind.compress(*plain);
            EXPECT_EQ(compressed->get_type(), kind.compressed_label);
            // This one stops the test on failure, because the loop below indexes both lists with
            // the same k.
            ASSERT_EQ(compressed->buffers.size(), plain->buffers.size());
            for (std::size_t k = 0; k < plain->buffers.size(); ++k)
                EXPECT_EQ(compressed->buffers[k].get(), plain->buffers[k].get());
            EXPECT_EQ(xml_of(*compressed).substr(0, 30),
                      text.substr(0, 30));
            const auto half = loaded(kind.compressed, binary_of(*compressed));
            EXPECT_EQ(half->stacked_weight(), w.unaryExpr(&half_rounded));
            // Both sides are made plain column vectors so that the comparison is between values of
            // one type.
            EXPECT_EQ(Eigen::VectorXf(half->bias()), Eigen::VectorXf(b.col(0).unaryExpr(&half_rounded)));
            // Rounding to half precision happens once: a value that is already a half is written
            // back as the same half, so the record is stable.
            EXPECT_EQ(binary_of(*half), binary_of(*compressed));
            EXPECT_EQ(half->pad, s.pad);
            EXPECT_EQ(half->causal, s.causal);
            // Each label is refused by the other reader.
            EXPECT_THROW(loaded(kind.compressed, bytes), vimora::InvalidFormat);
            EXPECT_THROW(loaded(kind.plain, binary_of(*compressed)), vimora::InvalidFormat);
        }
    }
    // A transposed record is not a time-delay record, nor the reverse.
    const TransposeTDNNLayer t = make_layer({2, 2, 2, 1, 1, 0, false, false}, 3);
    EXPECT_THROW(loaded(kinds()[0].plain, binary_of(t)), vimora::InvalidFormat);
    const TDNNLayer d = make_tap_layer<TDNNLayer>({2, 2, 2, 1, 1, 0, false, false}, 3, "TDNN");
    EXPECT_THROW(loaded(kinds()[1].plain, binary_of(d)), vimora::InvalidFormat);
    // Nothing to write: refused instead of a record that cannot be read back.
    EXPECT_EQ(error_of([] { binary_of(TransposeTDNNLayer("e")); }),
              "Layer TransposeTDNN holds no values to write");
    // A layer that was named but not loaded has no weights. Both the plain and the compressed
    // class refuse to write it, one tried here in binary and the other in XML.
    EXPECT_EQ(error_of([] { xml_of(CompressedTransposeTDNNLayer("e")); }),
              "Layer CompressedTransposeTDNN holds no values to write");
}

TEST(TransposeTDNN, PadIsJudgedAfterTheWholeBinaryRecordAndExtraRowsAreDropped) {
    std::mt19937 rng(4525);
    const std::string bytes = binary_form({2, 2, 2, 1, 1, -1, false, false}, eighths(rng, 4, 2),
                                          eighths(rng, 2, 1), "TransposeTDNN");
    EXPECT_EQ(error_of([&] { loaded(kinds()[1].plain, bytes); }),
              "Incorrect \"pad\" for \"TransposeTDNN\"");
    // The cut goes through the last bias value. The matrix error wins over the bad pad, so the pad
    // is judged after both matrices are read.
    EXPECT_EQ(error_of([&] { loaded(kinds()[1].plain, bytes.substr(0, bytes.size() - 2)); }),
              "Failed to read matrix binary");
    // Two taps of two outputs use 4 of the 5 rows given; the surplus row is dropped rather than
    // refused.
    const auto layer = loaded(kinds()[1].plain,
                              binary_form({2, 2, 2, 1, 1, 0, false, false}, eighths(rng, 5, 2),
                                          eighths(rng, 2, 1), "TransposeTDNN"));
    EXPECT_EQ(layer->stacked_weight().rows(), 4);
}

TEST(TimeDelayForms, TheRegistryGivesTheCompressedLayersOnTheLoadedBuffers) {
    vimora::regist_layer_kinds();
    std::mt19937 rng(4526);
    const struct {
        const char* key;
        const char* type;
        // The class is kept as a type_index because the type_info that typeid returns cannot be
        // copied.
        std::type_index cls;
    } cases[] = {{"TDNN", "CompressedTDNN", typeid(CompressedTDNNLayer)},
                 {"TransposeTDNN", "CompressedTransposeTDNN", typeid(CompressedTransposeTDNNLayer)}};
    for (const auto& c : cases) {
        std::istringstream in(binary_form({2, 2, 2, 1, 1, 0, false, false}, eighths(rng, 4, 2),
                                          eighths(rng, 2, 1), c.key));
        const auto layer = Builder<vimora::NNLayerBuilder>::get_factory(c.key)("n", nullptr, in);
        const NNLayer& built = *layer;
        EXPECT_EQ(std::type_index(typeid(built)), c.cls);
        EXPECT_EQ(layer->get_type(), c.type);
        // The taps and the bias view the buffers the loaded layer filled: nothing was copied.
        const auto& taps = static_cast<const TimeDelayLayer&>(built);
        // The buffers come in the order of the taps, one for each, with the bias in the last.
        // Equal addresses also mean that the buffers must live as long as the views on them.
        for (std::size_t k = 0; k < taps.kernels.size(); ++k)
            EXPECT_EQ(taps.kernels[k]->weight().data(), taps.buffers[k].get());
        EXPECT_EQ(taps.bias().data(), taps.buffers.back().get());
        EXPECT_EQ(error_of([&] {
                      layer->forward(MinibatchList{batch(Eigen::MatrixXf::Ones(2, 3)),
                                                   batch(Eigen::MatrixXf::Ones(2, 3))},
                                     layer->create_state());
                  }),
                  std::string("Layer ") + c.type + " does not accept multiple input streams");
        // The compressed key reads the compressed record.
        std::istringstream half(binary_of(built));
        // The plain key turns a plain record into a compressed layer; this key reads the
        // half-precision record that such a layer writes, and gives the same type again.
        EXPECT_EQ(Builder<vimora::NNLayerBuilder>::get_factory(c.type)("m", nullptr, half)
                      ->get_type(),
                  c.type);
    }
}

TEST(TransposeTDNN, EveryDamagedBinaryFormIsRefusedUnderTheCap) {
    const TransposeTDNNLayer plain = make_layer({3, 2, 3, 1, 2, 1, true, false}, 23);
    const CompressedTransposeTDNNLayer compressed(plain);
    std::mt19937 rng(4527);
    // Copied out of the temporary list, since the loop below keeps a reference to one of its
    // functions.
    const Kind kind = kinds()[1];
    for (const bool half : {false, true}) {
        const std::string bytes = binary_of(half ? static_cast<const NNLayer&>(compressed) : plain);
        const auto& make = half ? kind.compressed : kind.plain;
        // Each shorter length is tried, from nothing at all to one byte less than the record; the
        // whole record is left out because it loads.
        for (std::size_t cut = 0; cut < bytes.size(); ++cut)
            EXPECT_THROW(loaded(make, bytes.substr(0, cut)), vimora::BaseRuntimeError) << cut;
        for (int round = 0; round < 400; ++round) {
            std::string damaged = bytes;
            // Up to three bytes change, as a position may be drawn twice or get its old value.
            // Damage to a weight need not be noticed by the reader, so loading is allowed and only
            // a failure of another kind ends the test.
            for (int k = 0; k < 3; ++k) damaged[rng() % damaged.size()] = static_cast<char>(rng());
            try {
                const auto layer = loaded(make, damaged);
                // What loads runs: a stream of a few blocks.
                if (layer->stride >= 1 && layer->stride < 64 && layer->input_size() < 64 &&
                    layer->pad < 64 && std::abs(layer->dilation) < 64) {
                    // The stride is bounded from above too, because the output grows with it: a
                    // block of 4 frames yields about 4 x stride frames. Three blocks on one state
                    // also pass through the carry.
                    const auto state = layer->create_state();
                    for (int b = 0; b < 3; ++b)
                        run(*layer, Eigen::MatrixXf::Ones(layer->input_size(), 4), state);
                }
            } catch (const vimora::BaseRuntimeError&) {
            } catch (const std::bad_alloc&) {
                // Overflowing counts are refused so by the record reader; a request above the
                // cap fails the test in the allocation hook.
            }
        }
    }
}

}  // namespace

}  // namespace transposetdnn_test
