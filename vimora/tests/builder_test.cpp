/*
 * Checks the registries that map a layer or node key to a factory, with one registry per tag type.
 * Fake factories, some loading a layer and some also converting it, are registered from key lists
 * in a fixed order, because a later registration of a key replaces the earlier one. The tests then
 * look keys up, run some of the factories and check sizes, product types, errors and the count of
 * live fake layers. Registries keep their content from one test to the next, so tests that add
 * keys of their own use their own tags.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "fake_layers.h"
#include "vimora/builder.h"
#include "vimora/smmanager.h"

using namespace vimora;
using namespace vimora_test;

namespace {

// A layer factory of shape 1: loads from the element when one is given.
NNLayerBuilder::Factory plain(const std::string& type) {
    // The type is captured by value because the factory outlives this call. A null element selects
    // the binary stream, which is the path that build and the nested lookup test take.
    return [type](const std::string& name, const XmlNode* element, std::istream& stream) {
        auto layer = std::make_unique<FakeLayer>(name, type);
        if (element != nullptr)
            layer->load_xml(element);
        else
            layer->load_binary(stream);
        return std::unique_ptr<impl_host::NNLayer>(std::move(layer));
    };
}

// Shape 3: the plain layer loaded, then converted into the compressed class.
NNLayerBuilder::Factory converting(const std::string& type) {
    return [type](const std::string& name, const XmlNode* element, std::istream& stream) {
        auto loaded = plain(type)(name, element, stream);
        // The cast relies on plain having made a FakeLayer. The copy takes a new type name, and
        // the loaded original is freed when the factory returns, so one live layer remains per
        // call.
        auto compressed = std::make_unique<FakeLayer>(static_cast<FakeLayer&>(*loaded));
        compressed->retype("Compressed" + type);
        return std::unique_ptr<impl_host::NNLayer>(std::move(compressed));
    };
}

SMNNLayerBuilder::Factory sm_builder(const std::string& type) {
    // The manager, the element and the stream go unused, since the tests ask these registries for
    // sizes, names and errors and never run their factories.
    return [type](const std::string& name, SMManager, const XmlNode*, std::istream&) {
        return std::unique_ptr<impl_host::NNLayer>(std::make_unique<FakeLayer>(name, type));
    };
}

SMNNLayerFinder::Factory sm_finder(const std::string& type) {
    return [type](const std::string& name, SMManager) {
        return std::unique_ptr<impl_host::NNLayer>(std::make_unique<FakeLayer>(name, type));
    };
}

// The registration order of the library's one-time routine, with fake products.
void register_in_library_order() {
    // Products of other subsystems: empty factories stand for them.
    Builder<FrameScoreParameterBuilder>::regist("VimNNpar", FrameScoreParameterBuilder::Factory());
    for (const char* node : {"AffineTransform", "FrameWindow", "RBMSample", "Reorder", "ScalarFunc",
                             "GMMQuantize", "Merge", "Softmax", "Buffering", "WordEmbedding"})
        Builder<NodeBuilder>::regist(node, NodeBuilder::Factory());
    // The pairs are key and product type. Order matters for Convolution2D and MaxPooling2D, each
    // listed twice: the 2-D type must come second to stay registered. The 42 pairs therefore give
    // 40 distinct keys.
    const std::vector<std::pair<const char*, const char*>> plain_layers = {
        {"FullyConnected", "FullyConnected"}, {"Convolution1D", "Convolution1D"},
        {"Convolution2D", "Convolution1D"}, {"Convolution2D", "Convolution2D"},
        {"Convolution3D", "Convolution3D"}, {"MaxPooling1D", "MaxPooling1D"},
        {"MaxPooling2D", "MaxPooling1D"}, {"MaxPooling2D", "MaxPooling2D"},
        {"Embedding", "Embedding"}, {"Bias", "Bias"}, {"Prod", "Prod"}, {"LSTM", "LSTM"},
        {"BLSTM", "BLSTM"}, {"LCBLSTM", "LCBLSTM"}, {"ULSTM", "ULSTM"},
        {"Attention", "Attention"}, {"SimpleAttention", "SimpleAttention"},
        {"AdditiveSelfAttention", "AdditiveSelfAttention"}, {"Joint", "Joint"},
        {"JointHAT", "JointHAT"}, {"TDNN", "TDNN"}, {"TransposeTDNN", "TransposeTDNN"},
        {"BatchNorm", "BatchNorm"}, {"LayerNorm", "LayerNorm"},
        {"GlobalLayerNorm", "GlobalLayerNorm"}, {"GLU", "GLU"}, {"Swish", "Swish"},
        {"RelPosEnc", "RelPosEnc"}, {"RelMHA", "RelMHA"}, {"Conformer", "Conformer"},
        {"Sigmoid", "Sigmoid"}, {"ReLU", "ReLU"}, {"PReLU", "PReLU"}, {"Tanh", "Tanh"},
        {"Softmax", "Softmax"}, {"Slice", "Slice"}, {"SliceAlongTime", "SliceAlongTime"},
        {"Concat", "Concat"}, {"KeepPaceConcat", "KeepPaceConcat"}, {"Merge", "Merge"},
        {"KeepPaceMerge", "KeepPaceMerge"}, {"Print", "Print"}};
    for (const auto& [key, type] : plain_layers) Builder<NNLayerBuilder>::regist(key, plain(type));
    const std::vector<std::pair<const char*, const char*>> compressed = {
        {"FullyConnected", "CompressedFullyConnected"}, {"Convolution2D", "CompressedConvolution2D"},
        {"Embedding", "CompressedEmbedding"}, {"Prod", "CompressedProd"}, {"LSTM", "CompressedLSTM"},
        {"BLSTM", "CompresserdBLSTM"}, {"LCBLSTM", "CompressedLCBLSTM"}, {"ULSTM", "CompressedULSTM"},
        {"Attention", "CompressedAttention"}, {"SimpleAttention", "CompressedSimpleAttention"},
        {"AdditiveSelfAttention", "CompressedAdditiveSelfAttention"}, {"Joint", "CompressedJoint"},
        {"JointHAT", "CompressedJointHAT"}, {"TDNN", "CompressedTDNN"},
        {"TransposeTDNN", "CompressedTransposeTDNN"}, {"BatchNorm", "CompressedBatchNorm"},
        {"LayerNorm", "CompressedLayerNorm"}, {"GlobalLayerNorm", "CompressedGlobalLayerNorm"},
        {"RelMHA", "CompressedRelMHA"}, {"Conformer", "CompressedConformer"}};
    for (const auto& [key, compressed_key] : compressed) {
        // The converter takes over a key that already has a plain factory and adds no entry, while
        // the compressed key is new. These 20 pairs raise the count from 40 to 60.
        Builder<NNLayerBuilder>::regist(key, converting(key));
        Builder<NNLayerBuilder>::regist(compressed_key, plain(compressed_key));
    }
    for (const char* key : {"FullyConnected", "QuantizedFullyConnected", "Convolution1D",
                            "Convolution2D", "QuantizedConvolution1D", "LSTM", "QuantizedLSTM",
                            "BLSTM", "QuantizedBLSTM", "LCBLSTM", "QuantizedLCBLSTM", "ULSTM",
                            "QuantizedULSTM"})
        Builder<QuantizedNNLayerBuilder>::regist(key, plain(key));
    for (const char* node : {"AffineTransform", "Softmax", "WordEmbedding"})
        Builder<SMNodeBuilder>::regist(node, SMNodeBuilder::Factory());
    for (const char* node : {"AffineTransform", "Softmax", "WordEmbedding"})
        Builder<SMNodeFinder>::regist(node, SMNodeFinder::Factory());
    // ReLU and PReLU occur twice here and once more at the end, so 12 registrations leave 8
    // entries.
    for (const char* key : {"FullyConnected", "Convolution3D", "Embedding", "BLSTM", "LCBLSTM",
                            "ReLU", "PReLU", "AdditiveSelfAttention", "ReLU", "PReLU"})
        Builder<SMNNLayerBuilder>::regist(key, sm_builder(key));
    for (const char* key : {"FullyConnected", "Convolution3D", "Embedding", "BLSTM", "LCBLSTM",
                            "ReLU", "PReLU", "AdditiveSelfAttention"})
        Builder<SMNNLayerFinder>::regist(key, sm_finder(key));
    for (const char* key : {"ReLU", "PReLU"}) Builder<SMNNLayerBuilder>::regist(key, sm_builder(key));
}

std::unique_ptr<impl_host::NNLayer> build(const std::string& key) {
    std::istringstream empty;
    return Builder<NNLayerBuilder>::get_factory(key)("layer", nullptr, empty);
}

}  // namespace

TEST(Builder, LibraryOrderGivesTheRegistrySizesAndKeys) {
    register_in_library_order();
    register_in_library_order();  // registering again replaces one for one
    EXPECT_EQ(Builder<NNLayerBuilder>::size(), 60u);
    EXPECT_EQ(Builder<QuantizedNNLayerBuilder>::size(), 13u);
    EXPECT_EQ(Builder<SMNNLayerBuilder>::size(), 8u);
    EXPECT_EQ(Builder<SMNNLayerFinder>::size(), 8u);
    EXPECT_EQ(Builder<NodeBuilder>::size(), 10u);
    EXPECT_EQ(Builder<SMNodeBuilder>::size(), 3u);
    EXPECT_EQ(Builder<SMNodeFinder>::size(), 3u);
    EXPECT_EQ(Builder<FrameScoreParameterBuilder>::size(), 1u);
    // The keys come back sorted, whatever the order of registration: FullyConnected is registered
    // first but listed fifth.
    EXPECT_EQ(Builder<SMNNLayerFinder>::names(),
              (std::vector<std::string>{"AdditiveSelfAttention", "BLSTM", "Convolution3D",
                                        "Embedding", "FullyConnected", "LCBLSTM", "PReLU", "ReLU"}));

    EXPECT_TRUE(Builder<NNLayerBuilder>::has_factory("CompresserdBLSTM"));
    EXPECT_FALSE(Builder<NNLayerBuilder>::has_factory("CompressedBLSTM"));
    try {
        build("CompressedBLSTM");
        FAIL();
    } catch (const BuilderNotFound& e) {
        EXPECT_STREQ(e.what(), "CompressedBLSTM is not registered in the builder");
        EXPECT_STREQ(e.file, "vimora/include/vimora/builder");
        EXPECT_EQ(e.line, 46u);
    }
    // Softmax has factories in the layer and node registries, and Print in the layer one, but a
    // lookup stays within the tag asked for.
    EXPECT_THROW(Builder<SMNNLayerBuilder>::get_factory("Softmax"), BuilderNotFound);
    EXPECT_THROW(Builder<SMNNLayerBuilder>::get_factory("Print"), BuilderNotFound);

    // Later registrations won: the compressed converters and the 2-D classes.
    EXPECT_EQ(build("FullyConnected")->get_type(), "CompressedFullyConnected");
    // Three registrations competed for this key: products of type Convolution1D and Convolution2D,
    // then the converter, whose type name is Compressed plus the key.
    EXPECT_EQ(build("Convolution2D")->get_type(), "CompressedConvolution2D");
    EXPECT_EQ(build("MaxPooling2D")->get_type(), "MaxPooling2D");
    EXPECT_EQ(build("Sigmoid")->get_type(), "Sigmoid");
    // Each built layer was a temporary that ended with its statement, and the converters freed
    // their originals, so the count is back at zero.
    EXPECT_EQ(live_fake_layers.load(), 0);
}

// A tag of its own gives a registry that starts empty, so the counts below do not depend on the
// other tests.
struct CountTag {
    using Product = int;
    using Factory = std::function<std::unique_ptr<int>()>;
};

TEST(Builder, RegistReturnsTheCountAndReplaces) {
    const auto one = [] { return std::make_unique<int>(1); };
    const auto two = [] { return std::make_unique<int>(2); };
    EXPECT_EQ(Builder<CountTag>::regist("a", one), 1);
    EXPECT_EQ(Builder<CountTag>::regist("b", one), 2);
    // The key a exists already: the count stays 2 and the factory changes, which the next line
    // shows by its product.
    EXPECT_EQ(Builder<CountTag>::regist("a", two), 2);
    EXPECT_EQ(*Builder<CountTag>::get_factory("a")(), 2);
    try {
        Builder<CountTag>::get_factory("");
        FAIL();
    } catch (const BuilderNotFound& e) {
        EXPECT_STREQ(e.what(), " is not registered in the builder");
    }
}

// Separate from NNLayerBuilder, so the keys used below cannot alter the sizes counted for the
// library's registry, whatever order the tests run in.
struct NestedTag {
    using Product = impl_host::NNLayer;
    using Factory = NNLayerBuilder::Factory;
};

TEST(Builder, AFactoryMayLookUpItsOwnRegistry) {
    Builder<NestedTag>::regist("Sub", plain("Sub"));
    Builder<NestedTag>::regist("Block", [](const std::string& name, const XmlNode*, std::istream& s) {
        // Like a block layer loading its sub-layers: registers and looks up while running.
        auto sub = Builder<NestedTag>::get_factory("Sub")(name + "::sub", nullptr, s);
        // This adds an entry while a factory from the same registry is running, so a registry
        // holding a non-recursive lock during the call would hang here.
        Builder<NestedTag>::regist("Extra", plain("Extra"));
        return sub;
    });
    std::istringstream empty;
    const auto layer = Builder<NestedTag>::get_factory("Block")("b", nullptr, empty);
    EXPECT_EQ(layer->get_name(), "b::sub");
    EXPECT_TRUE(Builder<NestedTag>::has_factory("Extra"));
}

TEST(Builder, AFailingFactoryLeaksNothing) {
    // The return type is spelled out because the lambda returns a unique_ptr to FakeLayer, which
    // has to convert to the base layer's pointer.
    Builder<NestedTag>::regist("Broken", [](const std::string& name, const XmlNode* element,
                                           std::istream&) -> std::unique_ptr<impl_host::NNLayer> {
        auto layer = std::make_unique<FakeLayer>(name, "Broken");
        layer->load_xml(element);  // the element lacks "id": raises, the layer is freed
        return layer;
    });
    XmlDocument document;
    // rapidxml parses in place and its nodes point into the buffer, so the text must be writable
    // and live as long as the document is used.
    std::string text = "<layer type='Broken'/>";
    document.parse<0>(text.data());
    std::istringstream empty;
    EXPECT_THROW(Builder<NestedTag>::get_factory("Broken")("x", document.first_node(), empty),
                 BaseRuntimeError);
    // Unwinding destroys the unique_ptr inside the factory, so the half-loaded layer is gone
    // before the exception reaches the test.
    EXPECT_EQ(live_fake_layers.load(), 0);
}
