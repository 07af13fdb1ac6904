// The affine transform node, plain and in a shared-memory segment.
#include <cmath>
#include <random>
#include <sstream>
#include <typeinfo>

#include "flow_fixture.h"
#include "sm_segment.h"
#include "vimora/builder.h"
#include "vimora/error.h"
#include "vimora/frontend/affine_transform.h"

namespace vimora_flow_test {
namespace {

using namespace vimora;
using impl_host::AffineTransformNode;
using impl_host::SMAffineTransformNode;

// The parsed document dies when this returns, so the tests rely on the node having taken its
// parameters out of the XML during construction.
std::unique_ptr<AffineTransformNode> affine(const std::string& children) {
    const Xml xml("<node type=\"AffineTransform\" id=\"a\">" + children + "</node>");
    return std::make_unique<AffineTransformNode>("a", xml.root());
}

// The outputs for one range of inputs, after a start record of `dimension`.
std::vector<std::vector<float>> run(AffineTransformNode& node, std::uint64_t dimension,
                                    const FlowItemVector& inputs, Recorder& sink) {
    // The handler goes in before the start record, otherwise the sink would miss the record that
    // the node passes on. The sink is captured by address and must live as long as the node is
    // fed. Reading ranges.back() needs the feed to have delivered a range, which holds even for an
    // empty one.
    node.add_handler("", sink.handler());
    info(node, start(dimension));
    feed(node, inputs);
    return values_of(sink.ranges.back());
}

TEST(AffineTransform, TransformsOfTheParts) {
    struct Case {
        const char* children;
        std::uint64_t dimension;
        FlowItem input;
        std::vector<float> output;
        std::uint64_t output_dim;
    };
    // The order is input bias, matrix, output bias: in the fourth case (1+1)*1 + (2+1)*2 + 10 =
    // 18. An unknown element leaves the identity, a scale may be separated by blanks or
    // semicolons, and a matrix followed by a scale gives both effects, here (2, 4).
    const Case cases[] = {
        {"<other>1</other>", 2, vec({1, 5}), {1, 5}, 2},
        {"<scale>2 3</scale>", 2, vec({1, 1}), {2, 3}, 2},
        {"<scale>2 ; 3</scale>", 2, vec({1, 1}), {2, 3}, 2},
        {"<ibias>1 1</ibias><matrix>1 2</matrix><obias>10</obias>", 2, vec({1, 2}), {18}, 1},
        {"<matrix>1 2; 3 4; 5 6</matrix>", 2, vec({1, -1}), {-1, -1, -1}, 3},
        {"<matrix>1 0; 0 1</matrix><scale>2 4</scale>", 2, vec({1, 1}), {2, 4}, 2},
    };
    for (const Case& c : cases) {
        auto node = affine(c.children);
        Recorder sink;
        EXPECT_EQ(run(*node, c.dimension, {c.input}, sink), std::vector<std::vector<float>>{c.output})
            << c.children;
        // The start record is passed on with the output dimension, which is the row count when
        // there is a matrix: the 3x2 case turns 2 into 3.
        EXPECT_EQ(sink.records[0].dimension, c.output_dim) << c.children;
    }
}

TEST(AffineTransform, StartRecordChecks) {
    struct Case {
        const char* children;
        PackInfo record;
        const char* message;
    };
    // Without a matrix the output bias is measured against the input; with one it is measured
    // against the matrix rows, as in the fourth case, where a 1x2 matrix meets a bias of 2. The
    // last two cases vary the record's kind: 2 is named IntVector, and 9 has no name and is
    // reported as Unknown.
    const Case cases[] = {
        {"<obias>1 2 3</obias>", start(2),
         "Dimensionalities are mismatched (obias->size vs input;expected=3, actual=2)"},
        {"<matrix>1 2 3 4; 1 2 3 4; 1 2 3 4</matrix>", start(5),
         "Dimensionalities are mismatched (matrix->cols vs input;expected=4, actual=5)"},
        {"<ibias>1 2</ibias>", start(3),
         "Dimensionalities are mismatched (ibias->size vs input;expected=2, actual=3)"},
        {"<matrix>1 2</matrix><obias>1 2</obias>", start(2),
         "Dimensionalities are mismatched (obias->size vs matrix.rows;expected=2, actual=1)"},
        {"", start(2, 2), "Flow types are mismatched (expected=FloatVector, actual=IntVector)"},
        {"", start(2, 9), "Flow types are mismatched (expected=FloatVector, actual=Unknown)"},
    };
    for (const Case& c : cases) {
        // A fresh node for each case, because a refused start record still changes the node's
        // state.
        auto node = affine(c.children);
        EXPECT_EQ(error_of([&] { info(*node, c.record); }), c.message) << c.children;
        EXPECT_EQ(node->pack_info.event_kind, 1);  // the start record was kept
    }
}

TEST(AffineTransform, FedVectorsMustHaveTheSessionLength) {
    auto node = affine("<scale>1 1</scale>");
    Recorder sink;
    node->add_handler("", sink.handler());
    info(*node, start(2));
    // The first vector is good and the second too long. Nothing may reach the sink, so a range is
    // passed on whole or not at all.
    EXPECT_EQ(error_of([&] { feed(*node, {vec({1, 2}), vec({1, 2, 3})}); }),
              "Dimensionalities are mismatched (pack_info.dimension vs input;expected=2, actual=3)");
    EXPECT_TRUE(sink.ranges.empty());
    // An item that holds a string fails in boost::get, not in the length check. Neither failure
    // ends the session, as the next feed shows.
    EXPECT_THROW(feed(*node, {FlowItem(std::string("x"))}), boost::bad_get);
    feed(*node, {});
    ASSERT_EQ(sink.ranges.size(), 1u);  // an empty range is still passed on
    EXPECT_TRUE(sink.ranges[0].empty());
    info(*node, end());
    // After the end record even an empty range is refused, so the session check does not depend on
    // there being items.
    EXPECT_EQ(error_of([&] { feed(*node, {}); }), "is not in session");
}

TEST(AffineTransform, NonVectorShapesAreLoggedAndTakeTheHint) {
    std::unique_ptr<AffineTransformNode> node;
    // The complaints about the shapes go to the log and construction carries on, so no exception
    // is expected here.
    const std::string log = log_of([&] { node = affine("<scale>2 7; 3 8</scale><ibias>1 2; 3 4</ibias>"); });
    EXPECT_NE(log.find("Only 1xN or Nx1 matrix can be stored as scale"), std::string::npos);
    EXPECT_NE(log.find("Only 1xN or Nx1 matrix can be stored as ibias"), std::string::npos);
    // The scale's first column (2, 3); the bias column after column (1, 3, 2, 4).
    EXPECT_EQ(node->matrix->rows, 2);
    EXPECT_EQ(node->ibias->size, 4);
    EXPECT_EQ(node->ibias->data[1], 3.0f);
    Recorder sink;
    node->add_handler("", sink.handler());
    // The two scale values fit an input of 2, but the flattened bias has 4, so the odd shape turns
    // into an error only at the start record.
    EXPECT_EQ(error_of([&] { info(*node, start(2)); }),
              "Dimensionalities are mismatched (ibias->size vs input;expected=4, actual=2)");
}

TEST(AffineTransform, LoadErrorsAreLoggedAndPassedOn) {
    std::string message;
    // error_of has to sit inside log_of: an exception that escaped into log_of would be rethrown
    // and the captured text thrown away. The second row has one value where the first has two.
    const std::string log = log_of([&] { message = error_of([] { affine("<matrix>1 2; 3</matrix>"); }); });
    EXPECT_EQ(message, "Column-size error");
    EXPECT_NE(log.find("Error loading <matrix> element"), std::string::npos);
    EXPECT_NE(log.find("vimora::impl_host::AffineTransformNode::load_matrix"), std::string::npos);
}

TEST(AffineTransform, DumpWritesAScaleAsItsDiagonalMatrix) {
    auto node = affine("<scale>2 3</scale><ibias>1 -1</ibias>");
    XmlDocument document;
    XmlNode* flow = document.allocate_node(rapidxml::node_element, "flow");
    node->dump(flow, &document);
    const XmlNode* element = flow->first_node("node");
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(fetch_attribute(element, "type"), "AffineTransform");
    EXPECT_EQ(fetch_attribute(element, "id"), "a");
    EXPECT_EQ(element->first_node("scale"), nullptr);
    // A tab follows each value and a line break each row. The scale (2, 3) appears as the full 2x2
    // matrix because that is the form the node holds, which is also why no scale element is
    // written.
    EXPECT_EQ(fetch_text(element->first_node("matrix")), "2\t0\t\n0\t3\t\n");
    // The bias is written as a column, one value per row, with a semicolon after each row.
    EXPECT_EQ(fetch_text(element->first_node("ibias")), "1\t ; -1\t ; ");
    EXPECT_EQ(element->first_node("obias"), nullptr);
}

TEST(AffineTransform, SharedCopyUsesTheSameParameters) {
    auto node = affine("<matrix>1 2; 3 4</matrix><obias>1 1</obias>");
    // This pointer owns the copy; the cast below only looks at it.
    const auto copy_base = node->get_shared();
    auto* copy = dynamic_cast<AffineTransformNode*>(copy_base.get());
    ASSERT_NE(copy, nullptr);
    // Equal addresses, not just equal values, show that the parameters were not duplicated.
    // Handlers are not carried over, so a copy has to be connected anew before it delivers
    // anything.
    EXPECT_EQ(copy->matrix->data, node->matrix->data);
    EXPECT_EQ(copy->buffers.size(), node->buffers.size());
    EXPECT_TRUE(copy->handlers.empty());
    Recorder a, b;
    // Each node gets its own recorder, so the unspecified order in which the two arguments are
    // evaluated does not matter.
    EXPECT_EQ(run(*node, 2, {vec({1, 1})}, a), run(*copy, 2, {vec({1, 1})}, b));
}

// Against a double-precision loop: within K 2^-23 (sum |m_i x_i| + |b|) per output.
TEST(AffineTransform, RangeProductAgreesWithANaiveLoop) {
    std::mt19937 rng(7);
    const int rows = 13, cols = 40;
    const Eigen::MatrixXf m = vimora_test::random_matrix(rng, rows, cols);
    const Eigen::MatrixXf ib = vimora_test::random_matrix(rng, cols, 1);
    const Eigen::MatrixXf ob = vimora_test::random_matrix(rng, rows, 1);
    std::ostringstream text;
    text << "<matrix>";
    // Nine significant digits are enough for a float to survive the trip through decimal text; the
    // default of six would change the weights.
    text.precision(9);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) text << m(r, c) << ' ';
        text << ';';
    }
    text << "</matrix><ibias>";
    for (int c = 0; c < cols; ++c) text << ib(c) << ' ';
    text << "</ibias><obias>";
    for (int r = 0; r < rows; ++r) text << ob(r) << ' ';
    text << "</obias>";
    auto node = affine(text.str());
    FlowItemVector inputs;
    for (int t = 0; t < 25; ++t) inputs.push_back(Eigen::VectorXf(vimora_test::random_matrix(rng, cols, 1, -10, 10)));
    Recorder sink;
    const auto outputs = run(*node, cols, inputs, sink);
    // With 40 columns k is 80, so the tolerance is about 9.5e-6 times the sum of magnitudes.
    const double k = 2.0 * cols;
    for (int t = 0; t < 25; ++t) {
        const auto& x = boost::get<Eigen::VectorXf>(inputs[static_cast<std::size_t>(t)]);
        for (int r = 0; r < rows; ++r) {
            // The node's parameters are what the text gave, so compare against them.
            const float* mr = node->matrix->data + r * cols;
            // The scale adds absolute values, so terms that cancel in the exact sum do not shrink
            // the tolerance below the rounding they cause. The matrix is read row after row, each
            // row cols values long.
            double exact = node->obias->data[r], scale = std::abs(node->obias->data[r]);
            for (int c = 0; c < cols; ++c) {
                const double term = double(mr[c]) * (double(x[c]) + double(node->ibias->data[c]));
                exact += term;
                scale += std::abs(term);
            }
            EXPECT_NEAR(outputs[static_cast<std::size_t>(t)][static_cast<std::size_t>(r)], exact,
                        k * std::ldexp(1.0, -23) * scale);
        }
    }
}

class SMAffine : public vimora_test::SegmentTest {};

TEST_F(SMAffine, BuildThenFindInTheSegmentComputesTheSame) {
    // The factories looked up below exist only after registration, and the helper makes repeated
    // calls harmless.
    regist_kinds();
    const Xml xml(R"(<node type="AffineTransform" id="n"><matrix>1 2; 3 4; 5 6</matrix>
        <ibias>1 -1</ibias><obias>0.5 0.5 0.5</obias></node>)");
    // Two registries serve one kind: the builder takes the XML and fills the segment, while the
    // finder gets only the name and the manager and must recover everything from the segment.
    const auto built =
        Builder<SMNodeBuilder>::get_factory("AffineTransform")("n", root(), xml.root());
    // Keys are the root prefix, the node name and the field, joined by double colons. The counts
    // are stored beside the arrays as 32-bit integers, since the finder has no other source for
    // the shapes.
    EXPECT_EQ(*segment_->find<std::int32_t>("M::n::matrix_rows").first, 3);
    EXPECT_EQ(*segment_->find<std::int32_t>("M::n::ibias_size").first, 2);
    const auto found = Builder<SMNodeFinder>::get_factory("AffineTransform")("n", root());
    auto* a = dynamic_cast<AffineTransformNode*>(built.get());
    auto* b = dynamic_cast<SMAffineTransformNode*>(found.get());
    ASSERT_TRUE(a != nullptr && b != nullptr);
    EXPECT_EQ(b->manager.prefix(), "M::n");
    EXPECT_EQ(b->matrix->data, a->matrix->data);  // computed in place in the segment
    Recorder sa, sb;
    EXPECT_EQ(run(*a, 2, {vec({2, 3})}, sa), run(*b, 2, {vec({2, 3})}, sb));
    // The first output is (2+1)*1 + (3-1)*2 + 0.5 = 7.5.
    EXPECT_EQ(values_of(sa.ranges[0][0]), (std::vector<float>{7.5f, 17.5f, 27.5f}));
    // The copy of a shared-memory node is a plain node on the same parameters.
    const auto copy = found->get_shared();
    // typeid compares the exact type; a dynamic_cast to the plain node would also accept the
    // shared-memory class.
    EXPECT_EQ(typeid(*copy), typeid(AffineTransformNode));
}

TEST_F(SMAffine, MatrixWithScaleFailsInTheSegmentOnly) {
    const Xml xml(R"(<node type="AffineTransform" id="n"><matrix>1 2; 3 4</matrix><scale>1 1</scale></node>)");
    // The same element is accepted in ordinary memory, so the failure below belongs to the segment
    // and not to the XML.
    EXPECT_NO_THROW(AffineTransformNode("n", xml.root()));
    std::string log;
    // The exception is absorbed inside the lambda so that log_of can return the text. The log
    // names load_matrix although the element is a scale, because a scale is loaded as a matrix.
    log = log_of([&] { EXPECT_ANY_THROW(SMAffineTransformNode("n", root(), xml.root())); });
    EXPECT_NE(log.find("Error loading <scale> element"), std::string::npos);
    EXPECT_NE(log.find("vimora::impl_host::SMAffineTransformNode::load_matrix"), std::string::npos);
    // The failed build left nothing behind: the same name builds afresh.
    const Xml matrix_only(R"(<node type="AffineTransform" id="n"><matrix>1 2; 3 4</matrix></node>)");
    EXPECT_NO_THROW(SMAffineTransformNode("n", root(), matrix_only.root()));
    // The node built just above is already destroyed, but its data stays in the segment, so
    // building the same name a second time must fail.
    EXPECT_ANY_THROW(SMAffineTransformNode("n", root(), matrix_only.root()));
}

TEST_F(SMAffine, FinderNamesTheMissingCount) {
    struct Case {
        const char* array;
        const char* message;
    };
    const Case cases[] = {
        {"matrix", "SMAffineTransformNode::matrix_rows data does not exist in shared memory."},
        {"ibias", "SMAffineTransformNode::ibias_size data does not exist in shared memory."},
        {"obias", "SMAffineTransformNode::obias_size data does not exist in shared memory."},
    };
    for (const Case& c : cases) {
        // A separate prefix for each case keeps the arrays of one from being found by the next.
        const SMManager manager = root(std::string("P") + c.array);
        // Four floats are placed without their count, the state in which the finder can see an
        // array but not its shape.
        manager.child("n").construct<float>(c.array)[4](0.0f);
        std::string message;
        const std::string log = log_of([&] { message = error_of([&] { SMAffineTransformNode("n", manager); }); });
        EXPECT_EQ(message, c.message);
        EXPECT_NE(log.find("Error loading SMAffineTransformNode"), std::string::npos);
    }
    const SMManager cols_missing = root("Q");
    cols_missing.child("n").construct<float>("matrix")[4](0.0f);
    cols_missing.child("n").construct<std::int32_t>("matrix_rows")(2);
    // The rows are found now, so the message moves on to the columns: the counts are looked up one
    // after the other.
    EXPECT_EQ(error_of([&] { SMAffineTransformNode("n", cols_missing); }),
              "SMAffineTransformNode::matrix_cols data does not exist in shared memory.");
    // Counts that disagree with the array are refused instead of read past its end.
    cols_missing.child("n").construct<std::int32_t>("matrix_cols")(3);
    // 2 rows of 3 columns would need 6 values, and the array holds 4.
    EXPECT_NE(error_of([&] { SMAffineTransformNode("n", cols_missing); }).find("holds 4 values"),
              std::string::npos);
    // Nothing there at all: a pass-through node.
    SMAffineTransformNode empty("n", root("Empty"));
    // A missing array is not an error in itself; only an array without its counts is.
    EXPECT_FALSE(empty.has_matrix || empty.has_ibias || empty.has_obias);
}

}  // namespace
}  // namespace vimora_flow_test
