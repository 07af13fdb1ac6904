// The reader of the binary NN parameter form, shared by the plain and the shared-memory
// parameter, which differ only in how each layer is made.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <string>

#include "vimora/framescore/nn/nnparameter.h"

namespace vimora::impl_host {

// Makes layer number `index` named `name` of type `type`; the layer reads its own data from
// the stream.
using LayerMaker = std::function<std::shared_ptr<NNLayer>(
    std::uint64_t index, const std::string& name, const std::string& type, std::istream& stream)>;

// Reads the whole form (magic "VimNNpar" first) into a new network. A short stream or a wrong
// magic raises InvalidFormat ("NN parameter") naming `function`, as do the other errors.
NNParameter::Network read_nn_binary(std::istream& stream, const char* function,
                                    const LayerMaker& make_layer);

}  // namespace vimora::impl_host
