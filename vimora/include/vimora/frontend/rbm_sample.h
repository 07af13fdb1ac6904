// Passes every frame of a float-vector stream through the hidden layer of a restricted
// Boltzmann machine and emits, per frame, a sample of the hidden units or their expectations.
#pragma once

#include <memory>
#include <string>

#include "vimora/frontend/flow_node.h"

namespace vimora::impl_host {

class RBMParameter;
class RBMSampler;

class RBMSampleNode : public FlowNodeKind<RBMSampleNode> {
public:
    // Loads the settings of the element (null: no parameter set).
    RBMSampleNode(std::string name, const XmlNode* element);
    ~RBMSampleNode() override;

    // Reads "parameter" (by "ref" with its "type", or an inline "RBM" first child) and the
    // presence of "use_expectation"; a parameter set already loaded is not loaded again.
    void reload_parameter();

    void feed(FlowItemIterator first, FlowItemIterator last);
    void info(const PackInfo& record);

    // An idle copy without receivers sharing the parameter set and the sampler (and so one
    // random sequence).
    std::unique_ptr<FlowNode> get_shared() const override;

    static void regist_builder();

    const XmlNode* settings_node;
    std::shared_ptr<RBMParameter> parameter;
    std::shared_ptr<RBMSampler> sampler;
    std::string parameter_ref;
    const XmlNode* parameter_element = nullptr;
    bool use_expectation = false;

private:
    // Raises "<kind> <name> has no parameter set" from `function` when none was loaded.
    void require_parameter(const char* function) const;

    FlowItemVector items_;
};

}  // namespace vimora::impl_host
