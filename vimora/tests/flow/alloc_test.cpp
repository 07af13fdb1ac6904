// After a warm-up block, a block of the same shape through affine -> frame window -> scalar ->
// softmax allocates the items the nodes emit and nothing else.
#include <random>

#include "alloc_cap.h"
#include "flow_fixture.h"
#include "vimora/frontend/affine_transform.h"
#include "vimora/frontend/frame_window.h"
#include "vimora/frontend/scalar_func.h"
#include "vimora/frontend/softmax.h"

namespace vimora_flow_test {
namespace {

using namespace vimora;

TEST(FlowAllocations, SteadyBlocksAllocateOnlyTheEmittedItems) {
    std::mt19937 rng(1);
    std::string matrix = "<matrix>";
    for (int r = 0; r < 40; ++r) {
        for (int c = 0; c < 40; ++c) matrix += (r == c ? "1 " : "0.01 ");
        matrix += ";";
    }
    matrix += "</matrix><ibias>" + std::string(40 * 2, ' ') + "</ibias>";
    // The 80 blanks are overwritten in pairs, starting 7 characters past the opening tag, which
    // yields forty ones without changing the length of the text.
    for (int c = 0; c < 40; ++c) matrix.replace(matrix.find("<ibias>") + 7 + 2 * c, 2, "1 ");
    const Xml affine_xml("<node>" + matrix + "</node>");
    const Xml window_xml("<node><length>3</length><headedge type=\"zero\" drop=\"1\"/>"
                         "<tailedge type=\"zero\" drop=\"1\"/></node>");
    const Xml scalar_xml("<node func=\"mul\" alpha=\"0.5\"/>");
    impl_host::AffineTransformNode affine("a", affine_xml.root());
    FrameWindowNode window("w", window_xml.root());
    ScalarFuncNode scalar("s", scalar_xml.root());
    SoftmaxNode softmax("p", nullptr);
    std::size_t emitted = 0;
    // The handler sees only iterators and adds their distance, so the counting allocates nothing
    // that would spoil the measurement.
    const auto count = [&emitted](FlowNode& node) {
        // Counts the items each node passes on, without copying them.
        node.add_handler("", HandlerPair(
                                 [&emitted](FlowItemIterator first, FlowItemIterator last) {
                                     emitted += static_cast<std::size_t>(last - first);
                                 },
                                 [](const PackInfo&) {}));
    };
    // Each node gets two receivers on the same output: the next node in the chain and the counter.
    affine.add_handler("", window.get_handler(""));
    count(affine);
    window.add_handler("", scalar.get_handler(""));
    count(window);
    scalar.add_handler("", softmax.get_handler(""));
    count(scalar);
    count(softmax);

    const auto block = [&] {
        FlowItemVector frames;
        for (int t = 0; t < 10; ++t)
            frames.push_back(Eigen::VectorXf(vimora_test::random_matrix(rng, 40, 1)));
        return frames;
    };
    info(affine, start(40));
    // The start record is sent once and no end record follows, so the warm-up and the measured
    // block belong to one session and buffers grown here can be reused.
    for (int warm = 0; warm < 2; ++warm) feed(affine, block());
    // Built before the measurement, because the input vectors allocate too.
    const FlowItemVector frames = block();
    emitted = 0;
    const std::uint64_t allocations = vimora_test::allocations_during([&] { feed(affine, frames); });
    EXPECT_EQ(emitted, 40u);  // ten items from each of the four nodes
    // An emitted vector needs one heap block for its values, so equality leaves no room for
    // temporaries or for growing containers.
    EXPECT_EQ(allocations, emitted);
}

}  // namespace
}  // namespace vimora_flow_test
