#include "layer_kinds.h"

#include "vimora/framescore/nnlayer/glu.h"
#include "vimora/framescore/nnlayer/joint.h"
#include "vimora/framescore/nnlayer/jointhat.h"
#include "vimora/framescore/nnlayer/lstm.h"
#include "vimora/framescore/nnlayer/rel_mha.h"
#include "vimora/framescore/nnlayer/rel_pos_enc.h"
#include "vimora/framescore/nnlayer/swish.h"
#include "vimora/framescore/nnlayer/ulstm.h"

namespace vimora::tools {

using namespace vimora::impl_host;

void regist_layer_kinds() {
    // Plain builders.
    LSTMLayer::regist_builder();
    ULSTMLayer::regist_builder();
    JointLayer::regist_builder();
    JointHATLayer::regist_builder();
    GLULayer::regist_builder();
    SwishLayer::regist_builder();
    RelPositionalEncodingLayer::regist_builder();
    RelMHALayer::regist_builder();

    // Compressed builders: each binds its plain type name again to load-then-compress.
    LSTMLayer::regist_compressed_builder();
    ULSTMLayer::regist_compressed_builder();
    JointLayer::regist_compressed_builder();
    JointHATLayer::regist_compressed_builder();
    RelMHALayer::regist_compressed_builder();

    // Quantized builders.
    LSTMLayer::regist_quantized_builder();
    ULSTMLayer::regist_quantized_builder();

    // Shared-memory builders, then shared-memory finders: none among these kinds yet.
}

}  // namespace vimora::tools
