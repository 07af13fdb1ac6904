/*
 * Registers the frontend node kinds through one call, which has to run before nodes of these kinds
 * can be built by name.
 */
#include "vimora/frontend/node_kinds.h"

#include "vimora/frontend/affine_transform.h"
#include "vimora/frontend/buffering.h"
#include "vimora/frontend/frame_window.h"
#include "vimora/frontend/gmm_quantize.h"
#include "vimora/frontend/merge.h"
#include "vimora/frontend/rbm_sample.h"
#include "vimora/frontend/reorder.h"
#include "vimora/frontend/scalar_func.h"
#include "vimora/frontend/softmax.h"
#include "vimora/frontend/word_embedding.h"

namespace vimora {

// A new node kind needs its own line here, since its regist_builder is not called by anything else
// in this function.
void regist_node_kinds() {
    // Plain builders.
    impl_host::AffineTransformNode::regist_builder();
    FrameWindowNode::regist_builder();
    impl_host::RBMSampleNode::regist_builder();
    ReorderNode::regist_builder();
    ScalarFuncNode::regist_builder();
    GMMQuantizeNode::regist_builder();
    MergeNode::regist_builder();
    SoftmaxNode::regist_builder();
    BufferingNode::regist_builder();
    impl_host::WordEmbeddingNode::regist_builder();

    // Shared-memory builders, then shared-memory finders.
    impl_host::AffineTransformNode::regist_sm_builder();
    SoftmaxNode::regist_sm_builder();
    impl_host::WordEmbeddingNode::regist_sm_builder();
    // The same three kinds appear in the builder and the finder group, so a kind that gets a
    // shared-memory builder is listed in both.
    impl_host::AffineTransformNode::regist_sm_finder();
    SoftmaxNode::regist_sm_finder();
    impl_host::WordEmbeddingNode::regist_sm_finder();
}

}  // namespace vimora
