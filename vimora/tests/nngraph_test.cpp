/*
 * Checks how NNGraph orders layers from its built-in _input node to a chosen terminal node, and
 * which mistakes it reports. A graph is filled with nodes, then links between existing ids, then a
 * terminal node; get_forward_path computes the order and marks the graph fixed, after which
 * neighbouring layers can be queried. Adding a node afterwards undoes that, and copies begin
 * unfixed while sharing node objects. The InputLayer that passes the network input through is
 * tested at the end.
 */
#include <gtest/gtest.h>

#include "fake_layers.h"
#include "test_util.h"
#include "vimora/error.h"
#include "vimora/framescore/nngraph.h"

using namespace vimora;
using namespace vimora_test;
using vimora::impl_host::InputLayer;
using vimora::impl_host::LayerList;
using vimora::impl_host::NNGraph;

namespace {

// A graph with fake layers named after their ids.
struct GraphBuilder {
    NNGraph graph;
    // Returns the builder so calls can be chained. Nodes must be added before a link names them,
    // but _input is there from the start.
    GraphBuilder& nodes(std::initializer_list<const char*> ids) {
        for (const char* id : ids) graph.add_node(id, std::make_shared<FakeLayer>(id, "Fake"));
        return *this;
    }
    GraphBuilder& link(const char* from, const char* to) {
        graph.add_link(from, to);
        return *this;
    }
};

std::vector<std::string> names(const LayerList& layers) {
    std::vector<std::string> out;
    for (const auto& layer : layers) out.push_back(layer->get_name());
    return out;
}

using Names = std::vector<std::string>;

}  // namespace

TEST(NNGraph, TieBreakFollowsLinkOrder) {
    GraphBuilder g;
    g.nodes({"A", "B", "T"}).link("_input", "A").link("_input", "B").link("A", "T").link("B", "T");
    g.graph.set_terminal_node("T");
    // Among layers free to run in either order, the one linked later comes first. A depth-first
    // walk in link order finishes T, A, B and then _input; reversed, that is _input, B, A, T.
    EXPECT_EQ(names(g.graph.get_forward_path()), (Names{"_input", "B", "A", "T"}));
    // Neighbour lists, unlike the path, keep the order in which links were added.
    EXPECT_EQ(names(g.graph.get_prec_layers("T")), (Names{"A", "B"}));
    EXPECT_EQ(names(g.graph.get_succ_layers("_input")), (Names{"A", "B"}));

    GraphBuilder h;
    h.nodes({"A", "B", "T"}).link("_input", "B").link("_input", "A").link("A", "T").link("B", "T");
    h.graph.set_terminal_node("T");
    EXPECT_EQ(names(h.graph.get_forward_path()), (Names{"_input", "A", "B", "T"}));
}

TEST(NNGraph, DeadBranchesAndRepeatedLinks) {
    GraphBuilder g;
    g.nodes({"A", "D", "T", "U"}).link("_input", "A").link("A", "D").link("A", "T").link("A", "T");
    g.link("U", "T");
    g.graph.set_terminal_node("T");
    // D leads nowhere and U cannot be reached from _input, so neither is on the path.
    EXPECT_EQ(names(g.graph.get_forward_path()), (Names{"_input", "A", "T"}));
    // Predecessors are listed per link, not per layer: A appears twice for its repeated link, and
    // U appears although it is not on the path.
    EXPECT_EQ(names(g.graph.get_prec_layers("T")), (Names{"A", "A", "U"}));
    EXPECT_EQ(names(g.graph.get_prec_layers("D")), (Names{"A"}));
    EXPECT_TRUE(g.graph.get_prec_layers("_input").empty());
}

TEST(NNGraph, InputAloneAndErrors) {
    NNGraph alone;
    EXPECT_EQ(error_of([&] { alone.get_forward_path(); }), "Starting or terminal node has not been set");
    // The input may itself be the terminal node, giving a path of one layer.
    alone.set_terminal_node("_input");
    EXPECT_EQ(names(alone.get_forward_path()), (Names{"_input"}));

    GraphBuilder g;
    g.nodes({"A", "T"});
    EXPECT_EQ(error_of([&] { g.graph.get_prec_layers("A"); }), "The graph has not been fixed");
    // A duplicate id is reported even with a null layer.
    EXPECT_EQ(error_of([&] { g.graph.add_node("A", nullptr); }), "Id [A] is duplicated");
    EXPECT_EQ(error_of([&] { g.graph.add_node("_input", nullptr); }), "Id [_input] is duplicated");
    // Both ids are unknown here and the first is the one named.
    EXPECT_EQ(error_of([&] { g.graph.add_link("X", "Y"); }), "Invalid node id [X]");
    EXPECT_EQ(error_of([&] { g.graph.add_link("A", "Y"); }), "Invalid node id [Y]");
    g.graph.set_terminal_node("T");
    EXPECT_EQ(error_of([&] { g.graph.get_forward_path(); }), "Path to the terminal node does not exist");
    // A failed path search leaves the graph usable: once the missing links are added, the same
    // call succeeds.
    g.link("_input", "A").link("A", "T");
    EXPECT_EQ(names(g.graph.get_forward_path()), (Names{"_input", "A", "T"}));
    EXPECT_EQ(error_of([&] { g.graph.get_prec_layers("nope"); }), "Invalid node id [nope]");
    // Even an unconnected new node makes the graph unfixed, so the path has to be computed again
    // before a query.
    g.nodes({"late"});
    EXPECT_EQ(error_of([&] { g.graph.get_prec_layers("A"); }), "The graph has not been fixed");
}

TEST(NNGraph, Loops) {
    GraphBuilder g;
    g.nodes({"A", "T"}).link("_input", "A").link("A", "A").link("A", "T");
    g.graph.set_terminal_node("T");
    // Caught by hand because the function and file of the error are checked along with its
    // message.
    try {
        g.graph.get_forward_path();
        FAIL();
    } catch (const BaseRuntimeError& e) {
        EXPECT_STREQ(e.what(), "Loop exists in the graph");
        EXPECT_STREQ(e.function, "vimora::impl_host::NNGraph::_visit");
        EXPECT_STREQ(e.file, "vimora/src/lib/framescore/nngraph");
    }
    EXPECT_FALSE(g.graph.is_fixed());

    // A cycle reachable only through the terminal node is not entered.
    GraphBuilder h;
    // The walk stops at T, so the links from T to C and back are not followed and no loop is
    // reported.
    h.nodes({"T", "C"}).link("_input", "T").link("T", "C").link("C", "T");
    h.graph.set_terminal_node("T");
    EXPECT_EQ(names(h.graph.get_forward_path()), (Names{"_input", "T"}));
}

TEST(NNGraph, LongChainWithoutDeepRecursion) {
    NNGraph graph;
    std::string previous = "_input";
    // One nested call per node would go 100000 levels deep and could exhaust the call stack.
    for (int k = 0; k < 100000; ++k) {
        const std::string id = "n" + std::to_string(k);
        graph.add_node(id, std::make_shared<FakeLayer>(id, "Fake"));
        graph.add_link(previous, id);
        previous = id;
    }
    graph.set_terminal_node(previous);
    const LayerList path = graph.get_forward_path();
    // The 100000 added nodes plus _input.
    ASSERT_EQ(path.size(), 100001u);
    EXPECT_EQ(path[1]->get_name(), "n0");
    EXPECT_EQ(path.back()->get_name(), "n99999");
}

TEST(NNGraph, CopiesShareNodesAndStartUnfixed) {
    GraphBuilder g;
    g.nodes({"A"}).link("_input", "A");
    g.graph.set_terminal_node("A");
    g.graph.get_forward_path();
    NNGraph copy(g.graph);
    EXPECT_FALSE(copy.is_fixed());
    copy.add_node("B", std::make_shared<FakeLayer>("B", "Fake"));
    // The link closes a cycle from A to _input, but A is the terminal node and is not expanded, so
    // the copy still finds its path.
    g.graph.add_link("A", "_input");  // seen by the copy through the shared node
    EXPECT_EQ(error_of([&] { copy.get_forward_path(); }), "no error");
    // The link was added through the original after copying, yet the copy sees it.
    EXPECT_EQ(names(copy.get_prec_layers("_input")), (Names{"A"}));
    NNGraph assigned;
    assigned = copy;
    // The source was fixed by its own path search above; assignment does not carry that over.
    EXPECT_FALSE(assigned.is_fixed());
    EXPECT_EQ(error_of([&] { assigned.get_prec_layers("A"); }), "The graph has not been fixed");
}

TEST(InputLayer, PassesItsInputOn) {
    InputLayer input("_input");
    EXPECT_EQ(input.get_type(), "Input");
    const auto m = std::make_shared<Minibatch>();
    // Comparing shared pointers shows that the same minibatch object is handed on, not an equal
    // copy.
    EXPECT_EQ(input.forward({m}), m);
    EXPECT_EQ(input.forward({m}, nullptr), m);
    EXPECT_EQ(error_of([&] { input.forward({m, m}); }), "InputLayer does not accept multiple input streams");
    EXPECT_EQ(error_of([&] { input.forward({}); }), "No data is being provided to InputLayer");
    std::stringstream io;
    EXPECT_EQ(error_of([&] { input.load_binary(io); }), "InputLayer cannot load anything");
    EXPECT_EQ(error_of([&] { input.dump_binary(io); }), "InputLayer cannot be dumped");
    try {
        // The cast selects the overload that takes a node pointer; the refusal does not depend on
        // having a real node.
        input.load_xml(static_cast<const XmlNode*>(nullptr));
    } catch (const BaseRuntimeError& e) {
        EXPECT_STREQ(e.file, "vimora/framescore/nngraph");
    }
}
