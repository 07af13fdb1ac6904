/*
 * Checks which scorer class a network gets and how scorers turn blocks of frames into scores. A
 * run goes from set_data() to get_scores(), and a scorer carries its layer states from block to
 * block until reset(). The inputs and test layers make results readable: ramp() gives frame t the
 * value 10 * t and TestCounter adds the position in the stream, so a score tells which frame was
 * computed and when.
 */
#include <gtest/gtest.h>

#include "nn_fixture.h"
#include "test_util.h"
#include "vimora/builder.h"
#include "vimora/framescore/nn/nnscorer.h"

using namespace vimora;
using namespace vimora_test;
using vimora::impl_host::LayerStates;
using vimora::impl_host::NNScorer;
using vimora::impl_host::NNScorerForLCBLSTM;
using vimora::impl_host::NNScorerVariableLength;

namespace {

// A scale layer that reports a type text of the test's choosing.
class TypedScale : public test_layers::ScaleLayer {
public:
    // The type is set in the body, after the base constructor has run, so the given text is the
    // one that stays.
    TypedScale(std::string name, std::string type, bool variable)
        : ScaleLayer(std::move(name)), variable_(variable) {
        set_type(std::move(type));
    }
    bool is_variable_length() const override { return variable_; }

private:
    bool variable_;
};

// First input minus second: shows the order in which a layer gets its inputs.
class SubtractLayer : public test_layers::ScaleLayer {
public:
    explicit SubtractLayer(std::string name) : ScaleLayer(std::move(name)) { set_type("TestSubtract"); }
    using NNLayer::forward;
    // The conversion to MatrixXf computes Eigen's lazy difference at once. at() throws if the
    // layer gets fewer than two inputs.
    std::shared_ptr<impl_host::Minibatch> forward(const impl_host::MinibatchList& in) const override {
        return std::make_shared<impl_host::Minibatch>(Eigen::MatrixXf(in.at(0)->content - in.at(1)->content));
    }
};

void register_typed(const std::string& type, bool variable) {
    // The factory is called after this function has returned, so it holds copies of type and
    // variable; references would dangle.
    Builder<NNLayerBuilder>::regist(type, [type, variable](const std::string& name, const XmlNode* e, std::istream&) {
        auto layer = std::make_unique<TypedScale>(name, type, variable);
        layer->load_xml(e);
        return std::unique_ptr<impl_host::NNLayer>(std::move(layer));
    });
}

Eigen::MatrixXf ramp(Eigen::Index rows, Eigen::Index cols) {
    Eigen::MatrixXf m(rows, cols);
    for (Eigen::Index t = 0; t < cols; ++t) m.col(t).setConstant(static_cast<float>(10 * t));
    return m;
}

class Scorers : public NNTest {
protected:
    // Replaces param_ and destroys the network of an earlier call, so a reference returned before
    // must not be used afterwards.
    NNParameter& load(const std::vector<std::string>& layers, int ninput = 2) {
        param_ = std::make_unique<NNParameter>(0);
        load_xml_text(*param_, chain_xml(layers, ninput));
        return *param_;
    }
    std::unique_ptr<NNParameter> param_;
};

const std::string scale = R"(type="TestScale" factor="1")";
const std::string counter = R"(type="TestCounter")";

}  // namespace

TEST_F(Scorers, ChoiceOfScorerClass) {
    register_typed("QuantizedLCBLSTM", false);
    register_typed("quantizedlcblstm", false);
    register_typed("TestVariable", true);
    const auto kind = [&](const std::vector<std::string>& layers) -> std::string {
        const auto scorer = load(layers).create_scorer();
        // The two special classes are asked for first, so a scorer that is an NNScorer as well is
        // still named by its special kind.
        if (std::dynamic_pointer_cast<NNScorerForLCBLSTM>(scorer)) return "lcblstm";
        if (std::dynamic_pointer_cast<NNScorerVariableLength>(scorer)) return "variable";
        return std::dynamic_pointer_cast<NNScorer>(scorer) ? "plain" : "other";
    };
    const std::string variable = R"(type="TestVariable" factor="1")";
    EXPECT_EQ(kind({scale}), "plain");
    EXPECT_EQ(kind({R"(type="QuantizedLCBLSTM" factor="1")"}), "lcblstm");
    // Case counts in the type text: the lower-case name gets the plain scorer.
    EXPECT_EQ(kind({R"(type="quantizedlcblstm" factor="1")"}), "plain");
    // An LCBLSTM layer decides the class even in last place and next to a variable-length layer.
    EXPECT_EQ(kind({variable, scale, R"(type="TestLCBLSTM" delay="0")"}), "lcblstm");
    EXPECT_EQ(kind({scale, scale, variable}), "variable");
    EXPECT_EQ(kind({R"(type="TestDrop" keep="1")"}), "variable");
    EXPECT_TRUE(std::dynamic_pointer_cast<NNScorer>(NNParameter(0).create_scorer()));
}

TEST_F(Scorers, NetworkOfNoInputDimensionTakesFramesOfAnyLength) {
    // With ninput 0 the dimension check that InputErrors runs into does not apply, and one scorer
    // takes 1, 3 and 13040 rows in turn.
    NNScorer scorer(load({scale}, 0));
    for (const Eigen::Index rows : {1, 3, 13040}) {
        scorer.set_data(frames_of(Eigen::MatrixXf::Ones(rows, 1)));
        EXPECT_EQ(scorer.get_scores().rows(), rows);
    }
}

TEST_F(Scorers, InputErrors) {
    NNScorer scorer(load({scale}));
    EXPECT_EQ(error_of([&] { scorer.get_scores(); }), "didn't set input data");
    EXPECT_EQ(error_of([&] { scorer.set_data(nullptr); }), "didn't set input data");
    EXPECT_THROW(scorer.set_data(std::make_shared<FlowItemVector>()), std::out_of_range);
    scorer.set_data(frames_of(Eigen::MatrixXf::Ones(3, 2)));
    // Three rows meet a network of two inputs: set_data() takes them, and the mismatch shows when
    // the scores are computed.
    EXPECT_EQ(error_of([&] { scorer.get_scores(); }),
              "number of dimensions of input data does not accord to the network");
    scorer.set_data(frames_of(Eigen::MatrixXf::Ones(2, 2)));
    EXPECT_EQ(scorer.get_score_dim(), 2u);
    EXPECT_EQ(scorer.get_score(1, 1), 1.0f);
    // There are two dimensions and two frames, so 2 is just past the end for either argument.
    EXPECT_THROW(scorer.get_score(2, 0), BaseRuntimeError);
    EXPECT_THROW(scorer.get_score(0, 2), BaseRuntimeError);
    EXPECT_EQ(scorer.get_delay(), -1);
}

TEST_F(Scorers, FrameSkipRepeatsComputedFrames) {
    NNScorer scorer(load({counter}));
    scorer.set_frame_skip(3);
    scorer.set_data(frames_of(ramp(2, 10)));
    // Frames 0, 3, 6, 9 run as stream positions 0..3 of the counter.
    const Eigen::MatrixXf scores = scorer.get_scores();
    ASSERT_EQ(scores.cols(), 10);
    // Input value plus stream position: frame 3 holds 30 and is the second one run, so it gives 30
    // + 1 = 31.
    const float computed[4] = {0 + 0, 30 + 1, 60 + 2, 90 + 3};
    // Frame t takes the score of computed frame t / 3, so t = 5 shows 31, and the last group holds
    // frame 9 alone.
    const int source[10] = {0, 0, 0, 1, 1, 1, 2, 2, 2, 3};
    for (int t = 0; t < 10; ++t) EXPECT_EQ(scores(0, t), computed[source[t]]) << t;

    for (const std::int32_t k : {0, -4, 1}) {
        // Skips of 0 and -4 act like 1. The new scorer counts from 0 on the same network, so the
        // stream position belongs to the scorer and not to param_.
        NNScorer plain(*param_);
        plain.set_frame_skip(k);
        plain.set_data(frames_of(ramp(2, 4)));
        EXPECT_EQ(plain.get_scores().row(0), Eigen::RowVector4f(0, 11, 22, 33)) << k;
    }
}

TEST_F(Scorers, RunsOncePerBlockAndCarriesStateAcrossBlocks) {
    NNScorer scorer(load({counter}));
    scorer.set_data(frames_of(Eigen::MatrixXf::Zero(2, 3)));
    const Eigen::MatrixXf first = scorer.get_scores();
    EXPECT_EQ(first.row(0), Eigen::RowVector3f(0, 1, 2));
    scorer.set_frame_skip(2);  // the scores already computed stay
    // Running the block again would give 3, 4, 5, so equality shows that the finished scores are
    // returned.
    EXPECT_EQ(scorer.get_scores(), first);
    scorer.set_frame_skip(1);
    scorer.set_data(frames_of(Eigen::MatrixXf::Zero(2, 2)));
    EXPECT_EQ(scorer.get_scores().row(0), Eigen::RowVector2f(3, 4));  // the stream goes on
    EXPECT_EQ(scorer.get_layer_output("l0").minibatch_size, 2u);
    EXPECT_EQ(error_of([&] { scorer.get_layer_output("zz"); }), "couldn't find \"zz\" layer");

    const LayerStates saved = scorer.get_layer_states();  // a copy at position 5
    scorer.reset();
    EXPECT_EQ(scorer.get_layer_output("l0").minibatch_size, 2u);  // outputs stay
    scorer.set_data(frames_of(Eigen::MatrixXf::Zero(2, 1)));
    EXPECT_EQ(scorer.get_scores()(0, 0), 0.0f);  // a fresh stream
    // The stream stands at 1 after the block above. The saved states, unchanged by the later run,
    // put it back to 3 + 2 = 5.
    scorer.set_layer_states(saved);
    scorer.set_data(frames_of(Eigen::MatrixXf::Zero(2, 1)));
    EXPECT_EQ(scorer.get_scores()(0, 0), 5.0f);

    NNScorer other(*param_);
    EXPECT_EQ(error_of([&] { other.get_layer_output("l0"); }), "not executed (get_layer_output)");
}

TEST_F(Scorers, FrameCountChecks) {
    NNParameter& p = load({R"(type="TestDrop" keep="2")", scale});
    // Built directly, because create_scorer() would choose the variable-length class for a
    // TestDrop layer.
    NNScorer strict(p);
    strict.set_data(frames_of(ramp(2, 6)));
    EXPECT_EQ(error_of([&] { strict.get_scores(); }),
              "Minibatch size was changed through forward-propagation in l0");
    // A failed run leaves no scores behind, so asking again fails in the same way.
    EXPECT_EQ(error_of([&] { strict.get_scores(); }),
              "Minibatch size was changed through forward-propagation in l0");  // not executed

    NNScorerVariableLength variable(p);
    variable.set_data(frames_of(ramp(2, 6)));
    EXPECT_EQ(variable.get_scores().row(0), Eigen::RowVector3f(0, 20, 40));

    // Skip 2 on 8 frames runs 4 frames; the layer returns 2, which do not stand for the 8 input
    // frames one to one: each is repeated twice.
    variable.set_frame_skip(2);
    // Frames 0, 2, 4, 6 run with the values 0, 20, 40, 60, and the layer keeps 0 and 40.
    variable.set_data(frames_of(ramp(2, 8)));
    EXPECT_EQ(variable.get_scores().row(0), Eigen::RowVector4f(0, 0, 40, 40));

    // load() destroys the network that p refers to, so p must not be used from here on.
    NNScorerVariableLength same(load({R"(type="TestDrop" keep="1")"}));
    same.set_frame_skip(3);
    same.set_data(frames_of(ramp(2, 5)));
    const Eigen::MatrixXf scores = same.get_scores();  // 2 computed frames = (5 - 1) / 3 + 1
    ASSERT_EQ(scores.cols(), 5);
    // Frames 0 and 3 run and the layer keeps both, so they are spread over the 5 input frames and
    // the last group is cut to two. Repeating each three times would give 6.
    EXPECT_EQ(scores.row(0), (Eigen::RowVectorXf(5) << 0, 0, 0, 30, 30).finished());
}

TEST_F(Scorers, LcblstmRunsOnZeroFramesAndCarriesHeldFrames) {
    NNParameter& p = load({R"(type="TestLCBLSTM" delay="2")"});
    const auto scorer = p.create_scorer();
    ASSERT_TRUE(std::dynamic_pointer_cast<NNScorerForLCBLSTM>(scorer));
    EXPECT_EQ(scorer->get_scores().cols(), 0);  // before any data: zero frames, no error

    scorer->set_data(frames_of(ramp(2, 5)));
    // The last two of the five frames, 30 and 40, are held back and come out with the next block.
    EXPECT_EQ(scorer->get_scores().row(0), Eigen::RowVector3f(0, 10, 20));
    scorer->set_data(frames_of(ramp(2, 2)));
    EXPECT_EQ(scorer->get_scores().row(0), Eigen::RowVector2f(30, 40));
    scorer->set_data(std::make_shared<FlowItemVector>());  // the end of the stream
    // The empty block releases 0 and 10, held since the block before.
    EXPECT_EQ(scorer->get_scores().row(0), Eigen::RowVector2f(0, 10));
    // NNScorer throws on a null pointer, while this class takes it as zero frames.
    scorer->set_data(nullptr);
    EXPECT_EQ(scorer->get_scores().cols(), 0);

    // With frame skip every computed frame stands for k input frames.
    scorer->reset();
    scorer->set_frame_skip(2);
    scorer->set_data(frames_of(ramp(2, 8)));  // runs frames 0, 2, 4, 6; 2 are held back
    EXPECT_EQ(scorer->get_scores().row(0), Eigen::RowVector4f(0, 0, 20, 20));
}

TEST_F(Scorers, PredecessorsInLinkOrder) {
    Builder<NNLayerBuilder>::regist("TestSubtract", [](const std::string& name, const XmlNode*, std::istream&) {
        return std::unique_ptr<impl_host::NNLayer>(std::make_unique<SubtractLayer>(name));
    });
    const std::string text = R"(<NN magic="VimNNpar" ninput="1" noutput="1"><layers>
        <layer type="TestScale" id="a" factor="2"/><layer type="TestScale" id="b" factor="5"/>
        <layer type="TestSubtract" id="d"/></layers><links>
        <link from_id="_input" to_id="a"/><link from_id="_input" to_id="b"/>
        <link from_id="b" to_id="d"/><link from_id="a" to_id="d"/><link from_id="d" to_id="_output"/>
        </links></NN>)";
    NNParameter p(0);
    load_xml_text(p, text);
    const auto scorer = p.create_scorer();
    scorer->set_data(frames_of(Eigen::MatrixXf::Ones(1, 1)));
    // Layer a is declared first, but the link from b to d precedes the one from a. Link order
    // gives 5 - 2 = 3; declaration order would give -3.
    EXPECT_EQ(scorer->get_scores()(0, 0), 3.0f);  // b - a
}
