// The node model of a feature flow: the stream record, the receiver pair through which a node
// delivers, and the base class of every node, of the flow and of its output buffers.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include "vimora/base/flow_item.h"
#include "vimora/builder.h"
#include "vimora/io/xml.h"

namespace vimora {

class ScriptEnv;

// The kind of a stream's items; equal to the FlowItem alternative's index.
enum DataKind : std::int32_t { Unknown = 0, FloatVector = 1, IntVector = 2, String = 3 };

// "Unknown", "FloatVector", "IntVector", "String", by data kind.
extern const std::array<const char*, 4> data_kind_names;
// The table's text for a kind; "Unknown" for a number outside the table.
const char* data_kind_name(std::int32_t data_kind);

// Announces a stream's start (event kind 1) or end (2) and describes its items.
struct PackInfo {
    PackInfo() : PackInfo(0, 0, 0, 0) {}
    PackInfo(std::int32_t event_kind, std::int32_t data_kind, std::uint64_t dimension,
             std::uint64_t count)
        : event_kind(event_kind),
          data_kind(data_kind),
          dimension(dimension),
          count(count),
          value_code(data_kind == IntVector ? 10 : 9) {}

    std::int32_t get_event_kind() const { return event_kind; }
    std::int32_t get_data_kind() const { return data_kind; }

    std::int32_t event_kind;
    std::int32_t data_kind;
    std::uint64_t dimension;
    std::uint64_t count;  // passed on unchanged
    std::string text;     // passed on unchanged
    // Fixed when the record is made (10 for IntVector streams, 9 otherwise); copied, never
    // recomputed.
    std::uint16_t value_code;
};

inline constexpr std::int32_t event_start = 1;
inline constexpr std::int32_t event_end = 2;

using FlowItemIterator = FlowItemVector::const_iterator;
using DataFunction = std::function<void(FlowItemIterator, FlowItemIterator)>;
using InfoFunction = std::function<void(const PackInfo&)>;
// The data and the record function of one receiving input.
using HandlerPair = std::pair<DataFunction, InfoFunction>;
using HandlerList = std::vector<HandlerPair>;

class FlowNode {
public:
    FlowNode(const FlowNode&);
    FlowNode& operator=(const FlowNode&) = delete;
    virtual ~FlowNode();

    std::string get_name() const { return name; }

    // A new idle node of the same kind, name and settings, without receivers, sharing the loaded
    // parameters. The base raises "NOT IMPLEMENTED".
    virtual std::unique_ptr<FlowNode> get_shared() const;
    // Registers a receiver on the output `port`.
    virtual void add_handler(const std::string& port, const HandlerPair& handler) = 0;
    // The pair through which a sender delivers to the input `port`.
    virtual HandlerPair get_handler(const std::string& port) = 0;
    // Appends the node's own element to `parent`; the base raises "NOT IMPLEMENTED".
    virtual void dump(XmlNode* parent, XmlDocument* document) const;

    // Hands the record (or the range) to every receiver in list order; an empty function raises
    // std::bad_function_call and the receivers after it are not called.
    static void send_info(const HandlerList& handlers, const PackInfo& info);
    static void send_data(const HandlerList& handlers, FlowItemIterator first,
                          FlowItemIterator last);

    // The meta declarations of a flow description (filled only by Flow), as (type, value).
    std::vector<std::pair<std::string, std::string>> meta;
    // The process-wide script environment (not owned).
    std::shared_ptr<ScriptEnv> script_env;
    // The start record while in session, PackInfo(0, 0, 0, 0) otherwise.
    PackInfo pack_info;
    std::string name;
    std::string type;

protected:
    FlowNode(std::string name, std::string type);

    bool in_session() const { return pack_info.event_kind == event_start; }
    // Raises "is not in session" from `function` unless the node is in session.
    void require_session(const char* file, const char* function,
                         std::source_location at = std::source_location::current()) const;
};

// The receiving side shared by every node kind: `handlers`, a port-blind add_handler, and a
// get_handler bound to the kind's own feed and info.
template <class Node>
class FlowNodeKind : public FlowNode {
public:
    void add_handler(const std::string&, const HandlerPair& handler) override {
        handlers.push_back(handler);
    }
    HandlerPair get_handler(const std::string&) override {
        Node* node = static_cast<Node*>(this);
        return HandlerPair([node](FlowItemIterator first,
                                  FlowItemIterator last) { node->feed(first, last); },
                           [node](const PackInfo& info) { node->info(info); });
    }

    HandlerList handlers;

protected:
    using FlowNode::FlowNode;
    // A copy starts without receivers.
    FlowNodeKind(const FlowNodeKind& other) : FlowNode(other) {}

    // Registers Node(name, element) under `key` in NodeBuilder.
    static void regist_node_builder(const char* key) {
        Builder<NodeBuilder>::regist(key, [](const std::string& node_name, const XmlNode* element) {
            return std::unique_ptr<FlowNode>(std::make_unique<Node>(node_name, element));
        });
    }
};

}  // namespace vimora
