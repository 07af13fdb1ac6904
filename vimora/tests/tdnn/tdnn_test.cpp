// The time-delay layer: forward passes and streams against a loop written from the convolution's
// definition, its readers and writers, the compressed form and the registry.
#include <cmath>
#include <cstdint>
#include <typeindex>

#include "alloc_cap.h"
#include "tdnn/tdnn_fixture.h"
#include "vimora/builder.h"
#include "vimora/framescore/nnlayer/layer_kinds.h"
#include "vimora/framescore/nnlayer/tdnn.h"

namespace tdnn_test {

using namespace vimora_test;
using namespace vimora::impl_host;
using vimora::Builder;

namespace {

using Shape = TapShape;

// The label has to name the plain kind, since this reader refuses any record with another one.
// Shape and seed settle the weights, so a test can name a layer by these two alone.
TDNNLayer make_layer(const Shape& s, std::uint32_t seed) {
    return make_tap_layer<TDNNLayer>(s, seed, "TDNN");
}

// Output n reads frames n stride - lead + k dilation of x, zero outside; `frames` outputs.
Eigen::MatrixXd reference(const TDNNLayer& layer, const Eigen::MatrixXf& x, long lead,
                          long frames) {
    // The sums run in double precision and start from the bias, so an output whose taps all fall
    // outside x is the bias itself. That keeps the rounding of this side far below the 1e-4 that
    // expect_near allows.
    const Eigen::Index out = layer.output_size();
    Eigen::MatrixXd y(out, frames);
    for (long n = 0; n < frames; ++n) {
        Eigen::VectorXd acc = layer.bias().cast<double>();
        for (std::size_t k = 0; k < layer.kernels.size(); ++k) {
            // With stride 2, lead 1 and dilation 1, output 1 reads frames 2 - 1 + 0 = 1, then 2
            // and 3. Output 0 begins at frame -1, which is the padding.
            const long f = n * layer.stride - lead + long(k) * layer.dilation;
            // Leaving a tap out is the same as multiplying its weights by a zero frame. The same
            // test covers the padding before the first frame and after the last one, so the caller
            // passes only the lead and the number of outputs.
            if (f < 0 || f >= x.cols()) continue;
            const Eigen::MatrixXd w = layer.kernels[k]->weight().cast<double>();
            const Eigen::VectorXd col = x.col(f).cast<double>();
            // In the grouped form a tap is a single row with one weight for each feature, so it
            // multiplies the frame element by element. In the full form a tap is an O x C matrix.
            if (layer.groups)
                acc += (w.row(0).transpose().array() * col.array()).matrix();
            else
                acc += w * col;
        }
        y.col(n) = acc;
    }
    return y;
}

// ---- Forward -------------------------------------------------------------------------------------

TEST(TDNN, NonCausalCasesMatchTheConvolution) {
    // The expected lengths are (T + 2 pad - Kw) / stride + 1, rounded down, where Kw = (k - 1)
    // dilation + 1. The second case gives (6 + 2 - 3) / 2 + 1 = 3, and the third, with Kw = 4,
    // gives 7 + 4 - 4 + 1 = 8.
    std::mt19937 rng(4510);
    const struct {
        Shape shape;
        int frames, out_frames;
    } cases[] = {
        {{4, 3, 3, 1, 1, 1, false, false}, 5, 5},
        {{4, 3, 3, 1, 2, 1, false, false}, 6, 3},
        {{5, 2, 2, 3, 1, 2, false, false}, 7, 8},
        {{4, 4, 3, 2, 1, 1, false, true}, 6, 4},
        // Long blocks, feature counts off the product blocks.
        {{37, 41, 3, 2, 1, 2, false, false}, 75, 75},
        {{70, 70, 4, 1, 1, 0, false, true}, 20, 17},
    };
    for (const auto& c : cases) {
        const TDNNLayer layer = make_layer(c.shape, 7);
        const Eigen::MatrixXf x = random_matrix(rng, c.shape.c, c.frames, -2, 2);
        const Eigen::MatrixXf y = run(layer, x, layer.create_state());
        EXPECT_EQ(y.cols(), c.out_frames);
        // The lead is the padding on the left. The padding on the right enters only through the
        // number of frames asked for, whose last outputs read past the end of x.
        expect_near(y, reference(layer, x, c.shape.pad, c.out_frames));
    }
}

// A grouped tap with weights a, b, c must act as the 3 x 3 matrix with a, b, c on its diagonal and
// zeros elsewhere: output i then depends on input feature i alone. This ties the two forms to each
// other without the reference loop.
TEST(TDNN, GroupsEqualAFullFormWithDiagonalTaps) {
    const Shape grouped{3, 3, 3, 1, 1, 1, false, true};
    const TDNNLayer g = make_layer(grouped, 11);
    // Three taps of 3 x 3 are stacked into 9 rows, with tap k in rows 3k to 3k + 2. Starting from
    // zero matters, as only the diagonals are written below.
    vimora::RowMajorMatrixXf full = vimora::RowMajorMatrixXf::Zero(9, 3);
    for (int k = 0; k < 3; ++k)
        full.middleRows(3 * k, 3) = g.kernels[k]->weight().row(0).asDiagonal();
    Shape plain = grouped;
    plain.groups = false;
    TDNNLayer f("f");
    std::istringstream in(binary_form(plain, full, vimora::RowMajorMatrixXf(g.bias())));
    f.load_binary(in);
    std::mt19937 rng(4511);
    const Eigen::MatrixXf x = random_matrix(rng, 3, 6);
    // The comparison has a tolerance because the full form also adds the zero products and may sum
    // in another order than the grouped one.
    EXPECT_LT((run(g, x, g.create_state()) - run(f, x, f.create_state())).cwiseAbs().maxCoeff(),
              1e-6f);
}

// Three taps at dilation 2 span (3 - 1) 2 + 1 = 5 frames, so 4 frames without padding or overlap
// cannot fill one output. The later calls pass 6 frames, enough for the kernel, so that the length
// is not what gets them refused.
TEST(TDNN, ForwardErrorsLeaveTheStateAsItWas) {
    const TDNNLayer layer = make_layer({4, 3, 3, 2, 1, 0, false, false}, 3);
    const auto state = layer.create_state();
    EXPECT_EQ(error_of([&] { run(layer, Eigen::MatrixXf::Ones(4, 4), state); }),
              "Input data size is less than kernel width in layer TDNN: (input:4 + overlap:0 + "
              "pad:0) vs kernel_width:5");
    EXPECT_EQ(error_of([&] { run(layer, Eigen::MatrixXf::Ones(5, 6), state); }),
              "Dimension mismatch in layer TDNN: 5 vs 4");
    // This overload takes no state, and the layer refuses it even for input of the right size.
    EXPECT_EQ(error_of([&] { layer.forward(MinibatchList{batch(Eigen::MatrixXf::Ones(4, 6))}); }),
              "NOT IMPLEMENTED");
    // Two taps at dilation 1 span 2 frames instead of 5, so a state made by this layer belongs to
    // another shape. A null state is refused below with the same message.
    const TDNNLayer other = make_layer({4, 3, 2, 1, 1, 0, false, false}, 3);
    EXPECT_EQ(error_of([&] { run(layer, Eigen::MatrixXf::Ones(4, 6), other.create_state()); }),
              "The state does not fit layer TDNN");
    EXPECT_EQ(error_of([&] { run(layer, Eigen::MatrixXf::Ones(4, 6), nullptr); }),
              "The state does not fit layer TDNN");
    // A stride of 0 loads and is refused by the forward pass.
    const TDNNLayer still = make_layer({4, 3, 3, 1, 0, 1, false, false}, 3);
    EXPECT_EQ(error_of([&] { run(still, Eigen::MatrixXf::Ones(4, 6), still.create_state()); }),
              "Incorrect \"stride\" for \"TDNN\"");
    // A causal stream refused mid-way goes on as if the refused call had not been made.
    const TDNNLayer causal = make_layer({4, 3, 3, 1, 2, 2, true, false}, 5);
    std::mt19937 rng(4512);
    const Eigen::MatrixXf x = random_matrix(rng, 4, 9);
    // The two streams receive the same good blocks, and only the first also receives a refused one
    // in between. The block has 3 features where the layer takes 4.
    const auto a = causal.create_state(), b = causal.create_state();
    run(causal, x.leftCols(3), a);
    run(causal, x.leftCols(3), b);
    EXPECT_THROW(run(causal, Eigen::MatrixXf::Ones(3, 2), a), vimora::BaseRuntimeError);
    // Both sides went through the same arithmetic, so they must agree exactly. A refused call that
    // had dropped or replaced the kept frames would show up here.
    EXPECT_EQ(run(causal, x.rightCols(6), a), run(causal, x.rightCols(6), b));
}

// ---- Streams -------------------------------------------------------------------------------------

TEST(TDNN, CausalStreamsInBlocksGiveTheWholeStreamFrames) {
    // The three kernels each span 3 frames, the last through 2 taps at dilation 2. With pad 2 the
    // very first frame already completes an output, since 1 + 2 - 3 = 0 frames are lacking.
    const Shape shapes[] = {{3, 2, 3, 1, 1, 2, true, false}, {3, 2, 3, 1, 2, 2, true, false},
                            {3, 3, 2, 2, 2, 2, true, true}};
    std::mt19937 rng(4513);
    for (const Shape& s : shapes) {
        const TDNNLayer layer = make_layer(s, 9);
        const Eigen::MatrixXf x = random_matrix(rng, s.c, 23, -2, 2);
        const long kw = layer.kernel_width();
        // Output n exists once its last tap's frame n stride - pad + kw - 1 has arrived.
        const long frames = (long(x.cols()) + s.pad - kw) / s.stride + 1;
        // For 23 frames this is 23 outputs at stride 1 and (23 + 2 - 3) / 2 + 1 = 12 at stride 2.
        // In a causal stream the padding lies only before the first frame, so pad enters once and
        // not twice.
        const Eigen::MatrixXd want = reference(layer, x, s.pad, frames);
        // A bound of 0 feeds the whole input in one call. At stride 2 output n is complete with
        // frame 2n, so a block holding only frame 1 completes none, and its frame has to be kept
        // for output 1.
        for (int max_block : {0, 1, 2, 3, 4, 5}) {
            SCOPED_TRACE("blocks up to " + std::to_string(max_block));
            expect_near(stream_in_blocks(layer, x, max_block, rng), want);
        }
    }
}

// The expected frames come from the reference over all of x, of which the later block's share is
// cut out. A stream that padded its second block with zeros again, or lost the two frames it needs
// from the first, would differ in the first columns.
TEST(TDNN, CausalBlockEdgeCases) {
    std::mt19937 rng(4514);
    // K 3, stride 1, pad 2: blocks of T yield T frames each, the second without zeros.
    const TDNNLayer keep2 = make_layer({2, 2, 3, 1, 1, 2, true, false}, 13);
    const Eigen::MatrixXf x = random_matrix(rng, 2, 8);
    auto state = keep2.create_state();
    EXPECT_EQ(run(keep2, x.leftCols(4), state).cols(), 4);
    expect_near(run(keep2, x.rightCols(4), state), reference(keep2, x, 2, 8).rightCols(4));
    // A 1-frame first block, then the rest: as one call.
    state = keep2.create_state();
    EXPECT_EQ(run(keep2, x.leftCols(1), state).cols(), 1);
    expect_near(run(keep2, x.rightCols(7), state), reference(keep2, x, 2, 8).rightCols(7));
    // Stride 2, pad 1: a 4-frame first block gives 2 frames, a 3-frame block then 1.
    const TDNNLayer strided = make_layer({2, 2, 3, 1, 2, 1, true, false}, 17);
    state = strided.create_state();
    // The outputs read frames -1 to 1 and 1 to 3, which gives (4 + 1 - 3) / 2 + 1 = 2. Output 2
    // needs frames 3 to 5, so the next block, frames 4 to 6, completes it, while output 3 still
    // waits for frame 7.
    EXPECT_EQ(run(strided, x.leftCols(4), state).cols(), 2);
    EXPECT_EQ(run(strided, x.middleCols(4, 3), state).cols(), 1);
    // A clone goes on as its source does.
    const auto fork = state->clone();
    // Frame 7 completes output 3, which also reads frames 5 and 6 from the state. Both streams
    // must therefore hold these frames on their own: if the clone shared them, whichever call ran
    // first would move the other stream on.
    EXPECT_EQ(run(strided, x.rightCols(1), state), run(strided, x.rightCols(1), fork));
}

// ---- Forms ---------------------------------------------------------------------------------------

std::string tdnn_xml(const char* attributes, const char* children) {
    return std::string("<layer type=\"TDNN\" ") + attributes + ">" + children + "</layer>";
}

// Each row either loads or names the one attribute or child that is refused. Rows with a bad pad
// or kernel have no children, which shows that these attributes are judged before the matrices are
// looked for.
TEST(TDNN, XmlReaderTable) {
    const char* good = "<weight>1 2 ; 3 4 ; 5 6 ; 7 8</weight><bias>1 ; 2</bias>";
    // The good weight is 4 x 2: two taps of two outputs over two inputs. The grouped row gives 3
    // weight rows for 2 taps, of which the last is surplus, and a bias written as a row instead of
    // a column. Too few rows are an error, as with kernel 5 on 4 rows. A causal stride of 3 is
    // refused because it exceeds the 2 frames the kernel spans. A bias must be a vector with one
    // value for each output, so 2 x 2 and 3 values both fail.
    const struct {
        const char* attributes;
        const char* children;
        const char* error;
    } cases[] = {
        {"groups=\"False\" causal=\"0\" pad=\"1\" kernel=\"2\" dilation=\"1\" stride=\"1\"", good,
         "no error"},
        {"groups=\"True\" causal=\"1\" pad=\"1\" kernel=\"2\" dilation=\"1\" stride=\"1\"",
         "<weight>1 2 ; 3 4 ; 5 6</weight><bias>1 2</bias>", "no error"},
        {"groups=\"yes\" causal=\"0\" pad=\"1\" kernel=\"2\" dilation=\"1\" stride=\"1\"", good,
         "Incorrect \"groups\" for \"TDNN\""},
        {"groups=\"0\" causal=\"no\" pad=\"1\" kernel=\"2\" dilation=\"1\" stride=\"1\"", good,
         "Incorrect \"causal\" for \"TDNN\""},
        {"groups=\"0\" causal=\"0\" pad=\"-1\" kernel=\"2\" dilation=\"1\" stride=\"1\"", "",
         "Incorrect \"pad\" for \"TDNN\""},
        {"groups=\"0\" causal=\"0\" pad=\"0\" kernel=\"2\" dilation=\"1\" stride=\"-1\"", good,
         "Incorrect \"stride\" for \"TDNN\""},
        {"groups=\"0\" causal=\"0\" pad=\"0\" kernel=\"0\" dilation=\"1\" stride=\"1\"", "",
         "Incorrect \"kernel\" for \"TDNN\""},
        {"groups=\"0\" causal=\"0\" pad=\"0\" kernel=\"2\" dilation=\"-1\" stride=\"1\"", good,
         "Incorrect \"dilation\" for \"TDNN\""},
        {"groups=\"0\" causal=\"1\" pad=\"0\" kernel=\"2\" dilation=\"1\" stride=\"3\"", good,
         "Incorrect \"stride\" for \"TDNN\""},
        {"groups=\"0\" causal=\"0\" pad=\"0\" kernel=\"5\" dilation=\"1\" stride=\"1\"", good,
         "Incorrect \"weight\" for \"TDNN\""},
        {"groups=\"0\" causal=\"0\" pad=\"0\" kernel=\"2\" dilation=\"1\" stride=\"1\"",
         "<weight>1 2 ; 3 4 ; 5 6 ; 7 8</weight><bias>1 2 ; 3 4</bias>",
         "Incorrect \"bias\" for \"TDNN\""},
        {"groups=\"0\" causal=\"0\" pad=\"0\" kernel=\"2\" dilation=\"1\" stride=\"1\"",
         "<weight>1 2 ; 3 4 ; 5 6 ; 7 8</weight><bias>1 ; 2 ; 3</bias>",
         "Incorrect \"bias\" for \"TDNN\""},
        {"groups=\"0\" causal=\"0\" pad=\"0\" kernel=\"2\" dilation=\"1\" stride=\"1\"",
         "<bias>1</bias>", "\"<weight>\" not found in a layer of type \"TDNN\" "},
        {"groups=\"0\" causal=\"0\" pad=\"0\" kernel=\"2\" dilation=\"1\" stride=\"1\"",
         "<weight>1 2 ; 3 4</weight>", "\"<bias>\" not found in a layer of type \"TDNN\" "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attributes);
        const ParsedXml xml(tdnn_xml(c.attributes, c.children));
        // A new layer for each row keeps a refused load from influencing the next one.
        TDNNLayer layer("t");
        EXPECT_EQ(error_of([&] { layer.load_xml(xml.element()); }), c.error);
    }
    // The element has neither attributes nor children, so the message also shows that the type is
    // compared before anything else is read.
    const ParsedXml compressed("<layer type=\"CompressedTDNN\"/>");
    TDNNLayer layer("t");
    EXPECT_EQ(error_of([&] { layer.load_xml(compressed.element()); }),
              "TDNN::load_xml() has been called for a wrong layer type - indicating an "
              "implementation error");
}

// Two taps of two outputs need 4 rows, so the fifth, 9 10, must vanish. The layer then goes
// through XML and binary, and the bytes must stay the same; the values used are short decimals
// that text holds exactly.
TEST(TDNN, ExtraWeightRowsAreDroppedAndFormsRoundTrip) {
    const ParsedXml xml(tdnn_xml(
        "groups=\"false\" causal=\"true\" pad=\"2\" kernel=\"2\" dilation=\"1\" stride=\"1\"",
        "<weight>1 2 ; 3 4 ; 5 6 ; 7 8 ; 9 10</weight><bias>0.5 -0.25</bias>"));
    TDNNLayer layer("t");
    layer.load_xml(xml.element());
    EXPECT_EQ(layer.stacked_weight().rows(), 4);
    EXPECT_EQ(layer.output_size(), 2);
    const std::string text = xml_of(layer);
    // No kept value or attribute contains the digit 9, so finding one would mean that the surplus
    // row was written.
    EXPECT_EQ(text.find("9"), std::string::npos) << text;
    EXPECT_NE(text.find("<layer type=\"TDNN\" id=\"t\" groups=\"false\" causal=\"true\" pad=\"2\" "
                        "kernel=\"2\" dilation=\"1\" stride=\"1\" input_size=\"2\">"),
              std::string::npos)
        << text;
    TDNNLayer again("t");
    const ParsedXml back(text);
    again.load_xml(back.element());
    const std::string bytes = binary_of(layer);
    EXPECT_EQ(binary_of(again), bytes);
    TDNNLayer from_binary("t");
    std::istringstream in(bytes);
    from_binary.load_binary(in);
    EXPECT_EQ(binary_of(from_binary), bytes);
    // Compressed: half-precision records, shared buffers, XML under "TDNN".
    TDNNLayer fine = make_layer({3, 2, 2, 1, 1, 0, false, false}, 21);
    // Weights in eighths survive half precision unchanged and would hide the rounding. 0.1 does
    // not: its half-precision neighbour is about 0.09998. Element 1 of the first buffer is row 0,
    // column 1 of the first tap, which is the entry compared after reading back.
    fine.buffers[0].get()[1] = 0.1f;
    const CompressedTDNNLayer compressed(fine);
    for (std::size_t k = 0; k < fine.buffers.size(); ++k)
        EXPECT_EQ(compressed.buffers[k].get(), fine.buffers[k].get());
    // The XML text names the plain type because that is the one the XML reader accepts; the
    // half-precision form exists in the binary record.
    EXPECT_NE(xml_of(compressed).find("type=\"TDNN\""), std::string::npos);
    CompressedTDNNLayer read("t");
    std::istringstream half(binary_of(compressed));
    read.load_binary(half);
    EXPECT_EQ(read.stacked_weight()(0, 1), vimora::fp16_to_float(vimora::float_to_fp16(0.1f)));
    EXPECT_EQ(read.stacked_weight()(0, 0), fine.stacked_weight()(0, 0));
    // Each label is refused by the other reader.
    std::istringstream plain_bytes(binary_of(fine)), half_bytes(binary_of(compressed));
    // The label is what separates the records, as the fields after it are alike. Reading halves as
    // floats, or the reverse, would give wrong sizes or values, so a mismatch has to be refused.
    EXPECT_THROW(CompressedTDNNLayer("c").load_binary(plain_bytes), vimora::InvalidFormat);
    EXPECT_THROW(TDNNLayer("p").load_binary(half_bytes), vimora::InvalidFormat);
}

TEST(TDNN, BinaryPadIsJudgedAfterTheWholeRecord) {
    std::mt19937 rng(4515);
    const Shape s{2, 2, 2, 1, 1, -1, false, false};
    const std::string bytes = binary_form(s, eighths(rng, 4, 2), eighths(rng, 2, 1));
    TDNNLayer layer("t");
    std::istringstream whole(bytes);
    EXPECT_EQ(error_of([&] { layer.load_binary(whole); }), "Incorrect \"pad\" for \"TDNN\"");
    // Two bytes less leave the last bias value incomplete. The matrix error is reported although
    // the pad is also wrong, so the binary reader checks the pad only after both matrices. The XML
    // reader does it the other way round.
    std::istringstream cut(bytes.substr(0, bytes.size() - 2));
    EXPECT_EQ(error_of([&] { layer.load_binary(cut); }), "Failed to read matrix binary");
}

TEST(TDNN, TheRegistryGivesTheCompressedLayer) {
    // The kinds have to be registered before the builder is asked for a factory by name.
    vimora::regist_layer_kinds();
    std::mt19937 rng(4516);
    std::istringstream in(
        binary_form({2, 2, 2, 1, 1, 0, false, false}, eighths(rng, 4, 2), eighths(rng, 2, 1)));
    const auto layer = Builder<vimora::NNLayerBuilder>::get_factory("TDNN")("n", nullptr, in);
    const NNLayer& built = *layer;
    // The key and the record are those of the plain layer, yet the object built is the compressed
    // one. typeid on a reference to a polymorphic class gives the class of the object, not that of
    // the reference.
    EXPECT_EQ(std::type_index(typeid(built)), std::type_index(typeid(CompressedTDNNLayer)));
    EXPECT_EQ(layer->get_type(), "CompressedTDNN");
    // Both batches would be accepted alone, with 2 features and 3 frames for a kernel of 2, so it
    // is their number that is refused.
    EXPECT_EQ(error_of([&] {
                  layer->forward(MinibatchList{batch(Eigen::MatrixXf::Ones(2, 3)),
                                               batch(Eigen::MatrixXf::Ones(2, 3))},
                                 layer->create_state());
              }),
              "Layer CompressedTDNN does not accept multiple input streams");
}

TEST(TDNN, EveryDamagedBinaryFormIsRefusedUnderTheCap) {
    const TDNNLayer plain = make_layer({3, 2, 3, 1, 1, 1, true, false}, 23);
    const CompressedTDNNLayer compressed(plain);
    std::mt19937 rng(4517);
    for (const NNLayer* source : {static_cast<const NNLayer*>(&plain),
                                  static_cast<const NNLayer*>(&compressed)}) {
        const std::string bytes = binary_of(*source);
        // The cuts run from an empty record to one lacking a single byte. The full length is left
        // out, since that record loads.
        for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
            CompressedTDNNLayer c("r");
            TDNNLayer p("r");
            // Both readers are built in each round, but only the one that matches the source's
            // label is used. With the other, the label alone would end the read and the rest of
            // the record would go untested.
            NNLayer& reader = source == &plain ? static_cast<NNLayer&>(p) : c;
            std::istringstream in(bytes.substr(0, cut));
            EXPECT_THROW(reader.load_binary(in), vimora::BaseRuntimeError) << cut;
        }
        // The fixed seed repeats the same damage on each run. Changed bytes may fall on a weight
        // or get the value they had, so a damaged record can still load; the test therefore
        // accepts either a refusal or a layer that runs.
        for (int round = 0; round < 400; ++round) {
            std::string damaged = bytes;
            for (int k = 0; k < 3; ++k) damaged[rng() % damaged.size()] = static_cast<char>(rng());
            CompressedTDNNLayer c("r");
            TDNNLayer p("r");
            NNLayer& reader = source == &plain ? static_cast<NNLayer&>(p) : c;
            std::istringstream in(damaged);
            try {
                reader.load_binary(in);
                // What loads runs: a stream of a few blocks.
                auto& layer = static_cast<TDNNLayer&>(reader);
                // A damaged record can load with huge steps or sizes. The limits keep the run
                // below small, and abs bounds the dilation on both sides. A stride of 0 is left
                // out because the forward pass refuses it anyway.
                if (layer.stride >= 1 && layer.input_size() < 64 && layer.pad < 64 &&
                    std::abs(layer.dilation) < 64) {
                    // Three blocks on one state also exercise what is kept from one call to the
                    // next, not only a first block.
                    const auto state = layer.create_state();
                    for (int b = 0; b < 3; ++b)
                        layer.forward(MinibatchList{batch(Eigen::MatrixXf::Ones(
                                          layer.input_size(), 4))},
                                      state);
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

}  // namespace tdnn_test
