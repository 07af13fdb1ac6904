// The registrations: every key builds its class with its type text, also after registering
// twice; the shared-memory forms of ReLU and PReLU.
#include <typeindex>

#include "shape_fixture.h"
#include "sm_segment.h"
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

namespace {

// Checks what the registries return for a key, for ordinary layers and for those in shared memory.
// Registering twice must leave the registry size as it was, and each key must then build its own
// class from a minimal element. The shared-memory tests build a layer under a name and a manager,
// then look it up through SMNNLayerFinder with the same manager. They need the segment from
// SegmentTest::SetUp and the registration before the first lookup.
TEST(Registrations, EveryKeyBuildsItsClassAfterRegisteringTwice) {
    vimora::regist_layer_kinds();
    const std::size_t size = Builder<vimora::NNLayerBuilder>::size();
    vimora::regist_layer_kinds();
    EXPECT_EQ(Builder<vimora::NNLayerBuilder>::size(), size);
    const struct {
        const char* key;
        std::type_index type;
        // Attributes the loader insists on, with a leading blank because the text is pasted
        // directly after the type attribute.
        const char* attributes;
    } table[] = {
        {"Sigmoid", typeid(SigmoidLayer), ""},
        {"Tanh", typeid(TanhLayer), ""},
        {"ReLU", typeid(ReLULayer), ""},
        {"PReLU", typeid(PReLULayer), ""},
        {"Softmax", typeid(SoftmaxLayer), ""},
        {"Print", typeid(PrintLayer), " layer_name=\"p\""},
        {"Slice", typeid(SliceLayer), ""},
        {"SliceAlongTime", typeid(SliceAlongTime), ""},
        {"Concat", typeid(ConcatLayer), ""},
        {"Merge", typeid(MergeLayer), " mode=\"add\""},
        {"KeepPaceConcat", typeid(KeepPaceConcatLayer), ""},
        {"KeepPaceMerge", typeid(KeepPaceMergeLayer), " mode=\"add\""},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.key);
        const ParsedXml xml(std::string("<layer type=\"") + row.key + "\"" + row.attributes + "/>");
        std::istringstream none;
        const auto layer = Builder<vimora::NNLayerBuilder>::get_factory(row.key)("name", xml.element(), none);
        // typeid on a reference to a polymorphic class gives the class of the object, so this
        // tells the layers apart where the static type is NNLayer for each row.
        const NNLayer& built = *layer;
        EXPECT_EQ(std::type_index(typeid(built)), row.type);
        EXPECT_EQ(layer->get_type(), row.key);
        EXPECT_EQ(layer->get_name(), "name");
    }
    // The two kinds with shared-memory forms need both entries: the builder stores a layer and the
    // finder reopens it.
    for (const char* key : {"ReLU", "PReLU"}) {
        EXPECT_TRUE(Builder<vimora::SMNNLayerBuilder>::has_factory(key));
        EXPECT_TRUE(Builder<vimora::SMNNLayerFinder>::has_factory(key));
    }
    for (const char* key : {"Softmax", "Print", "Sigmoid", "Tanh"})
        EXPECT_FALSE(Builder<vimora::SMNNLayerBuilder>::has_factory(key)) << key;
}

class SharedMemoryForms : public SegmentTest {
protected:
    // The base set-up goes first, as the tests call root(). Registering again before each test is
    // harmless, since a repeat adds no entries.
    void SetUp() override {
        SegmentTest::SetUp();
        vimora::regist_layer_kinds();
    }
};

TEST_F(SharedMemoryForms, PReLUKeepsItsSlopeInTheSegment) {
    // Building and finding must use the same manager and the same layer name; together they locate
    // the stored value.
    const SMManager layer_manager = root().child("layer", 0);
    const ParsedXml xml(R"(<layer type="PReLU"><a>0.5</a></layer>)");
    std::istringstream none;
    const auto built = Builder<vimora::SMNNLayerBuilder>::get_factory("PReLU")("act", layer_manager,
                                                                               xml.element(), none);
    EXPECT_EQ(static_cast<PReLULayer&>(*built).a, 0.5f);
    // The finder gets neither XML nor a record, so the slope it uses can only come from the
    // segment.
    const auto found = Builder<vimora::SMNNLayerFinder>::get_factory("PReLU")("act", layer_manager);
    EXPECT_EQ(typeid(*found), typeid(PReLULayer));
    EXPECT_EQ(found->get_name(), "act");
    // Negative input is scaled by the stored slope and positive input passes: -4 * 0.5 = -2, and 2
    // stays 2.
    EXPECT_EQ(found->forward(MinibatchList{batch(column({-4.0f, 2.0f}))})->content, column({-2.0f, 2.0f}));

    // Binary too; a name that is not in the segment is refused.
    std::istringstream record("PReLU" + raw_bytes(-1.5f));
    // The returned layer is dropped at once. The lookup below still finds -1.5, so the value does
    // not depend on the life of the object that stored it.
    Builder<vimora::SMNNLayerBuilder>::get_factory("PReLU")("other", layer_manager, nullptr, record);
    EXPECT_EQ(static_cast<PReLULayer&>(*Builder<vimora::SMNNLayerFinder>::get_factory("PReLU")(
                  "other", layer_manager)).a,
              -1.5f);
    EXPECT_EQ(error_of([&] { Builder<vimora::SMNNLayerFinder>::get_factory("PReLU")("missing", layer_manager); }),
              "PReLULayer::a data does not exist in shared memory.");
    // A load that fails stores nothing.
    std::istringstream broken("PReLX" + raw_bytes(1.0f));
    // Only the label is wrong; the float after it is complete. A builder that stored the value
    // before checking the label would leave something for the finder below.
    EXPECT_THROW(Builder<vimora::SMNNLayerBuilder>::get_factory("PReLU")("bad", layer_manager, nullptr, broken),
                 vimora::InvalidFormat);
    EXPECT_THROW(Builder<vimora::SMNNLayerFinder>::get_factory("PReLU")("bad", layer_manager),
                 vimora::BaseRuntimeError);
}

TEST_F(SharedMemoryForms, ReLUNeedsNothingInTheSegment) {
    std::istringstream record("ReLU");
    const auto built = Builder<vimora::SMNNLayerBuilder>::get_factory("ReLU")("r", root(), nullptr, record);
    EXPECT_EQ(built->get_type(), "ReLU");
    // The name "r2" was never built, yet the lookup succeeds: ReLU has no value to fetch, unlike
    // PReLU, which refuses an unknown name.
    const auto found = Builder<vimora::SMNNLayerFinder>::get_factory("ReLU")("r2", root());
    EXPECT_EQ(found->get_name(), "r2");
    EXPECT_EQ(found->forward(MinibatchList{batch(column({-1.0f, 1.0f}))})->content, column({0.0f, 1.0f}));
}

}  // namespace
