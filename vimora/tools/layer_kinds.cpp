/*
 * Makes the neural network layer types known to the library, so that a model can be built from the
 * type names it contains. It must run before a model is loaded. Every layer gets a plain builder,
 * and some get further builders for compressed, quantized or shared-memory forms.
 */
#include "layer_kinds.h"

#include "vimora/framescore/nnlayer/concat.h"
#include "vimora/framescore/nnlayer/keep_pace_concat.h"
#include "vimora/framescore/nnlayer/keep_pace_merge.h"
#include "vimora/framescore/nnlayer/lstm.h"
#include "vimora/framescore/nnlayer/merge.h"
#include "vimora/framescore/nnlayer/prelu.h"
#include "vimora/framescore/nnlayer/print.h"
#include "vimora/framescore/nnlayer/relu.h"
#include "vimora/framescore/nnlayer/sigmoid.h"
#include "vimora/framescore/nnlayer/slice.h"
#include "vimora/framescore/nnlayer/slice_along_time.h"
#include "vimora/framescore/nnlayer/softmax.h"
#include "vimora/framescore/nnlayer/tanh.h"
#include "vimora/framescore/nnlayer/ulstm.h"

namespace vimora::tools {

using namespace vimora::impl_host;

// The groups are ordered: the compressed builders of LSTMLayer and ULSTMLayer take over names that
// the plain calls have bound, so moving them above the plain group would change which builder
// holds the name at the end.
void regist_layer_kinds() {
    // Plain builders.
    LSTMLayer::regist_builder();
    ULSTMLayer::regist_builder();
    SigmoidLayer::regist_builder();
    ReLULayer::regist_builder();
    PReLULayer::regist_builder();
    TanhLayer::regist_builder();
    SoftmaxLayer::regist_builder();
    SliceLayer::regist_builder();
    SliceAlongTime::regist_builder();
    ConcatLayer::regist_builder();
    KeepPaceConcatLayer::regist_builder();
    MergeLayer::regist_builder();
    KeepPaceMergeLayer::regist_builder();
    PrintLayer::regist_builder();

    // Compressed builders: each binds its plain type name again to load-then-compress.
    LSTMLayer::regist_compressed_builder();
    ULSTMLayer::regist_compressed_builder();

    // Quantized builders.
    LSTMLayer::regist_quantized_builder();
    ULSTMLayer::regist_quantized_builder();

    // Shared-memory builders, then shared-memory finders.
    ReLULayer::regist_sm_builder();
    PReLULayer::regist_sm_builder();
    ReLULayer::regist_sm_finder();
    PReLULayer::regist_sm_finder();
}

}  // namespace vimora::tools
