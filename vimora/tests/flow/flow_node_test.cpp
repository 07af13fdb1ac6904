// The node model: stream records, the session rule, the error texts and delivery to receivers.
#include <functional>

#include "flow_fixture.h"
#include "vimora/error.h"
#include "vimora/frontend/output_buffer.h"
#include "vimora/frontend/reorder.h"
#include "vimora/frontend/scalar_func.h"

namespace vimora_flow_test {
namespace {

using namespace vimora;

// The code is worked out in the constructor from the second argument, the data kind: kind 2 gives
// 10, while the kinds 1, 3 and 0 tried here give 9.
TEST(PackInfo, ValueCodeIsTenForIntegerStreamsOnly) {
    struct Case {
        PackInfo record;
        std::uint16_t code;
    };
    for (const Case& c : {Case{PackInfo(1, 2, 8, 0), 10}, Case{PackInfo(1, 1, 8, 0), 9},
                          Case{PackInfo(1, 3, 0, 0), 9}, Case{PackInfo(0, 0, 0, 0), 9}}) {
        EXPECT_EQ(c.record.value_code, c.code) << c.record.data_kind;
        EXPECT_TRUE(c.record.text.empty());
    }
    PackInfo changed(1, 2, 8, 0);
    changed.data_kind = 1;  // the code stays what construction made it
    // Copying has to carry the stored code over. A copy that worked it out again from data kind 1
    // would give 9.
    EXPECT_EQ(PackInfo(changed).value_code, 10);
    EXPECT_EQ(std::string(data_kind_names[3]), "String");
    EXPECT_EQ(std::string(data_kind_name(7)), "Unknown");
}

// A start record inside an open session is accepted: it replaces the stored record and is passed
// on. An end record sets the event kind back to 0, and from then on both a further end and a feed
// are refused.
TEST(FlowNode, SessionRuleStartStartEndEnd) {
    ScalarFuncNode node("f", nullptr);
    Recorder sink;
    node.add_handler("", sink.handler());
    info(node, start(2));
    PackInfo second = start(3);
    second.text = "second";
    info(node, second);
    EXPECT_EQ(node.pack_info.text, "second");
    feed(node, {vec({1, 2, 3})});
    info(node, end());
    EXPECT_EQ(node.pack_info.event_kind, 0);
    EXPECT_EQ(error_of([&] { info(node, end()); }), "is not in session");
    EXPECT_EQ(error_of([&] { feed(node, {vec({1})}); }), "is not in session");
    // Two starts and one end arrived. The refused end and the refused feed raised before delivery,
    // so neither adds a record or a range.
    ASSERT_EQ(sink.records.size(), 3u);
    EXPECT_EQ(sink.ranges.size(), 1u);
    // Other event kinds pass without changing the session.
    info(node, PackInfo(7, 0, 0, 0));
    EXPECT_EQ(sink.records.back().event_kind, 7);
    EXPECT_EQ(node.pack_info.event_kind, 0);
}

TEST(FlowNode, ErrorMessageShapes) {
    // None of the four messages shows the first three constructor arguments; only the later ones
    // fill the text.
    EXPECT_EQ(std::string(DimensionMismatchError("f", 1, "g", "matrix->cols", "input", 40, 24).what()),
              "Dimensionalities are mismatched (matrix->cols vs input;expected=40, actual=24)");
    EXPECT_EQ(std::string(TypeMismatchError("f", 1, "g", "FloatVector", "IntVector").what()),
              "Flow types are mismatched (expected=FloatVector, actual=IntVector)");
    EXPECT_EQ(std::string(MissingTagError("f", 1, "g", "Window", "length").what()),
              "Required tag length is missing in Window node");
    EXPECT_EQ(std::string(InvalidOutportError("f", 1, "g", "flowout_", "p").what()),
              "Output port (p) is not found on the Node (flowout_)");
}

TEST(FlowNode, EmptyReceiverFunctionStopsDelivery) {
    Recorder before, after;
    // A default HandlerPair holds empty functions, and calling an empty std::function throws
    // std::bad_function_call. Receivers are called in list order, so the one before the gap has
    // its data already and the one after it gets nothing.
    HandlerList handlers = {before.handler(), HandlerPair(), after.handler()};
    const FlowItemVector items = {vec({1})};
    EXPECT_THROW(FlowNode::send_data(handlers, items.cbegin(), items.cend()), std::bad_function_call);
    EXPECT_THROW(FlowNode::send_info(handlers, start(1)), std::bad_function_call);
    EXPECT_EQ(before.ranges.size(), 1u);
    EXPECT_EQ(before.records.size(), 1u);
    EXPECT_TRUE(after.ranges.empty());
    EXPECT_TRUE(after.records.empty());
}

// Receivers are not checked for duplicates: the same pair added under two port names is called
// once for each entry, so one start record arrives as two.
TEST(FlowNode, ReceiverListedTwiceGetsEveryRangeTwice) {
    ScalarFuncNode node("f", nullptr);
    Recorder sink;
    const HandlerPair pair = sink.handler();
    node.add_handler("a", pair);
    node.add_handler("b", pair);
    info(node, start(1));
    feed(node, {vec({4})});
    EXPECT_EQ(sink.records.size(), 2u);
    ASSERT_EQ(sink.ranges.size(), 2u);
    EXPECT_EQ(values_of(sink.ranges[1][0]), std::vector<float>{4});
}

TEST(FlowNode, NodeWithoutReceiversAcceptsAStream) {
    ScalarFuncNode node("f", nullptr);
    info(node, start(1));
    feed(node, {vec({1}), vec({2})});
    info(node, end());
    EXPECT_EQ(node.pack_info.event_kind, 0);
}

TEST(FlowNode, KindsWithoutDumpSayNotImplemented) {
    ReorderNode node("r", nullptr);
    XmlDocument document;
    XmlNode* parent = document.allocate_node(rapidxml::node_element, "flow");
    EXPECT_EQ(error_of([&] { node.dump(parent, &document); }), "NOT IMPLEMENTED");
    // A copy keeps the session but not the receivers.
    Recorder sink;
    node.add_handler("", sink.handler());
    info(node, start(0));
    const auto copy = node.get_shared();
    // The source has taken a start record by now, yet the copy shows event kind 0, the value a
    // node has after its end record.
    EXPECT_EQ(copy->pack_info.event_kind, 0);
    EXPECT_EQ(copy->get_name(), "r");
    EXPECT_EQ(copy->type, "ReorderNode");
}

TEST(OutputBuffer, KeepsItemsUntilTheNextStart) {
    OutputBuffer buffer("flowout_");
    // Unlike a node in the session rule test, the buffer takes items with no start record before
    // them.
    feed(buffer, {vec({1})});
    EXPECT_EQ(buffer.items.size(), 1u);  // before any start record
    PackInfo first = start(2);
    first.count = 5;
    first.text = "t";
    info(buffer, first);
    EXPECT_TRUE(buffer.items.empty());
    EXPECT_EQ(buffer.stream_info.count, 5u);
    EXPECT_EQ(buffer.stream_info.text, "t");
    feed(buffer, {vec({1, 2}), FlowItem(std::string("x"))});
    info(buffer, end());
    EXPECT_EQ(buffer.items.size(), 2u);  // kept after the end
    // The end record does not overwrite stream_info, so a reader can still see the dimension of
    // the finished stream.
    EXPECT_EQ(buffer.stream_info.dimension, 2u);
    // A bare start record works as the clear operation: it empties the items and resets the stored
    // dimension to 0.
    info(buffer, PackInfo(1, 0, 0, 0));
    EXPECT_TRUE(buffer.items.empty());
    EXPECT_EQ(buffer.stream_info.dimension, 0u);
    // The buffer is the last stop of a stream, so it refuses a receiver on a port with the same
    // error a node gives for an unknown port.
    EXPECT_EQ(error_of([&] { buffer.add_handler("p", HandlerPair()); }),
              "Output port (p) is not found on the Node (flowout_)");
    EXPECT_THROW(buffer.add_handler("p", HandlerPair()), InvalidOutportError);
}

}  // namespace
}  // namespace vimora_flow_test
