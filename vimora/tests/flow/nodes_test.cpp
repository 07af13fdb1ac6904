// The reorder, scalar function, softmax and buffering nodes.
#include <cmath>
#include <random>

#include "flow_fixture.h"
#include "vimora/builder.h"
#include "vimora/frontend/buffering.h"
#include "vimora/frontend/reorder.h"
#include "vimora/frontend/scalar_func.h"
#include "vimora/frontend/softmax.h"
#include "vimora/smmanager.h"

namespace vimora_flow_test {
namespace {

using namespace vimora;

template <class Node>
std::unique_ptr<Node> make(const std::string& element) {
    // The element lives only until this function returns, so the helper suits nodes that take all
    // they need in the constructor. A test that makes a node read its element again later has to
    // keep the element alive itself.
    const Xml xml(element);
    return std::make_unique<Node>("n", xml.root());
}

// One start, one feed of `items`, returning what that feed passed on.
template <class Node>
FlowItemVector through(Node& node, const FlowItemVector& items, std::uint64_t dimension = 0) {
    // The node's handlers are replaced by a local recorder and then removed, so the node comes
    // back with none. No end record is sent: the session stays open, and whatever a node releases
    // only at the end is missing from the result.
    Recorder sink;
    node.handlers.clear();
    node.add_handler("", sink.handler());
    info(node, start(dimension));
    feed(node, items);
    node.handlers.clear();  // the recorder goes now
    return sink.items();
}

TEST(Reorder, Masks) {
    struct Case {
        const char* element;
        FlowItem input;
        std::vector<float> output;
    };
    // Any nonzero mask value keeps its component, so -1 and 2 count like 1, and a column mask
    // works like a row. Components beyond the mask are dropped: three entries on five values give
    // 1 and 3. Without a mask nothing is kept, but an empty vector still comes out for the item.
    const Case cases[] = {
        {"<node><mask>1 0 1 1</mask></node>", vec({1, 2, 3, 4}), {1, 3, 4}},
        {"<node><mask>0 0 0</mask></node>", vec({1, 2, 3}), {}},
        {"<node><mask>-1 0 2</mask></node>", vec({1, 2, 3}), {1, 3}},
        {"<node><mask>1 ; 0 ; 1</mask></node>", vec({1, 2, 3, 4, 5}), {1, 3}},
        {"<node/>", vec({1, 2}), {}},
    };
    for (const Case& c : cases) {
        auto node = make<ReorderNode>(c.element);
        // The start record says 9 for inputs of 2 to 5 values, and none is refused: the announced
        // dimension is not compared with the mask.
        EXPECT_EQ(values_of(through(*node, {c.input}, 9)), std::vector<std::vector<float>>{c.output})
            << c.element;
    }
    std::unique_ptr<ReorderNode> node;
    const std::string log = log_of([&] { node = make<ReorderNode>("<node><mask>1 1 0; 0 1 1</mask></node>"); });
    EXPECT_NE(log.find("Only 1xN or Nx1 matrix can be stored as mask"), std::string::npos);
    // A matrix of two rows and three columns is reported in the log but still used, by its first
    // column, 1 and 0. Each entry of order is the output position of that component, or -1 if it
    // is dropped.
    EXPECT_EQ(node->order, (std::vector<std::int32_t>{0, -1}));
    Recorder sink;
    node->add_handler("", sink.handler());
    info(*node, start(17));
    // One component is kept, so the outgoing dimension is 1 whatever the incoming record says,
    // here 17.
    EXPECT_EQ(sink.records[0].dimension, 1u);
    // An item may be longer than the mask, as in the table above, but not shorter.
    EXPECT_EQ(error_of([&] { feed(*node, {vec({1})}); }),
              "Dimensionalities are mismatched (mask->size vs input;expected=2, actual=1)");
    EXPECT_EQ(error_of([&] { info(*node, start(1, 3)); }),
              "Flow types are mismatched (expected=FloatVector, actual=String)");
    // Rows of unequal length do not form a matrix, so this throws in the constructor, whereas the
    // 2x3 mask only logged a message.
    EXPECT_EQ(error_of([] { make<ReorderNode>("<node><mask>1 2; 3</mask></node>"); }), "Column-size error");
}

TEST(ScalarFunc, Functions) {
    struct Case {
        const char* element;
        std::vector<float> input, output;
    };
    // Without func the values pass unchanged, and without alpha the parameter is 0, so mul turns 4
    // into 0. The -0.0f compares equal to 0, so the sign is not tested. The logarithm of 0 is
    // minus infinity, not an error.
    const Case cases[] = {
        {"<node/>", {1.5f, -2}, {1.5f, -2}},
        {"<node func=\"pow\" alpha=\"0.5\"/>", {4, 9}, {2, 3}},
        {"<node func=\"mul\"/>", {4, -9}, {0, -0.0f}},
        {"<node func=\"mul\" alpha=\"-2\"/>", {4, 1}, {-8, -2}},
        {"<node func=\"add\" alpha=\"1e-5\"/>", {1}, {1.00001f}},
        {"<node func=\"log\"/>", {1, 0}, {0, -INFINITY}},
    };
    for (const Case& c : cases) {
        auto node = make<ScalarFuncNode>(c.element);
        FlowItem in = Eigen::VectorXf(Eigen::Map<const Eigen::VectorXf>(c.input.data(), c.input.size()));
        EXPECT_EQ(values_of(through(*node, {in})), std::vector<std::vector<float>>{c.output}) << c.element;
    }
    auto root = make<ScalarFuncNode>("<node func=\"pow\" alpha=\"0.5\"/>");
    // NaN is unequal to itself, so this case cannot stand in the table, which compares with ==.
    EXPECT_TRUE(std::isnan(values_of(through(*root, {vec({-1})}))[0][0]));
    // Function names are case-sensitive: exp is known, EXP is not.
    EXPECT_EQ(error_of([] { make<ScalarFuncNode>("<node func=\"EXP\"/>"); }), "unknown type string (EXP)");
    EXPECT_EQ(error_of([] { make<ScalarFuncNode>("<node func=\"exp\" alpha=\"abc\"/>"); }),
              "alpha tag is not well formed");
}

TEST(ScalarFunc, EndRecordIsSeenInSessionAndOtherKindsFailAtTheirFirstItem) {
    auto node = make<ScalarFuncNode>("<node func=\"exp\"/>");
    std::vector<std::int32_t> seen;
    // The handler reads the node's own session state at the moment each record is passed on, which
    // shows whether the state changes before or after the call.
    node->add_handler("", HandlerPair([](FlowItemIterator, FlowItemIterator) {},
                                      [&](const PackInfo&) { seen.push_back(node->pack_info.event_kind); }));
    info(*node, start(2, 2));  // no kind check at the start
    // The exception comes from taking the item as a float vector. It leaves the session open, so
    // the end record below is still accepted.
    EXPECT_THROW(feed(*node, {FlowItem(Eigen::VectorXi(2))}), boost::bad_get);
    info(*node, end());
    // Both entries are 1: the end record is forwarded while the node is still in session, and the
    // state goes back to 0 only afterwards.
    EXPECT_EQ(seen, (std::vector<std::int32_t>{1, 1}));
    EXPECT_EQ(node->pack_info.event_kind, 0);
    EXPECT_EQ(error_of([&] { info(*node, end()); }), "is not in session");
}

TEST(ScalarFunc, AgreesWithDoublePrecision) {
    std::mt19937 rng(3);
    // The values stay positive so that the logarithm and the power with a fractional exponent are
    // defined.
    std::uniform_real_distribution<float> value(0.01f, 10.0f);
    Eigen::VectorXf x(200);
    for (Eigen::Index i = 0; i < x.size(); ++i) x[i] = value(rng);
    struct Case {
        const char* element;
        double (*reference)(double);
    };
    // The power reference widens 1.7f, not 1.7, because the node works with the single-precision
    // value. Otherwise the rounding of the exponent would be counted as an error of the node.
    const Case cases[] = {
        {"<node func=\"exp\"/>", [](double v) { return std::exp(v); }},
        {"<node func=\"log\"/>", [](double v) { return std::log(v); }},
        {"<node func=\"pow\" alpha=\"1.7\"/>", [](double v) { return std::pow(v, double(1.7f)); }},
    };
    for (const Case& c : cases) {
        auto node = make<ScalarFuncNode>(c.element);
        const auto y = values_of(through(*node, {x}))[0];
        for (Eigen::Index i = 0; i < x.size(); ++i) {
            const double exact = c.reference(x[i]);
            // The bound is relative to the exact value. The floor of 1e-30 keeps it above zero
            // should the exact result be 0, as for the logarithm of 1.
            EXPECT_LE(std::abs(y[static_cast<std::size_t>(i)] - exact), 1e-6 * std::max(std::abs(exact), 1e-30))
                << c.element << " at " << x[i];
        }
    }
}

TEST(Softmax, VectorsAndRecords) {
    auto node = make<SoftmaxNode>("<node/>");
    Recorder sink;
    node->add_handler("", sink.handler());
    // No session: data before any start, an end without a start.
    feed(*node, {vec({0, 0}), vec({1000, 0}), vec({})});
    info(*node, end());
    // The exponential of 1000 overflows to infinity and would give NaN after the division. Getting
    // 1 and 0 requires the maximum to be subtracted first, which leaves the exponentials of 0 and
    // -1000. An empty vector comes out empty.
    EXPECT_EQ(values_of(sink.ranges[0]), (std::vector<std::vector<float>>{{0.5f, 0.5f}, {1, 0}, {}}));
    EXPECT_EQ(sink.records.back().event_kind, 2);
    // The node keeps the last record it saw, so the end leaves 2 here, where the scalar function
    // node goes back to 0.
    EXPECT_EQ(node->pack_info.event_kind, 2);
    // The three registrations make the same node.
    regist_kinds();
    const auto shared = Builder<SMNodeFinder>::get_factory("Softmax")("s", SMManager("P", nullptr));
    EXPECT_EQ(shared->type, "SoftmaxNode");
}

TEST(Softmax, AgreesWithDoublePrecisionAndSumsToOne) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> value(-10.0f, 10.0f);
    auto node = make<SoftmaxNode>("<node/>");
    // Lengths 1 to 40 include every remainder for vector widths of 4, 8 and 16, so whole packets
    // and leftovers are both exercised.
    for (int n = 1; n <= 40; ++n) {
        Eigen::VectorXf x(n);
        for (Eigen::Index i = 0; i < n; ++i) x[i] = value(rng);
        const auto y = values_of(through(*node, {x}))[0];
        double sum = 0, reference_sum = 0;
        // Subtracting the maximum divides numerator and sum by the same factor, so the quotient is
        // unchanged and no exponential exceeds 1.
        for (Eigen::Index i = 0; i < n; ++i) reference_sum += std::exp(double(x[i]) - x.maxCoeff());
        Eigen::Index largest;
        x.maxCoeff(&largest);
        for (Eigen::Index i = 0; i < n; ++i) {
            const double exact = std::exp(double(x[i]) - x.maxCoeff()) / reference_sum;
            // The error is relative because outputs can be tiny: inputs 20 apart differ by a
            // factor of about 2e-9, and an absolute bound of 1e-5 would accept 0 there.
            EXPECT_LE(std::abs(y[static_cast<std::size_t>(i)] - exact), 1e-5 * exact) << n;
            EXPECT_LE(y[static_cast<std::size_t>(i)], y[static_cast<std::size_t>(largest)]);
            sum += y[static_cast<std::size_t>(i)];
        }
        EXPECT_NEAR(sum, 1.0, 1e-5);
    }
}

TEST(Buffering, DelaysTheStream) {
    const auto a = vec({1}), b = vec({2}), c = vec({3}), d = vec({4}), e = vec({5});
    auto node = make<BufferingNode>("<node frame=\"2\"/>");
    Recorder sink;
    node->add_handler("", sink.handler());
    info(*node, start(1));
    // With frame 2 the node holds back the last two items. The calls with a and b release nothing,
    // c releases a, and d releases b.
    for (const auto& item : {a, b, c, d}) feed(*node, {item});
    ASSERT_EQ(sink.ranges.size(), 2u);  // calls that release nothing pass nothing on
    EXPECT_EQ(values_of(sink.ranges[0]), (std::vector<std::vector<float>>{{1}}));
    EXPECT_EQ(values_of(sink.ranges[1]), (std::vector<std::vector<float>>{{2}}));
    info(*node, end());
    // The end releases both held items in a single range, oldest first.
    EXPECT_EQ(values_of(sink.ranges[2]), (std::vector<std::vector<float>>{{3}, {4}}));
    EXPECT_EQ(sink.records.back().event_kind, 2);  // the end record after the released items
    EXPECT_EQ(error_of([&] { info(*node, end()); }), "is not in session");
    EXPECT_EQ(node->pack_info.event_kind, 0);  // its own session record is used

    auto three = make<BufferingNode>("<node frame=\"3\"/>");
    // Five items in one call with frame 3 release the first two and leave c, d and e held, since
    // the helper sends no end record.
    EXPECT_EQ(values_of(through(*three, {a, b, c, d, e})), (std::vector<std::vector<float>>{{1}, {2}}));
    EXPECT_EQ(three->held.size(), 3u);
    // A second start drops what the first stream held.
    info(*three, start(1));
    EXPECT_TRUE(three->held.empty());
    // The node does not look into its items, so a string can wait like a vector. One item is fewer
    // than the three it holds back, so nothing comes out.
    EXPECT_EQ(through(*three, {FlowItem(std::string("s"))}).size(), 0u);
}

TEST(Buffering, Settings) {
    EXPECT_EQ(make<BufferingNode>("<node/>")->frame, 1u);
    // A number out of range and a text that is not a number give different errors, both from the
    // constructor.
    EXPECT_EQ(error_of([] { make<BufferingNode>("<node frame=\"0\"/>"); }), "frame is illegal");
    EXPECT_EQ(error_of([] { make<BufferingNode>("<node frame=\"ab\"/>"); }), "frame tag is not well formed");
    EXPECT_EQ(make<BufferingNode>("<node frame=\"4\"/>")->get_shared()->type, "BufferingNode");
}

}  // namespace
}  // namespace vimora_flow_test
