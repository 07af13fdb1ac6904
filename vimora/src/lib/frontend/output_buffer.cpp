/*
 * Ends a chain of nodes by collecting the items it is fed. A start record empties the store and is
 * kept as stream_info; feed then appends block after block.
 */
#include "vimora/frontend/output_buffer.h"

#include "vimora/error.h"

namespace vimora {

namespace {
constexpr const char* output_buffer_source = "vimora/src/lib/frontend/outputbuffer";
}

OutputBuffer::OutputBuffer(std::string name) : FlowNode(std::move(name), "OutputBuffer") {}

OutputBuffer::OutputBuffer(const OutputBuffer& other)
    : FlowNode(other), stream_info(other.stream_info), items(other.items) {}

void OutputBuffer::feed(FlowItemIterator first, FlowItemIterator last) {
    items.insert(items.end(), first, last);
}

void OutputBuffer::info(const PackInfo& record) {
    // Other records are ignored, so the collected items stay available after the end record until
    // the next stream starts.
    if (record.event_kind != event_start) return;
    items.clear();
    stream_info = record;
}

// Unlike a copy that starts empty, this one also takes over the items collected so far.
std::unique_ptr<FlowNode> OutputBuffer::get_shared() const {
    return std::make_unique<OutputBuffer>(*this);
}

void OutputBuffer::add_handler(const std::string& port, const HandlerPair&) {
    throw InvalidOutportError(output_buffer_source, __LINE__, "vimora::OutputBuffer::add_handler", name, port);
}

HandlerPair OutputBuffer::get_handler(const std::string&) {
    return HandlerPair(
        [this](FlowItemIterator first, FlowItemIterator last) { feed(first, last); },
        [this](const PackInfo& record) { info(record); });
}

}  // namespace vimora
