// The gated linear unit: each frame's first half of features times the logistic function of
// slope times its second half minus bias.
#pragma once

#include <string>

#include "vimora/framescore/nnlayer/slope_bias.h"

namespace vimora::impl_host {

class GLULayer : public SlopeBiasLayer {
public:
    explicit GLULayer(std::string name);
    GLULayer(std::string name, const XmlNode* element);

    // D rows give D / 2 (an odd last row takes no part); the input's axis list with its first
    // entry replaced by D / 2, which a list of several feature axes does not fit.
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs) const override;
    using SlopeBiasLayer::forward;

    static void regist_builder();
};

}  // namespace vimora::impl_host
