// Turns a float-vector stream into codes: per frame, the position of the best-scoring Gaussian
// of the first mixture of a multi-GMM parameter set, as a one-element integer vector.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <string>

#include "vimora/frontend/flow_node.h"

namespace vimora {

namespace impl_host {
class MultiGMMParameter;
class MultiGMMScorer;
}  // namespace impl_host

class GMMQuantizeNode : public FlowNodeKind<GMMQuantizeNode> {
public:
    // Loads the parameter set of the element (null: none).
    GMMQuantizeNode(std::string name, const XmlNode* element);
    ~GMMQuantizeNode() override;

    // Reads "parameter" (by "ref" with its "type", or an inline "MultiGMM" first child); a set
    // already loaded is not loaded again, and a set whose mixture 0 has no member is refused.
    void reload_parameter();

    void feed(FlowItemIterator first, FlowItemIterator last);
    void info(const PackInfo& record);

    std::unique_ptr<FlowNode> get_shared() const override;

    // The position of the greatest score: the first of equal scores wins, and a NaN only when
    // it comes first. The scores must not be empty.
    static std::int32_t best_component(const Eigen::VectorXf& scores);

    static void regist_builder();

    const XmlNode* settings_node;
    std::shared_ptr<impl_host::MultiGMMParameter> parameter;
    std::shared_ptr<impl_host::MultiGMMScorer> scorer;
    std::string parameter_ref;
    const XmlNode* parameter_element = nullptr;

private:
    // Raises "<kind> <name> has no parameter set" from `function` when none was loaded.
    void require_parameter(const char* function) const;

    FlowItemVector items_;
};

}  // namespace vimora
