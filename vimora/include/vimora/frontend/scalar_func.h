// Applies one scalar function (id, exp, log, pow, mul, add) to every element of every vector.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vimora/frontend/flow_node.h"

namespace vimora {

class ScalarFuncNode : public FlowNodeKind<ScalarFuncNode> {
public:
    enum Function : std::int32_t { id = 0, exp = 1, log = 2, pow = 3, mul = 4, add = 5 };

    // Reads the attributes "func" (default "id") and "alpha" (default "0.0").
    ScalarFuncNode(std::string name, const XmlNode* node);
    ~ScalarFuncNode() override;

    void feed(FlowItemIterator first, FlowItemIterator last);
    // Passes every record on; the session ends after the end record has been passed on.
    void info(const PackInfo& info);

    std::unique_ptr<FlowNode> get_shared() const override;

    static void regist_builder();

    std::int32_t function_code = id;
    float alpha = 0.0f;

private:
    void load_settings(const XmlNode* node);

    FlowItemVector items_;
};

}  // namespace vimora
