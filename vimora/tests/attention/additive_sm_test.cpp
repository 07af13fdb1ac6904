// The shared-memory additive self-attention layer: the fifteen objects it builds, finding them
// again here and in another process, what a failed build leaves, and stored sizes that disagree.
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "attention_fixture.h"
#include "nn_fixture.h"
#include "sm_segment.h"
#include "vimora/builder.h"
#include "vimora/framescore/nn/smnnparameter.h"
#include "vimora/framescore/nnlayer/layer_kinds.h"

using namespace vimora_test;
using vimora::impl_host::SMAdditiveSelfAttentionLayer;
using vimora::impl_host::SMLinear;

namespace {

// The key weight is A x D, 3 x 5, and the gvec weight 1 x A. The two sizes differ so that swapped
// rows and columns show up.
constexpr Eigen::Index D = 5, A = 3;

// Six objects for each of the two linear blocks and three of the layer's own. names_of turns them
// into full names such as "model::att1::gvec::bias".
const char* const fields[] = {
    "key_linear::weight", "key_linear::weight_rows", "key_linear::weight_cols",
    "key_linear::bias",   "key_linear::bias_size",   "key_linear::use_bias",
    "gvec::weight",       "gvec::weight_rows",       "gvec::weight_cols",
    "gvec::bias",         "gvec::bias_size",         "gvec::use_bias",
    "query",              "scaling",                 "query_size"};

class AdditiveSM : public SegmentTest {
protected:
    AdditiveArrays a = random_additive(101, D, A);
    Eigen::MatrixXf X = random_frames(102, D, 6);
    // Made from a, so it must stay declared after it: members are initialised in declaration
    // order.
    std::string element_text = additive_xml(a);

    // The reference result: a plain layer, outside shared memory, loaded from the same element and
    // run on the same frames.
    Eigen::MatrixXf expected() const {
        AdditiveSelfAttentionLayer plain("att1");
        load_text(plain, element_text);
        return run(plain, X);
    }
    std::set<std::string> names_of(const std::string& layer) const {
        std::set<std::string> names;
        for (const char* field : fields) names.insert("model::" + layer + "::" + field);
        return names;
    }
};

TEST_F(AdditiveSM, BuildsFifteenObjectsThenFindsTheSameLayer) {
    SMAdditiveSelfAttentionLayer built("att1", root("model"));
    load_text(built, element_text);
    // Comparing whole sets also catches an object too many, not just a missing one.
    EXPECT_EQ(object_names(*segment_), names_of("att1"));
    EXPECT_EQ(*root("model").find<float>("att1::scaling").first, 0.75f);
    EXPECT_EQ(*root("model").find<std::int32_t>("att1::query_size").first, A);
    EXPECT_EQ(*root("model").find<std::int32_t>("att1::gvec::weight_cols").first, A);
    EXPECT_EQ(*root("model").find<bool>("att1::key_linear::use_bias").first, true);
    expect_same_bits(run(built, X), expected());

    SMAdditiveSelfAttentionLayer found("att1", root("model"));
    found.load_shared_memory();
    // Equal addresses show that the found layer uses the built layer's memory and made no copy.
    EXPECT_EQ(found.key_linear->weight->data, built.key_linear->weight->data);
    EXPECT_EQ(found.get_type(), "AdditiveSelfAttention");
    EXPECT_EQ(found.scaling, 0.75f);
    expect_same_bits(run(found, X), expected());
    EXPECT_EQ(binary(found), additive_record(a));
    // rfind from position 0 that returns 0 means "starts with". The type text is the plain
    // layer's, so the dump does not reveal where the values are stored.
    EXPECT_EQ(xml(found).rfind("<layer type=\"AdditiveSelfAttention\" input_size=\"5\"", 0), 0u);

    // Another name under the same manager: a disjoint set of fifteen, from the binary record.
    SMAdditiveSelfAttentionLayer other("att2", root("model"));
    load_bytes(other, additive_record(a));
    std::set<std::string> both = names_of("att1");
    for (const auto& name : names_of("att2")) both.insert(name);
    EXPECT_EQ(object_names(*segment_), both);
    EXPECT_NE(other.query->data, built.query->data);
    expect_same_bits(run(other, X), expected());
}

// A failed build has to remove what it made itself, but nothing that was there before. Both sides
// are checked by comparing the names left in the segment.
TEST_F(AdditiveSM, ASecondBuildFailsAtTheKeyWeightAndARefusedBuildLeavesNothing) {
    SMAdditiveSelfAttentionLayer first("att1", root("model"));
    load_text(first, element_text);
    SMAdditiveSelfAttentionLayer second("att1", root("model"));
    try {
        load_text(second, element_text);
        ADD_FAILURE() << "the second build went through";
    } catch (const boost::interprocess::interprocess_exception& e) {
        EXPECT_EQ(e.get_error_code(), boost::interprocess::already_exists_error);
    }
    EXPECT_TRUE(second.query->empty());
    // All fifteen are still there: cleaning up after the second build did not touch the first
    // one's objects.
    EXPECT_EQ(object_names(*segment_), names_of("att1"));

    // A name taken half-way: everything made before it goes again.
    root("model").child("half").construct<float>("query")[1](0.0f);
    SMAdditiveSelfAttentionLayer half("half", root("model"));
    EXPECT_THROW(load_text(half, element_text), std::exception);
    // Of "half", just the query planted by the test may remain, because the failed build did not
    // make it.
    std::set<std::string> expected_names = names_of("att1");
    expected_names.insert("model::half::query");
    EXPECT_EQ(object_names(*segment_), expected_names);

    // A refused element creates nothing.
    AdditiveArrays bad = a;
    // Turns 1 x 3 into 3 x 1. The number of values stays the same, so only a check of the shape
    // can notice.
    bad.gvec_weight = a.gvec_weight.transpose();
    SMAdditiveSelfAttentionLayer refused("bad", root("model"));
    EXPECT_EQ(error_of([&] { load_text(refused, additive_xml(bad)); }),
              "<gvec_weight> is not 1 x 3 matrix a layer of type \"AdditiveSelfAttention\" ");
    EXPECT_EQ(object_names(*segment_), expected_names);
}

// Removes one object at a time and puts it back before the next, so each message can come from one
// gap alone.
TEST_F(AdditiveSM, MissingObjectsAreNamedInOrder) {
    SMAdditiveSelfAttentionLayer built("att1", root("model"));
    load_text(built, element_text);
    const SMManager layer = root("model").child("att1");
    // Without the gvec bias the key block is found first, then the gvec block stops at its bias.
    segment_->destroy<float>("model::att1::gvec::bias");
    SMAdditiveSelfAttentionLayer found("att1", root("model"));
    EXPECT_EQ(error_of([&] { found.load_shared_memory(); }),
              "SMLinear::bias data does not exist in shared memory.");
    EXPECT_TRUE(found.query->empty());
    // A new layer for each try, so nothing found by an earlier load can hide a missing object.
    const auto missing = [&] {
        SMAdditiveSelfAttentionLayer l("att1", root("model"));
        return error_of([&] { l.load_shared_memory(); });
    };
    layer.construct<float>("gvec::bias")[1](a.gvec_bias[0]);
    // "no error" is the text for an action that threw nothing: with the bias back, the set is
    // complete again.
    EXPECT_EQ(missing(), "no error");
    segment_->destroy<float>("model::att1::scaling");
    EXPECT_EQ(missing(), "SMAdditiveSelfAttentionLayer::scaling data does not exist in shared memory.");
    layer.construct<float>("scaling")(0.75f);
    segment_->destroy<float>("model::att1::query");
    EXPECT_EQ(missing(), "SMAdditiveSelfAttentionLayer::query data does not exist in shared memory.");
    // Nothing was built under this name, so the search already stops at the first object, the key
    // weight.
    SMAdditiveSelfAttentionLayer nothing("none", root("model"));
    EXPECT_EQ(error_of([&] { nothing.load_shared_memory(); }),
              "SMLinear::weight data does not exist in shared memory.");
}

TEST_F(AdditiveSM, StoredSizesThatDisagreeAreRefused) {
    SMAdditiveSelfAttentionLayer built("att1", root("model"));
    load_text(built, element_text);
    // Each case changes one stored integer. With weight_rows 4 the key weight would need 4 * 5 =
    // 20 values but holds 15. With gvec::weight_cols 2 or query_size 2 the arrays are long enough,
    // so only comparing the parts with each other finds the error. A query_size of 4 already fails
    // on the query's own length.
    struct Case {
        const char* field;
        std::int32_t value;
        const char* message;
    } cases[] = {
        {"key_linear::bias_size", A + 1, "SMLinear::bias_size 4 differs from weight_rows 3"},
        {"key_linear::weight_rows", A + 1, "SMLinear::weight holds 15 values, fewer than 20"},
        {"key_linear::weight_cols", -2, "SMLinear::weight has the sizes 3 x -2"},
        {"gvec::weight_cols", A - 1,
         "SMAdditiveSelfAttentionLayer::gvec is 1 x 2 with 1 bias values, not 1 x 3 with 1"},
        {"query_size", A + 1, "SMAdditiveSelfAttentionLayer::query holds 3 values, fewer than 4"},
        {"query_size", A - 1, "SMAdditiveSelfAttentionLayer::key_linear is 3 x 5 for query_size 2"},
        {"query_size", 0, "SMAdditiveSelfAttentionLayer::key_linear is 3 x 5 for query_size 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " " + std::to_string(c.value));
        // Points at the live object in the segment, so writing through it changes what the next
        // load reads.
        std::int32_t* stored = root("model").child("att1").find<std::int32_t>(c.field).first;
        ASSERT_NE(stored, nullptr);
        // Put back at the end of the round, so that the next case starts from a consistent layer.
        const std::int32_t kept = *stored;
        *stored = c.value;
        SMAdditiveSelfAttentionLayer found("att1", root("model"));
        EXPECT_EQ(error_of([&] { found.load_shared_memory(); }), c.message);
        EXPECT_TRUE(found.query->empty());
        *stored = kept;
    }
    // A query array longer than query_size gives a query of query_size values.
    segment_->destroy<float>("model::att1::query");
    // Five values, of which the first three are the real query and the other two stay 0.
    float* longer = root("model").child("att1").construct<float>("query")[A + 2](0.0f);
    std::copy(a.query.data(), a.query.data() + A, longer);
    SMAdditiveSelfAttentionLayer found("att1", root("model"));
    found.load_shared_memory();
    // The size comes from query_size and not from the length of the array.
    EXPECT_EQ(found.query->size, A);
    expect_same_bits(run(found, X), expected());
}

TEST_F(AdditiveSM, SMLinearSetAndFindParam) {
    const SMManager block = root("model").child("block");
    SMLinear built(block);
    const RowMajorMatrixXf W = random_frames(103, 2, 3);
    // Bias values are given although use_bias is false: they are stored but must not be added.
    built.set(W, Eigen::Vector2f(0.5f, -0.5f), false);
    SMLinear found(block);
    found.find_param();
    EXPECT_FALSE(found.use_bias);
    EXPECT_EQ(found.weight->data, built.weight->data);
    const Eigen::MatrixXf x = random_frames(104, 3, 2);
    // An added bias of 0.5 would be far outside this tolerance, so the check also shows that the
    // bias is left out.
    EXPECT_LT((found(x) - W * x).cwiseAbs().maxCoeff(), 1e-6);
    // A second set under the same manager fails and keeps what the first made.
    SMLinear again(block);
    EXPECT_THROW(again.set(W, Eigen::Vector2f::Zero(), true), std::exception);
    // The six objects of one linear block; the bias and its size are made even when use_bias is
    // false.
    EXPECT_EQ(object_names(*segment_).size(), 6u);
}

// Places a network in the segment, then rebuilds it by name in a forked child and compares the
// scores with those of the plain network.
TEST_F(AdditiveSM, AParameterPlacedInTheSegmentIsRebuiltInAnotherProcess) {
    vimora::test_layers::regist_builders();
    vimora::regist_layer_kinds();
    // The network's binary form with the plain record: the plain builder for a moment.
    AdditiveSelfAttentionLayer::regist_builder();
    vimora::impl_host::NNParameter plain(0);
    load_xml_text(plain, net_xml(additive_xml(a), D, D));
    const std::string bytes = binary_of(plain);
    AdditiveSelfAttentionLayer::regist_compressed_builder();
    // Without the attention layer in the record, the comparisons below would prove nothing about
    // it.
    ASSERT_NE(bytes.find("AdditiveSelfAttention"), std::string::npos);

    // Makes a new scorer for each call and copies the scores into a matrix of their own, so that
    // the result does not depend on the scorer's lifetime.
    const auto score = [&](const vimora::impl_host::NNParameter& p) {
        const auto scorer = p.create_scorer();
        scorer->set_data(frames_of(X));
        return Eigen::MatrixXf(scorer->get_scores());
    };
    const Eigen::MatrixXf reference = score(plain);
    // The six frames of X are pooled into one column.
    ASSERT_EQ(reference.cols(), 1);
    vimora::impl_host::SMNNParameter placed(0, root("m"));
    std::istringstream in(bytes);
    placed.load_binary_stream(in);
    expect_same_bits(score(placed), reference);

    // The child inherits the reference scores and base_, but opens the segment again by name
    // instead of using the parent's objects.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // A test failure recorded in the child would be lost with its memory, so the exit code
        // carries the result: 0 for equal scores, 2 for different ones, 3 for an exception.
        int code = 1;
        try {
            vimora::impl_host::SMNNParameter rebuilt(
                0, SMManager("m", vimora::open_sm_segment(base_, true), true));
            rebuilt.load_shared_memory();
            const Eigen::MatrixXf mine = score(rebuilt);
            // The sizes are compared first, because Eigen's == requires equal shapes.
            code = mine.rows() == reference.rows() && mine.cols() == reference.cols() &&
                           mine == reference
                       ? 0
                       : 2;
        } catch (...) {
            code = 3;
        }
        // _exit ends the child at once, without running exit handlers, static destructors or the
        // rest of the test run, which belong to the parent.
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The exit status means something only after a normal exit; a child killed by a signal fails
    // here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
