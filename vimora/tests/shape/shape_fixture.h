// Helpers of the shape-layer tests: minibatches, the two stored forms of a layer, parsed XML and
// the captured standard output of a call.
#pragma once

#include <gtest/gtest.h>

#include <rapidxml_print.hpp>

#include <Eigen/Core>

#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"
#include "vimora/framescore/nnlayer/nnlayer.h"

namespace vimora_test {

using vimora::impl_host::Minibatch;
using vimora::impl_host::MinibatchList;
using vimora::impl_host::NNLayer;
using vimora::impl_host::NNLayerState;

inline std::shared_ptr<Minibatch> batch(const Eigen::MatrixXf& m) {
    return std::make_shared<Minibatch>(m);
}
inline std::shared_ptr<Minibatch> batch(const Eigen::MatrixXf& m, Minibatch::Axes axes) {
    return std::make_shared<Minibatch>(m, std::move(axes));
}
// A column of values: one frame.
inline Eigen::MatrixXf column(std::initializer_list<float> values) {
    Eigen::MatrixXf m(static_cast<Eigen::Index>(values.size()), 1);
    Eigen::Index k = 0;
    for (const float v : values) m(k++, 0) = v;
    return m;
}

// A parsed XML text whose first element is handed to the loaders.
class ParsedXml {
public:
    explicit ParsedXml(std::string text) : text_(std::move(text)) {
        document_.parse<0>(text_.data());
    }
    const vimora::XmlNode* element() const { return document_.first_node(); }

private:
    std::string text_;
    vimora::XmlDocument document_;
};

inline std::string binary_of(const NNLayer& layer) {
    std::ostringstream out;
    layer.dump_binary(out);
    return out.str();
}

// The layer's own element, printed without indentation.
inline std::string xml_of(const NNLayer& layer) {
    vimora::XmlDocument document;
    vimora::XmlNode* root = document.allocate_node(rapidxml::node_element, "root");
    document.append_node(root);
    layer.dump_xml(root, document);
    std::string text;
    rapidxml::print(std::back_inserter(text), *root->first_node(), rapidxml::print_no_indenting);
    return text;
}

template <class Value>
std::string raw_bytes(Value value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// What `action` writes to standard output.
template <class Action>
std::string stdout_of(Action&& action) {
    ::testing::internal::CaptureStdout();
    action();
    return ::testing::internal::GetCapturedStdout();
}

// The message of any error `action` raises (library errors, bad_lexical_cast, ...).
template <class Action>
std::string any_error_of(Action&& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace vimora_test
