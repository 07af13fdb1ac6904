// The binary and XML forms of every kind: round trips, record sizes, labels, defaults and the
// loaders' refusals.
#include <boost/lexical_cast.hpp>

#include <cmath>
#include <functional>
#include <limits>

#include "shape_fixture.h"
#include "vimora/builder.h"
#include "vimora/framescore/nnlayer/concat.h"
#include "vimora/framescore/nnlayer/keep_pace_merge.h"
#include "vimora/framescore/nnlayer/layer_kinds.h"
#include "vimora/framescore/nnlayer/merge.h"
#include "vimora/framescore/nnlayer/prelu.h"
#include "vimora/framescore/nnlayer/print.h"
#include "vimora/framescore/nnlayer/relu.h"
#include "vimora/framescore/nnlayer/sigmoid.h"
#include "vimora/framescore/nnlayer/slice.h"
#include "vimora/framescore/nnlayer/slice_along_time.h"
#include "vimora/framescore/nnlayer/softmax.h"
#include "vimora/framescore/nnlayer/tanh.h"

using namespace vimora_test;
using namespace vimora::impl_host;
using vimora::Builder;
using vimora::NNLayerBuilder;

namespace {

// Checks how layers are stored and loaded in binary and XML by going through the factories
// registered under NNLayerBuilder. from_xml and from_binary call the same factory with one source
// filled: an element and an empty stream, or a null element and the record. samples() pairs
// configured layers with their record sizes, and the round-trip, field-text and short-record tests
// walk that list. The other tests feed tables of unusual or bad input and compare fields,
// exceptions or whole error texts. The factories can only be looked up after the suite set-up has
// registered the kinds.
std::unique_ptr<NNLayer> from_xml(const std::string& key, const std::string& xml) {
    const ParsedXml parsed(xml);
    std::istringstream none;
    return Builder<NNLayerBuilder>::get_factory(key)("n", parsed.element(), none);
}
// The null element makes the factory read the stream. The stream is gone when this returns, so the
// layer has to hold all its values by then.
std::unique_ptr<NNLayer> from_binary(const std::string& key, const std::string& bytes) {
    std::istringstream in(bytes);
    return Builder<NNLayerBuilder>::get_factory(key)("n", nullptr, in);
}

// One layer of every kind with fields away from their defaults, and its record size.
struct Sample {
    std::shared_ptr<NNLayer> layer;
    // Size of the whole record: the type text without a terminator, then the raw fields. Sigmoid
    // is 7 + 4 + 4 = 15. A string field is an 8-byte length and its characters, so Merge with
    // "product" is 5 + 8 + 7 = 20.
    std::size_t bytes;
};

// The order matters: XmlTextsOfTheFields compares these layers by index with its own list of
// texts. A new kind needs an entry at the same place in both.
std::vector<Sample> samples() {
    auto sigmoid = std::make_shared<SigmoidLayer>("n");
    sigmoid->slope = -0.1f;
    sigmoid->bias = std::numeric_limits<float>::infinity();
    auto tanh_layer = std::make_shared<TanhLayer>("n");
    tanh_layer->slope = 3.14159274f;
    // A NaN with its sign bit set. The sign must survive in both forms, since the tests expect the
    // text "-nan" and identical bytes after a reload.
    tanh_layer->bias = -std::numeric_limits<float>::quiet_NaN();
    auto prelu = std::make_shared<PReLULayer>("n");
    prelu->a = 1.0f / 3.0f;
    auto softmax = std::make_shared<SoftmaxLayer>("n");
    softmax->temperature = 1e-30f;
    auto print = std::make_shared<PrintLayer>("n");
    // Holds characters that XML must escape, and a double quote, which makes the printer put the
    // attribute in single quotes. The text is 14 characters long, the 14 in the size below.
    print->layer_name = "probe <&\"> one";
    auto slice = std::make_shared<SliceLayer>("n");
    slice->axis = 1;
    // The largest 64-bit unsigned value, so a loader that went through a signed or narrower type
    // would change it.
    slice->start = 18446744073709551615u;
    slice->end = 4;
    slice->step = 2;
    auto time = std::make_shared<SliceAlongTime>("n");
    time->start = -3;
    // The smallest 32-bit value, whose magnitude does not fit a positive int32.
    time->end = std::numeric_limits<std::int32_t>::min();
    auto concat = std::make_shared<ConcatLayer>("n");
    concat->axis = 7;
    auto merge = std::make_shared<MergeLayer>("n");
    merge->mode = "product";
    auto kp_concat = std::make_shared<KeepPaceConcatLayer>("n");
    kp_concat->axis = 3;
    auto kp_merge = std::make_shared<KeepPaceMergeLayer>("n");
    kp_merge->mode = "sum";
    return {{sigmoid, 15},   {tanh_layer, 12},        {std::make_shared<ReLULayer>("n"), 4},
            {prelu, 9},      {softmax, 11},           {print, 13 + 14},
            {slice, 37},     {time, 22},              {concat, 14},
            {merge, 13 + 7}, {kp_concat, 22},         {kp_merge, 21 + 3}};
}

class Forms : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so a single test picked by a filter also finds
    // its factories.
    static void SetUpTestSuite() { vimora::regist_layer_kinds(); }
};

TEST_F(Forms, EveryKindRoundTripsInBothForms) {
    for (const Sample& s : samples()) {
        const std::string type = s.layer->get_type();
        SCOPED_TRACE(type);
        const std::string bytes = binary_of(*s.layer);
        EXPECT_EQ(bytes.size(), s.bytes);
        // rfind with position 0 can only match at the start, so this asks whether the record
        // begins with the type text.
        EXPECT_EQ(bytes.rfind(type, 0), 0u);
        // Compares dumps instead of fields: the NaN bias in the Tanh sample is unequal even to
        // itself, while its bytes can be compared.
        EXPECT_EQ(binary_of(*from_binary(type, bytes)), bytes);
        const std::string xml = xml_of(*s.layer);
        // The expected start leaves the tag open because some kinds write further attributes after
        // id, such as layer_name or mode.
        EXPECT_EQ(xml.rfind("<layer type=\"" + type + "\" id=\"n\"", 0), 0u) << xml;
        const auto back = from_xml(type, xml);
        EXPECT_EQ(back->get_type(), type);
        EXPECT_EQ(xml_of(*back), xml);
        // Crosses the forms: the layer read from XML must give the first binary record again. This
        // holds for floats because the XML carries nine significant digits, enough to restore each
        // bit of a finite float.
        EXPECT_EQ(binary_of(*back), bytes);
    }
}

TEST_F(Forms, XmlTextsOfTheFields) {
    const auto texts = [] {
        std::vector<std::string> all;
        for (const Sample& s : samples()) all.push_back(xml_of(*s.layer));
        return all;
    }();
    const char* expected[] = {
        R"(<layer type="Sigmoid" id="n"><slope>-0.100000001</slope><bias>inf</bias></layer>)",
        R"(<layer type="Tanh" id="n"><slope>3.14159274</slope><bias>-nan</bias></layer>)",
        R"(<layer type="ReLU" id="n"/>)",
        R"(<layer type="PReLU" id="n"><a>0.333333343</a></layer>)",
        R"(<layer type="Softmax" id="n"><temperature>1e-30</temperature></layer>)",
        R"(<layer type="Print" id="n" layer_name='probe &lt;&amp;"&gt; one'/>)",
        R"(<layer type="Slice" id="n"><axis>1</axis><start>18446744073709551615</start><end>4</end><step>2</step></layer>)",
        R"(<layer type="SliceAlongTime" id="n"><start>-3</start><end>-2147483648</end></layer>)",
        R"(<layer type="Concat" id="n"><axis>7</axis></layer>)",
        R"(<layer type="Merge" id="n" mode="product"/>)",
        R"(<layer type="KeepPaceConcat" id="n"><axis>3</axis></layer>)",
        R"(<layer type="KeepPaceMerge" id="n" mode="sum"/>)",
    };
    // Has to be an ASSERT: with fewer expected texts than samples, the loop below would read past
    // the end of the array.
    ASSERT_EQ(texts.size(), std::size(expected));
    for (std::size_t k = 0; k < texts.size(); ++k) EXPECT_EQ(texts[k], expected[k]);
}

TEST_F(Forms, ElementsWithoutChildrenLoadTheDefaults) {
    // The tag is "x" and there is no id, yet the load succeeds: these loaders check the type
    // attribute, and the name comes from the factory argument. The absent slope falls back to 1.
    const auto sigmoid = from_xml("Sigmoid", R"(<x type="Sigmoid"><bias>2</bias></x>)");
    EXPECT_EQ(static_cast<SigmoidLayer&>(*sigmoid).slope, 1.0f);
    EXPECT_EQ(static_cast<SigmoidLayer&>(*sigmoid).bias, 2.0f);
    EXPECT_EQ(static_cast<TanhLayer&>(*from_xml("Tanh", R"(<layer type="Tanh"/>)")).bias, 0.0f);
    EXPECT_EQ(static_cast<PReLULayer&>(*from_xml("PReLU", R"(<layer type="PReLU"/>)")).a, 0.25f);
    EXPECT_EQ(static_cast<SoftmaxLayer&>(*from_xml("Softmax", R"(<layer type="Softmax"/>)")).temperature,
              1.0f);
    // A loader sets every field: what the layer held before does not survive.
    SliceLayer slice("n");
    // Both values differ from the defaults, so the expected end 0 and step 1 can only come from
    // the load.
    slice.step = 9;
    slice.end = 9;
    slice.load_xml(ParsedXml(R"(<layer type="Slice"><start>2</start></layer>)").element());
    EXPECT_EQ(std::vector<std::uint64_t>({slice.axis, slice.start, slice.end, slice.step}),
              std::vector<std::uint64_t>({0, 2, 0, 1}));
    const auto time = from_xml("SliceAlongTime", R"(<layer type="SliceAlongTime"><end>-1</end></layer>)");
    EXPECT_EQ(static_cast<SliceAlongTime&>(*time).start, 0);
    EXPECT_EQ(static_cast<SliceAlongTime&>(*time).end, -1);
    EXPECT_EQ(static_cast<ConcatLayer&>(*from_xml("Concat", R"(<layer type="Concat"/>)")).axis, 0u);
    // An empty mode loads as an empty string. Leaving the attribute out is an error, as
    // XmlRefusalsOfEveryKind checks.
    EXPECT_EQ(static_cast<MergeLayer&>(*from_xml("Merge", R"(<layer type="Merge" mode=""/>)")).mode, "");
}

TEST_F(Forms, WrongLabelsRaiseTheirExpectedTextAfterTheirBytes) {
    struct Case {
        const char* key;
        std::string bytes;
        // Kept apart from the key because the label in the error is not always the key followed by
        // " Layer".
        const char* label;
        // Shows how much is read before the label is checked. Most kinds stop after the label, so
        // Sigmoid stands at 7. PReLU and Softmax have read their float as well: 5 + 4 = 9 and 7 +
        // 4 = 11.
        std::streamoff position;  // where the stream stands after the error
    } cases[] = {
        {"Sigmoid", "Sigmoix" + std::string(8, '\0'), "Sigmoid Layer", 7},
        {"Tanh", "tanh" + std::string(8, '\0'), "Tanh Layer", 4},
        {"ReLU", "ReLu", "ReLU Layer", 4},
        {"PReLU", "PReLX" + std::string(4, '\0'), "PReLU Layer", 9},
        {"Softmax", "SoftMax" + std::string(4, '\0'), "Softmax Layer", 11},
        {"Print", "Prinx" + std::string(8, '\0'), "Print Layer", 5},
        {"Slice", "Slise" + std::string(32, '\0'), "Slice Layer", 5},
        {"SliceAlongTime", "SliceAlongTimf" + std::string(8, '\0'), "Truncate Merge Layer", 14},
        {"Concat", "Concet" + std::string(8, '\0'), "Concat Layer", 6},
        {"Merge", "merge" + std::string(8, '\0'), "Merge Layer", 5},
        {"KeepPaceConcat", "KeepPaceConcaT" + std::string(8, '\0'), "KeepPaceConcat Layer", 14},
        {"KeepPaceMerge", "KeepPaceMerg_" + std::string(8, '\0'), "KeepPaceMerge Layer", 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        std::istringstream in(c.bytes);
        EXPECT_EQ(error_of([&] { Builder<NNLayerBuilder>::get_factory(c.key)("n", nullptr, in); }),
                  std::string("invalid format (expected \"") + c.label + "\")");
        // tellg gives -1 on a failed stream, so a match also shows that the refusal came from the
        // label and not from running out of bytes.
        EXPECT_EQ(static_cast<std::streamoff>(in.tellg()), c.position);
    }
}

TEST_F(Forms, XmlRefusalsOfEveryKind) {
    struct Case {
        const char* key;
        const char* xml;
        // Starts as the prefix that differs by kind; the loop appends the common rest, which is
        // why it takes the cases by non-const reference.
        std::string error;
    } cases[] = {
        {"Sigmoid", R"(<layer type="sigmoid"/>)", "SigmoidLayer::"},
        {"Tanh", R"(<layer type="Sigmoid"/>)", "TanhLayer::"},
        {"ReLU", R"(<layer type="ReLU "/>)", "ReLULayer::"},
        {"PReLU", R"(<layer type="PRELU"/>)", "PReLULayer::"},
        {"Softmax", R"(<layer type="SoftMax"/>)", "Softmax::"},
        {"Print", R"(<layer type="print" layer_name="x"/>)", "PrintLayer::"},
        {"Slice", R"(<layer type="SliceAlongTime"/>)", "SliceLayer::"},
        {"SliceAlongTime", R"(<layer type="Slice"/>)", "SliceAlongTime::"},
        {"Concat", R"(<layer type="KeepPaceConcat"/>)", "ConcatLayer::"},
        {"Merge", R"(<layer type="KeepPaceMerge" mode="add"/>)", "MergeLayer::"},
        {"KeepPaceConcat", R"(<layer type="Concat"/>)", "KeepPaceConcatLayer::"},
        {"KeepPaceMerge", R"(<layer type="Merge" mode="add"/>)", "KeepPaceMergeLayer::"},
    };
    for (Case& c : cases) {
        c.error += "load_xml() has been called for a wrong layer type - indicating an implementation error";
        SCOPED_TRACE(c.key);
        EXPECT_EQ(error_of([&] { from_xml(c.key, c.xml); }), c.error);
        // Without a type attribute the load fails earlier, with a text that names the attribute
        // and the element's tag instead of the layer class.
        EXPECT_EQ(error_of([&] { from_xml(c.key, "<layer id=\"n\"/>"); }),
                  "\"type\" i mandatory in layer");
    }
    // The tag in the message is that of the element itself, hence "node" in the Merge case. That
    // case also shows that a child called mode does not stand in for the attribute.
    const struct {
        const char* key;
        const char* xml;
        const char* error;
    } missing[] = {
        {"Print", R"(<layer type="Print"/>)", "\"layer_name\" i mandatory in layer"},
        {"Merge", R"(<node type="Merge"><mode>add</mode></node>)", "\"mode\" i mandatory in node"},
        {"KeepPaceMerge", R"(<layer type="KeepPaceMerge"/>)", "\"mode\" i mandatory in layer"},
    };
    for (const auto& m : missing) EXPECT_EQ(error_of([&] { from_xml(m.key, m.xml); }), m.error) << m.key;
}

// The whole text has to convert, so a blank before or after the number is refused. An element that
// is present but empty is an error too, whereas an absent one gives the default. The two large
// integers are each one past the limit of their field: 2^64 for step and 2^31 for start.
TEST_F(Forms, FieldTextsGoThroughLexicalCast) {
    const struct {
        const char* key;
        const char* xml;
    } bad[] = {
        {"Sigmoid", R"(<layer type="Sigmoid"><slope></slope></layer>)"},
        {"Sigmoid", R"(<layer type="Sigmoid"><bias>1.5 </bias></layer>)"},
        {"Tanh", R"(<layer type="Tanh"><slope>one</slope></layer>)"},
        {"PReLU", R"(<layer type="PReLU"><a>0x1p3</a></layer>)"},
        {"Softmax", R"(<layer type="Softmax"><temperature>1e</temperature></layer>)"},
        {"Slice", R"(<layer type="Slice"><axis>1.0</axis></layer>)"},
        {"Slice", R"(<layer type="Slice"><step>18446744073709551616</step></layer>)"},
        {"SliceAlongTime", R"(<layer type="SliceAlongTime"><start>2147483648</start></layer>)"},
        {"SliceAlongTime", R"(<layer type="SliceAlongTime"><end>--1</end></layer>)"},
        {"Concat", R"(<layer type="Concat"><axis>x</axis></layer>)"},
        {"KeepPaceConcat", R"(<layer type="KeepPaceConcat"><axis> 0</axis></layer>)"},
    };
    for (const auto& b : bad) EXPECT_THROW(from_xml(b.key, b.xml), boost::bad_lexical_cast) << b.xml;

    const struct {
        const char* text;
        float value;
    } good[] = {{"NaN", std::numeric_limits<float>::quiet_NaN()},
                {"-Inf", -std::numeric_limits<float>::infinity()},
                {"infinity", std::numeric_limits<float>::infinity()},
                {"+2.5e-3", 2.5e-3f}};
    // These spellings are accepted: NaN and infinity in mixed case, and an explicit plus sign.
    for (const auto& g : good) {
        const auto layer = from_xml("PReLU", std::string(R"(<layer type="PReLU"><a>)") + g.text + "</a></layer>");
        const float a = static_cast<PReLULayer&>(*layer).a;
        // NaN needs its own branch because EXPECT_EQ on two NaNs fails.
        if (std::isnan(g.value))
            EXPECT_TRUE(std::isnan(a));
        else
            EXPECT_EQ(a, g.value) << g.text;
    }
}

// lexical_cast to an unsigned type accepts a minus sign and wraps, so "-1" becomes 2^64 - 1.
// Loading therefore succeeds, and the error comes only from forward, where that start lies far
// beyond the 4 rows of the batch.
TEST_F(Forms, ASliceStartOfMinusOneWrapsAndIsRefusedByTheStartCheck) {
    const auto layer = from_xml("Slice", R"(<layer type="Slice"><start>-1</start><end>2</end></layer>)");
    EXPECT_EQ(static_cast<SliceLayer&>(*layer).start, 18446744073709551615u);
    EXPECT_EQ(error_of([&] { layer->forward(MinibatchList{batch(Eigen::MatrixXf::Ones(4, 2))}); }),
              "Invalid start is specified");
}

TEST_F(Forms, ShortRecordsAreRefusedWithTheirLabel) {
    for (const Sample& s : samples()) {
        const std::string type = s.layer->get_type();
        const std::string bytes = binary_of(*s.layer);
        const std::string label = type == "SliceAlongTime" ? "Truncate Merge Layer" : type + " Layer";
        // Stops one byte short of the full record, which would load without an error. Cuts inside
        // the label, a length, a number or a string must all give the same text; the Print sample
        // alone has 27 such cuts.
        for (std::size_t n = 0; n < bytes.size(); ++n)
            EXPECT_EQ(error_of([&] { from_binary(type, bytes.substr(0, n)); }),
                      "invalid format (expected \"" + label + "\")")
                << type << ", " << n << " bytes";
    }
}

}  // namespace
