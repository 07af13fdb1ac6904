/*
 * Joins the streams of num senders into one by concatenating their n-th items into a single float
 * vector. get_handler gives each sender a slot, and its records and items arrive through info and
 * feed with that slot. Start records are collected until num have come, then one with the summed
 * dimension goes out; feed buffers items and drain sends the rows that are complete. End records
 * are collected likewise, and an error in info or feed resets the whole stream. phases_ and
 * other_records_ are indexed by slot, but buffers, dimensions and heads_ by position, the order in
 * which the start records came.
 */
#include "vimora/frontend/merge.h"

#include <boost/variant/get.hpp>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "node_settings.h"
#include "vimora/builder.h"
#include "vimora/error.h"
#include "vimora/variable/script_env.h"

namespace vimora {

namespace {

constexpr const char* frontend_merge_source = "vimora/src/lib/frontend/merge";
constexpr const char* info_function = "vimora::MergeNode::info";
constexpr const char* feed_function = "vimora::MergeNode::feed";

// Decimal digits with an optional sign; a "-" negates the value modulo 2^64.
std::uint64_t parse_signed_count(const std::string& text) {
    if (!text.empty() && text[0] == '-') {
        // parse_count accepts a leading "+" itself, so "-+5" has to be refused here.
        if (text.size() > 1 && text[1] == '+') throw std::invalid_argument("not a count: \"" + text + "\"");
        // Unsigned wrap-around: "-3" gives 18446744073709551613, and "-18446744073709551615" gives
        // 1. The range check in load_settings decides whether the result can be used.
        return 0 - frontend_detail::parse_count(text.substr(1));
    }
    return frontend_detail::parse_count(text);
}

}  // namespace

MergeNode::MergeNode(std::string name, const XmlNode* element)
    : FlowNode(std::move(name), "MergeNode"), settings_node(element) {
    if (element != nullptr) load_settings();
}

MergeNode::~MergeNode() = default;

void MergeNode::load_settings() {
    constexpr const char* function = "vimora::MergeNode::load_settings";
    const std::string text = fetch_attribute_or_default(settings_node, "num", "1");
    const std::string expanded = script_env->expand(text);
    std::uint64_t value = 0;
    try {
        value = parse_signed_count(expanded);
    } catch (const std::invalid_argument& error) {
        throw_runtime_error(frontend_merge_source, __LINE__, function, &error, "num tag is not well formed");
    }
    if (value == 0 || value > max_num) frontend_detail::illegal("num", frontend_merge_source, function);
    num = value;
    // Must follow the assignment of num, which sizes the arrays.
    reset();
}

// Brings all per-stream state back to idle with num entries in each array. linked and handlers
// stay, because the connections outlast a stream.
void MergeNode::reset() {
    buffers.assign(num, FlowItemVector());
    dimensions.assign(num, 0);
    total_dimension = 0;
    phases_.assign(num, Phase::idle);
    positions_.assign(num, 0);
    heads_.assign(num, 0);
    other_records_.assign(num, 0);
    started_ = 0;
    ended_ = 0;
    pack_info = PackInfo(0, 0, 0, 0);
}

void MergeNode::info(std::size_t slot, const PackInfo& record) {
    try {
        handle_info(slot, record);
    } catch (...) {
        // Errors from the handlers end up here too. Afterwards all slots are idle, so the other
        // senders get "is not in session" until they send a new start record.
        reset();
        throw;
    }
}

void MergeNode::handle_info(std::size_t slot, const PackInfo& record) {
    if (record.event_kind == event_start) {
        // With fewer senders linked, started_ could never reach num and the items would pile up in
        // the buffers.
        if (linked < num)
            throw_runtime_error(frontend_merge_source, __LINE__, info_function, nullptr,
                                "MergeNode %s has %llu of its %llu senders linked", name.c_str(),
                                static_cast<unsigned long long>(linked),
                                static_cast<unsigned long long>(num));
        // The first start record of a stream, or a sender starting again: a new stream.
        if (started_ == 0 || phases_[slot] != Phase::idle) reset();
        // Overwritten by each start record, so the last one to arrive stays. That one is also the
        // model for the outgoing record.
        pack_info = record;
        phases_[slot] = Phase::started;
        // Arrival order fixes the layout of the merged vector. If slot 1 starts first with
        // dimension 2 and slot 0 follows with 3, slot 1 gets position 0 and its 2 values come
        // before the 3 of slot 0.
        const std::size_t position = static_cast<std::size_t>(started_);
        positions_[slot] = position;
        dimensions[position] = record.dimension;
        // The total must fit Eigen::Index, the size type of the merged vector. Comparing with the
        // room that is left avoids a sum that could wrap.
        if (record.dimension > static_cast<std::uint64_t>(std::numeric_limits<Eigen::Index>::max()) -
                                   total_dimension)
            throw_runtime_error(frontend_merge_source, __LINE__, info_function, nullptr,
                                "merged dimension is too large");
        total_dimension += record.dimension;
        if (++started_ < num) return;
        PackInfo outgoing = record;
        outgoing.dimension = total_dimension;
        send_info(handlers, outgoing);
        drain();  // items that arrived before the last start record
        return;
    }
    if (record.event_kind == event_end) {
        // Rejects an end record from a sender that has not started as well as a second one from a
        // sender that has ended, so ended_ counts each slot once.
        if (phases_[slot] != Phase::started)
            throw_runtime_error(frontend_merge_source, __LINE__, info_function, nullptr, "is not in session");
        phases_[slot] = Phase::ended;
        if (++ended_ < num) return;
        drain();
        for (std::size_t k = 0; k < buffers.size(); ++k) {
            // Every sender has ended, so an item without partners can no longer be completed.
            // Streams of 5 and 3 items leave 2 in the longer buffer and raise the error.
            const std::size_t left = buffers[k].size() - heads_[k];
            if (left != 0)
                throw_runtime_error(frontend_merge_source, __LINE__, info_function, nullptr,
                                    "%d vectors remain in buffer[%d] after the end of session",
                                    static_cast<int>(left), static_cast<int>(k));
        }
        // The node is idle again before the handlers see the end record.
        reset();
        send_info(handlers, record);
        return;
    }
    // Any other record passes on once every sender has sent one.
    ++other_records_[slot];
    if (std::find(other_records_.begin(), other_records_.end(), 0) != other_records_.end()) return;
    // Takes one record from each sender. With two senders, two records from slot 0 and then one
    // from slot 1 make the counts 2 and 1; slot 1's record goes on and 1 and 0 remain.
    for (auto& count : other_records_) --count;
    send_info(handlers, record);
}

void MergeNode::feed(std::size_t slot, FlowItemIterator first, FlowItemIterator last) {
    try {
        if (phases_[slot] != Phase::started)
            throw_runtime_error(frontend_merge_source, __LINE__, feed_function, nullptr, "is not in session");
        auto& buffer = buffers[positions_[slot]];
        buffer.insert(buffer.end(), first, last);
        // Until the last start record is in, the total dimension is not known and items are only
        // stored. handle_info drains them once it is.
        if (started_ == num) drain();
    } catch (...) {
        reset();
        throw;
    }
}

// Sends all complete rows as one block. The buffers are compacted before the handlers run, so they
// hold only unread items by then.
void MergeNode::drain() {
    FlowItemVector merged;
    output_buffer(merged);
    compact();
    if (!merged.empty()) send_data(handlers, merged.cbegin(), merged.cend());
}

// Builds one merged vector for each row that has an item in every buffer, and stops at the
// shortest buffer. Reading only moves heads_ forward; compact removes the items later.
void MergeNode::output_buffer(FlowItemVector& out) {
    constexpr const char* function = "vimora::MergeNode::output_buffer";
    const auto ready = [&] {
        for (std::size_t k = 0; k < buffers.size(); ++k)
            if (heads_[k] == buffers[k].size()) return false;
        return !buffers.empty();
    };
    while (ready()) {
        // Every part is checked before the merged vector is made.
        for (std::size_t k = 0; k < buffers.size(); ++k) {
            if (dimensions[k] == 0) continue;
            // Raises boost::bad_get if the item is not a float vector.
            const auto& part = boost::get<Eigen::VectorXf>(buffers[k][heads_[k]]);
            if (static_cast<std::uint64_t>(part.size()) != dimensions[k])
                throw_runtime_error(frontend_merge_source, __LINE__, function, nullptr,
                                    "The expected number of input dimensions(%u) in the MergeNode "
                                    "does not match the actual number of input dimensions(%d).",
                                    static_cast<unsigned>(dimensions[k]),
                                    static_cast<int>(part.size()));
        }
        Eigen::VectorXf y(static_cast<Eigen::Index>(total_dimension));
        Eigen::Index p = 0;
        for (std::size_t k = 0; k < buffers.size(); ++k) {
            if (dimensions[k] != 0) {
                const auto& part = boost::get<Eigen::VectorXf>(buffers[k][heads_[k]]);
                y.segment(p, part.size()) = part;
                p += part.size();
            }
            ++heads_[k];  // a slot of dimension 0 gives up its item unread
        }
        out.emplace_back(std::move(y));
    }
}

// Erases the items already read in one step per drain, rather than shifting the buffer for each
// item, and points the heads at the front again.
void MergeNode::compact() {
    for (std::size_t k = 0; k < buffers.size(); ++k) {
        auto& buffer = buffers[k];
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(heads_[k]));
        heads_[k] = 0;
    }
}

// The null element skips load_settings, so num is copied and reset sizes the arrays for it.
// Buffered items, slots and handlers are not carried over; the copy has to be linked anew.
std::unique_ptr<FlowNode> MergeNode::get_shared() const {
    auto copy = std::make_unique<MergeNode>(name, nullptr);
    copy->num = num;
    copy->reset();
    return copy;
}

void MergeNode::add_handler(const std::string&, const HandlerPair& handler) {
    handlers.push_back(handler);
}

// Each call uses up one slot, whatever the port name, and at most num calls succeed. The returned
// functions hold a pointer to this node, so it must outlive them and stay at its address.
HandlerPair MergeNode::get_handler(const std::string&) {
    if (linked >= num)
        throw_runtime_error(frontend_merge_source, __LINE__, "vimora::MergeNode::get_handler", nullptr,
                            "number of from nodes exceeds the setting [%d]", static_cast<int>(num));
    const std::size_t slot = linked++;
    return HandlerPair(
        [this, slot](FlowItemIterator first, FlowItemIterator last) { feed(slot, first, last); },
        [this, slot](const PackInfo& record) { info(slot, record); });
}

void MergeNode::regist_builder() {
    Builder<NodeBuilder>::regist("Merge", [](const std::string& node_name, const XmlNode* element) {
        return std::unique_ptr<FlowNode>(std::make_unique<MergeNode>(node_name, element));
    });
}

}  // namespace vimora
