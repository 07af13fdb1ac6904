/*
 * Delays a stream by a fixed number of items. feed first fills a queue of that size and then
 * releases the oldest item for each new one; at the end of the session info sends what is still
 * held. Order and number of items are preserved.
 */
#include "vimora/frontend/buffering.h"

#include <boost/lexical_cast.hpp>

#include "vimora/builder.h"
#include "vimora/error.h"
#include "vimora/variable/script_env.h"

namespace vimora {

namespace {

constexpr const char* buffering_source = "vimora/src/lib/frontend/buffering";

// info stores the start record and overwrites it at the end, so the stored event kind doubles as
// the session flag.
void require(const PackInfo& session, const char* function) {
    if (session.event_kind != event_start)
        throw_runtime_error(buffering_source, __LINE__, function, nullptr, "is not in session");
}

}  // namespace

BufferingNode::BufferingNode(std::string name, const XmlNode* node)
    : FlowNodeKind(std::move(name), "BufferingNode") {
    if (node != nullptr) load_settings(node);
}

BufferingNode::~BufferingNode() = default;

void BufferingNode::load_settings(const XmlNode* node) {
    constexpr const char* function = "vimora::BufferingNode::load_settings";
    // Variables are expanded before parsing, so the attribute may name one. Without the attribute
    // the delay is one item.
    const std::string text = script_env->expand(fetch_attribute_or_default(node, "frame", "1"));
    try {
        frame = boost::lexical_cast<std::uint64_t>(text);
    } catch (const boost::bad_lexical_cast& error) {
        throw_runtime_error(buffering_source, __LINE__, function, &error, "frame tag is not well formed");
    }
    // With 0 the queue would already hold one item at the first size test, so full would not be
    // set and nothing would leave before the end.
    if (frame == 0) throw_runtime_error(buffering_source, __LINE__, function, nullptr, "frame is illegal");
}

void BufferingNode::info(const PackInfo& record) {
    if (record.event_kind == event_start) {
        session_record = record;
        // Items left by a session that got no end record are dropped here.
        held.clear();
        full = false;
    } else if (record.event_kind == event_end) {
        require(session_record, "vimora::BufferingNode::info");
        if (!held.empty()) {
            // The held items must go out before the end record, while the receivers are still in
            // session.
            items_.assign(held.begin(), held.end());
            send_data(handlers, items_.cbegin(), items_.cend());
            items_.clear();
            held.clear();
        }
        full = false;
        session_record = PackInfo(0, 0, 0, 0);
    }
    send_info(handlers, record);
}

void BufferingNode::feed(FlowItemIterator first, FlowItemIterator last) {
    require(session_record, "vimora::BufferingNode::feed");
    items_.clear();
    for (auto it = first; it != last; ++it) {
        // With frame 2 and items A B C D, A and B are held, C releases A and D releases B; C and D
        // follow at the end.
        if (full) {
            items_.push_back(std::move(held.front()));
            held.pop_front();
            held.push_back(*it);
        } else {
            held.push_back(*it);
            // Once set, each step takes one item out and puts one in, so the queue stays at this
            // size.
            full = held.size() == frame;
        }
    }
    if (!items_.empty()) send_data(handlers, items_.cbegin(), items_.cend());
    items_.clear();
}

// Only the delay is copied; the copy starts with an empty queue and no session.
std::unique_ptr<FlowNode> BufferingNode::get_shared() const {
    auto copy = std::make_unique<BufferingNode>(name, nullptr);
    copy->frame = frame;
    return copy;
}

void BufferingNode::regist_builder() { regist_node_builder("Buffering"); }

}  // namespace vimora
