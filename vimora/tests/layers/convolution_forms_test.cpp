// The stored forms of the convolution layers: element attributes, damaged and inconsistent
// records, the registries after regist_layer_kinds(), the shared-memory 3-D layer, the
// allocations of a steady forward.
#include <algorithm>
#include <functional>
#include <type_traits>
#include <typeindex>

#include "alloc_cap.h"
#include "attention/attention_records.h"
#include "blstm/blstm_records.h"
#include "conformer/conformer_records.h"
#include "layers_fixture.h"
#include "lstm/lstm_records.h"
#include "relmha/relmha_records.h"
#include "sm_segment.h"
#include "tdnn/tdnn_records.h"
#include "vimora/builder.h"
#include "vimora/framescore/nnlayer/additive_self_attention.h"
#include "vimora/framescore/nnlayer/attention.h"
#include "vimora/framescore/nnlayer/batchnorm.h"
#include "vimora/framescore/nnlayer/bias.h"
#include "vimora/framescore/nnlayer/blstm.h"
#include "vimora/framescore/nnlayer/concat.h"
#include "vimora/framescore/nnlayer/conformer.h"
#include "vimora/framescore/nnlayer/convolution1d.h"
#include "vimora/framescore/nnlayer/convolution2d.h"
#include "vimora/framescore/nnlayer/convolution3d.h"
#include "vimora/framescore/nnlayer/embedding.h"
#include "vimora/framescore/nnlayer/fullyconnected.h"
#include "vimora/framescore/nnlayer/globallayernorm.h"
#include "vimora/framescore/nnlayer/glu.h"
#include "vimora/framescore/nnlayer/joint.h"
#include "vimora/framescore/nnlayer/jointhat.h"
#include "vimora/framescore/nnlayer/keep_pace_concat.h"
#include "vimora/framescore/nnlayer/keep_pace_merge.h"
#include "vimora/framescore/nnlayer/layer_kinds.h"
#include "vimora/framescore/nnlayer/lcblstm.h"
#include "vimora/framescore/nnlayer/layernorm.h"
#include "vimora/framescore/nnlayer/lstm.h"
#include "vimora/framescore/nnlayer/maxpooling.h"
#include "vimora/framescore/nnlayer/merge.h"
#include "vimora/framescore/nnlayer/prelu.h"
#include "vimora/framescore/nnlayer/print.h"
#include "vimora/framescore/nnlayer/prod.h"
#include "vimora/framescore/nnlayer/rel_mha.h"
#include "vimora/framescore/nnlayer/rel_pos_enc.h"
#include "vimora/framescore/nnlayer/relu.h"
#include "vimora/framescore/nnlayer/sigmoid.h"
#include "vimora/framescore/nnlayer/simple_attention.h"
#include "vimora/framescore/nnlayer/slice.h"
#include "vimora/framescore/nnlayer/slice_along_time.h"
#include "vimora/framescore/nnlayer/softmax.h"
#include "vimora/framescore/nnlayer/swish.h"
#include "vimora/framescore/nnlayer/tanh.h"
#include "vimora/framescore/nnlayer/tdnn.h"
#include "vimora/framescore/nnlayer/transposetdnn.h"
#include "vimora/framescore/nnlayer/ulstm.h"
#include "vimora/testlayers/test_layers.h"

namespace convolution_forms_test {

using namespace vimora_test;
using namespace vimora::impl_host;
using vimora::Builder;

namespace {

using Loader = std::function<void(const std::string&)>;

// The layer is parsed and dropped at once, so a Loader tells a test just one thing: whether the
// bytes were accepted, or with which exception they were refused. The template argument is fixed
// here, which lets readers of different classes share one table.
template <class L>
Loader reader() {
    return [](const std::string& bytes) { from_binary<L>(bytes); };
}
// The quantized record goes through load_binary2 of a layer built by hand. from_binary on the same
// class is used elsewhere in these tests to read the plain "Convolution1D" record, so the two
// entry points are not interchangeable.
Loader quantized1d_reader() {
    return [](const std::string& bytes) {
        Convolution1DLayerImplQ layer("q");
        std::istringstream in(bytes);
        layer.load_binary2(in);
    };
}

// The values are joined as bare 4-byte integers with no count or separator, so a caller has to
// give them in exactly the order the layer reads them. The 2-D and 3-D headers are made this way,
// while the 1-D header uses 8-byte fields.
std::string ints(std::initializer_list<std::int32_t> values) {
    std::string out;
    for (const std::int32_t v : values) out += raw_bytes(v);
    return out;
}

// One filter of 2 taps over 2 input channels, stored as a single row of 2 * 2 = 4 columns. With
// the length of 3 used by most callers, a frame has 2 * 3 = 6 values and the filter fits at 3 - 2
// + 1 = 2 positions.
RowMajorMatrixXf kernel1d() {
    RowMajorMatrixXf W(1, 4);
    W << 1, 10, 100, 1000;
    return W;
}
// Nothing is checked here, so that tests can pair a K, an L and a bias that contradict the kernel.
// The kind text takes 13 bytes and K and L take 8 each; the lower-case case below relies on the 13
// when it swaps the text.
std::string conv1d(std::uint64_t K, std::uint64_t L, const RowMajorMatrixXf& W, const Eigen::VectorXf& b) {
    return "Convolution1D" + raw_bytes(K) + raw_bytes(L) + float_record(W) + float_record(as_column(b));
}
// C = 2, H = 3, F = 2, pads (1, 0), kernel 2 x 2, strides (1, 2).
RowMajorMatrixXf weight2d() {
    // The generator is seeded anew in each call, so conv2d() and compressed2d() carry the same
    // weights and their layers can be compared. The values also have to survive storage as halves
    // unchanged, because the registry test expects bit-equal results from the plain and the
    // compressed layer.
    std::mt19937 rng(4310);
    return eighths(rng, 4, 4);
}
// One value per output channel, shared by the 2-D and the 3-D records since both have F = 2. Both
// values are exact as halves.
const Eigen::VectorXf bias2 = Eigen::Vector2f(0.5f, -1);
// The order is C, H, F, row pad, column pad, kernel rows, kernel columns, row stride, column
// stride. The damage cases below change single places in this list: a 0 in the eighth is reported
// as the row stride, a -1 in the fourth as the row pad.
std::string conv2d_fields() { return ints({2, 3, 2, 1, 0, 2, 2, 1, 2}); }
std::string conv2d() { return "Convolution2D" + conv2d_fields() + float_record(weight2d()) + float_record(as_column(bias2)); }
// The header fields are those of the plain record; only the kind text and the number format of the
// two matrices differ. The registry test expects a layer loaded from conv2d() to write exactly
// these bytes.
std::string compressed2d() {
    return "CompressedConvolution2D" + conv2d_fields() + half_record(weight2d()) + half_record(as_column(bias2));
}
// C = 1, D = 2, H = 3, F = 2, kernel 1 x 2 x 2, strides 1.
RowMajorMatrixXf weight3d() {
    // The rows are C * F * kernel depth * kernel height = 1 * 2 * 1 * 2 = 4, and the 2 columns are
    // the kernel's extent along the frames.
    std::mt19937 rng(4311);
    return eighths(rng, 4, 2);
}
// The ten integers are C, D, H, F, then the kernel's depth, height and width, then the three
// strides. A frame has 1 * 2 * 3 = 6 values, and the kernel fits at 2 depths and 2 heights, so 2
// filters give 8 output rows.
std::string conv3d() {
    return "Convolution3D" + ints({1, 2, 3, 2, 1, 2, 2, 1, 1, 1}) + float_record(weight3d()) +
           float_record(as_column(bias2));
}

TEST(ConvolutionDamage, EveryPrefixOfEveryRecordIsRefused) {
    // No quantized record is written by hand: the quantized class reads the plain record, converts
    // it, and what it then writes serves as the valid record to cut.
    const std::string q = binary_of(from_binary<Convolution1DLayerImplQ>(conv1d(2, 3, kernel1d(), Eigen::VectorXf::Zero(1))));
    struct Record {
        const char* name;
        std::string bytes;
        Loader load;
    };
    const Record records[] = {
        {"Convolution1D", conv1d(2, 3, kernel1d(), Eigen::VectorXf::Zero(1)), reader<Convolution1DLayerImplB>()},
        {"QuantizedConvolution1D", q, quantized1d_reader()},
        {"Convolution2D", conv2d(), reader<Convolution2DLayer>()},
        {"CompressedConvolution2D", compressed2d(), reader<CompressedConvolution2DLayer>()},
        {"Convolution3D", conv3d(), reader<Convolution3DLayer>()},
    };
    for (const Record& r : records) {
        SCOPED_TRACE(r.name);
        // The whole record must load first. Without this check a record that is wrong from the
        // start would pass the loop below, because each of its prefixes would throw as well.
        EXPECT_NO_THROW(r.load(r.bytes));
        // The cuts run from the empty text up to one byte short of the whole, so they fall inside
        // the kind text, the integer fields, the matrix headers and the last value. The exception
        // type counts too: a bad_alloc or a length_error from the standard library would fail the
        // test.
        for (std::size_t cut = 0; cut < r.bytes.size(); ++cut)
            EXPECT_THROW(r.load(r.bytes.substr(0, cut)), vimora::BaseRuntimeError) << cut;
    }
}

TEST(ConvolutionDamage, InconsistentFieldsAreRefused) {
    const Eigen::VectorXf one = Eigen::VectorXf::Zero(1);
    // A matrix header claiming 2^40 by 2^20 values, followed by only four bytes. As floats that
    // would be 2^62 bytes, so a reader that reserved the claimed size before looking at the data
    // would fail with an allocation error in place of the expected read error.
    const std::string huge = raw_bytes(std::int64_t{1} << 40) + raw_bytes(std::int64_t{1 << 20}) + "abcd";
    const std::string q = binary_of(from_binary<Convolution1DLayerImplQ>(conv1d(2, 3, kernel1d(), one)));
    // The quantized record with its expanded bias (2 values) cut to one.
    const std::size_t bias_at = 22 + 32;
    // The replaced piece is a whole float record: 16 bytes of header plus 2 values of 4 bytes. The
    // new record has its own header for one value, so the bytes after it still parse and only the
    // comparison of bias and matrix sizes can refuse the layer.
    std::string q_short_bias = q.substr(0, bias_at) + float_record(as_column(one)) + q.substr(bias_at + 16 + 8);
    // The same record claiming a length of 4: the stored matrix has rows for 3.
    std::string q_other_length = q;
    // The length field follows the 22-byte kind text and the 8-byte K. Overwriting it in place
    // keeps every later offset. A length of 4 would need 4 - 2 + 1 = 3 rows, but the stored matrix
    // has 2.
    q_other_length.replace(22 + 8, 8, raw_bytes(std::uint64_t{4}));
    struct Case {
        const char* what;
        std::string bytes;
        Loader load;
        std::string message;
    };
    // The exact message is expected, which also fixes the order of the checks. The 3-D kernel of
    // depth 3 would need 1 * 2 * 3 * 2 = 12 weight rows and has 4, yet the oversized kernel is
    // what must be reported. In the 2-D case with a kernel too tall, the weight has the right 2 x
    // 4 size, so the geometry alone is at fault.
    const Case cases[] = {
        {"filter size 0", conv1d(0, 3, kernel1d(), one), reader<Convolution1DLayerImplB>(),
         "The filter size of layer Convolution1D must be at least 1"},
        {"length below the filter", conv1d(2, 1, kernel1d(), one), reader<Convolution1DLayerImplB>(),
         "The input length 1 of layer Convolution1D is shorter than its filter size 2"},
        {"columns not a multiple of K", conv1d(3, 3, kernel1d(), one), reader<Convolution1DLayerImplB>(),
         "The kernel of layer Convolution1D (1 x 4) does not hold filters of 3 taps"},
        {"bias of other than F values", conv1d(2, 3, kernel1d(), Eigen::Vector2f(1, 2)),
         reader<Convolution1DLayerImplB>(), "Bias size does not match. (1 , 2)"},
        {"quantized bias shorter", q_short_bias, quantized1d_reader(),
         "The quantized kernel of layer QuantizedConvolution1D (2 x 6, bias 1) does not fit filters "
         "of 2 taps over 3 positions"},
        {"quantized rows for another length", q_other_length, quantized1d_reader(),
         "The quantized kernel of layer QuantizedConvolution1D (2 x 6, bias 2) does not fit filters "
         "of 2 taps over 4 positions"},
        {"1-D lower-case kind", "convolution1D" + conv1d(2, 3, kernel1d(), one).substr(13),
         reader<Convolution1DLayerImplB>(), "invalid format (expected \"Convolution1D Layer\")"},
        {"a huge 1-D kernel", "Convolution1D" + raw_bytes(std::uint64_t{2}) + raw_bytes(std::uint64_t{0}) + huge,
         reader<Convolution1DLayerImplB>(), "Failed to read matrix binary"},
        {"2-D stride 0", "Convolution2D" + ints({2, 3, 2, 1, 0, 2, 2, 0, 2}) + float_record(weight2d()) +
                             float_record(as_column(bias2)),
         reader<Convolution2DLayer>(), "The row stride of layer Convolution2D must be at least 1, not 0"},
        {"2-D negative pad", "Convolution2D" + ints({2, 3, 2, -1, 0, 2, 2, 1, 2}) + float_record(weight2d()) +
                                 float_record(as_column(bias2)),
         reader<Convolution2DLayer>(), "The row pad of layer Convolution2D must be at least 0, not -1"},
        {"2-D kernel taller than the padded input",
         "Convolution2D" + ints({1, 1, 2, 0, 0, 2, 2, 1, 1}) + float_record(RowMajorMatrixXf::Ones(2, 4)) +
             float_record(as_column(bias2)),
         reader<Convolution2DLayer>(), "The kernel of layer Convolution2D is taller (2) than its padded input (1)"},
        {"2-D weight of other sizes", "Convolution2D" + conv2d_fields() + float_record(RowMajorMatrixXf::Ones(4, 3)) +
                                          float_record(as_column(bias2)),
         reader<Convolution2DLayer>(), "Weight matrix size is not 4 * 4."},
        {"2-D bias of other than F values", "Convolution2D" + conv2d_fields() + float_record(weight2d()) +
                                                float_record(as_column(one)),
         reader<Convolution2DLayer>(), "Bias vector size is not 2."},
        {"half record to the plain reader", compressed2d(), reader<Convolution2DLayer>(),
         "invalid format (expected \"Convolution2D Layer\")"},
        {"a huge 2-D weight", "Convolution2D" + conv2d_fields() + huge, reader<Convolution2DLayer>(),
         "Failed to read matrix binary"},
        {"3-D counts of 0", "Convolution3D" + ints({1, 2, 3, 0, 1, 2, 2, 1, 1, 1}) + float_record(weight3d()) +
                                float_record(as_column(bias2)),
         reader<Convolution3DLayer>(), "The output channel count of layer Convolution3D must be at least 1, not 0"},
        {"3-D kernel deeper than the input", "Convolution3D" + ints({1, 2, 3, 2, 3, 2, 2, 1, 1, 1}) +
                                                 float_record(weight3d()) + float_record(as_column(bias2)),
         reader<Convolution3DLayer>(), "The kernel of layer Convolution3D (3 x 2) exceeds its input (2 x 3)"},
        {"3-D weight rows C F kd kh + 1", "Convolution3D" + ints({1, 2, 3, 2, 1, 2, 2, 1, 1, 1}) +
                                              float_record(RowMajorMatrixXf::Ones(5, 2)) + float_record(as_column(bias2)),
         reader<Convolution3DLayer>(), "Weight matrix size is not 4 * N."},
    };
    // The message is compared, not just the fact of a throw, so a record refused for some other
    // reason than the one its case is about fails here.
    for (const Case& c : cases) EXPECT_EQ(error_of([&] { c.load(c.bytes); }), c.message) << c.what;

    // Elements: a 2-D weight of other than F K columns on the 1-D layer.
    const ParsedXml wide(R"(<layer type="Convolution2D" id="c" num_filter="1" filter_size="2" input_size="1,2,3">)"
                         R"(<weight>1 100 5; 10 1000 5</weight><bias>0</bias></layer>)");
    // One filter of two taps needs 1 * 2 = 2 columns and this weight has 3. The message speaks of
    // Convolution1D although the element's type is "Convolution2D", because this class reads
    // elements of that type too.
    EXPECT_EQ(error_of([&] { Convolution1DLayerImplB("c").load_xml(wide.element()); }),
              "The weight of layer Convolution1D has 3 columns, not num_filter 1 times filter_size 2");
}

// ---- 2-D elements --------------------------------------------------------------------------------

std::string element2d(const std::string& attributes, const std::string& kernel) {
    // The weight and bias are fixed at two filters: with one input channel and a 2 x 2 kernel, the
    // weight has 2 rows and 2 * 2 = 4 columns, and the bias one value per filter. The attributes
    // under test must agree with that, or the sizes are refused.
    return R"(<layer type="Convolution2D" id="c" )" + attributes + "><kernel " + kernel +
           R"(/><weight>1 2 3 4; 5 6 7 8</weight><bias>0.5 1</bias></layer>)";
}

// The attributes are not parsed equally strictly. pad and output_channel accept a blank after the
// comma or text behind the digits, so "3x,0" reads as 3 and 0. size, stride and input_size refuse
// a blank, an empty item or a third item.
TEST(Convolution2DElement, TheAttributeTable) {
    // The blank at the end belongs to the message. The texts for size and stride name the type as
    // "Convolution2D<kernel>", those for pad and input_size as "Convolution2D".
    const std::string size_error =
        "The size attribute must have two numbers nodes of type \"Convolution2D<kernel>\" ";
    const std::string stride_error =
        "The stride attribute must have two numbers nodes of type \"Convolution2D<kernel>\" ";
    const std::string pad_error = "The pad attribute must have two numbers nodes of type \"Convolution2D\" ";
    const std::string input_error =
        "The input_size attribute must have two numbers layers of type \"Convolution2D\" ";
    struct Case {
        const char* what;
        std::string attributes, kernel, error;
        // These defaults are what a successful case expects when it names nothing else. A case
        // with an error text returns to the loop before they are read, so they mean nothing there.
        int F = 2, ph = 0, pw = 0;
    };
    const std::string sizes = R"(input_size="1,2")";
    const std::string k = R"(size="2,2" stride="1,1")";
    // A missing output_channel counts as one filter, which then asks for 2 columns where the
    // weight has 4, hence the size error. A missing pad has no such default and is refused.
    // 2147483648 is one more than a 32-bit signed integer can hold.
    const Case cases[] = {
        {"plain", sizes + R"( output_channel="2" pad="0,1")", k, "", 2, 0, 1},
        {"a blank after the comma in pad", sizes + R"( output_channel="2" pad="1, 1")", k, "", 2, 1, 1},
        {"trailing text in pad and output_channel", sizes + R"( output_channel="2x" pad="3x,0")", k, "", 2, 3, 0},
        {"no output_channel: one filter", sizes + R"( pad="0,0")", k, "Weight matrix size is not 2 * 2."},
        {"no pad", sizes + R"( output_channel="2")", k, pad_error},
        {"pad of one item", sizes + R"( output_channel="2" pad="1")", k, pad_error},
        {"pad without digits", sizes + R"( output_channel="2" pad="a,1")", k, pad_error},
        {"a blank after the comma in size", sizes + R"( output_channel="2" pad="0,0")", R"(size="2, 2" stride="1,1")", size_error},
        {"an empty size item", sizes + R"( output_channel="2" pad="0,0")", R"(size="2,,2" stride="1,1")", size_error},
        {"a blank in stride", sizes + R"( output_channel="2" pad="0,0")", R"(size="2,2" stride=" 1,1")", stride_error},
        {"a stride of 0", sizes + R"( output_channel="2" pad="0,0")", R"(size="2,2" stride="0,1")",
         "The row stride of layer Convolution2D must be at least 1, not 0"},
        {"a blank in input_size", R"(input_size="1, 2" output_channel="2" pad="0,0")", k, input_error},
        {"input_size of three", R"(input_size="1,2,3" output_channel="2" pad="0,0")", k, input_error},
        {"input_size out of range", R"(input_size="1,2147483648" output_channel="2" pad="0,0")", k, input_error},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = element2d(c.attributes, c.kernel);
        // An empty error text marks the cases that must load. The others end here, since a refused
        // element leaves no layer to inspect.
        if (!c.error.empty()) {
            EXPECT_EQ(error_of([&] { from_xml<Convolution2DLayer>(text); }), c.error);
            continue;
        }
        const auto layer = from_xml<Convolution2DLayer>(text);
        EXPECT_EQ(layer.kernel->output_channels, c.F);
        EXPECT_EQ(layer.pad[0], c.ph);
        EXPECT_EQ(layer.pad[1], c.pw);
        // The element written back reads as the same layer.
        const auto again = from_xml<Convolution2DLayer>(xml_of(layer));
        // The binary forms are compared because they cover the pads, the kernel fields, the weight
        // and the bias in one step, so a value lost or altered in the written element shows up
        // here.
        EXPECT_EQ(binary_of(again), binary_of(layer));
    }
    const auto layer = from_xml<Convolution2DLayer>(element2d(sizes + R"( output_channel="2" pad="0,1")", k));
    // The 85 characters are exactly the opening tag. They fix the order of the attributes and show
    // that the id written is "layer" and not the "c" of the element that was read.
    EXPECT_EQ(xml_of(layer).substr(0, 85),
              R"(<layer type="Convolution2D" input_size="1,2" output_channel="2" pad="0,1" id="layer">)");
}

// ---- Registries --------------------------------------------------------------------------------

template <class Registry>
std::unique_ptr<NNLayer> build(const std::string& kind, const std::string& bytes) {
    // The factory takes a name, an element and a stream; with a null element the layer comes from
    // the stream. The stream ends with this function while the layer lives on, so the record has
    // to be read completely inside the factory call.
    std::istringstream in(bytes);
    return Builder<Registry>::get_factory(kind)("n", nullptr, in);
}

TEST(ConvolutionRegistry, TheFinalClassOfEveryKey) {
    // Each registry test makes this call itself and can therefore run alone. When they run in one
    // process the call is repeated, which must leave the registries as they were.
    vimora::regist_layer_kinds();
    const std::string c1 = conv1d(2, 3, kernel1d(), Eigen::VectorXf::Zero(1));
    const std::string q1 = binary_of(from_binary<Convolution1DLayerImplQ>(c1));
    struct Case {
        const char* registry;
        std::string kind, bytes;
        // A type_index can be copied into a table and compared by value, which a type_info cannot.
        std::type_index type;
        std::string type_text;
    };
    const Case cases[] = {
        {"NNLayerBuilder", "Convolution1D", c1, typeid(Convolution1DLayerImplB), "Convolution1D"},
        {"NNLayerBuilder", "Convolution2D", conv2d(), typeid(CompressedConvolution2DLayer), "CompressedConvolution2D"},
        {"NNLayerBuilder", "CompressedConvolution2D", compressed2d(), typeid(CompressedConvolution2DLayer),
         "CompressedConvolution2D"},
        {"NNLayerBuilder", "Convolution3D", conv3d(), typeid(Convolution3DLayer), "Convolution3D"},
        {"QuantizedNNLayerBuilder", "Convolution1D", c1, typeid(Convolution1DLayerImplQ), "QuantizedConvolution1D"},
        {"QuantizedNNLayerBuilder", "QuantizedConvolution1D", q1, typeid(Convolution1DLayerImplQ),
         "QuantizedConvolution1D"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        // The registry is a template argument, so the text in the table has to be turned into one
        // of two separate calls.
        const auto layer = std::string(c.registry) == "NNLayerBuilder"
                               ? build<vimora::NNLayerBuilder>(c.kind, c.bytes)
                               : build<vimora::QuantizedNNLayerBuilder>(c.kind, c.bytes);
        // typeid on the dereferenced pointer gives the class of the object itself and not NNLayer.
        // Class and type text are checked separately because a layer could be of the right class
        // and still report another kind.
        EXPECT_EQ(std::type_index(typeid(*layer)), c.type);
        EXPECT_EQ(layer->get_type(), c.type_text);
    }
    // The 1-D class's "Convolution2D" element is still read through the quantized registry.
    const ParsedXml element(R"(<layer type="Convolution2D" id="c" num_filter="1" filter_size="1,2" input_size="1,2,3">)"
                            R"(<weight>1 100; 10 1000</weight><bias>0</bias></layer>)");
    // The factory needs a stream argument even when the layer comes from an element. This one is
    // empty, so a layer that tried to read it would find nothing.
    std::istringstream none;
    const auto q2 = Builder<vimora::QuantizedNNLayerBuilder>::get_factory("Convolution2D")("n", element.element(), none);
    EXPECT_EQ(std::type_index(typeid(*q2)), std::type_index(typeid(Convolution1DLayerImplQ)));
    for (const char* kind : {"FullyConnected", "Convolution3D", "Embedding"}) {
        EXPECT_TRUE(Builder<vimora::SMNNLayerBuilder>::has_factory(kind)) << kind;
        EXPECT_TRUE(Builder<vimora::SMNNLayerFinder>::has_factory(kind)) << kind;
    }
    // The keys of one registry must not leak into another: the quantized one has no 3-D layer, and
    // the quantized 1-D key is unknown to the plain one.
    EXPECT_FALSE(Builder<vimora::QuantizedNNLayerBuilder>::has_factory("Convolution3D"));
    EXPECT_FALSE(Builder<vimora::NNLayerBuilder>::has_factory("QuantizedConvolution1D"));

    // The loaded layer dumps the 23-byte half record, which reloads under its own kind and
    // computes exactly what the plain layer computes.
    const auto compressed = build<vimora::NNLayerBuilder>("Convolution2D", conv2d());
    const std::string dumped = binary_of(*compressed);
    EXPECT_EQ(dumped.substr(0, 23), "CompressedConvolution2D");
    // The weights are narrowed to halves once, on loading. Writing them must not change them
    // again, or the dump would differ from the record built directly from halves.
    EXPECT_EQ(dumped, compressed2d());
    const auto reloaded = build<vimora::NNLayerBuilder>("CompressedConvolution2D", dumped);
    const auto plain = from_binary<Convolution2DLayer>(conv2d());
    std::mt19937 rng(4312);
    const Eigen::MatrixXf x = eighths(rng, 6, 5);
    // A new state is created for each forward, so nothing buffered by one layer or call can reach
    // the next. The input has C * H = 2 * 3 = 6 rows and 5 frames.
    const auto forward = [&](const NNLayer& layer) {
        return layer.forward(MinibatchList{batch(x)}, layer.create_state())->content;
    };
    // Equal bits, not near values, can be expected because the weights and the bias are exact as
    // halves. Weights that lose digits when narrowed would make this comparison fail with nothing
    // wrong in the layer.
    EXPECT_TRUE(same_bits(forward(*compressed), forward(plain)));
    EXPECT_TRUE(same_bits(forward(*reloaded), forward(plain)));
    EXPECT_EQ(error_of([&] { compressed->forward(MinibatchList{batch(x), batch(x)}, compressed->create_state()); }),
              "Layer CompressedConvolution2D does not accept multiple input streams");
    EXPECT_TRUE(compressed->is_variable_length());
}

// Every key of the four layer registries after regist_layer_kinds(), in the order the kinds
// register, with the class its factory ends with: each key builds a layer from a small valid
// record of its kind (the compressed and quantized keys from what the layer of that form writes)
// and the layer's class is compared. The shared-memory keys are built into a segment, then found
// there.
template <class L>
std::string empty_record() {
    // For layers whose freshly constructed form already writes a record that can be read back, so
    // the table needs no field values for them.
    return binary_of(L("x"));
}
// What the compressed form C of the plain layer P in `plain` writes.
template <class C, class P>
std::string compressed_record(const std::string& plain) {
    // Three steps: the plain record is read as P, C is constructed from that layer, and C writes
    // its own form. The compressed records thus follow the code's own format and need no layout
    // spelled out here.
    return binary_of(C(from_binary<P>(plain)));
}
template <class L>
std::string norm_record() {
    L layer("x");
    layer.weight = layer.bias = Eigen::Vector2f(1, 0.5f);
    // The branch has to be chosen at compile time: for the other normalisation layers it is
    // discarded, so they need no mean or var members for this template to compile.
    if constexpr (std::is_same_v<L, BatchNormLayer>) {
        layer.mean = Eigen::Vector2f(0.25f, 0);
        layer.var = Eigen::Vector2f(1, 2);
    }
    return binary_of(layer);
}

// A type_index has no default constructor, so an entry cannot be made without naming its class.
struct KeyClass {
    std::string key;
    std::type_index type;
    std::string bytes;
};

// The tables are written in the order the kinds register, while names() is compared as a sorted
// list. Duplicates are kept, so a key entered twice in a table makes the comparison fail.
std::vector<std::string> sorted_keys(const std::vector<KeyClass>& table) {
    std::vector<std::string> keys;
    for (const KeyClass& entry : table) keys.push_back(entry.key);
    std::sort(keys.begin(), keys.end());
    return keys;
}

// Three rows and two columns. The dense record pairs it with a bias of 3 values, one for each row,
// and the embedding record uses the same matrix as its table.
RowMajorMatrixXf fc_weight() {
    RowMajorMatrixXf W(3, 2);
    W << 1, 2, 3, 4, 5, 6;
    return W;
}
std::string fc_record() { return "FullyConnected" + float_record(fc_weight()) + float_record(as_column(Eigen::Vector3f(0.5f, 0, -1))); }
std::string embedding_record() { return "Embedding" + float_record(fc_weight()); }
std::string prod_record() { return "Prod" + float_record(as_column(Eigen::Vector2f(2, 3))); }

// One record of each parameterised kind beyond the dense and convolution layers, two inputs or
// two cells wide.
struct KindRecords {
    // Each record has a seed of its own and depends on nothing else, so the separate KindRecords
    // objects made by the three tables below hold the same bytes.
    std::string lstm = lstm_record(random_weights(4320, 2, 2));
    std::string ulstm = ulstm_record(random_weights(4321, 2, 2));
    std::string blstm = blstm_record(random_blstm(4322, 2, 2));
    std::string lcblstm = lcblstm_record(random_blstm(4323, 2, 2), 2, 1, 1);
    std::string attention = attention_record(random_attention(4324, 2, 2), 1);
    std::string simple = simple_record(random_simple(4325, 2));
    std::string additive = additive_record(random_additive(4326, 2, 2));
    std::string joint = joint_record(joint_weights(4327, 2, 2, 2, 2, 2));
    std::string jointhat = jointhat_record(joint_weights(4328, 2, 2, 2, 2, 2));
    std::string relmha = relmha_record(relmha_weights(4329, 4, 2, 4));
    std::string batchnorm = norm_record<BatchNormLayer>();
    std::string layernorm = norm_record<LayerNormLayer>();
    std::string global = norm_record<GlobalLayerNormLayer>();
    std::string tdnn = binary_form({2, 2, 2, 1, 1, 0, false, false}, eighths_of(4330, 4, 2),
                                   eighths_of(4331, 2, 1), "TDNN");
    std::string transpose = binary_form({2, 2, 2, 1, 1, 0, false, false}, eighths_of(4332, 4, 2),
                                        eighths_of(4333, 2, 1), "TransposeTDNN");
    // Its sub-layers are "TestScale" layers.
    std::string conformer = record_of(the_names());

    // A new generator for each call keeps a record independent of the order of the members: adding
    // or moving one does not change the values of the others.
    static RowMajorMatrixXf eighths_of(std::uint32_t seed, Eigen::Index rows, Eigen::Index cols) {
        std::mt19937 rng(seed);
        return eighths(rng, rows, cols);
    }
};

// Twenty of the forty plain keys end with a compressed class, because the layer is converted on
// loading; the rest keep their plain class. Each of those twenty has a second key for the record
// its compressed class writes. Keys are matched by their exact text, "CompresserdBLSTM" included.
std::vector<KeyClass> plain_table() {
    const std::string c1 = conv1d(2, 3, kernel1d(), Eigen::VectorXf::Zero(1));
    const KindRecords r;
    return {
        {"FullyConnected", typeid(CompressedFullyConnectedLayer), fc_record()},
        {"Convolution1D", typeid(Convolution1DLayerImplB), c1},
        {"Convolution2D", typeid(CompressedConvolution2DLayer), conv2d()},
        {"Convolution3D", typeid(Convolution3DLayer), conv3d()},
        {"MaxPooling1D", typeid(MaxPooling1DLayer), "MaxPooling1D" + raw_bytes(std::uint64_t{2})},
        {"MaxPooling2D", typeid(MaxPooling2DLayer), "MaxPooling2D" + raw_bytes(std::uint64_t{2}) + raw_bytes(std::uint64_t{1})},
        {"Embedding", typeid(CompressedEmbeddingLayer), embedding_record()},
        {"Bias", typeid(BiasLayer), "Bias" + float_record(as_column(Eigen::Vector2f(2, 3)))},
        {"Prod", typeid(CompressedProdLayer), prod_record()},
        {"LSTM", typeid(CompressedLSTMLayer), r.lstm},
        {"BLSTM", typeid(CompressedBLSTMLayer), r.blstm},
        {"LCBLSTM", typeid(CompressedLCBLSTMLayer), r.lcblstm},
        {"ULSTM", typeid(CompressedULSTMLayer), r.ulstm},
        {"Attention", typeid(CompressedAttentionLayer), r.attention},
        {"SimpleAttention", typeid(CompressedSimpleAttentionLayer), r.simple},
        {"AdditiveSelfAttention", typeid(CompressedAdditiveSelfAttentionLayer), r.additive},
        {"Joint", typeid(CompressedJointLayer), r.joint},
        {"JointHAT", typeid(CompressedJointHATLayer), r.jointhat},
        {"GLU", typeid(GLULayer), empty_record<GLULayer>()},
        {"Swish", typeid(SwishLayer), empty_record<SwishLayer>()},
        {"RelPosEnc", typeid(RelPositionalEncodingLayer), empty_record<RelPositionalEncodingLayer>()},
        {"RelMHA", typeid(CompressedRelMHALayer), r.relmha},
        {"Sigmoid", typeid(SigmoidLayer), empty_record<SigmoidLayer>()},
        {"ReLU", typeid(ReLULayer), empty_record<ReLULayer>()},
        {"PReLU", typeid(PReLULayer), empty_record<PReLULayer>()},
        {"Tanh", typeid(TanhLayer), empty_record<TanhLayer>()},
        {"Softmax", typeid(SoftmaxLayer), empty_record<SoftmaxLayer>()},
        {"Slice", typeid(SliceLayer), empty_record<SliceLayer>()},
        {"SliceAlongTime", typeid(SliceAlongTime), empty_record<SliceAlongTime>()},
        {"Concat", typeid(ConcatLayer), empty_record<ConcatLayer>()},
        {"KeepPaceConcat", typeid(KeepPaceConcatLayer), empty_record<KeepPaceConcatLayer>()},
        {"Merge", typeid(MergeLayer), empty_record<MergeLayer>()},
        {"KeepPaceMerge", typeid(KeepPaceMergeLayer), empty_record<KeepPaceMergeLayer>()},
        {"Print", typeid(PrintLayer), empty_record<PrintLayer>()},
        {"BatchNorm", typeid(CompressedBatchNormLayer), r.batchnorm},
        {"LayerNorm", typeid(CompressedLayerNormLayer), r.layernorm},
        {"GlobalLayerNorm", typeid(CompressedGlobalLayerNormLayer), r.global},
        {"TDNN", typeid(CompressedTDNNLayer), r.tdnn},
        {"TransposeTDNN", typeid(CompressedTransposeTDNNLayer), r.transpose},
        {"Conformer", typeid(CompressedConformerLayer), r.conformer},
        // The compressed keys.
        {"CompressedFullyConnected", typeid(CompressedFullyConnectedLayer),
         compressed_record<CompressedFullyConnectedLayer, FullyConnectedLayer>(fc_record())},
        {"CompressedConvolution2D", typeid(CompressedConvolution2DLayer), compressed2d()},
        {"CompressedEmbedding", typeid(CompressedEmbeddingLayer),
         compressed_record<CompressedEmbeddingLayer, EmbeddingLayer>(embedding_record())},
        {"CompressedProd", typeid(CompressedProdLayer), compressed_record<CompressedProdLayer, ProdLayer>(prod_record())},
        {"CompressedLSTM", typeid(CompressedLSTMLayer), compressed_record<CompressedLSTMLayer, LSTMLayer>(r.lstm)},
        {"CompresserdBLSTM", typeid(CompressedBLSTMLayer), compressed_record<CompressedBLSTMLayer, BLSTMLayer>(r.blstm)},
        {"CompressedLCBLSTM", typeid(CompressedLCBLSTMLayer),
         compressed_record<CompressedLCBLSTMLayer, LCBLSTMLayer>(r.lcblstm)},
        {"CompressedULSTM", typeid(CompressedULSTMLayer), compressed_record<CompressedULSTMLayer, ULSTMLayer>(r.ulstm)},
        {"CompressedAttention", typeid(CompressedAttentionLayer),
         compressed_record<CompressedAttentionLayer, AttentionLayer>(r.attention)},
        {"CompressedSimpleAttention", typeid(CompressedSimpleAttentionLayer),
         compressed_record<CompressedSimpleAttentionLayer, SimpleAttentionLayer>(r.simple)},
        {"CompressedAdditiveSelfAttention", typeid(CompressedAdditiveSelfAttentionLayer),
         compressed_record<CompressedAdditiveSelfAttentionLayer, AdditiveSelfAttentionLayer>(r.additive)},
        {"CompressedJoint", typeid(CompressedJointLayer), compressed_record<CompressedJointLayer, JointLayer>(r.joint)},
        {"CompressedJointHAT", typeid(CompressedJointHATLayer),
         compressed_record<CompressedJointHATLayer, JointHATLayer>(r.jointhat)},
        {"CompressedRelMHA", typeid(CompressedRelMHALayer), compressed_record<CompressedRelMHALayer, RelMHALayer>(r.relmha)},
        {"CompressedBatchNorm", typeid(CompressedBatchNormLayer),
         compressed_record<CompressedBatchNormLayer, BatchNormLayer>(r.batchnorm)},
        {"CompressedLayerNorm", typeid(CompressedLayerNormLayer),
         compressed_record<CompressedLayerNormLayer, LayerNormLayer>(r.layernorm)},
        {"CompressedGlobalLayerNorm", typeid(CompressedGlobalLayerNormLayer),
         compressed_record<CompressedGlobalLayerNormLayer, GlobalLayerNormLayer>(r.global)},
        {"CompressedTDNN", typeid(CompressedTDNNLayer), compressed_record<CompressedTDNNLayer, TDNNLayer>(r.tdnn)},
        {"CompressedTransposeTDNN", typeid(CompressedTransposeTDNNLayer),
         compressed_record<CompressedTransposeTDNNLayer, TransposeTDNNLayer>(r.transpose)},
        {"CompressedConformer", typeid(CompressedConformerLayer),
         compressed_record<CompressedConformerLayer, ConformerLayer>(r.conformer)},
    };
}

// Here the plain keys convert to the quantized class on loading, and the Quantized keys read what
// that class writes. "Convolution2D" is an extra key of the 1-D class and gets the 1-D record,
// since the kind text inside the bytes is checked by the class and need not equal the key.
std::vector<KeyClass> quantized_table() {
    const std::string c1 = conv1d(2, 3, kernel1d(), Eigen::VectorXf::Zero(1));
    const KindRecords r;
    const auto quantized = [](const auto& layer) { return binary_of(layer); };
    return {
        {"FullyConnected", typeid(QuantizedFullyConnectedLayer), fc_record()},
        {"QuantizedFullyConnected", typeid(QuantizedFullyConnectedLayer),
         quantized(from_binary<QuantizedFullyConnectedLayer>(fc_record()))},
        {"Convolution1D", typeid(Convolution1DLayerImplQ), c1},
        {"Convolution2D", typeid(Convolution1DLayerImplQ), c1},
        {"QuantizedConvolution1D", typeid(Convolution1DLayerImplQ), quantized(from_binary<Convolution1DLayerImplQ>(c1))},
        {"LSTM", typeid(QuantizedLSTMLayer), r.lstm},
        {"QuantizedLSTM", typeid(QuantizedLSTMLayer), quantized(from_binary<QuantizedLSTMLayer>(r.lstm))},
        {"BLSTM", typeid(QuantizedBLSTMLayer), r.blstm},
        {"QuantizedBLSTM", typeid(QuantizedBLSTMLayer), quantized(from_binary<QuantizedBLSTMLayer>(r.blstm))},
        {"LCBLSTM", typeid(QuantizedLCBLSTMLayer), r.lcblstm},
        {"QuantizedLCBLSTM", typeid(QuantizedLCBLSTMLayer), quantized(from_binary<QuantizedLCBLSTMLayer>(r.lcblstm))},
        {"ULSTM", typeid(QuantizedULSTMLayer), r.ulstm},
        {"QuantizedULSTM", typeid(QuantizedULSTMLayer), quantized(from_binary<QuantizedULSTMLayer>(r.ulstm))},
    };
}

// The shared-memory builders and finders hold the same keys and end with the same classes.
std::vector<KeyClass> shared_table() {
    // These registries have no keys for compressed records. ReLU and PReLU end with the same
    // classes as in the plain registry, while the other kinds end with a class of their own for
    // shared memory.
    const KindRecords r;
    return {
        {"FullyConnected", typeid(SMFullyConnectedLayer), fc_record()},
        {"Convolution3D", typeid(SMConvolution3DLayer), conv3d()},
        {"Embedding", typeid(SMEmbeddingLayer), embedding_record()},
        {"BLSTM", typeid(SMBLSTMLayer), r.blstm},
        {"LCBLSTM", typeid(SMLCBLSTMLayer), r.lcblstm},
        {"AdditiveSelfAttention", typeid(SMAdditiveSelfAttentionLayer), r.additive},
        {"ReLU", typeid(ReLULayer), empty_record<ReLULayer>()},
        {"PReLU", typeid(PReLULayer), empty_record<PReLULayer>()},
    };
}

TEST(LayerRegistries, EveryKeyWithItsFinalClass) {
    vimora::regist_layer_kinds();
    // The key lists are taken before the test layers are registered, so that kinds added for the
    // test's own use cannot appear in the lists compared with the tables.
    const std::vector<std::string> plain_keys = Builder<vimora::NNLayerBuilder>::names();
    const std::vector<std::string> quantized_keys = Builder<vimora::QuantizedNNLayerBuilder>::names();
    vimora::test_layers::regist_builders();  // the sub-layers of the conformer records
    // The tables may be built only after the test layers are registered: the compressed conformer
    // entry already parses a conformer record, sub-layers included, while its table is being made.
    const std::vector<KeyClass> plain = plain_table(), quantized = quantized_table();
    // The counts are fixed apart from the key comparison, so adding or removing a kind needs a
    // deliberate change here: 40 plain and 20 compressed keys, and 6 quantized pairs plus
    // "Convolution2D".
    EXPECT_EQ(plain.size(), 60u);
    EXPECT_EQ(quantized.size(), 13u);
    EXPECT_EQ(plain_keys, sorted_keys(plain));
    EXPECT_EQ(quantized_keys, sorted_keys(quantized));
    for (const KeyClass& entry : plain) {
        SCOPED_TRACE("NNLayerBuilder " + entry.key);
        // The operand is a polymorphic object, so typeid does evaluate it and the layer is really
        // built. The layer is gone at the end of the statement, but the type_index refers to type
        // data that lasts for the whole program.
        EXPECT_EQ(std::type_index(typeid(*build<vimora::NNLayerBuilder>(entry.key, entry.bytes))), entry.type);
    }
    for (const KeyClass& entry : quantized) {
        SCOPED_TRACE("QuantizedNNLayerBuilder " + entry.key);
        EXPECT_EQ(std::type_index(typeid(*build<vimora::QuantizedNNLayerBuilder>(entry.key, entry.bytes))), entry.type);
    }
}

class LayerRegistriesShared : public SegmentTest {};

TEST_F(LayerRegistriesShared, EveryKeyBuildsThenFindsItsClass) {
    vimora::regist_layer_kinds();
    const std::vector<KeyClass> shared = shared_table();
    // One table serves both registries, so a kind that could be built but not found, or the
    // reverse, fails in one of these two comparisons.
    EXPECT_EQ(Builder<vimora::SMNNLayerBuilder>::names(), sorted_keys(shared));
    EXPECT_EQ(Builder<vimora::SMNNLayerFinder>::names(), sorted_keys(shared));
    const SMManager manager = root("R");
    for (const KeyClass& entry : shared) {
        SCOPED_TRACE(entry.key);
        std::istringstream in(entry.bytes);
        // The key doubles as the layer's name, so each kind keeps its objects under its own prefix
        // and all of them can stay in the one segment.
        const auto built = Builder<vimora::SMNNLayerBuilder>::get_factory(entry.key)(entry.key, manager, nullptr, in);
        EXPECT_EQ(std::type_index(typeid(*built)), entry.type);
        // The finder gets no element and no stream, only the name and the manager, so what it
        // needs must come from the objects the builder left in the segment.
        const auto found = Builder<vimora::SMNNLayerFinder>::get_factory(entry.key)(entry.key, manager);
        EXPECT_EQ(std::type_index(typeid(*found)), entry.type);
    }
}

// ---- Shared memory -------------------------------------------------------------------------------

class ConvolutionShared : public SegmentTest {};

TEST_F(ConvolutionShared, BuiltThenFoundComputesAlike) {
    vimora::regist_layer_kinds();
    // The root's name and the layer's name become the prefix of each object, which gives the
    // "V::n::" in the list below.
    const SMManager manager = root("V");
    std::istringstream in(conv3d());
    const auto built = Builder<vimora::SMNNLayerBuilder>::get_factory("Convolution3D")("n", manager, nullptr, in);
    const auto found = Builder<vimora::SMNNLayerFinder>::get_factory("Convolution3D")("n", manager);
    EXPECT_EQ(std::type_index(typeid(*found)), std::type_index(typeid(SMConvolution3DLayer)));
    // The complete set is compared, so an object added or renamed in the builder fails here. The
    // names matter beyond this test, because the finder looks the objects up by them.
    EXPECT_EQ(object_names(*segment_),
              (std::set<std::string>{"V::n::weight", "V::n::weight_rows", "V::n::weight_cols", "V::n::bias",
                                     "V::n::bias_size", "V::n::input_channels", "V::n::input_depth",
                                     "V::n::input_dim", "V::n::output_channels", "V::n::size", "V::n::stride"}));
    std::mt19937 rng(4313);
    const Eigen::MatrixXf x = eighths(rng, 6, 4);
    const auto plain = from_binary<Convolution3DLayer>(conv3d());
    const auto forward = [&](const NNLayer& layer) {
        return layer.forward(MinibatchList{batch(x)}, layer.create_state())->content;
    };
    EXPECT_TRUE(same_bits(forward(*built), forward(plain)));
    EXPECT_TRUE(same_bits(forward(*found), forward(plain)));
    // Writing the found layer out again shows that sizes, strides and values are all recovered
    // from the segment, including fields that this one forward might not reveal.
    EXPECT_EQ(binary_of(*found), conv3d());
    // A second build under the same name fails and keeps the first objects.
    std::istringstream again(conv3d());
    EXPECT_ANY_THROW(Builder<vimora::SMNNLayerBuilder>::get_factory("Convolution3D")("n", manager, nullptr, again));
    // Eleven is the number of objects the first build left, so the failed build has neither
    // removed one nor added one. The forward after it shows that their contents are untouched as
    // well.
    EXPECT_EQ(object_names(*segment_).size(), 11u);
    EXPECT_TRUE(same_bits(forward(*found), forward(plain)));
}

TEST_F(ConvolutionShared, EachMissingObjectIsNamed) {
    // The order of this list is the order in which load_shared_memory must look for the objects.
    // Each round expects the error for the first one still absent, then creates it, so the next
    // round gets exactly one step further.
    const char* fields[] = {"weight", "weight_rows", "weight_cols", "bias", "bias_size", "input_channels",
                            "input_depth", "input_dim", "output_channels", "size", "stride"};
    const SMManager manager = root().child("n");
    for (const char* field : fields) {
        // Each round starts with a fresh layer, so nothing held from an earlier failed load can
        // hide a missing object. It looks below root() under "n", which is where the manager above
        // creates the objects.
        SMConvolution3DLayer layer("n", root());
        EXPECT_EQ(error_of([&] { layer.load_shared_memory(); }),
                  std::string("SMKernel::") + field + " data does not exist in shared memory.");
        const std::string name = field;
        // The values describe the layer of conv3d() with simpler numbers: 4 x 2 = 8 weights of 1,
        // two biases of 0.5, a 1 x 2 x 2 kernel and strides of 1.
        if (name == "weight") manager.construct<float>(name)[8](1.0f);
        else if (name == "bias") manager.construct<float>(name)[2](0.5f);
        else if (name == "size") manager.construct<Size3D>(name)(Size3D{1, 2, 2});
        else if (name == "stride") manager.construct<Size3D>(name)(Size3D{1, 1, 1});
        else {
            // The scalar fields get 4 weight rows and an input dim of 3. Weight columns, bias
            // size, input depth and output channels are 2, and the input channels, the one name
            // left, are 1.
            const std::int32_t value = name == "weight_rows" ? 4 : name == "input_dim" ? 3
                                       : name == "weight_cols" || name == "bias_size" || name == "input_depth" ||
                                               name == "output_channels" ? 2 : 1;
            manager.construct<std::int32_t>(name)(value);
        }
    }
    SMConvolution3DLayer found("n", root());
    found.load_shared_memory();
    const Eigen::MatrixXf y = found.forward(MinibatchList{batch(Eigen::MatrixXf::Ones(6, 2))}, found.create_state())->content;
    // The kernel covers 1 * 2 * 2 = 4 ones with weights of 1, and the bias adds 0.5, giving 4.5.
    // Two filters at 2 depths and 2 heights make 8 rows, and a kernel 2 frames wide fits once into
    // 2 frames.
    EXPECT_EQ(y, Eigen::MatrixXf::Constant(8, 1, 4.5f));
    // Counts that do not fit the arrays found are refused.
    *manager.find<std::int32_t>("weight_rows").first = 5;
    EXPECT_EQ(error_of([&] { SMConvolution3DLayer("n", root()).load_shared_memory(); }),
              "SMKernel data in shared memory do not fit together.");
}

// ---- Allocations ---------------------------------------------------------------------------------

TEST(ConvolutionAllocations, ASteadyForwardAllocatesItsResultOnly) {
    std::mt19937 rng(4314);
    const auto c1 = from_binary<Convolution1DLayerImplB>(conv1d(2, 3, kernel1d(), Eigen::VectorXf::Zero(1)));
    const auto c2 = from_binary<Convolution2DLayer>(conv2d());
    const auto c3 = from_binary<Convolution3DLayer>(conv3d());
    // The 1-D layer's result is measured with an explicit axis list and the other two without one,
    // so each has its own yardstick. Blocks are counted, not bytes, which is why a small 3 x 3
    // matrix can stand for results of other sizes.
    const auto axes_result = [] { return std::make_shared<Minibatch>(Eigen::MatrixXf(3, 3), Minibatch::Axes{3, 1}); };
    const auto plain_result = [] { return std::make_shared<Minibatch>(Eigen::MatrixXf(3, 3)); };
    struct Case {
        const char* name;
        const NNLayer* layer;
        Eigen::MatrixXf input;
        std::uint64_t blocks;
    };
    // All three layers take 6 rows: 2 channels of 3 for the first two and 1 * 2 * 3 for the last.
    // The 1-D layer is run with 16 frames and with one against the same count, so an allocation
    // that comes with more frames would show.
    const Case cases[] = {
        {"Convolution1D", &c1, random_matrix(rng, 6, 16), allocations_during(axes_result)},
        {"Convolution1D one frame", &c1, random_matrix(rng, 6, 1), allocations_during(axes_result)},
        {"Convolution2D", &c2, random_matrix(rng, 6, 16), allocations_during(plain_result)},
        {"Convolution3D", &c3, random_matrix(rng, 6, 16), allocations_during(plain_result)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The input list and the state are made outside the measured call, so their allocations
        // are not charged to the forward. The same state serves both calls; a new one for the
        // second would have to make its room again.
        const MinibatchList inputs{batch(c.input)};
        const auto state = c.layer->create_state();
        c.layer->forward(inputs, state);  // the state's room and the stop-watches exist from here on
        EXPECT_EQ(allocations_during([&] { c.layer->forward(inputs, state); }), c.blocks);
    }
}

}  // namespace

}  // namespace convolution_forms_test
