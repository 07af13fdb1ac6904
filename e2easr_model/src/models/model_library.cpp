// The registrations of the library's start-up, registry by registry in their fixed order. Each
// registration replaces a factory already held under its key, so for a key registered twice the
// later one wins.
#include "e2easr_model/encoder_model.h"

#include "vimora/framescore/nn/nnparameter.h"
#include "vimora/framescore/nnlayer/layer_kinds.h"
#include "vimora/frontend/node_kinds.h"

void registerFactories() {
    // The NN parameter set ("VimNNpar").
    vimora::impl_host::NNParameter::regist_builder();
    // Flow nodes: the plain builders, then the shared-memory builders and finders.
    vimora::regist_node_kinds();
    // Layers: plain, compressed (taking over the plain keys), quantized, shared-memory builders
    // and finders.
    vimora::regist_layer_kinds();
}
