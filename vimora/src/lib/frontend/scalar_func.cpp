/*
 * Applies one scalar function to the elements of incoming float vectors and passes the results on
 * with their dimension unchanged. The settings choose the function by name and may give a constant
 * alpha, which the power, product and sum use. Records are forwarded as they come, the start being
 * kept in pack_info until the end has gone through, and feed works on copies, so the input batch
 * stays as it was.
 */
#include "vimora/frontend/scalar_func.h"

#include <boost/lexical_cast.hpp>
#include <boost/variant/get.hpp>

#include <array>
#include <cmath>

#include "vimora/builder.h"
#include "vimora/error.h"
#include "vimora/variable/script_env.h"

namespace vimora {

namespace {

constexpr const char* scalarfunc_source = "vimora/src/lib/frontend/scalarfunc";
constexpr std::array<const char*, 6> function_names = {"id", "exp", "log", "pow", "mul", "add"};

template <class Op>
void apply(Eigen::VectorXf& values, Op op) {
    for (Eigen::Index i = 0; i < values.size(); ++i) values[i] = op(values[i]);
}

}  // namespace

ScalarFuncNode::ScalarFuncNode(std::string name, const XmlNode* node)
    : FlowNodeKind(std::move(name), "ScalarFuncNode") {
    if (node != nullptr) load_settings(node);
}

ScalarFuncNode::~ScalarFuncNode() = default;

void ScalarFuncNode::load_settings(const XmlNode* node) {
    constexpr const char* function = "vimora::ScalarFuncNode::load_settings";
    const std::string func = script_env->expand(fetch_attribute_or_default(node, "func", "id"));
    // The position in function_names becomes the code that feed compares with its enumerators, so
    // the two must keep the same order; -1 survives the loop only when no name matched.
    function_code = -1;
    for (std::size_t i = 0; i < function_names.size(); ++i)
        if (func == function_names[i]) function_code = static_cast<std::int32_t>(i);
    if (function_code < 0)
        throw_runtime_error(scalarfunc_source, __LINE__, function, nullptr, "unknown type string (%s)",
                            func.c_str());
    alpha = 0.0f;
    const std::string text = script_env->expand(fetch_attribute_or_default(node, "alpha", "0.0"));
    try {
        // lexical_cast needs the whole text to be a number, so 0.5x is refused, as is an empty
        // text.
        alpha = boost::lexical_cast<float>(text);
    } catch (const boost::bad_lexical_cast& error) {
        throw_runtime_error(scalarfunc_source, __LINE__, function, &error, "alpha tag is not well formed");
    }
}

void ScalarFuncNode::info(const PackInfo& record) {
    if (record.event_kind == event_start) pack_info = record;
    if (record.event_kind == event_end) require_session(scalarfunc_source, "vimora::ScalarFuncNode::info");
    send_info(handlers, record);
    // Cleared only after forwarding, so pack_info still holds the session while the handlers see
    // the end.
    if (record.event_kind == event_end) pack_info = PackInfo(0, 0, 0, 0);
}

void ScalarFuncNode::feed(FlowItemIterator first, FlowItemIterator last) {
    require_session(scalarfunc_source, "vimora::ScalarFuncNode::feed");
    items_.clear();
    const float a = alpha;
    for (auto it = first; it != last; ++it) {
        Eigen::VectorXf y = boost::get<Eigen::VectorXf>(*it);
        switch (function_code) {
            // With alpha 2, an element 3 becomes 9 under pow, 6 under mul and 5 under add; log
            // gives minus infinity for 0 and NaN for a negative element.
            case exp: apply(y, [](float x) { return std::exp(x); }); break;
            case log: apply(y, [](float x) { return std::log(x); }); break;
            case pow: apply(y, [a](float x) { return std::pow(x, a); }); break;
            case mul: apply(y, [a](float x) { return a * x; }); break;
            case add: apply(y, [a](float x) { return a + x; }); break;
            // id lands here and leaves the copy unchanged.
            default: break;
        }
        items_.emplace_back(std::move(y));
    }
    send_data(handlers, items_.cbegin(), items_.cend());
    items_.clear();
}

std::unique_ptr<FlowNode> ScalarFuncNode::get_shared() const {
    auto copy = std::make_unique<ScalarFuncNode>(name, nullptr);
    copy->function_code = function_code;
    copy->alpha = alpha;
    return copy;
}

void ScalarFuncNode::regist_builder() { regist_node_builder("ScalarFunc"); }

}  // namespace vimora
