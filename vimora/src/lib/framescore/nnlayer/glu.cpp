/*
 * Halves the rows of its input and hands the upper and the lower half to gate, whose result
 * becomes the output with the first axis set to the new row count.
 */
#include "vimora/framescore/nnlayer/glu.h"

#include "layer_kit.h"

namespace vimora::impl_host {
namespace {

constexpr SlopeBiasLayer::Texts texts{
    "GLU",
    "vimora/src/lib/framescore/nnlayer/glu",
    "GLULayer::load_xml()",
    "vimora::impl_host::GLULayer::load_xml",
    "vimora::impl_host::GLULayer::load_binary",
    "vimora::impl_host::GLULayer::forward",
};

}  // namespace

GLULayer::GLULayer(std::string name) : SlopeBiasLayer(std::move(name), texts) {}

GLULayer::GLULayer(std::string name, const XmlNode* element) : GLULayer(std::move(name)) {
    load_xml(element);
}

std::shared_ptr<Minibatch> GLULayer::forward(const MinibatchList& inputs) const {
    const Minibatch& input = single_input(inputs);
    // Six input rows give H = 3, so gate receives rows 0 to 2 and rows 3 to 5.
    const Eigen::Index H = input.content.rows() / 2;
    Minibatch::Axes axes = input.axes;
    // The remaining axes carry over unchanged; an input without axes gets a single one of size H.
    if (axes.empty())
        axes.push_back(static_cast<std::uint64_t>(H));
    else
        axes.front() = static_cast<std::uint64_t>(H);
    return std::make_shared<Minibatch>(gate(input.content.topRows(H), input.content.middleRows(H, H)),
                                       std::move(axes));
}

void GLULayer::regist_builder() {
    Builder<NNLayerBuilder>::regist("GLU", kit::loading_factory<GLULayer>());
}

}  // namespace vimora::impl_host
