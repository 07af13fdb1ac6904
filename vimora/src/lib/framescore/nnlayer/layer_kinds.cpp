/*
 * Fills the layer registries by calling the static registration functions of the layer classes,
 * one form of loading after another. The plain group comes first and names every class that has a
 * builder of that kind here; the later groups cover the classes that also offer a compressed,
 * quantized or shared-memory form. The order of the first two groups matters, since the compressed
 * group binds names that the plain group has already bound.
 */
#include "vimora/framescore/nnlayer/layer_kinds.h"

#include "vimora/framescore/nnlayer/additive_self_attention.h"
#include "vimora/framescore/nnlayer/attention.h"
#include "vimora/framescore/nnlayer/batchnorm.h"
#include "vimora/framescore/nnlayer/bias.h"
#include "vimora/framescore/nnlayer/blstm.h"
#include "vimora/framescore/nnlayer/concat.h"
#include "vimora/framescore/nnlayer/conformer.h"
#include "vimora/framescore/nnlayer/convolution1d.h"
#include "vimora/framescore/nnlayer/convolution2d.h"
#include "vimora/framescore/nnlayer/convolution3d.h"
#include "vimora/framescore/nnlayer/embedding.h"
#include "vimora/framescore/nnlayer/fullyconnected.h"
#include "vimora/framescore/nnlayer/globallayernorm.h"
#include "vimora/framescore/nnlayer/glu.h"
#include "vimora/framescore/nnlayer/joint.h"
#include "vimora/framescore/nnlayer/jointhat.h"
#include "vimora/framescore/nnlayer/keep_pace_concat.h"
#include "vimora/framescore/nnlayer/keep_pace_merge.h"
#include "vimora/framescore/nnlayer/lcblstm.h"
#include "vimora/framescore/nnlayer/layernorm.h"
#include "vimora/framescore/nnlayer/lstm.h"
#include "vimora/framescore/nnlayer/maxpooling.h"
#include "vimora/framescore/nnlayer/merge.h"
#include "vimora/framescore/nnlayer/prelu.h"
#include "vimora/framescore/nnlayer/print.h"
#include "vimora/framescore/nnlayer/prod.h"
#include "vimora/framescore/nnlayer/rel_mha.h"
#include "vimora/framescore/nnlayer/rel_pos_enc.h"
#include "vimora/framescore/nnlayer/relu.h"
#include "vimora/framescore/nnlayer/sigmoid.h"
#include "vimora/framescore/nnlayer/simple_attention.h"
#include "vimora/framescore/nnlayer/slice.h"
#include "vimora/framescore/nnlayer/slice_along_time.h"
#include "vimora/framescore/nnlayer/softmax.h"
#include "vimora/framescore/nnlayer/swish.h"
#include "vimora/framescore/nnlayer/tanh.h"
#include "vimora/framescore/nnlayer/tdnn.h"
#include "vimora/framescore/nnlayer/transposetdnn.h"
#include "vimora/framescore/nnlayer/ulstm.h"

namespace vimora {

// Registration happens by explicit call, not by static initialisation, so linking a layer class in
// is not enough to make its type name known. A new kind needs its include above, a line in the
// plain group, and a line in each later group whose form its class offers.
void regist_layer_kinds() {
    using namespace impl_host;

    // Plain builders.
    FullyConnectedLayer::regist_builder();
    // One-dimensional convolution is split over two classes: this one supplies the plain builder,
    // while Convolution1DLayerImplQ supplies the quantized one further down. A change to the
    // stored format has to be weighed for both.
    Convolution1DLayerImplB::regist_builder();
    Convolution2DLayer::regist_builder();
    Convolution3DLayer::regist_builder();
    MaxPooling1DLayer::regist_builder();
    MaxPooling2DLayer::regist_builder();
    EmbeddingLayer::regist_builder();
    BiasLayer::regist_builder();
    ProdLayer::regist_builder();
    LSTMLayer::regist_builder();
    BLSTMLayer::regist_builder();
    LCBLSTMLayer::regist_builder();
    ULSTMLayer::regist_builder();
    AttentionLayer::regist_builder();
    SimpleAttentionLayer::regist_builder();
    AdditiveSelfAttentionLayer::regist_builder();
    JointLayer::regist_builder();
    JointHATLayer::regist_builder();
    GLULayer::regist_builder();
    SwishLayer::regist_builder();
    RelPositionalEncodingLayer::regist_builder();
    RelMHALayer::regist_builder();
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
    // Binds "KeepPaceMerge", the same text the layer checks as its binary label and as its XML
    // type attribute, so the three must change together.
    KeepPaceMergeLayer::regist_builder();
    PrintLayer::regist_builder();
    BatchNormLayer::regist_builder();
    LayerNormLayer::regist_builder();
    GlobalLayerNormLayer::regist_builder();
    TDNNLayer::regist_builder();
    TransposeTDNNLayer::regist_builder();
    ConformerLayer::regist_builder();

    // Compressed builders: each binds its plain type name again to load-then-compress.
    FullyConnectedLayer::regist_compressed_builder();
    // Half of the forty plain classes appear in this group. The others, such as
    // Convolution3DLayer, SoftmaxLayer and the merge and concat layers, are not bound again and
    // keep the plain builder from above.
    Convolution2DLayer::regist_compressed_builder();
    EmbeddingLayer::regist_compressed_builder();
    ProdLayer::regist_compressed_builder();
    LSTMLayer::regist_compressed_builder();
    BLSTMLayer::regist_compressed_builder();
    LCBLSTMLayer::regist_compressed_builder();
    ULSTMLayer::regist_compressed_builder();
    AttentionLayer::regist_compressed_builder();
    SimpleAttentionLayer::regist_compressed_builder();
    AdditiveSelfAttentionLayer::regist_compressed_builder();
    JointLayer::regist_compressed_builder();
    JointHATLayer::regist_compressed_builder();
    RelMHALayer::regist_compressed_builder();
    BatchNormLayer::regist_compressed_builder();
    LayerNormLayer::regist_compressed_builder();
    GlobalLayerNormLayer::regist_compressed_builder();
    TDNNLayer::regist_compressed_builder();
    TransposeTDNNLayer::regist_compressed_builder();
    ConformerLayer::regist_compressed_builder();

    // Quantized builders.
    FullyConnectedLayer::regist_quantized_builder();
    // kit::regist_quantized writes to Builder<QuantizedNNLayerBuilder>, not to
    // Builder<NNLayerBuilder>. A class that registers through it can therefore use one type name
    // in both registries without replacing its plain or compressed binding.
    Convolution1DLayerImplQ::regist_quantized_builder();
    LSTMLayer::regist_quantized_builder();
    BLSTMLayer::regist_quantized_builder();
    LCBLSTMLayer::regist_quantized_builder();
    ULSTMLayer::regist_quantized_builder();

    // Shared-memory builders, then shared-memory finders.
    FullyConnectedLayer::regist_sm_builder();
    // Membership here is independent of the groups above: Convolution3DLayer, ReLULayer and
    // PReLULayer have no compressed builder yet are listed, while LSTMLayer has compressed and
    // quantized ones and is not.
    Convolution3DLayer::regist_sm_builder();
    EmbeddingLayer::regist_sm_builder();
    BLSTMLayer::regist_sm_builder();
    LCBLSTMLayer::regist_sm_builder();
    AdditiveSelfAttentionLayer::regist_sm_builder();
    ReLULayer::regist_sm_builder();
    PReLULayer::regist_sm_builder();
    // The finders name the same eight classes as the shared-memory builders just before them, in
    // the same order. Keep the two lists in step when adding or removing a class.
    FullyConnectedLayer::regist_sm_finder();
    Convolution3DLayer::regist_sm_finder();
    EmbeddingLayer::regist_sm_finder();
    BLSTMLayer::regist_sm_finder();
    LCBLSTMLayer::regist_sm_finder();
    AdditiveSelfAttentionLayer::regist_sm_finder();
    ReLULayer::regist_sm_finder();
    PReLULayer::regist_sm_finder();
}

}  // namespace vimora
