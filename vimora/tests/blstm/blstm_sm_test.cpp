// The shared-memory bidirectional layers: the objects a build makes, finding them here and in
// another process, and what failed builds and finds leave.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <tuple>

#include "blstm_fixture.h"
#include "nn_fixture.h"
#include "sm_segment.h"
#include "test_util.h"
#include "vimora/framescore/nn/smnnparameter.h"

using namespace vimora_test;
using vimora::impl_host::SMBLSTMLayer;
using vimora::impl_host::SMLCBLSTMLayer;

namespace {

// D is the input size and N the output size of one direction, so a concatenating layer gives 2 * N
// = 6 rows and a summing one N = 3.
constexpr Eigen::Index D = 4, N = 3;

class SMBlstm : public SegmentTest {
protected:
    BlstmWeights w = random_blstm(51, D, N);
    Eigen::MatrixXf X = [] {
        std::mt19937 rng(52);
        return uniform(rng, D, 9);
    }();
    // A fresh state on every call keeps runs independent, so two layers can be compared however
    // often either has already run.
    Eigen::MatrixXf out(const NNLayer& layer) const { return run(layer, X, layer.create_state()); }

    // Gives the 2 * 10 = 20 names that the two directions of one layer take. The direction appears
    // twice in each, for example P::E::forward::forward::upward_weight.
    static std::set<std::string> direction_names(const std::string& layer) {
        std::set<std::string> names;
        for (const char* d : {"forward", "backward"})
            for (const char* field : {"upward_weight", "upward_weight_rows", "upward_weight_cols",
                                      "upward_bias", "upward_bias_size", "lateral_weight",
                                      "lateral_weight_rows", "lateral_weight_cols", "lateral_bias",
                                      "lateral_bias_size"})
                names.insert(layer + "::" + d + "::" + d + "::" + field);
        return names;
    }
};

// Builds a layer, finds it under the same root while the built one is still alive, and compares
// the found one with a plain layer of the same weights. The first half loads from XML, the second
// from a binary record.
TEST_F(SMBlstm, BuildsUnderExactNamesAndFindsTheSameLayer) {
    const std::string sum = " output_format=\"sum\"";
    {
        SMBLSTMLayer built("E", root("P"));
        built.load_xml(Xml(blstm_xml(w, sum)).element());
        std::set<std::string> expected = direction_names("P::E");
        expected.insert("P::E::output_format");
        // Set equality catches a stray object as well as a missing one: 20 direction names and the
        // output format make 21.
        EXPECT_EQ(object_names(*segment_), expected);
        EXPECT_EQ(*root("P").find<std::int32_t>("E::forward::forward::lateral_bias_size").first, 4 * N);

        SMBLSTMLayer found("E", root("P"));
        found.load_shared_memory();
        EXPECT_EQ(found.output_format, BLSTMLayer::sum);
        EXPECT_EQ(found.get_type(), "BLSTM");
        const Eigen::MatrixXf Y = out(found);
        EXPECT_EQ(Y.rows(), N);
        expect_same_bits(Y, out(loaded<BLSTMLayer>(blstm_xml(w, sum))));
        // Equal addresses show that finding attaches to the built weights instead of copying them;
        // comparing values could not tell the two apart.
        EXPECT_EQ(found.forward_direction->upward_weight->data, built.forward_direction->upward_weight->data);
    }
    {
        SMLCBLSTMLayer built("L", root("P"));
        std::istringstream in(lcblstm_record(w, 4, 2, 1));
        built.load_binary(in);
        std::set<std::string> expected = direction_names("P::L");
        for (const char* field : {"chunk_size", "future_chunk_size", "store_buffer", "output_format"})
            expected.insert(std::string("P::L::") + field);
        const std::set<std::string> all = object_names(*segment_);
        // Only presence is checked here, name by name, so other objects in the segment do not
        // matter and a failure prints the name that is absent.
        for (const auto& name : expected) EXPECT_EQ(all.count(name), 1u) << name;
        EXPECT_EQ(*root("P").find<std::int32_t>("L::future_chunk_size").first, 2);

        SMLCBLSTMLayer found("L", root("P"));
        found.load_shared_memory();
        EXPECT_EQ(std::tuple(found.chunk_size, found.future_chunk_size, found.store_buffer),
                  std::tuple(4, 2, true));
        expect_same_bits(out(found), out(loaded<LCBLSTMLayer>(lcblstm_xml(w, 4, 2, " store_buffer=\"on\""))));
    }
}

TEST_F(SMBlstm, FindsReportWhatIsMissing) {
    SMBLSTMLayer built("E", root("P"));
    built.load_xml(Xml(blstm_xml(w)).element());
    segment_->destroy<float>("P::E::backward::backward::lateral_bias");
    SMBLSTMLayer found("E", root("P"));
    // The forward direction's objects are all there: the backward one is the one refused.
    EXPECT_EQ(error_of([&] { found.load_shared_memory(); }),
              "SMLSTMLayer2::lateral_bias data does not exist in shared memory.");
    EXPECT_EQ(error_of([&] { found.create_state(); }), "BLSTM not ready");
    // Without the output format object the layer is concat.
    segment_->destroy<std::int32_t>("P::E::output_format");
    SMBLSTMLayer other("E", root("P"));
    // The bias is put back with 4 * N = 12 values of 0.5 instead of the original ones. That is
    // enough because the find needs the object to exist and only the output format is checked
    // afterwards.
    segment_->construct<float>("P::E::backward::backward::lateral_bias")[4 * N](0.5f);
    other.load_shared_memory();
    EXPECT_EQ(other.output_format, BLSTMLayer::concat);

    SMLCBLSTMLayer lc("L", root("P"));
    lc.load_xml(Xml(lcblstm_xml(w, 4, 2)).element());
    segment_->destroy<bool>("P::L::store_buffer");
    SMLCBLSTMLayer partial("L", root("P"));
    EXPECT_EQ(error_of([&] { partial.load_shared_memory(); }),
              "SMLCBLSTMLayer::store_buffer data does not exist in shared memory.");
    // chunk_size and future_chunk_size are still recorded as 4 and 2, but a find that fails on
    // store_buffer must not leave them half applied, so the fields read zero and false.
    EXPECT_EQ(std::tuple(partial.chunk_size, partial.future_chunk_size, partial.store_buffer),
              std::tuple(0, 0, false));
    // Recorded settings that no load would accept.
    segment_->construct<bool>("P::L::store_buffer")(false);
    *root("P").find<std::int32_t>("L::chunk_size").first = 0;
    SMLCBLSTMLayer zero("L", root("P"));
    // With store_buffer back in place the find has every object it needs, so the refusal comes
    // from the value 0 alone.
    EXPECT_EQ(error_of([&] { zero.load_shared_memory(); }), "chunk_size must be 1 or more, not 0");
}

// Each case lets a build run into a name that is already taken and compares the segment's names
// before and after. A layer must remove what it made itself, but not the object that blocked it.
TEST_F(SMBlstm, AFailedBuildRemovesEveryObjectItMade) {
    SMBLSTMLayer first("E", root("P"));
    first.load_xml(Xml(blstm_xml(w)).element());
    const std::set<std::string> after_first = object_names(*segment_);

    struct Case {
        const char* name;
        const char* layer;
        bool latency_controlled;
        std::function<void()> taken;  // makes one name the build needs
    } cases[] = {
        {"the same layer again", "E", false, [] {}},
        {"a backward weight", "H1", false,
         [&] { segment_->construct<float>("P::H1::backward::backward::upward_bias")[1](0.0f); }},
        {"the output format", "H2", false,
         [&] { segment_->construct<std::int32_t>("P::H2::output_format")(0); }},
        {"the store_buffer field", "H3", true,
         [&] { segment_->construct<bool>("P::H3::store_buffer")(false); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.taken();
        // The snapshot is taken after the blocking object is made, so the comparison also fails if
        // the cleanup removes that object.
        const std::set<std::string> before = object_names(*segment_);
        std::unique_ptr<BLSTMLayer> layer;
        if (c.latency_controlled) {
            layer = std::make_unique<SMLCBLSTMLayer>(c.layer, root("P"));
            EXPECT_THROW(layer->load_xml(Xml(lcblstm_xml(w, 4, 2)).element()), std::exception);
        } else {
            layer = std::make_unique<SMBLSTMLayer>(c.layer, root("P"));
            EXPECT_THROW(layer->load_xml(Xml(blstm_xml(w)).element()), std::exception);
        }
        EXPECT_EQ(object_names(*segment_), before);
        EXPECT_EQ(error_of([&] { layer->create_state(); }), layer->get_type() + " not ready");
    }
    // The first layer's objects are untouched and still found.
    SMBLSTMLayer found("E", root("P"));
    found.load_shared_memory();
    expect_same_bits(out(found), out(first));
    const std::set<std::string> now = object_names(*segment_);
    // std::includes needs sorted ranges, which std::set gives. A subset test is used because the
    // blocking objects of H1, H2 and H3 have been added since after_first was taken.
    EXPECT_TRUE(std::includes(now.begin(), now.end(), after_first.begin(), after_first.end()));
}

// ---- The whole parameter in another process ----------------------------------------------------

std::string net(const BlstmWeights& a, const BlstmWeights& b) {
    // The first layer sums its directions and hands N rows to the second, which concatenates and
    // so yields the 2 * N declared as noutput.
    std::string first = blstm_xml(a, " output_format=\"sum\"");
    // The search text is 8 characters long, quotes included. Both elements carry the id rnn and
    // need distinct ids for the links to address them.
    first.replace(first.find("id=\"rnn\""), 8, "id=\"a\"");
    std::string second = lcblstm_xml(b, 4, 2);
    second.replace(second.find("id=\"rnn\""), 8, "id=\"b\"");
    return "<NN magic=\"VimNNpar\" ninput=\"" + std::to_string(D) + "\" noutput=\"" +
           std::to_string(2 * N) + "\"><layers>" + first + second +
           "</layers><links><link from_id=\"_input\" to_id=\"a\"/><link from_id=\"a\" to_id=\"b\"/>"
           "<link from_id=\"b\" to_id=\"_output\"/></links></NN>";
}

Eigen::MatrixXf score(const vimora::impl_host::NNParameter& parameter, const Eigen::MatrixXf& X) {
    const auto scorer = parameter.create_scorer();
    scorer->set_data(frames_of(X));
    return scorer->get_scores();
}

TEST_F(SMBlstm, AParameterPlacedInTheSegmentScoresAsThePlainOneInAnotherProcess) {
    BLSTMLayer::regist_builder();
    LCBLSTMLayer::regist_builder();
    BLSTMLayer::regist_sm_builder();
    LCBLSTMLayer::regist_sm_builder();
    BLSTMLayer::regist_sm_finder();
    LCBLSTMLayer::regist_sm_finder();
    // Its input size is N, not D, because it receives the first layer's summed output.
    const BlstmWeights b = random_blstm(53, N, N);
    vimora::impl_host::NNParameter plain(0);
    load_xml_text(plain, net(w, b));
    ASSERT_TRUE(plain.has_lcblstm_layer());
    const Eigen::MatrixXf expected = score(plain, X);
    ASSERT_EQ(expected.rows(), 2 * N);
    ASSERT_EQ(expected.cols(), X.cols());

    vimora::impl_host::SMNNParameter placed(0, root("m"));
    std::istringstream in(binary_of(plain));
    placed.load_binary_stream(in);
    expect_same_bits(score(placed, X), expected);

    // The child reports through its exit code: 0 for equal scores, 2 for different ones. Sizes are
    // compared first because Eigen's == requires equal dimensions.
    EXPECT_EQ(exit_code_in_child([&] {
                  vimora::impl_host::SMNNParameter found(
                      0, SMManager("m", vimora::open_sm_segment(base_, true), true));
                  found.load_shared_memory();
                  const Eigen::MatrixXf mine = score(found, X);
                  return mine.rows() == expected.rows() && mine.cols() == expected.cols() &&
                                 mine == expected
                             ? 0
                             : 2;
              }),
              0);
}

}  // namespace
