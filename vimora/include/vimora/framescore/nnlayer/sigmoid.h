// "Sigmoid": y = 1 / (1 + exp(-(slope x - bias))) for every element.
#pragma once

#include "vimora/framescore/nnlayer/activation.h"

namespace vimora::impl_host {

using SigmoidLayer = ActivationLayer<SigmoidFunction>;

}  // namespace vimora::impl_host
