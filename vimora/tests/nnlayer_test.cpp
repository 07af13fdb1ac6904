/*
 * Checks what the NNLayer base class provides to derived layers, using a fake layer: name and
 * type, calls that are refused unless overridden, and the XML and binary stream entry points. The
 * stream functions wrap the virtual load and dump methods of the layer, and the XML traits place
 * the layer element inside a parent node. Round trips and damaged documents show what these
 * wrappers require.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "fake_layers.h"
#include "vimora/error.h"

using namespace vimora;
using namespace vimora_test;

TEST(NNLayer, BaseBehaviour) {
    FakeLayer layer("l1", "Fake");
    EXPECT_EQ(layer.get_name(), "l1");
    EXPECT_EQ(layer.get_type(), "Fake");
    EXPECT_EQ(layer.create_state(), nullptr);
    EXPECT_FALSE(layer.is_variable_length());
    const auto input = std::make_shared<Minibatch>(Eigen::MatrixXf::Ones(2, 3));
    // Pointers are compared, so both forms of forward must return the same object when the state
    // is null.
    EXPECT_EQ(layer.forward({input}, nullptr), layer.forward({input}));
    layer.retype("CompressedFake");
    EXPECT_EQ(layer.get_type(), "CompressedFake");
    const FakeLayer copy(layer);
    EXPECT_EQ(copy.get_name(), "l1");
    EXPECT_EQ(copy.get_type(), "CompressedFake");

    // Pairs a call with the qualified function name its error must carry, so an error raised by a
    // different method would be noticed.
    for (const auto& [call, function] :
         std::vector<std::pair<std::function<void()>, std::string>>{
             {[&] { layer.backward(); }, "vimora::impl_host::NNLayer::backward"},
             {[&] { layer.update(); }, "vimora::impl_host::NNLayer::update"},
             {[&] { layer.set_bias(Eigen::VectorXf::Zero(2)); }, "vimora::impl_host::NNLayer::set_bias"},
         }) {
        try {
            call();
            FAIL() << function;
        } catch (const BaseRuntimeError& e) {
            EXPECT_STREQ(e.what(), "Not implemented");
            EXPECT_EQ(e.function, function);
            EXPECT_STREQ(e.file, "vimora/include/vimora/framescore/nnlayer/nnlayer");
        }
    }
}

TEST(NNLayer, XmlFaceRoundTrip) {
    FakeLayer out("conv1", "Fake");
    std::ostringstream text;
    out.dump_xml_stream(text, "anything");
    // The caller chooses the root element name, and loading is not told it, so the reader cannot
    // insist on a particular one.
    EXPECT_EQ(text.str(), "<?xml version=\"1.0\"?>\n<anything>\n\t<layer type=\"Fake\" id=\"conv1\"/>\n</anything>\n\n");
    FakeLayer in("x", "Fake");
    std::istringstream back(text.str());
    in.load_xml_stream(back);
    EXPECT_EQ(in.loaded_id, "conv1");
}

TEST(NNLayer, XmlTraitsDumpReplacesChildrenKeepsAttributes) {
    XmlDocument document;
    // rapidxml parses in place and keeps pointers into the text, so it needs a modifiable string
    // that stays alive as long as the document is used.
    std::string text = R"(<root keep="1"><old/><older/></root>)";
    document.parse<0>(text.data());
    XmlNode* root = document.first_node();
    FakeLayer layer("fc", "Fake");
    XmlStoreTraits<impl_host::NNLayer>::dump(root, layer);
    ASSERT_NE(root->first_node(), nullptr);
    // First and last child being the same node means both old children are gone and a single layer
    // element remains.
    EXPECT_EQ(root->first_node(), root->last_node());
    EXPECT_EQ(fetch_attribute(root->first_node(), "id"), "fc");
    EXPECT_EQ(fetch_attribute(root, "keep"), "1");

    XmlDocument detached_owner;
    // This node is allocated but never appended, so it has no parent, and the dump into it is
    // refused.
    XmlNode* detached = detached_owner.allocate_node(rapidxml::node_element, "free");
    EXPECT_THROW(XmlStoreTraits<impl_host::NNLayer>::dump(detached, layer), BaseRuntimeError);
}

TEST(NNLayer, XmlTraitsLoadRefusesMissingElements) {
    FakeLayer layer("x", "Fake");
    // These give no root element, a root without children, and a root whose only child is text
    // rather than an element.
    for (const char* text : {"", "<root/>", "<root>only text</root>"}) {
        std::istringstream in(text);
        EXPECT_THROW(layer.load_xml_stream(in), BaseRuntimeError) << text;
    }
}

TEST(NNLayer, BinaryFaceCallsTheLayer) {
    // Overrides the two virtual methods with plain text so the test can see that the stream
    // functions reach them.
    struct Recorder : FakeLayer {
        Recorder() : FakeLayer("r", "Recorder") {}
        void load_binary(std::istream& s) override { s >> word; }
        void dump_binary(std::ostream& s) const override { s << "hello"; }
        std::string word;
    };
    Recorder r;
    std::stringstream io;
    r.dump_binary_stream(io);
    r.load_binary_stream(io);
    EXPECT_EQ(r.word, "hello");
}
