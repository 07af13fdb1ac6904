// The swish activation: every value x times the logistic function of slope * x - bias.
#pragma once

#include <string>

#include "vimora/framescore/nnlayer/slope_bias.h"

namespace vimora::impl_host {

class SwishLayer : public SlopeBiasLayer {
public:
    explicit SwishLayer(std::string name);
    SwishLayer(std::string name, const XmlNode* element);

    // The output keeps the input's shape and axis list.
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs) const override;
    using SlopeBiasLayer::forward;

    static void regist_builder();
};

}  // namespace vimora::impl_host
