/*
 * Passes positive inputs unchanged and multiplies negative ones by a, one slope for the whole
 * layer. The slope comes from a binary record, from an XML child or, through the finder, from the
 * value that the builder put under an SMManager. Builder and finder must agree on the child name
 * and on the key, or the finder looks in the wrong place.
 */
#include "vimora/framescore/nnlayer/prelu.h"

#include "layer_kit.h"
#include "sm_kit.h"

namespace vimora::impl_host {
namespace {
constexpr const char* prelu_source = "vimora/src/lib/framescore/nnlayer/prelu";
constexpr const char* prelu_sm_owner = "PReLULayer";
}  // namespace

PReLULayer::PReLULayer(std::string name) : NNLayer(std::move(name), "PReLU") {}

PReLULayer::~PReLULayer() = default;

void PReLULayer::load_binary(std::istream& stream) {
    const kit::Where where(prelu_source, "vimora::impl_host::PReLULayer::load_binary");
    // The whole record is read before the label is judged.
    const bool labelled = kit::label_matches(stream, "PReLU");
    const auto new_a = kit::read_labelled_field<float>(stream, "PReLU Layer", where);
    // The slope is assigned only after field and label have both passed, so a failed load keeps
    // the old one.
    if (!labelled) throw InvalidFormat(where.file, where.line, where.function, "PReLU Layer");
    a = new_a;
}

void PReLULayer::dump_binary(std::ostream& stream) const {
    kit::write_label(stream, "PReLU");
    kit::write_field(stream, a);
}

void PReLULayer::load_xml(const XmlNode* element) {
    kit::check_xml_type(element, "PReLU", "PReLULayer::load_xml()",
                        kit::Where(prelu_source, "vimora::impl_host::PReLULayer::load_xml"));
    // An element without the child a gives the slope 0.25.
    a = kit::read_scalar_child(element, "a", 0.25f);
}

void PReLULayer::dump_xml(XmlNode* parent, XmlAllocator& document) const {
    XmlNode* element = kit::append_layer_element(parent, document, "PReLU", get_name());
    kit::append_scalar_child(element, document, "a", a);
}

std::shared_ptr<Minibatch> PReLULayer::forward(const MinibatchList& inputs) const {
    const Minibatch& input = kit::single_input(
        inputs, get_type(), kit::Where(prelu_source, "vimora::impl_host::PReLULayer::forward"));
    // P keeps x unless 0 > x, N keeps x unless x > 0: NaN gives NaN, -0.0 gives -0.0 (a >= 0).
    const auto x = input.content.array();
    // zero is a lazy expression and x a view of the input, so no matrix is built before y, and x
    // is valid only while input is.
    const auto zero = Eigen::ArrayXXf::Zero(x.rows(), x.cols());
    // With a = 0.25, x = -2 gives 0 + 0.25 * -2 = -0.5, and x = 3 gives 3 + 0.25 * 0 = 3.
    Eigen::MatrixXf y = ((0.0f > x).select(zero, x) + a * (x > 0.0f).select(zero, x)).matrix();
    return std::make_shared<Minibatch>(std::move(y), input.axes);
}

void PReLULayer::regist_builder() {
    Builder<NNLayerBuilder>::regist("PReLU", kit::loading_factory<PReLULayer>());
}

void PReLULayer::regist_sm_builder() {
    Builder<SMNNLayerBuilder>::regist(
        "PReLU", [](const std::string& name, SMManager manager, const XmlNode* element,
                    std::istream& stream) {
            // The layer is loaded first, so a bad record throws before anything is put into the
            // manager.
            auto layer = kit::loading_factory<PReLULayer>()(name, element, stream);
            kit::SMBuild build(manager.child(name));
            build.put_scalar("a", static_cast<const PReLULayer&>(*layer).a);
            build.commit();
            return layer;
        });
}

void PReLULayer::regist_sm_finder() {
    Builder<SMNNLayerFinder>::regist("PReLU", [](const std::string& name, SMManager manager) {
        auto layer = std::make_unique<PReLULayer>(name);
        layer->a = kit::find_scalar<float>(
            manager.child(name), "a", prelu_sm_owner,
            kit::Where(prelu_source, "vimora::impl_host::PReLULayer::regist_sm_finder"));
        return std::unique_ptr<NNLayer>(std::move(layer));
    });
}

}  // namespace vimora::impl_host
