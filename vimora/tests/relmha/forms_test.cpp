// The units through the registries after the one-time registration: plain names build the
// compressed classes, which compute as the plain ones and write half-precision records; and
// every byte prefix of every unit's record is refused.
#include <gtest/gtest.h>

#include "relmha_fixture.h"
#include "vimora/framescore/nnlayer/glu.h"
#include "vimora/framescore/nnlayer/joint.h"
#include "vimora/framescore/nnlayer/jointhat.h"
#include "vimora/framescore/nnlayer/layer_kinds.h"
#include "vimora/framescore/nnlayer/rel_mha.h"
#include "vimora/framescore/nnlayer/rel_pos_enc.h"
#include "vimora/framescore/nnlayer/swish.h"

using namespace vimora_test;
using namespace vimora::impl_host;

namespace {

// Small sizes keep the records short. The prefix test loads a record once for each of its bytes,
// so its cost grows with the square of the record length.
constexpr Eigen::Index E = 3, D = 2, H = 4, O = 5, B = 3, d = 8;

// Registers the units once for the whole suite, while weights and inputs are rebuilt for each
// test, because GoogleTest constructs a new fixture object every time. Each input has its own
// seeded generator, so its values do not depend on the order of the members.
class LayerForms : public ::testing::Test {
protected:
    static void SetUpTestSuite() { vimora::regist_layer_kinds(); }

    JointWeights jw = joint_weights(120, E, D, H, O, B);
    RelMhaWeights rw = relmha_weights(121, d, 2, 6);
    // Rows E + D = 5, over 4 columns.
    Eigen::MatrixXf joint_input = [] {
        std::mt19937 rng(122);
        return uniform(rng, E + D, 4);
    }();
    Eigen::MatrixXf relmha_input = [] {
        std::mt19937 rng(123);
        return uniform(rng, 2 * d, 9);
    }();
};

TEST_F(LayerForms, PlainNamesBuildTheCompressedClasses) {
    struct Case {
        const char* key;
        const char* compressed;
        std::string xml, record;
        std::unique_ptr<NNLayer> plain;
        Eigen::MatrixXf input;
    };
    // Each plain unit is constructed directly from its XML, not through the registry, which would
    // hand back the compressed class. It therefore serves as an independent reference for outputs,
    // XML and record size.
    Case cases[] = {
        {"Joint", "CompressedJoint", joint_xml(jw), joint_record(jw), std::make_unique<JointLayer>("layer", Xml(joint_xml(jw)).element()), joint_input},
        {"JointHAT", "CompressedJointHAT", jointhat_xml(jw), jointhat_record(jw),
         std::make_unique<JointHATLayer>("layer", Xml(jointhat_xml(jw)).element()), joint_input},
        {"RelMHA", "CompressedRelMHA", relmha_xml(rw), relmha_record(rw),
         std::make_unique<RelMHALayer>("layer", Xml(relmha_xml(rw)).element()), relmha_input},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.key);
        // Each call starts from a state newly made by the layer it runs, so nothing carries over
        // between the compared runs.
        const Eigen::MatrixXf expected = call(*c.plain, c.input, c.plain->create_state());
        for (const bool from_xml : {true, false}) {
            SCOPED_TRACE(from_xml ? "xml" : "binary");
            // Both registries are asked for the plain name, and the type check that follows shows
            // which class was really built.
            const auto layer = from_xml ? build_xml(c.key, c.xml) : build_binary(c.key, c.record);
            EXPECT_EQ(layer->get_type(), c.compressed);
            // Not rounded: the same outputs, bit for bit.
            expect_same_bits(call(*layer, c.input, layer->create_state()), expected);
            // The XML form keeps the plain type and the plain weights.
            EXPECT_EQ(xml_of(*layer), xml_of(*c.plain));
            // Looks for the plain type in the text itself, since two equal XML strings could still
            // both carry a wrong name.
            EXPECT_NE(xml_of(*layer).find(std::string("type=\"") + c.key + "\""), std::string::npos);
            // The half-precision record: its own label; reloading it rounds once.
            const std::string half = binary_of(*layer);
            // rfind with position 0 can match only at the start, so this asks whether the record
            // begins with the compressed name.
            EXPECT_EQ(half.rfind(c.compressed, 0), 0u);
            // The label is longer than the plain one, so the saving on the weights has to outweigh
            // it.
            EXPECT_LT(half.size(), binary_of(*c.plain).size());
            const auto again = build_binary(c.compressed, half);
            EXPECT_EQ(again->get_type(), c.compressed);
            // Weights already rounded to half precision are representable there, so writing them a
            // second time must change no byte.
            EXPECT_EQ(binary_of(*again), half);
            // After the reload the weights have lost precision, so the outputs are held to a
            // tolerance; the layer before saving had to match bit for bit.
            EXPECT_LT(max_error(call(*again, c.input, again->create_state()), expected.cast<double>()), 0.05);
        }
        // The compressed XML factory reads the plain type only.
        EXPECT_NE(error_of([&] { build_xml(c.compressed, "<layer type=\"" + std::string(c.compressed) + "\"/>"); })
                      .find("has been called for a wrong layer type"),
                  std::string::npos);
    }
    // RelMHA's record ends in the empty extension block; its messages name the compressed type.
    const auto relmha = build_binary("RelMHA", relmha_record(rw));
    const std::string half = binary_of(*relmha);
    EXPECT_EQ(half.substr(half.size() - 4), std::string(4, '\0'));
    // One minibatch passed twice is enough to make two input streams.
    const auto X = std::make_shared<Minibatch>(relmha_input);
    EXPECT_EQ(error_of([&] { relmha->forward({X, X}, nullptr); }),
              "Layer CompressedRelMHA does not accept multiple input streams");
}

TEST_F(LayerForms, UnitsWithoutCompressedFormsKeepTheirTypes) {
    EXPECT_EQ(build_xml("GLU", "<layer type=\"GLU\"><slope>2</slope></layer>")->get_type(), "GLU");
    EXPECT_EQ(build_xml("Swish", "<layer type=\"Swish\"/>")->get_type(), "Swish");
    const auto enc = build_xml("RelPosEnc", "<layer type=\"RelPosEnc\" cache_frame=\"2\"/>");
    EXPECT_EQ(enc->get_type(), "RelPosEnc");
    // static_cast checks nothing at run time, so this line depends on the RelPosEnc name building
    // exactly this class.
    EXPECT_EQ(static_cast<const RelPositionalEncodingLayer&>(*enc).cache_frame, 2);
    const auto swish = build_binary("Swish", binary_of(SwishLayer("s")));
    // The slope was never set before writing, so this is the default of 1 after a trip through the
    // record.
    EXPECT_EQ(static_cast<const SwishLayer&>(*swish).slope, 1.0f);
}

TEST_F(LayerForms, EveryPrefixOfEveryRecordIsALibraryError) {
    const JointLayer joint("j", Xml(joint_xml(jw)).element());
    const JointHATLayer hat("h", Xml(jointhat_xml(jw)).element());
    const RelMHALayer relmha("a", Xml(relmha_xml(rw)).element());
    // Has no XML here; the one field is set by hand so that the record holds a chosen value.
    RelPositionalEncodingLayer enc("p");
    enc.cache_frame = 3;
    struct Case {
        const char* name;
        std::string bytes;
        // Every loader constructs a fresh layer, so a load that failed halfway leaves nothing
        // behind for the next prefix.
        std::function<void(std::istream&)> load;
    } cases[] = {
        {"Joint", binary_of(joint), [](std::istream& s) { JointLayer("r").load_binary(s); }},
        {"CompressedJoint", binary_of(CompressedJointLayer(joint)),
         [](std::istream& s) { CompressedJointLayer("r").load_binary(s); }},
        {"JointHAT", binary_of(hat), [](std::istream& s) { JointHATLayer("r").load_binary(s); }},
        {"CompressedJointHAT", binary_of(CompressedJointHATLayer(hat)),
         [](std::istream& s) { CompressedJointHATLayer("r").load_binary(s); }},
        {"GLU", binary_of(GLULayer("g")), [](std::istream& s) { GLULayer("r").load_binary(s); }},
        {"Swish", binary_of(SwishLayer("s")), [](std::istream& s) { SwishLayer("r").load_binary(s); }},
        {"RelPosEnc", binary_of(enc), [](std::istream& s) { RelPositionalEncodingLayer("r").load_binary(s); }},
        {"RelMHA", binary_of(relmha), [](std::istream& s) { RelMHALayer("r").load_binary(s); }},
        {"CompressedRelMHA", binary_of(CompressedRelMHALayer(relmha)),
         [](std::istream& s) { CompressedRelMHALayer("r").load_binary(s); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The full record must load first. Otherwise a record that is always refused would
            // pass the prefix checks below without testing truncation.
            std::istringstream whole(c.bytes);
            EXPECT_NO_THROW(c.load(whole));
        }
        // Runs from the empty stream to one byte short of the whole, so a cut inside a label, a
        // size or the weights is covered.
        for (std::size_t n = 0; n < c.bytes.size(); ++n) {
            std::istringstream in(c.bytes.substr(0, n));
            // Only the library's own error type passes. An allocation failure from a half-read
            // size, or a load that quietly accepts missing data, fails the test and reports the
            // prefix length.
            EXPECT_THROW(c.load(in), vimora::BaseRuntimeError) << n << " bytes";
        }
    }
}

}  // namespace
