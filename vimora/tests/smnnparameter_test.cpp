/*
 * Checks both ways of filling an SMNNParameter: load_binary_stream writes a network into the
 * segment under prefixed names, and load_shared_memory rebuilds the network from those names. A
 * test layer with a single weight in the segment is registered twice, once with a builder that
 * constructs the weight from a stream and once with a finder that looks it up, so both directions
 * can run. The input bytes come from a plain NNParameter loaded from XML. The later tests leave
 * out or spoil single objects and bytes to pin down which error is reported.
 */
#include <boost/interprocess/exceptions.hpp>

#include <set>

#include "nn_fixture.h"
#include "sm_segment.h"
#include "test_util.h"
#include "vimora/builder.h"
#include "vimora/framescore/nn/smnnparameter.h"

namespace smnnparameter_test {

using namespace vimora;
using namespace vimora_test;
using vimora::impl_host::SMNNParameter;

namespace {

// A scale layer whose factor lives in the segment as the float array "factor".
class SMScaleLayer : public impl_host::NNLayer {
public:
    // The factor is borrowed from the segment: the layer does not free it and must not be used
    // after the mapping is gone.
    SMScaleLayer(std::string name, const float* factor) : NNLayer(std::move(name), "TestScale"), factor_(factor) {}
    void load_binary(std::istream&) override {}
    // Writes the raw float that the registered builder reads back, so a dump can serve as input
    // for another fill.
    void dump_binary(std::ostream& stream) const override {
        stream.write(reinterpret_cast<const char*>(factor_), sizeof *factor_);
    }
    void load_xml(const XmlNode*) override {}
    void dump_xml(XmlNode*, XmlAllocator&) const override {}
    using NNLayer::forward;
    // Adds the inputs entry by entry and scales the sum. It needs at least one input, and all of
    // them in the same shape.
    std::shared_ptr<impl_host::Minibatch> forward(const impl_host::MinibatchList& inputs) const override {
        Eigen::MatrixXf sum = inputs.front()->content;
        for (std::size_t k = 1; k < inputs.size(); ++k) sum += inputs[k]->content;
        return std::make_shared<impl_host::Minibatch>(Eigen::MatrixXf(sum * *factor_));
    }

private:
    const float* factor_;
};

// Uses one type name in two registries: the builder serves load_binary_stream, the finder
// load_shared_memory. Both hand the layer a pointer into the segment, so the layer class need not
// know which way it came.
void regist_sm_scale() {
    Builder<SMNNLayerBuilder>::regist("TestScale", [](const std::string& name, SMManager m, const XmlNode*,
                                                      std::istream& stream) {
        float value = 0;
        stream.read(reinterpret_cast<char*>(&value), sizeof value);
        // Checked before construct, so a short read leaves no factor behind in the segment.
        if (stream.gcount() != sizeof value) throw InvalidFormat("test", 1, "sm scale", "TestScale");
        float* factor = m.construct<float>("factor")[1](value);
        return std::unique_ptr<impl_host::NNLayer>(std::make_unique<SMScaleLayer>(name, factor));
    });
    Builder<SMNNLayerFinder>::regist("TestScale", [](const std::string& name, SMManager m) {
        const auto found = m.find<float>("factor");
        if (found.first == nullptr) throw std::runtime_error("no factor");
        return std::unique_ptr<impl_host::NNLayer>(std::make_unique<SMScaleLayer>(name, found.first));
    });
}

class SMNNParameterTest : public SegmentTest {
protected:
    // The segment has to exist before a test asks for root(), and the layer types have to be
    // registered before the XML load builds layers from them.
    void SetUp() override {
        SegmentTest::SetUp();
        test_layers::regist_builders();
        regist_sm_scale();
        NNParameter plain(0);
        load_xml_text(plain, branch_net_xml);
        branch_binary_ = binary_of(plain);
    }
    void fill(SMNNParameter& p, const std::string& bytes) {
        std::istringstream in(bytes);
        p.load_binary_stream(in);
    }
    std::string branch_binary_;
};

}  // namespace

TEST_F(SMNNParameterTest, FillsTheSegmentUnderExactNames) {
    SMNNParameter writer(0, root("m"));
    fill(writer, branch_binary_);
    // The comparison below is for equality, so an extra name fails as well as a missing one: 4
    // counts, 3 layers with 3 fields and 5 links with 2 fields make 23 names.
    std::set<std::string> expected = {"m::ninput", "m::noutput", "m::nlayers", "m::nlinks"};
    for (int i = 0; i < 3; ++i)
        for (const char* field : {"id", "type", "factor"})
            expected.insert("m::layer[" + std::to_string(i) + "]::" + field);
    for (int j = 0; j < 5; ++j)
        for (const char* field : {"from", "to"}) expected.insert("m::link[" + std::to_string(j) + "]::" + field);
    EXPECT_EQ(object_names(*segment_), expected);
    EXPECT_EQ(sm_string_text(*root("m").child("layer", 1).find<SMString>("id").first), "b");
    EXPECT_EQ(*root("m").find<std::uint64_t>("nlinks").first, 5u);

    // The same prefix again: the segment refuses the first name that exists.
    SMNNParameter again(0, root("m"));
    EXPECT_THROW(fill(again, branch_binary_), boost::interprocess::interprocess_exception);
}

TEST_F(SMNNParameterTest, RebuildsFromTheSegment) {
    SMNNParameter writer(0, root("m"));
    fill(writer, branch_binary_);
    // The reader has its own read-only mapping of the segment, so it shares no pointers with the
    // writer.
    SMNNParameter reader(2, SMManager("m", open_sm_segment(base_, true), true));
    reader.load_shared_memory();
    EXPECT_EQ(reader.ninput(), writer.ninput());
    EXPECT_EQ(reader.noutput(), writer.noutput());
    EXPECT_EQ(reader.links(), writer.links());
    EXPECT_EQ(binary_of(reader), binary_of(writer));
    ASSERT_EQ(reader.forward_path().size(), writer.forward_path().size());
    for (std::size_t k = 0; k < reader.forward_path().size(); ++k)
        EXPECT_EQ(reader.forward_path()[k]->get_name(), writer.forward_path()[k]->get_name());
    const auto scorer = reader.create_scorer();
    scorer->set_data(frames_of(Eigen::MatrixXf::Ones(2, 2)));
    // The layers just add and scale, so an input of ones turns every score into the total gain of
    // the network, 5 for this one.
    EXPECT_EQ(scorer->get_scores(), Eigen::MatrixXf::Constant(2, 2, 5));
    EXPECT_EQ(reader.get_layer("c")->get_type(), "TestScale");
}

TEST_F(SMNNParameterTest, EleventhLayerHasNoLeadingZeros) {
    NNParameter plain(0);
    // Eleven layers are needed to reach index 10, the first with two digits.
    load_xml_text(plain, chain_xml(std::vector<std::string>(11, R"(type="TestScale" factor="1")")));
    SMNNParameter writer(0, root("P"));
    fill(writer, binary_of(plain));
    EXPECT_NE(root("P").child("layer", 10).find<float>("factor").first, nullptr);
    // Puts the index into the name instead of going through child(); both spell the same full
    // name, P::layer[10]::id.
    EXPECT_EQ(sm_string_text(*root("P").find<SMString>("layer[10]::id").first), "l10");
}

TEST_F(SMNNParameterTest, MissingObjects) {
    // Each call uses a new reader, while the objects constructed between calls stay in the
    // segment. Every step below adds what the previous message missed, which pins the lookup
    // order: the four counts, then type before id for the layer, then from before to for the link.
    const auto error = [&](const char* prefix) {
        SMNNParameter reader(0, root(prefix));
        return error_of([&] { reader.load_shared_memory(); });
    };
    EXPECT_EQ(error("m"), "SMNNParameter::ninput data does not exist in shared memory.");

    const SMManager m = root("m");
    m.construct<std::uint64_t>("ninput")(2u);
    EXPECT_EQ(error("m"), "SMNNParameter::noutput data does not exist in shared memory.");
    m.construct<std::uint64_t>("noutput")(2u);
    EXPECT_EQ(error("m"), "SMNNParameter::nlayers data does not exist in shared memory.");
    m.construct<std::uint64_t>("nlayers")(1u);
    EXPECT_EQ(error("m"), "SMNNParameter::nlinks data does not exist in shared memory.");
    m.construct<std::uint64_t>("nlinks")(1u);
    EXPECT_EQ(error("m"), "SMNNParameter::layer[0]::type data does not exist in shared memory.");
    m.child("layer", 0).construct<SMString>("type")(std::string("TestScale"), segment_);
    EXPECT_EQ(error("m"), "SMNNParameter::layer[0]::id data does not exist in shared memory.");
    m.child("layer", 0).construct<SMString>("id")(std::string("a"), segment_);
    // No message asks for this one, but the finder throws "no factor" without it and the links
    // would not be reached.
    m.child("layer", 0).construct<float>("factor")(2.0f);
    EXPECT_EQ(error("m"), "SMNNParameter::link[0]::from data does not exist in shared memory.");
    m.child("link", 0).construct<SMString>("from")(std::string("_input"), segment_);
    EXPECT_EQ(error("m"), "SMNNParameter::link[0]::to data does not exist in shared memory.");
    m.child("link", 0).construct<SMString>("to")(std::string("a"), segment_);
    // Every object is now present, so the error moves on to the graph: the single link runs from
    // _input to a, and nothing leads to the output.
    EXPECT_EQ(error("m"), "Starting or terminal node has not been set");

    const SMManager bad = root("bad");
    for (const char* field : {"ninput", "noutput", "nlayers"}) bad.construct<std::uint64_t>(field)(1u);
    // The name exists but holds two elements, so a lookup that tested just the pointer would
    // accept it.
    bad.construct<std::uint64_t>("nlinks")[2](0u);  // not a single count
    EXPECT_EQ(error("bad"), "SMNNParameter::nlinks data does not exist in shared memory.");
}

TEST_F(SMNNParameterTest, AnInterruptedFillIsNeverRebuilt) {
    SMNNParameter writer(0, root("m"));
    const std::string cut = branch_binary_.substr(0, branch_binary_.size() - 10);  // inside the links
    EXPECT_THROW(fill(writer, cut), InvalidFormat);
    EXPECT_TRUE(writer.layers().empty());  // the writer stays as it was
    SMNNParameter reader(0, root("m"));
    // The reader asks for ninput first, so this message shows that the failed fill left no ninput
    // in the segment, although it had got as far as the links.
    EXPECT_EQ(error_of([&] { reader.load_shared_memory(); }),
              "SMNNParameter::ninput data does not exist in shared memory.");

    SMNNParameter wrong(0, root("w"));
    EXPECT_EQ(error_of([&] { fill(wrong, "NotNNpar"); }), "invalid format (expected \"NN parameter\")");
    // The replacement has the same nine characters in length, so the rest of the record still
    // parses and the type lookup is what fails.
    const std::string unregistered = std::string(branch_binary_).replace(branch_binary_.find("TestScale"), 9, "TestScalX");
    EXPECT_THROW(fill(wrong, unregistered), BuilderNotFound);

    SMNNParameter read_only(0, SMManager("r", open_sm_segment(base_, true), true));
    EXPECT_THROW(fill(read_only, branch_binary_), BaseRuntimeError);
}

}  // namespace smnnparameter_test
