// The RBM sampling and GMM quantisation nodes: their parameter settings, the start-record
// checks, the items they emit and the random sequence shared by copies.
#include <sys/stat.h>

#include <cmath>
#include <iostream>
#include <limits>
#include <random>

#include "flow_fixture.h"
#include "vimora/error.h"
#include "vimora/framescore/multigmm.h"
#include "vimora/frontend/gmm_quantize.h"
#include "vimora/frontend/rbm_sample.h"
#include "vimora/stat/rbm.h"

namespace vimora_flow_test {
namespace {

using namespace vimora;
using impl_host::RBMParameter;
using impl_host::RBMSampleNode;

// An RBM of V visible and H hidden units with weights and biases drawn from [-1, 1).
RBMParameter random_rbm(int nvisible, int nhidden, std::uint32_t word, std::uint32_t seed) {
    std::mt19937 rng(seed);
    RBMParameter p(nvisible, nhidden, word);
    // Weights have a row per hidden unit and a column per visible one; both biases are single
    // columns. The three draws come from one generator in this order, so swapping these lines
    // changes the parameters a given seed yields.
    p.weight = vimora_test::random_matrix(rng, nhidden, nvisible);
    p.hbias = vimora_test::random_matrix(rng, nhidden, 1);
    p.vbias = vimora_test::random_matrix(rng, nvisible, 1);
    return p;
}

FlowItemVector random_frames(int count, int dimension, std::uint32_t seed) {
    // Seeding on entry makes the frames depend on the arguments alone, so a test that uses the
    // same count, dimension and seed gets the same frames again.
    std::mt19937 rng(seed);
    FlowItemVector frames;
    for (int t = 0; t < count; ++t)
        frames.emplace_back(Eigen::VectorXf(vimora_test::random_matrix(rng, dimension, 1, -2, 2)));
    return frames;
}

// A node built from a settings text that keeps its element alive.
template <class Node>
struct Built {
    // Members are initialised in the order they are declared, so xml has to stand before node,
    // whose constructor reads the element. The handler is attached in the body, when sink already
    // exists.
    explicit Built(const std::string& text) : xml(text), node(std::make_unique<Node>("n", xml.root())) {
        node->add_handler("", sink.handler());
    }
    Xml xml;
    std::unique_ptr<Node> node;
    Recorder sink;
};

// Writes two parameter files into a temporary directory before each test: rbm.bin with 40 visible
// Gaussian and 3 hidden Bernoulli units, and gauss.xml with 4 visible and 5 hidden Gaussian units.
// These sizes reappear as literals in the expected dimensions and error texts below, so change
// them together.
class RBMSample : public ::testing::Test {
protected:
    void SetUp() override {
        random_rbm(40, 3, RBMParameter::visible_gaussian | RBMParameter::hidden_bernoulli, 1)
            .dump_storage(dir.file("rbm.bin"), "application/octet-stream");
        random_rbm(4, 5, RBMParameter::visible_gaussian | RBMParameter::hidden_gaussian, 2)
            .dump_storage(dir.file("gauss.xml"), "text/xml");
    }
    // The rest argument lands inside the parameter element, which lets a test give a reference and
    // an inline set at the same time.
    std::string ref(const std::string& file, const std::string& type,
                    const std::string& rest = "") const {
        return "<node><parameter ref=\"" + dir.file(file) + "\" type=\"" + type + "\">" + rest +
               "</parameter></node>";
    }
    vimora_test::TempDir dir;
};

TEST_F(RBMSample, StartRecordsAreCheckedAgainstTheParameterSet) {
    struct Case {
        PackInfo record;
        const char* error;
    };
    const Case cases[] = {
        {PackInfo(1, 1, 40, 0), "no error"},
        {PackInfo(1, 2, 40, 0), "Flow types are mismatched (expected=FloatVector, actual=IntVector)"},
        {PackInfo(1, 1, 39, 0), "Dimensionalities are mismatched (rbm.nvisible vs input;expected=40, actual=39)"},
    };
    for (const Case& c : cases) {
        // A new node per case keeps a refused record from influencing the next one.
        Built<RBMSampleNode> b(ref("rbm.bin", "application/octet-stream"));
        EXPECT_EQ(error_of([&] { info(*b.node, c.record); }), c.error);
    }
    Built<RBMSampleNode> b(ref("rbm.bin", "application/octet-stream"));
    PackInfo record(1, 1, 40, 3);
    record.text = "t";
    info(*b.node, record);
    ASSERT_EQ(b.sink.records.size(), 1u);
    // The record arrives with the 40 visible units as its dimension and leaves with the 3 hidden
    // ones, because the emitted items hold one value per hidden unit. Data kind and text go
    // through unchanged.
    EXPECT_EQ(b.sink.records[0].dimension, 3u);
    EXPECT_EQ(b.sink.records[0].data_kind, 1);
    EXPECT_EQ(b.sink.records[0].text, "t");
    // Each item's length is checked, not only the first.
    FlowItemVector frames = random_frames(3, 40, 4);
    frames[2] = vec({1, 2});
    // The start record with dimension 40 was accepted above, so this error comes from the item
    // itself: its 2 values are reported as the actual size.
    EXPECT_EQ(error_of([&] { feed(*b.node, frames); }),
              "Dimensionalities are mismatched (rbm.nvisible vs input;expected=40, actual=2)");

    Built<RBMSampleNode> none("<node/>");
    // A node without a parameter element can be built; the lack of a set is reported when the
    // start record arrives.
    EXPECT_EQ(error_of([&] { info(*none.node, start(40)); }), "RBMSampleNode n has no parameter set");
    // The rejected record left the node in session; data is refused all the same.
    EXPECT_EQ(error_of([&] { feed(*none.node, frames); }), "RBMSampleNode n has no parameter set");
}

TEST_F(RBMSample, ParameterSettings) {
    const std::string inline_rbm =
        R"(<RBM vtype="bernoulli" htype="bernoulli"><weight>1 -1</weight><hbias>0</hbias><vbias>0 0</vbias></RBM>)";
    // The reference wins over an inline set.
    Built<RBMSampleNode> both(ref("gauss.xml", "text/xml", inline_rbm));
    // The file's set has 4 visible units and the inline one has 2, so the count tells which of
    // them was loaded.
    EXPECT_EQ(both.node->parameter->get_nvisible(), 4);
    EXPECT_EQ(both.node->parameter_ref, dir.file("gauss.xml"));
    Built<RBMSampleNode> inline_only("<node><parameter>" + inline_rbm + "</parameter></node>");
    // The inline weight matrix is one row of two columns, hence one hidden unit and two visible
    // ones.
    EXPECT_EQ(inline_only.node->parameter->get_nhidden(), 1);
    EXPECT_FALSE(inline_only.node->use_expectation);
    // Loading again from the same element loads nothing new.
    const auto first = inline_only.node->parameter;
    inline_only.node->reload_parameter();
    // Comparing the pointers shows that the same object is still in place, which equal values
    // alone would not prove.
    EXPECT_EQ(inline_only.node->parameter, first);
    // Only the presence of use_expectation counts.
    Built<RBMSampleNode> expect("<node><use_expectation>false</use_expectation><parameter>" +
                                inline_rbm + "</parameter></node>");
    EXPECT_TRUE(expect.node->use_expectation);

    // A parameter element that is present must have a usable set: a lower-case rbm, an empty
    // element and an RBM preceded by text are all refused. The constructor throws here, unlike for
    // a node with no parameter element at all.
    for (const char* text : {"<node><parameter><rbm/></parameter></node>", "<node><parameter/></node>",
                             "<node><parameter>text<RBM/></parameter></node>"}) {
        const Xml xml(text);
        EXPECT_EQ(error_of([&] { RBMSampleNode("n", xml.root()); }),
                  "Required tag parameter is missing in RBMSampleNode node")
            << text;
    }
}

// A parameter reference is a file: "-" (the standard input) and a FIFO are refused at once,
// never read or waited on.
TEST_F(RBMSample, ParameterReferenceIsNeitherStandardInputNorAFifo) {
    std::istringstream empty;
    // With an empty buffer behind std::cin, a node that did read it would meet the end of input at
    // once instead of hanging the test.
    std::streambuf* const saved = std::cin.rdbuf(empty.rdbuf());  // nothing to read, should it try
    EXPECT_EQ(error_of([] { Built<RBMSampleNode> b(R"(<node><parameter ref="-" type="text/xml"/></node>)"); }),
              "parameter resource \"-\" (standard input) is refused");
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    // Opening a FIFO for reading normally blocks until a writer appears, and there is none here.
    // The file type therefore has to be checked before a blocking open, or this line would not
    // return.
    EXPECT_EQ(error_of([&] { Built<RBMSampleNode> b(ref("fifo", "application/octet-stream")); }),
              "resource is not a regular file: " + dir.file("fifo"));
    // The buffer belongs to the local stream above, so std::cin must get its own back before that
    // stream is destroyed.
    std::cin.rdbuf(saved);
}

TEST_F(RBMSample, BernoulliSamplesAndExpectations) {
    for (const bool expectation : {false, true}) {
        std::string settings = ref("rbm.bin", "application/octet-stream");
        // The flag is inserted as a sibling in front of the parameter element, not inside it.
        if (expectation) settings.insert(settings.find("<parameter"), "<use_expectation/>");
        Built<RBMSampleNode> b(settings);
        info(*b.node, start(40));
        feed(*b.node, random_frames(50, 40, 3));
        ASSERT_EQ(b.sink.ranges.size(), 1u);
        ASSERT_EQ(b.sink.ranges[0].size(), 50u);
        int ones = 0, fractions = 0;
        for (const auto& values : values_of(b.sink.ranges[0])) {
            ASSERT_EQ(values.size(), 3u);
            for (float v : values) {
                EXPECT_TRUE(v >= 0.0f && v <= 1.0f);
                // Without the flag each output is a drawn state, exactly 0 or 1; with it the
                // output is the probability, which may lie anywhere between.
                if (!expectation) EXPECT_TRUE(v == 0.0f || v == 1.0f);
                ones += v == 1.0f;
                fractions += v > 0.0f && v < 1.0f;
            }
        }
        // There are 50 frames of 3 hidden units, so 150 values in each run. The bounds of 100 and
        // 10 are loose: they tell probabilities from drawn states and rule out output that is all
        // zeros, but do not test the distribution.
        if (expectation) EXPECT_GT(fractions, 100);
        else EXPECT_GT(ones, 10);
    }
}

TEST_F(RBMSample, GaussianHiddenUnitsGiveTheAffineMap) {
    Built<RBMSampleNode> b(ref("gauss.xml", "text/xml"));
    // The reference values come from the set the node has loaded, so any rounding in writing and
    // reading the XML text does not count as an error of the node.
    const RBMParameter& p = *b.node->parameter;
    const FlowItemVector frames = random_frames(7, 4, 5);
    info(*b.node, start(4));
    feed(*b.node, frames);
    const auto outputs = values_of(b.sink.items());
    ASSERT_EQ(outputs.size(), 7u);
    for (std::size_t t = 0; t < frames.size(); ++t) {
        const auto& v = boost::get<Eigen::VectorXf>(frames[t]);
        for (int h = 0; h < 5; ++h) {
            // Each expected output is the hidden bias plus the weight row times the frame,
            // computed in double. No noise term is allowed for: Gaussian hidden units give their
            // mean even though use_expectation is not set.
            double exact = p.hbias[h];
            for (int i = 0; i < 4; ++i) exact += double(p.weight(h, i)) * v[i];
            // A bias of at most 1 plus four products of at most 2 keeps the result within 9, where
            // neighbouring floats are about 1e-6 apart. The tolerance leaves room for several such
            // roundings.
            EXPECT_NEAR(outputs[t][std::size_t(h)], exact, 1e-5);
        }
    }
}

TEST_F(RBMSample, FreshNodesRepeatOneSequenceAndCopiesContinueIt) {
    const std::string settings = ref("rbm.bin", "application/octet-stream");
    const FlowItemVector block1 = random_frames(6, 40, 8), block2 = random_frames(6, 40, 9);
    // Feeds one block and collects what comes out. It sends no start record, so the caller must
    // have opened the session, and successive calls continue it. The handlers are cleared at the
    // end because they refer to the local recorder.
    const auto run = [&](RBMSampleNode& node, const FlowItemVector& frames) {
        Recorder sink;
        node.handlers.clear();
        node.add_handler("", sink.handler());
        feed(node, frames);
        node.handlers.clear();
        return values_of(sink.items());
    };
    Built<RBMSampleNode> a(settings), b(settings);
    info(*a.node, start(40));
    info(*b.node, start(40));
    // The initialisers run from left to right, so a1 holds the outputs of the first 6 frames and
    // a2 those drawn after them. Both serve as the reference for the nodes below.
    const auto a1 = run(*a.node, block1), a2 = run(*a.node, block2);
    EXPECT_EQ(run(*b.node, block1), a1);
    // The frames are the same as in the line before, so a difference can come only from the random
    // draws.
    EXPECT_NE(run(*b.node, block1), a1);  // the sequence has moved on

    // A copy shares the sampler: one node then its copy give what one node gives twice.
    Built<RBMSampleNode> c(settings);
    const auto copy = c.node->get_shared();
    // The cast to a reference throws if the copy is of another class, so it also checks the copy's
    // type.
    auto& shared = dynamic_cast<RBMSampleNode&>(*copy);
    EXPECT_EQ(shared.sampler, c.node->sampler);
    EXPECT_EQ(shared.pack_info.event_kind, 0);
    info(*c.node, start(40));
    // The copy keeps a session of its own and needs its own start record, although it shares the
    // sampler.
    info(shared, start(40));
    EXPECT_EQ(run(*c.node, block1), a1);
    // An empty range is passed on and draws nothing.
    EXPECT_TRUE(run(shared, {}).empty());
    // The order of the runs matters: the original has drawn for block1, so the copy must go on
    // exactly where a2 began. If the empty range above had used up a single draw, this comparison
    // would be off.
    EXPECT_EQ(run(shared, block2), a2);
}

// ---- GMM quantisation ------------------------------------------------------------------------

// One dimension, unit factors: member scores fall with the distance from the mean. Mixture 0
// lists Gaussians 2, 0, 1 (means 2, 1, -1).
const char* const gmm_settings = R"(<node><parameter><MultiGMM magic="VmGMMpar">
  <GMM><v><logweight>0 ; 0 ; 0</logweight><gaussians>2 ; 0 ; 1</gaussians></v>
       <v><logweight>0</logweight><gaussians>0</gaussians></v></GMM>
  <gaussian><v mean="0" chol="0"/><v mean="1" chol="0"/><v mean="2" chol="0"/></gaussian>
  <mean><v>1</v><v>-1</v><v>2</v></mean>
  <chol><v>1</v></chol>
</MultiGMM></parameter></node>)";

TEST(GMMQuantize, BestComponentTakesTheFirstMaximumAndANaNOnlyWhenFirst) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<float> scores;
        std::int32_t code;
    };
    // The expected codes are those of a scan that moves on only to a strictly greater score. For
    // 5, 7, 7 it goes to index 1 and the equal 7 does not replace it. Comparisons with NaN are
    // false, so a leading NaN is not displaced and a later one is not taken.
    const Case cases[] = {
        {{5, 7, 7}, 1}, {{3}, 0}, {{nan, 1, 2}, 0}, {{1, nan, 2}, 2}, {{1, nan, 0}, 0},
        {{-std::numeric_limits<float>::infinity(), -1e30f}, 1}, {{2, 2, 2}, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GMMQuantizeNode::best_component(Eigen::Map<const Eigen::VectorXf>(
                      c.scores.data(), Eigen::Index(c.scores.size()))),
                  c.code);
}

TEST(GMMQuantize, CodesAreTheBestMemberOfMixtureZero) {
    Built<GMMQuantizeNode> b(gmm_settings);
    info(*b.node, start(1));
    ASSERT_EQ(b.sink.records.size(), 1u);
    EXPECT_EQ(b.sink.records[0].data_kind, 2);
    EXPECT_EQ(b.sink.records[0].dimension, 1u);
    EXPECT_EQ(b.sink.records[0].value_code, 9);  // the incoming one, not an IntVector's 10
    // x = 0: distances 2, 1, 1 (a tie: the first wins); x = 1.8: nearest 2; x = -3: nearest -1.
    feed(*b.node, {vec({0}), vec({1.8f}), vec({-3})});
    ASSERT_EQ(b.sink.ranges.size(), 1u);
    ASSERT_EQ(b.sink.ranges[0].size(), 3u);
    std::vector<int> codes;
    for (const FlowItem& item : b.sink.ranges[0]) {
        // Fetching by type throws if the item is not an integer vector, so the item's kind is
        // checked here as well as the record's.
        const auto& code = boost::get<Eigen::VectorXi>(item);
        ASSERT_EQ(code.size(), 1);
        codes.push_back(code[0]);
    }
    // A code is the position in the mixture's list, not the number of the Gaussian. For 1.8 the
    // nearest mean, 2, belongs to Gaussian 2, which is listed first and gives 0; Gaussian numbers
    // would have read 0, 2, 1.
    EXPECT_EQ(codes, (std::vector<int>{1, 0, 2}));
    // An empty range is still passed on as a call, so the recorder gains a second, empty entry.
    feed(*b.node, {});
    ASSERT_EQ(b.sink.ranges.size(), 2u);
    EXPECT_TRUE(b.sink.ranges[1].empty());
    EXPECT_EQ(error_of([&] { feed(*b.node, {vec({0}), vec({0, 1})}); }),
              "number of dimentions of input data does not accord");
    info(*b.node, end());
    EXPECT_EQ(b.sink.records.back().event_kind, 2);

    const auto copy = b.node->get_shared();
    // Copies refer to the same scorer object instead of building one each.
    EXPECT_EQ(dynamic_cast<GMMQuantizeNode&>(*copy).scorer, b.node->scorer);
}

TEST(GMMQuantize, Refusals) {
    struct Case {
        PackInfo record;
        const char* error;
    };
    // The model has one dimension, so the first record fails on its size, the second on its data
    // kind, and the third because it ends a stream that was not started.
    const Case cases[] = {
        {PackInfo(1, 1, 2, 0), "Dimensionalities are mismatched (gmm.ndim vs input;expected=1, actual=2)"},
        {PackInfo(1, 3, 1, 0), "Flow types are mismatched (expected=FloatVector, actual=String)"},
        {PackInfo(2, 0, 0, 0), "is not in session"},
    };
    for (const Case& c : cases) {
        Built<GMMQuantizeNode> b(gmm_settings);
        EXPECT_EQ(error_of([&] { info(*b.node, c.record); }), c.error);
    }
    Built<GMMQuantizeNode> none("<node/>");
    EXPECT_EQ(error_of([&] { info(*none.node, start(1)); }), "GMMQuantizeNode n has no parameter set");
    // As with the RBM node, a parameter element without the expected child fails in the
    // constructor, while leaving the element out fails only at the start record above.
    for (const char* text : {"<node><parameter><GMM/></parameter></node>", "<node><parameter/></node>"}) {
        const Xml xml(text);
        EXPECT_EQ(error_of([&] { GMMQuantizeNode("n", xml.root()); }),
                  "Required tag parameter is missing in GMMQuantizeNode node");
    }
    // A set without a member in mixture 0 cannot give a code.
    const Xml empty(R"(<node><parameter><MultiGMM magic="VmGMMpar"><GMM/>
        <gaussian><v mean="0" chol="0"/></gaussian><mean><v>1</v></mean><chol><v>1</v></chol>
        </MultiGMM></parameter></node>)");
    // The Gaussian, its mean and its factor are all present and only the mixture list is empty, so
    // the error concerns the missing member and is raised before any data arrives.
    EXPECT_EQ(error_of([&] { GMMQuantizeNode("n", empty.root()); }),
              "GMMQuantizeNode n: the parameter set has no member in mixture 0");
}

}  // namespace
}  // namespace vimora_flow_test
