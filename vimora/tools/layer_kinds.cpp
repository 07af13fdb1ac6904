#include "layer_kinds.h"

#include "vimora/framescore/nnlayer/additive_self_attention.h"
#include "vimora/framescore/nnlayer/attention.h"
#include "vimora/framescore/nnlayer/lstm.h"
#include "vimora/framescore/nnlayer/simple_attention.h"
#include "vimora/framescore/nnlayer/ulstm.h"

namespace vimora::tools {

using namespace vimora::impl_host;

void regist_layer_kinds() {
    // Plain builders.
    LSTMLayer::regist_builder();
    ULSTMLayer::regist_builder();
    AttentionLayer::regist_builder();
    SimpleAttentionLayer::regist_builder();
    AdditiveSelfAttentionLayer::regist_builder();

    // Compressed builders: each binds its plain type name again to load-then-compress.
    LSTMLayer::regist_compressed_builder();
    ULSTMLayer::regist_compressed_builder();
    AttentionLayer::regist_compressed_builder();
    SimpleAttentionLayer::regist_compressed_builder();
    AdditiveSelfAttentionLayer::regist_compressed_builder();

    // Quantized builders.
    LSTMLayer::regist_quantized_builder();
    ULSTMLayer::regist_quantized_builder();

    // Shared-memory builders, then shared-memory finders.
    AdditiveSelfAttentionLayer::regist_sm_builder();

    AdditiveSelfAttentionLayer::regist_sm_finder();
}

}  // namespace vimora::tools
