// Shared pieces of the flow tests: items, parsed node elements, a recording receiver and the
// node kinds registered once.
#pragma once

#include <gtest/gtest.h>

#include <boost/variant/get.hpp>

#include <Eigen/Core>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "test_util.h"
#include "vimora/error.h"
#include "vimora/frontend/flow_node.h"
#include "vimora/frontend/node_kinds.h"
#include "vimora/io/xml.h"

namespace vimora_flow_test {

using vimora::FlowItem;
using vimora::FlowItemVector;
using vimora::PackInfo;
using vimora_test::error_of;

inline void regist_kinds() {
    static const bool done = (vimora::regist_node_kinds(), true);
    (void)done;
}

inline FlowItem vec(std::initializer_list<float> values) {
    Eigen::VectorXf v(static_cast<Eigen::Index>(values.size()));
    Eigen::Index i = 0;
    for (float x : values) v[i++] = x;
    return v;
}

inline std::vector<float> values_of(const FlowItem& item) {
    const auto& v = boost::get<Eigen::VectorXf>(item);
    return std::vector<float>(v.data(), v.data() + v.size());
}

inline std::vector<std::vector<float>> values_of(const FlowItemVector& items) {
    std::vector<std::vector<float>> all;
    for (const FlowItem& item : items) all.push_back(values_of(item));
    return all;
}

// A parsed XML text that keeps its document alive; root() is its first element.
class Xml {
public:
    explicit Xml(std::string text) : text_(std::move(text)) {
        document_.parse<0>(text_.data());
    }
    const vimora::XmlNode* root() const { return document_.first_node(); }

private:
    std::string text_;
    vimora::XmlDocument document_;
};

// Records every record and every range it is handed.
struct Recorder {
    std::vector<PackInfo> records;
    std::vector<FlowItemVector> ranges;

    vimora::HandlerPair handler() {
        return vimora::HandlerPair(
            [this](vimora::FlowItemIterator first, vimora::FlowItemIterator last) {
                ranges.emplace_back(first, last);
            },
            [this](const PackInfo& record) { records.push_back(record); });
    }
    // Every item received, in order.
    FlowItemVector items() const {
        FlowItemVector all;
        for (const auto& range : ranges) all.insert(all.end(), range.begin(), range.end());
        return all;
    }
};

// Feeds one range to a node's handler.
inline void feed(vimora::FlowNode& node, const FlowItemVector& items) {
    node.get_handler("").first(items.cbegin(), items.cend());
}
inline void info(vimora::FlowNode& node, const PackInfo& record) {
    node.get_handler("").second(record);
}
inline PackInfo start(std::uint64_t dimension, std::int32_t kind = 1) {
    return PackInfo(1, kind, dimension, 0);
}
inline PackInfo end() { return PackInfo(2, 0, 0, 0); }

// The message chain of the library error `action` raises (causes first), or "no error".
inline std::string chain_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const vimora::BaseRuntimeError& e) {
        return e.get_message_chain();
    }
    return "no error";
}

// The standard output written while running `action` (the library's log lines).
inline std::string log_of(const std::function<void()>& action) {
    testing::internal::CaptureStdout();
    try {
        action();
    } catch (...) {
        testing::internal::GetCapturedStdout();
        throw;
    }
    return testing::internal::GetCapturedStdout();
}

}  // namespace vimora_flow_test
