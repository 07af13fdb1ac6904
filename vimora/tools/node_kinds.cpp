/*
 * Makes the frontend node types known to the library, so that flows can be built from the type
 * names in their descriptions. It must run before a flow is built or opened. All six kinds get a
 * plain builder; only AffineTransformNode and SoftmaxNode are also registered for shared memory,
 * with a builder to place them there and a finder to locate them again.
 */
#include "node_kinds.h"

#include "vimora/frontend/affine_transform.h"
#include "vimora/frontend/buffering.h"
#include "vimora/frontend/frame_window.h"
#include "vimora/frontend/reorder.h"
#include "vimora/frontend/scalar_func.h"
#include "vimora/frontend/softmax.h"

namespace vimora::tools {

void regist_node_kinds() {
    // Plain builders.
    impl_host::AffineTransformNode::regist_builder();
    FrameWindowNode::regist_builder();
    ReorderNode::regist_builder();
    ScalarFuncNode::regist_builder();
    SoftmaxNode::regist_builder();
    BufferingNode::regist_builder();

    // Shared-memory builders, then shared-memory finders.
    impl_host::AffineTransformNode::regist_sm_builder();
    SoftmaxNode::regist_sm_builder();
    impl_host::AffineTransformNode::regist_sm_finder();
    SoftmaxNode::regist_sm_finder();
}

}  // namespace vimora::tools
