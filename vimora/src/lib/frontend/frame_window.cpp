/*
 * Joins runs of consecutive frames into single long vectors, moving on by a set number of frames
 * between windows. Frames wait in a ring made of slots_, head_ and count_: feed pushes them in,
 * and make_windows takes windows out as soon as enough are there. Padding at both ends can stand
 * in for missing neighbours; it is added at the first frame and at the end record. info must see a
 * start record first, as it resets the ring and fixes the frame size.
 */
#include "vimora/frontend/frame_window.h"

#include <boost/variant/get.hpp>

#include "../framescore/nnlayer/layer_kit.h"
#include "node_settings.h"
#include "vimora/builder.h"
#include "vimora/error.h"
#include "vimora/io/logging.h"
#include "vimora/io/xml_matrix.h"
#include "vimora/variable/script_env.h"

namespace vimora {

namespace {

constexpr const char* framewindow_source = "vimora/src/lib/frontend/framewindow";
constexpr const char* loader = "vimora::FrameWindowNode::load_settings";
// Counts above this are refused, and so are windows of more values than max_window.
constexpr std::uint64_t max_count = 65536;
// 2^24 is 16777216 values, so windows of 11 frames allow at most 1525201 values per frame.
constexpr std::uint64_t max_window = std::uint64_t{1} << 24;

const char* edge_text(EdgeHandling edge) {
    switch (edge) {
        case drop: return "drop";
        case zero: return "zero";
        case repeat: return "repeat";
    }
    throw_runtime_error(framewindow_source, __LINE__, "vimora::FrameWindowNode::dump", nullptr,
                        "Unknown edge handling type(%d)", static_cast<int>(edge));
}

}  // namespace

// An unknown word is logged and treated as drop, so it does not stop loading.
EdgeHandling get_edgehandling(const std::string& text) {
    if (text == "drop") return drop;
    if (text == "zero") return zero;
    if (text == "repeat") return repeat;
    write_log(format_log(4, "Unknown edge handling type (%s)", text.c_str()), 4, framewindow_source, __LINE__,
              "vimora::get_edgehandling");
    return drop;
}

FrameWindowNode::FrameWindowNode(std::string name, const XmlNode* node)
    : FlowNodeKind(std::move(name), "FrameWindowNode") {
    if (node != nullptr) load_settings(node);
}

FrameWindowNode::~FrameWindowNode() = default;

// Only the length is required; each other setting gets its default before its element is looked
// up.
void FrameWindowNode::load_settings(const XmlNode* node) {
    using frontend_detail::child_element;
    using frontend_detail::illegal;
    ScriptEnv& env = *script_env;
    const auto count_of = [&](const std::string& text, const char* setting) {
        return frontend_detail::read_count(env, text, setting, framewindow_source, loader);
    };

    const XmlNode* length_element = child_element(node, "length");
    if (length_element == nullptr)
        throw MissingTagError(framewindow_source, __LINE__, loader, "Window", "length");
    length = count_of(fetch_text(length_element), "length");
    if (length == 0 || length > max_count) illegal("length", framewindow_source, loader);

    shift = 1;
    if (const XmlNode* element = child_element(node, "shift")) {
        shift = count_of(fetch_text(element), "shift");
        if (shift == 0 || shift > max_count) illegal("shift", framewindow_source, loader);
    }

    head_drop = 0;
    head_edge = drop;
    if (const XmlNode* element = child_element(node, "headedge")) {
        head_edge = get_edgehandling(env.expand(fetch_attribute_or_default(element, "type", "drop")));
        head_drop = count_of(fetch_attribute_or_default(element, "drop", "0"), "headedge");
        if (head_drop + 1 > length) illegal("haed drop", framewindow_source, loader);
    }

    tail_drop = 0;
    tail_edge = drop;
    if (const XmlNode* element = child_element(node, "tailedge")) {
        tail_edge = get_edgehandling(env.expand(fetch_attribute_or_default(element, "type", "drop")));
        tail_drop = count_of(fetch_attribute_or_default(element, "drop", "0"), "tailedge");
        // With the length bounded as well, length + tail_drop in make_windows is at most 131072.
        if (tail_drop > max_count) illegal("tailedge", framewindow_source, loader);
    }

    partition = 1;
    if (const XmlNode* element = child_element(node, "partition")) {
        partition = count_of(fetch_text(element), "partition");
        if (partition > max_count) illegal("partition", framewindow_source, loader);
    }
    // Stands outside the block above to cover every path; info divides by this value.
    if (partition == 0)
        throw_runtime_error(framewindow_source, __LINE__, loader, nullptr,
                            "partition should be a positive integer");
}

void FrameWindowNode::info(const PackInfo& record) {
    constexpr const char* function = "vimora::FrameWindowNode::info";
    if (record.event_kind == event_start) pack_info = record;
    if (record.event_kind == event_end) require_session(framewindow_source, function);
    PackInfo outgoing = record;
    if (record.event_kind == event_start) {
        const std::uint64_t dimension = record.dimension;
        count_ = 0;
        head_ = 0;
        // Padding waits for the first frame, because repeat needs its values.
        at_head = true;
        // Dividing the limit avoids a product that could overflow.
        if (dimension > max_window / length)
            throw_runtime_error(framewindow_source, __LINE__, function, nullptr,
                                "window of %llu frames of %llu values is too large",
                                static_cast<unsigned long long>(length),
                                static_cast<unsigned long long>(dimension));
        outgoing.dimension = dimension * length;
        if (dimension % partition != 0)
            throw_runtime_error(framewindow_source, __LINE__, function, nullptr,
                                "vector length is not a multiple of number of groups");
        // A frame of 12 values in 3 groups gives groups of 4.
        group_size = dimension / partition;
        zero_frame_ = Eigen::VectorXf::Zero(static_cast<Eigen::Index>(dimension)).eval();
        send_info(handlers, outgoing);
    } else if (record.event_kind == event_end) {
        // Without a frame in the ring there is nothing to repeat, so no padding is added.
        if (count_ > 0 && tail_edge != drop) {
            // A copy, since push may grow the ring and move the frame that a reference would point
            // to.
            const FlowItem last = frame(count_ - 1);
            // With length 3, shift 1 and no tail drop, B and C are left after the window A B C;
            // two pads P then give B C P and C P P.
            for (std::uint64_t i = 0; i + 1 < length; ++i)
                push(tail_edge == repeat ? last : zero_frame_);
        }
        items_.clear();
        make_windows();
        send_data(handlers, items_.cbegin(), items_.cend());
        items_.clear();
        // Cleared only now, because make_windows still reads the dimension from it; the end record
        // follows the last windows.
        pack_info = PackInfo(0, 0, 0, 0);
        send_info(handlers, outgoing);
    } else {
        send_info(handlers, outgoing);
    }
}

void FrameWindowNode::feed(FlowItemIterator first, FlowItemIterator last) {
    constexpr const char* function = "vimora::FrameWindowNode::feed";
    require_session(framewindow_source, function);
    // Float frames must have the session's length (frames of other kinds fail when a window
    // takes them).
    const auto dimension = static_cast<std::int64_t>(pack_info.dimension);
    // The lengths of the whole range are checked before the first push, so a wrong one leaves the
    // ring untouched.
    for (auto it = first; it != last; ++it) {
        const auto* vector = boost::get<Eigen::VectorXf>(&*it);
        if (vector != nullptr && vector->size() != dimension)
            throw DimensionMismatchError(framewindow_source, __LINE__, function, "pack_info.dimension",
                                         "input", dimension, vector->size());
    }
    for (auto it = first; it != last; ++it) {
        if (at_head) {
            // With length 5 and head_drop 1 this adds three pads, so the first window holds them
            // and two real frames.
            if (head_edge != drop)
                for (std::uint64_t i = 0; i + 1 + head_drop < length; ++i)
                    push(head_edge == repeat ? *it : zero_frame_);
            at_head = false;
        }
        push(*it);
    }
    items_.clear();
    // Runs after the whole range is stored, so the ring grows with the size of the ranges fed.
    make_windows();
    if (!items_.empty()) send_data(handlers, items_.cbegin(), items_.cend());
    items_.clear();
}

// Appends behind the newest frame, wrapping round the end of slots_.
void FrameWindowNode::push(const FlowItem& item) {
    // Also true for the ring's initial empty state, so the modulo below does not divide by zero.
    if (count_ == slots_.size()) {
        // Grow the ring, keeping the frames in order from slot 0.
        std::vector<FlowItem> grown;
        grown.reserve(std::max<std::size_t>(8, slots_.size() * 2));
        for (std::size_t i = 0; i < count_; ++i) grown.push_back(std::move(slots_[(head_ + i) % slots_.size()]));
        // Makes all the reserved room usable as slots, since the ring counts size and not
        // capacity.
        grown.resize(grown.capacity());
        slots_.swap(grown);
        head_ = 0;
    }
    // Assigning a vector to a slot that holds one of the same length reuses its storage.
    slots_[(head_ + count_) % slots_.size()] = item;
    ++count_;
}

void FrameWindowNode::make_windows() {
    const auto dimension = static_cast<Eigen::Index>(pack_info.dimension);
    const auto window = static_cast<Eigen::Index>(length);
    const auto group = static_cast<Eigen::Index>(group_size);
    // The tail_drop newest frames only hold windows back: with length 3 and tail_drop 2, the first
    // window waits for five frames.
    while (count_ >= length + tail_drop) {
        Eigen::VectorXf out(dimension * window);
        Eigen::Index k = 0;
        // Groups are the outer loop, so each group's values over time lie together. Frames a and b
        // of 4 values in 2 groups give a0 a1 b0 b1 a2 a3 b2 b3; one group simply joins whole
        // frames.
        for (std::uint64_t g = 0; g < partition; ++g) {
            for (Eigen::Index t = 0; t < window; ++t) {
                const auto& values = boost::get<Eigen::VectorXf>(frame(static_cast<std::size_t>(t)));
                // Every frame has the session's length (checked as it was fed).
                out.segment(k, group) = values.segment(static_cast<Eigen::Index>(g) * group, group);
                k += group;
            }
        }
        items_.emplace_back(std::move(out));
        // With length 3, shift 2 and five frames, the windows cover frames 0 to 2 and 2 to 4, and
        // frame 4 stays in the ring.
        if (count_ > shift) {
            head_ = (head_ + shift) % slots_.size();
            count_ -= shift;
        } else {
            count_ = 0;
            head_ = 0;
        }
    }
}

// Copies the settings alone. The group size is worked out again at each start record, and the ring
// begins empty.
std::unique_ptr<FlowNode> FrameWindowNode::get_shared() const {
    auto copy = std::make_unique<FrameWindowNode>(name, nullptr);
    copy->length = length;
    copy->shift = shift;
    copy->partition = partition;
    copy->head_edge = head_edge;
    copy->tail_edge = tail_edge;
    copy->head_drop = head_drop;
    copy->tail_drop = tail_drop;
    return copy;
}

// Writes defaults out as well, under the tags and attributes that load_settings reads.
void FrameWindowNode::dump(XmlNode* parent, XmlDocument* document) const {
    using impl_host::kit::append_child;
    XmlNode* element = frontend_detail::append_node_element(parent, *document, "FrameWindow", name);
    const auto count = [&](const char* tag, std::uint64_t value) {
        detail::set_element_text(append_child(element, *document, tag), std::to_string(value),
                                 *document);
    };
    const auto edge = [&](const char* tag, EdgeHandling handling, std::uint64_t dropped) {
        XmlNode* node = append_child(element, *document, tag);
        store_attribute(*document, node, "type", edge_text(handling));
        store_attribute(*document, node, "drop", std::to_string(dropped));
    };
    count("length", length);
    count("shift", shift);
    edge("headedge", head_edge, head_drop);
    edge("tailedge", tail_edge, tail_drop);
    count("partition", partition);
}

void FrameWindowNode::regist_builder() { regist_node_builder("FrameWindow"); }

}  // namespace vimora
