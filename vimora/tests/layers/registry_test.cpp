// The kinds that regist_layer_kinds() puts in the registries, the product layer as the speaker
// embedding's hook, and the shared-memory forms in a test segment.
#include <typeindex>

#include "layers_fixture.h"
#include "sm_segment.h"
#include "vimora/builder.h"
#include "vimora/framescore/nnlayer/bias.h"
#include "vimora/framescore/nnlayer/embedding.h"
#include "vimora/framescore/nnlayer/fullyconnected.h"
#include "vimora/framescore/nnlayer/layer_kinds.h"
#include "vimora/framescore/nnlayer/maxpooling.h"
#include "vimora/framescore/nnlayer/prod.h"

namespace registry_test {

using namespace vimora_test;
using namespace vimora::impl_host;
using vimora::Builder;

namespace {

// Builds a layer the way a model loader would, by looking up its kind in the given registry and
// handing the factory a name and a stream. regist_layer_kinds() has to run first, which is why the
// tests here that use a registry begin with it.
template <class Registry>
std::unique_ptr<NNLayer> build(const std::string& kind, const std::string& bytes) {
    std::istringstream in(bytes);
    return Builder<Registry>::get_factory(kind)("n", nullptr, in);
}

// The argument is a reference to a polymorphic base, so typeid gives the class of the object
// behind it, not NNLayer.
std::type_index type_of(const NNLayer& layer) { return std::type_index(typeid(layer)); }

RowMajorMatrixXf weights() {
    RowMajorMatrixXf W(3, 2);
    W << 1, 2, 3, 4, 5, 6;
    return W;
}
// The record takes 82 bytes: 14 for the name, 16 for the weight's counts, 24 for its six floats,
// then 16 and 12 for the bias. Its first 30 bytes thus end just before the first weight value,
// which is the cut used for the failing load.
const std::string fc_record =
    "FullyConnected" + float_record(weights()) + float_record(as_column(Eigen::Vector3f(0.5f, 0, -1)));

TEST(DenseRegistry, PlainKindsAreServedByTheirCompressedClasses) {
    vimora::regist_layer_kinds();
    RowMajorMatrixXf table(2, 3);
    table << 1, 2, 3, 10, 20, 30;
    // A row pairs the kind asked for and its bytes with the class and the type name expected back.
    // The two differ for FullyConnected, Embedding and Prod, whose plain records come back as
    // compressed layers, while Bias and the pooling layers keep their own class.
    struct Case {
        std::string kind, bytes;
        std::type_index type;
        std::string type_text;
    };
    const Case cases[] = {
        {"FullyConnected", fc_record, typeid(CompressedFullyConnectedLayer), "CompressedFullyConnected"},
        {"CompressedFullyConnected", binary_of(CompressedFullyConnectedLayer(from_binary<FullyConnectedLayer>(fc_record))),
         typeid(CompressedFullyConnectedLayer), "CompressedFullyConnected"},
        {"Embedding", "Embedding" + float_record(table), typeid(CompressedEmbeddingLayer), "CompressedEmbedding"},
        {"Prod", "Prod" + float_record(as_column(Eigen::Vector2f(2, 3))), typeid(CompressedProdLayer), "CompressedProd"},
        {"Bias", "Bias" + float_record(as_column(Eigen::Vector2f(2, 3))), typeid(BiasLayer), "Bias"},
        {"MaxPooling1D", "MaxPooling1D" + raw_bytes(std::uint64_t{2}), typeid(MaxPooling1DLayer), "MaxPooling1D"},
        {"MaxPooling2D", "MaxPooling2D" + raw_bytes(std::uint64_t{2}) + raw_bytes(std::uint64_t{1}),
         typeid(MaxPooling2DLayer), "MaxPooling2D"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const auto layer = build<vimora::NNLayerBuilder>(c.kind, c.bytes);
        EXPECT_EQ(type_of(*layer), c.type);
        EXPECT_EQ(layer->get_type(), c.type_text);
        // A one-row input would not fit several of these layers either, so the expected text also
        // shows that the number of streams is checked before the dimensions.
        EXPECT_EQ(error_of([&] { layer->forward(MinibatchList{batch(column({1})), batch(column({1}))}); }),
                  "Layer " + c.type_text + " does not accept multiple input streams");
    }
    // The compressed class must read the plain record and give the results of the plain layer, and
    // its errors carry the compressed name.
    const auto fc = build<vimora::NNLayerBuilder>("FullyConnected", fc_record);
    EXPECT_EQ(run(*fc, column({1, 1})), column({3.5f, 7, 10}));
    EXPECT_EQ(error_of([&] { run(*fc, column({1, 1, 1})); }),
              "Dimension mismatch in layer CompressedFullyConnected");
    // A failed load yields no layer.
    EXPECT_THROW(build<vimora::NNLayerBuilder>("FullyConnected", fc_record.substr(0, 30)),
                 vimora::BaseRuntimeError);

    const auto q = build<vimora::QuantizedNNLayerBuilder>("FullyConnected", fc_record);
    EXPECT_EQ(type_of(*q), std::type_index(typeid(QuantizedFullyConnectedLayer)));
    // The quantized layer is written out and loaded again under its own kind. The comparison is
    // bit by bit because any change in the stored values would be a loss in the round trip.
    const auto q2 = build<vimora::QuantizedNNLayerBuilder>("QuantizedFullyConnected", binary_of(*q));
    EXPECT_TRUE(same_bits(run(*q2, column({1, 1})), run(*q, column({1, 1}))));
}

// The speech models hand the speaker embedding to the layer "prod1" through set_bias; from then
// on every frame is multiplied by it.
TEST(DenseRegistry, TheProductHookMultipliesByTheEmbedding) {
    vimora::regist_layer_kinds();
    // The layer starts with ones, so a set_bias without effect would return x unchanged.
    const auto prod1 = build<vimora::NNLayerBuilder>("Prod", "Prod" + float_record(as_column(Eigen::Vector3f(1, 1, 1))));
    prod1->set_bias(Eigen::Vector3f(0.5f, 2, -3));
    Eigen::MatrixXf x(3, 2);
    x << 1, 2, 3, 4, 5, 6;
    Eigen::MatrixXf want(3, 2);
    // Each row is multiplied by its own value: (1, 2) by 0.5, (3, 4) by 2 and (5, 6) by -3.
    want << 0.5f, 1, 6, 8, -15, -18;
    EXPECT_EQ(run(*prod1, x), want);
    // The length is fixed by the loaded record. The message gives the 3 values held and the 2
    // offered, and the refused call must leave the earlier bias in use.
    EXPECT_EQ(error_of([&] { prod1->set_bias(Eigen::Vector2f(1, 2)); }), "Bias size does not match. (3 , 2)");
    EXPECT_EQ(run(*prod1, x), want);  // kept
}

// ---- Shared memory -------------------------------------------------------------------------------

class DenseShared : public SegmentTest {};

TEST_F(DenseShared, BuiltAndFoundLayersComputeAlike) {
    vimora::regist_layer_kinds();
    RowMajorMatrixXf table(2, 3);
    table << 1, 2, 3, 10, 20, 30;
    struct Case {
        std::string kind, bytes;
        Eigen::MatrixXf input;
        // The full names of the shared objects that building this layer has to create: the root's
        // prefix, the layer name and the field.
        std::set<std::string> objects;
    };
    const Case cases[] = {
        {"FullyConnected", fc_record, column({1, 1}),
         {"F::n::weight", "F::n::weight_rows", "F::n::weight_cols", "F::n::bias", "F::n::bias_size"}},
        {"Embedding", "Embedding" + float_record(table), Eigen::RowVector3f(2, 0, 1),
         {"E::n::weight", "E::n::weight_rows", "E::n::weight_cols"}},
    };
    // The names add up over the cases, because both layers are built in the same segment and the
    // first one's objects are still there when the second is checked.
    std::set<std::string> made;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        // The first letter of the kind becomes the prefix, F or E. It keeps the two layers apart,
        // since both are called n.
        const SMManager manager = root(c.kind.substr(0, 1));
        std::istringstream in(c.bytes);
        // Building comes first, as it reads the record and creates the objects. The finder gets no
        // stream and can only attach to what is already there.
        const auto built = Builder<vimora::SMNNLayerBuilder>::get_factory(c.kind)("n", manager, nullptr, in);
        const auto found = Builder<vimora::SMNNLayerFinder>::get_factory(c.kind)("n", manager);
        made.insert(c.objects.begin(), c.objects.end());
        EXPECT_EQ(object_names(*segment_), made);
        EXPECT_TRUE(same_bits(run(*built, c.input), run(*found, c.input)));
        // Comparing with a layer outside shared memory as well catches an error that the built and
        // the found layer have in common.
        EXPECT_TRUE(same_bits(run(*found, c.input), run(*build<vimora::NNLayerBuilder>(c.kind, c.bytes), c.input)));
        // The plain record is what the shared-memory layers write.
        EXPECT_EQ(binary_of(*found), c.bytes);
        // Building twice under one name fails and leaves the first objects.
        std::istringstream again(c.bytes);
        // The second stream holds the complete record again, so the failure comes from the names
        // being taken and not from missing bytes.
        EXPECT_ANY_THROW(Builder<vimora::SMNNLayerBuilder>::get_factory(c.kind)("n", manager, nullptr, again));
        EXPECT_EQ(object_names(*segment_), made);
    }
}

TEST_F(DenseShared, MissingObjectsAndWrongCountsAreRefused) {
    // The order of the rows is the order in which the layer looks for its objects; the loop below
    // depends on it.
    std::vector<std::pair<std::string, std::string>> fields = {
        {"weight", "SMFullyConnectedLayer::weight data does not exist in shared memory."},
        {"weight_rows", "SMFullyConnectedLayer::weight_rows data does not exist in shared memory."},
        {"weight_cols", "SMFullyConnectedLayer::weight_cols data does not exist in shared memory."},
        {"bias", "SMFullyConnectedLayer::bias data does not exist in shared memory."},
        {"bias_size", "SMFullyConnectedLayer::bias_size data does not exist in shared memory."},
    };
    const SMManager manager = root().child("n");
    // At step k the first k objects exist, so the load has to complain about field k. That field
    // is then created for the next step. The first step finds nothing and names the weight; after
    // the last one the set is complete.
    for (std::size_t present = 0; present < fields.size(); ++present) {
        SMFullyConnectedLayer layer("n", root());
        EXPECT_EQ(error_of([&] { layer.load_shared_memory(); }), fields[present].second);
        const std::string& field = fields[present].first;
        // The values form a 3 x 2 weight of ones and a bias of three zeros, so the input (1, 1)
        // gives 2 in each row once the loop is done.
        if (field == "weight") manager.construct<float>(field)[6](1.0f);
        else if (field == "bias") manager.construct<float>(field)[3](0.0f);
        else manager.construct<std::int32_t>(field)(field == "weight_cols" ? 2 : 3);
    }
    SMFullyConnectedLayer found("n", root());
    found.load_shared_memory();
    EXPECT_EQ(run(found, column({1, 1})), column({2, 2, 2}));

    // Counts that disagree with the arrays found.
    *manager.find<std::int32_t>("weight_cols").first = 3;
    // The array still holds 6 values while the counts now ask for 3 x 3 = 9.
    EXPECT_EQ(error_of([&] { SMFullyConnectedLayer("n", root()).load_shared_memory(); }),
              "SMFullyConnectedLayer::weight holds 6 values, not 3 x 3");
    *manager.find<std::int32_t>("weight_cols").first = 2;
    *manager.find<std::int32_t>("bias_size").first = 2;
    // The weight's column count is put back first, or its error would come before the one about
    // the bias.
    EXPECT_EQ(error_of([&] { SMFullyConnectedLayer("n", root()).load_shared_memory(); }),
              "SMFullyConnectedLayer::bias holds 3 values, not 2 x 1");

    const std::pair<const char*, const char*> embedding_fields[] = {
        {"weight", "SMEmbeddingLayer::weight data does not exist in shared memory."},
        {"weight_rows", "SMEmbeddingLayer::weight_rows data does not exist in shared memory."},
        {"weight_cols", "SMEmbeddingLayer::weight_cols data does not exist in shared memory."},
    };
    const SMManager table = root().child("e");
    for (const auto& [field, message] : embedding_fields) {
        EXPECT_EQ(error_of([&] { SMEmbeddingLayer("e", root()).load_shared_memory(); }), message);
        // Four values against counts of 1 and 3: the loop leaves a complete set of objects that do
        // not agree, which the check after it relies on.
        if (std::string(field) == "weight") table.construct<float>(field)[4](1.0f);
        else table.construct<std::int32_t>(field)(std::string(field) == "weight_rows" ? 1 : 3);
    }
    EXPECT_EQ(error_of([&] { SMEmbeddingLayer("e", root()).load_shared_memory(); }),
              "SMEmbeddingLayer::weight holds 4 values, not 1 x 3");

    // One element serves both layers, since neither of them can be loaded from XML.
    const ParsedXml xml(R"(<layer type="FullyConnected" id="n"><weight>1</weight><bias>1</bias></layer>)");
    EXPECT_EQ(error_of([&] { SMFullyConnectedLayer("x", root()).load_xml(xml.element()); }), "NOT IMPLEMENTED");
    EXPECT_EQ(error_of([&] { SMEmbeddingLayer("x", root()).load_xml(xml.element()); }), "NOT IMPLEMENTED");
}

TEST_F(DenseShared, ABuildThatFailsHalfWayLeavesNothingBehind) {
    // "bias" is taken already: the load's "weight", "weight_rows" and "weight_cols" go again.
    root().child("n").construct<float>("bias")[1](0.0f);
    SMFullyConnectedLayer layer("n", root());
    std::istringstream in(fc_record);
    // The layer is still alive when the names are compared, so the clean-up has to happen in the
    // failed load and cannot be left to the destructor. The bias made beforehand belongs to
    // someone else and must stay.
    EXPECT_ANY_THROW(layer.load_binary(in));
    EXPECT_EQ(object_names(*segment_), (std::set<std::string>{"M::n::bias"}));
}

}  // namespace

}  // namespace registry_test
