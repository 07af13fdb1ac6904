// Joins the float-vector streams of several senders into one: every output item is one item of
// each sender, concatenated in the order in which the senders' start records arrived (the k-th
// start record of a stream gives position k). Each incoming link is a sender slot of its own, and
// a slot's data always goes to its own position, so a sender that skips a data call in a cycle
// (a frame window holding back its first frames) does not shift the others.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vimora/frontend/flow_node.h"

namespace vimora {

class MergeNode : public FlowNode {
public:
    // The most senders a node accepts.
    static constexpr std::uint64_t max_num = 1024;

    // Reads "num" from the element (null: a node without settings, num 0).
    MergeNode(std::string name, const XmlNode* element);
    ~MergeNode() override;

    // "num" (default "1"): expanded, then read as a 64-bit count with an optional sign; 0 or
    // more than max_num is "num is illegal".
    void load_settings();

    // The receiving members of sender slot `slot`.
    void feed(std::size_t slot, FlowItemIterator first, FlowItemIterator last);
    void info(std::size_t slot, const PackInfo& record);

    // Appends merged items to `out` while every slot holds an item.
    void output_buffer(FlowItemVector& out);

    std::unique_ptr<FlowNode> get_shared() const override;
    void add_handler(const std::string& port, const HandlerPair& handler) override;
    // Hands out the next slot; one more than num fails with "number of from nodes exceeds the
    // setting [num]".
    HandlerPair get_handler(const std::string& port) override;

    static void regist_builder();

    const XmlNode* settings_node;
    HandlerList handlers;
    std::uint64_t num = 0;
    // Waiting items of each position (those before the position's head are consumed).
    std::vector<FlowItemVector> buffers;
    // The dimension of each position, in the order the start records arrived.
    std::vector<std::uint64_t> dimensions;
    std::uint64_t total_dimension = 0;
    // Slots handed out so far.
    std::uint64_t linked = 0;

private:
    enum class Phase : std::uint8_t { idle, started, ended };

    // Forgets the stream: every slot idle, no waiting items, the node out of session.
    void reset();
    void handle_info(std::size_t slot, const PackInfo& record);
    // Merges what can be merged and passes it on.
    void drain();
    // Drops consumed items from the buffers.
    void compact();

    std::vector<Phase> phases_;
    // The position of each slot in the current stream: the order of its start record.
    std::vector<std::size_t> positions_;
    std::vector<std::size_t> heads_;
    // Other records waiting per slot; one is passed on once every slot has sent one.
    std::vector<std::uint64_t> other_records_;
    std::uint64_t started_ = 0;
    std::uint64_t ended_ = 0;
};

}  // namespace vimora
