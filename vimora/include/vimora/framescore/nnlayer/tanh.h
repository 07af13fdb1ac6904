// "Tanh": y = tanh(slope x - bias) for every element.
#pragma once

#include "vimora/framescore/nnlayer/activation.h"

namespace vimora::impl_host {

using TanhLayer = ActivationLayer<TanhFunction>;

}  // namespace vimora::impl_host
