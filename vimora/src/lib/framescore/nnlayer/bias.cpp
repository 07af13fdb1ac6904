/*
 * Adds one stored vector to each frame of the input. The loaders and set_bias all end in
 * take_bias, which copies the values and replaces the view that forward and the dump methods read.
 * The stream and XML helpers take the type text as a parameter, so they can serve a layer stored
 * under another label. Until a bias has been taken, forward and the dump methods throw, while
 * get_bias returns an empty view.
 */
#include "vimora/framescore/nnlayer/bias.h"

#include "layer_kit.h"
#include "vimora/io/xml_matrix.h"

namespace vimora::impl_host {
namespace {
constexpr const char* bias_source = "vimora/src/lib/framescore/nnlayer/bias";

// The static object outlives the call, so get_bias can return a reference even when nothing is
// loaded.
const VectorView& empty_view() {
    static const VectorView none;
    return none;
}
}  // namespace

BiasLayer::BiasLayer(std::string name) : BiasLayer(std::move(name), "Bias") {}

BiasLayer::BiasLayer(std::string name, const XmlNode* element) : BiasLayer(std::move(name)) {
    load_xml(element);
}

BiasLayer::BiasLayer(std::string name, std::string type) : NNLayer(std::move(name), std::move(type)) {}

BiasLayer::~BiasLayer() = default;

const VectorView& BiasLayer::get_bias() const { return bias ? *bias : empty_view(); }

void BiasLayer::require_bias(const char* function) const {
    if (!bias) kit::not_loaded(get_type(), kit::Where(bias_source, function));
}

// The copy is finished before the old buffers are released, so a failed copy keeps the old bias,
// and values may even point into it. The view is replaced as well, so do not hold a reference from
// get_bias across a load.
void BiasLayer::take_bias(const Eigen::Ref<const Eigen::VectorXf>& values) {
    WeightStore store;
    auto view = store.copy_vector(values);
    bias_buffers = std::move(store.storage);
    bias = std::move(view);
}

void BiasLayer::set_bias(const Eigen::VectorXf& values) { take_bias(values); }

void BiasLayer::load_vector_form(std::istream& stream, const char* kind, bool half,
                                 const char* function) {
    kit::read_label(stream, kind, std::string(kind) + " Layer", kit::Where(bias_source, function));
    // The stored matrix may hold the vector as a column or as a row; the helper accepts both.
    take_bias(kit::column_or_first_row(
        kit::read_matrix_record(stream, half ? kit::Width::half : kit::Width::single)));
}

void BiasLayer::dump_vector_form(std::ostream& stream, const char* kind, bool half,
                                 const char* function) const {
    require_bias(function);
    kit::write_label(stream, kind);
    kit::write_vector_record(stream, bias->map(), half ? kit::Width::half : kit::Width::single);
}

void BiasLayer::load_bias_element(const XmlNode* element, const char* kind, const char* method,
                                  const char* function) {
    const kit::Where where(bias_source, function);
    kit::check_xml_type(element, kind, method, where);
    take_bias(load_vector_xml(kit::required_child(element, "bias", kind, where)));
}

void BiasLayer::dump_bias_element(XmlNode* parent, XmlAllocator& document, const char* kind,
                                  const char* function) const {
    require_bias(function);
    XmlNode* element = kit::append_layer_element(parent, document, kind, get_name());
    dump_vector_xml(kit::append_child(element, document, "bias"), bias->map(), document);
}

void BiasLayer::load_binary(std::istream& stream) {
    load_vector_form(stream, "Bias", false, "vimora::impl_host::BiasLayer::load_binary");
}

void BiasLayer::dump_binary(std::ostream& stream) const {
    dump_vector_form(stream, "Bias", false, "vimora::impl_host::BiasLayer::dump_binary");
}

void BiasLayer::load_xml(const XmlNode* element) {
    load_bias_element(element, "Bias", "BiasLayer::load_xml()",
                      "vimora::impl_host::BiasLayer::load_xml");
}

void BiasLayer::dump_xml(XmlNode* parent, XmlAllocator& document) const {
    dump_bias_element(parent, document, "Bias", "vimora::impl_host::BiasLayer::dump_xml");
}

std::shared_ptr<Minibatch> BiasLayer::forward(const MinibatchList& inputs) const {
    const kit::Where where(bias_source, "vimora::impl_host::BiasLayer::forward");
    const Minibatch& input = kit::single_input(inputs, *this, where);
    if (!bias) kit::not_loaded(get_type(), where);
    // The addition below needs one bias value per feature. With a bias of (1, 2), a frame (5, 5)
    // becomes (6, 7), and the same holds for each column.
    if (input.content.rows() != bias->size) kit::dimension_mismatch(get_type(), where);
    Eigen::MatrixXf result = input.content.colwise() + bias->map();
    return std::make_shared<Minibatch>(std::move(result));
}

void BiasLayer::regist_builder() {
    Builder<NNLayerBuilder>::regist("Bias", kit::loading_factory<BiasLayer>());
}

}  // namespace vimora::impl_host
