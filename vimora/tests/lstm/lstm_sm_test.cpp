// The shared-memory LSTM: building its objects, finding them here and in another process, and
// what a failed build leaves.
#include <gtest/gtest.h>

#include "lstm_fixture.h"
#include "sm_segment.h"
#include "test_util.h"

using namespace vimora_test;
using vimora::impl_host::SMLSTMLayer;

namespace {

// Layers are built in a shared segment from XML, a binary record or plain arrays, then looked up
// by name through a second layer object that runs on what it finds. Outputs are compared with a
// private layer made from the same weights. The failure tests read the segment directly to see
// which objects remain. Building must come before finding, and the name given to the layer is the
// scope its objects live in.
constexpr Eigen::Index D = 5, N = 3;

// Seeds are fixed, so each test sees the same weights and the same seven input frames.
class SMLstm : public SegmentTest {
protected:
    LstmWeights w = random_weights(41, D, N);
    Eigen::MatrixXf X = [] {
        std::mt19937 rng(42);
        return uniform(rng, D, 7);
    }();
    Eigen::MatrixXf expected() const {
        const auto plain = make_lstm(w);
        return run(*plain, X, plain->create_state());
    }
    // Arrays are stored as float and sizes as int32, so a field counts as present if either lookup
    // gives a pointer.
    bool exists(const std::string& field) const {
        return root().child("rnn").find<float>(field).first != nullptr ||
               root().child("rnn").find<std::int32_t>(field).first != nullptr;
    }
};

TEST_F(SMLstm, BuildsThenFindsTheSameLayer) {
    const Xml element(lstm_xml(w));
    SMLSTMLayer built("rnn", root());
    built.load_xml(element.element());
    const char* fields[] = {"upward_weight", "upward_weight_rows", "upward_weight_cols",
                            "upward_bias", "upward_bias_size", "lateral_weight",
                            "lateral_weight_rows", "lateral_weight_cols"};
    for (const char* field : fields) EXPECT_TRUE(exists(field)) << field;
    // The joined name reaches, from the root, the same object that child("rnn") finds under its
    // short name.
    EXPECT_EQ(*root().find<std::int32_t>("rnn::lateral_weight_cols").first, N);

    SMLSTMLayer found("rnn", root());
    found.load_shared_memory();
    // Equal pointers show that the second layer uses the stored array in place instead of copying
    // it.
    EXPECT_EQ(found.upward_weight->data, built.upward_weight->data);
    EXPECT_EQ(found.get_type(), "LSTM");
    const Eigen::MatrixXf Y = run(found, X, found.create_state());
    expect_same_bits(Y, run(built, X, built.create_state()));
    EXPECT_LT((Y - expected()).cwiseAbs().maxCoeff(), 1e-6);

    // From the binary record too, under another name.
    SMLSTMLayer from_binary("other", root());
    std::istringstream in(lstm_record(w));
    from_binary.load_binary(in);
    expect_same_bits(run(from_binary, X, from_binary.create_state()), expected());
}

// Lookup reports the first object it misses. With the 60-value array present it gets as far as the
// row count, and with nothing present it stops at the array itself.
TEST_F(SMLstm, MissingObjectsAreNamed) {
    root().child("rnn").construct<float>("upward_weight")[4 * N * D](0.0f);
    SMLSTMLayer layer("rnn", root());
    EXPECT_EQ(error_of([&] { layer.load_shared_memory(); }),
              "SMLSTMLayer::upward_weight_rows data does not exist in shared memory.");
    SMLSTMLayer nothing("none", root());
    EXPECT_EQ(error_of([&] { nothing.load_shared_memory(); }),
              "SMLSTMLayer::upward_weight data does not exist in shared memory.");
}

// The recorded sizes are multiplied and held against the true length of the array: 13 x 5 = 65 is
// not 60, and 12 x 4 = 48 is not 36. The negative row count must be refused too.
TEST_F(SMLstm, RecordedSizesMustMatchTheStoredArrays) {
    SMLSTMLayer built("rnn", root(), w.upward_weight, w.upward_bias, w.lateral_weight);
    struct Case {
        const char* field;
        std::int32_t value;
        const char* message;
    } cases[] = {
        {"upward_weight_rows", 4 * N + 1, "SMLSTMLayer::upward_weight holds 60 values, not 13 x 5"},
        {"upward_weight_rows", -12, "SMLSTMLayer::upward_weight holds 60 values, not -12 x 5"},
        {"upward_bias_size", 4 * N + 1, "SMLSTMLayer::upward_bias holds 12 values, not 13 x 1"},
        // Consistent counts of a layer whose shapes disagree.
        {"lateral_weight_cols", 4, "SMLSTMLayer::lateral_weight holds 36 values, not 12 x 4"},
    };
    // Each case alters one size in the segment and puts it back afterwards. Without that, later
    // cases would fail on the earlier field and give the wrong message.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        std::int32_t* stored = root().child("rnn").find<std::int32_t>(c.field).first;
        const std::int32_t kept = *stored;
        *stored = c.value;
        SMLSTMLayer found("rnn", root());
        EXPECT_EQ(error_of([&] { found.load_shared_memory(); }), c.message);
        // A refused load must leave the layer empty, with no view of an array whose size is in
        // doubt.
        EXPECT_TRUE(found.upward_weight->empty());
        *stored = kept;
    }
}

// Cleanup after a failed build may remove just the objects that this build created. Deleting by
// name alone would destroy the first layer's arrays, which is why that layer is loaded and run
// again after the failure.
TEST_F(SMLstm, AFailedBuildRemovesWhatItMade) {
    SMLSTMLayer first("rnn", root(), w.upward_weight, w.upward_bias, w.lateral_weight);
    // The same names again: the first creation fails and the first layer's objects stay.
    const Xml element(lstm_xml(w));
    SMLSTMLayer second("rnn", root());
    EXPECT_THROW(second.load_xml(element.element()), std::exception);
    EXPECT_TRUE(second.upward_weight->empty());
    SMLSTMLayer found("rnn", root());
    found.load_shared_memory();
    expect_same_bits(run(found, X, found.create_state()), expected());

    // A name taken half-way: the objects made before it are removed again.
    root().child("half").construct<float>("upward_bias")[1](0.0f);
    // The weight array and its sizes are created before the bias, whose name is already taken, so
    // there is something to roll back when the build throws.
    SMLSTMLayer half("half", root());
    EXPECT_THROW(half.load_xml(element.element()), std::exception);
    EXPECT_EQ(root().child("half").find<float>("upward_weight").first, nullptr);
    EXPECT_EQ(root().child("half").find<std::int32_t>("upward_weight_rows").first, nullptr);

    // A segment without room.
    const LstmWeights big = random_weights(43, 400, 200);
    // With 400 inputs and 200 cells the first array alone takes 800 x 400 x 4 = 1,280,000 bytes.
    SMLSTMLayer full("full", root());
    std::istringstream in(lstm_record(big));
    EXPECT_THROW(full.load_binary(in), std::exception);
    EXPECT_EQ(root().child("full").find<float>("upward_weight").first, nullptr);

    // A failed check creates nothing.
    SMLSTMLayer unchecked("bad", root());
    // Twelve upward rows mean N = 3, so the lateral weight would have to be 12 x 3 and 8 x 3 is
    // refused.
    const Xml bad(layer_xml("LSTM", {{"upward_weight", w.upward_weight},
                                     {"upward_bias", w.upward_bias},
                                     {"lateral_weight", Eigen::MatrixXf::Zero(8, 3)}}));
    EXPECT_EQ(error_of([&] { unchecked.load_xml(bad.element()); }),
              "\"<lateral_weight>\" is not 4N x N matrix a layer of type \"LSTM\" ");
    EXPECT_EQ(root().child("bad").find<float>("upward_weight").first, nullptr);
}

TEST_F(SMLstm, AnotherProcessFindsTheBuiltLayer) {
    SMLSTMLayer built("rnn", root(), w.upward_weight, w.upward_bias, w.lateral_weight);
    const Eigen::MatrixXf Y = expected();
    // The child reports through its exit code, 0 for a match and 2 for a difference, because a
    // failed expectation there would not reach the parent's test result. Y is computed beforehand
    // in the parent.
    EXPECT_EQ(exit_code_in_child([&] {
                  const SMManager manager("M", vimora::open_sm_segment(base_, true), true);
                  SMLSTMLayer found("rnn", manager);
                  found.load_shared_memory();
                  const Eigen::MatrixXf mine = run(found, X, found.create_state());
                  // Shapes are compared first, since Eigen can't subtract matrices of different
                  // sizes.
                  return mine.rows() == Y.rows() && mine.cols() == Y.cols() &&
                                 (mine - Y).cwiseAbs().maxCoeff() < 1e-6
                             ? 0
                             : 2;
              }),
              0);
}

}  // namespace
