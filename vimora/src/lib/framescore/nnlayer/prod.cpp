/*
 * Multiplies each row of a batch by its own factor, kept in the vector bias inherited from
 * BiasLayer. A batch with twice as many rows carries a second part in its lower half, which goes
 * through unscaled. Loading and saving are left to inherited helpers, and in the binary form a
 * label and a flag tell plain from compressed. bias may be null before a load, so forward and
 * set_bias test it before use.
 */
#include "vimora/framescore/nnlayer/prod.h"

#include "layer_kit.h"

namespace vimora::impl_host {
namespace {
constexpr const char* prod_source = "vimora/src/lib/framescore/nnlayer/prod";
}  // namespace

ProdLayer::ProdLayer(std::string name) : BiasLayer(std::move(name), "Prod") {}

ProdLayer::ProdLayer(std::string name, const XmlNode* element) : ProdLayer(std::move(name)) {
    load_xml(element);
}

ProdLayer::ProdLayer(std::string name, std::string type) : BiasLayer(std::move(name), std::move(type)) {}

ProdLayer::~ProdLayer() = default;

void ProdLayer::load_binary(std::istream& stream) {
    load_vector_form(stream, "Prod", false, "vimora::impl_host::ProdLayer::load_binary");
}

void ProdLayer::dump_binary(std::ostream& stream) const {
    dump_vector_form(stream, "Prod", false, "vimora::impl_host::ProdLayer::dump_binary");
}

void ProdLayer::load_xml(const XmlNode* element) {
    // The XML type text is fixed as Prod and does not follow get_type().
    load_bias_element(element, "Prod", "ProdLayer::load_xml()",
                      "vimora::impl_host::ProdLayer::load_xml");
}

void ProdLayer::dump_xml(XmlNode* parent, XmlAllocator& document) const {
    dump_bias_element(parent, document, "Prod", "vimora::impl_host::ProdLayer::dump_xml");
}

std::shared_ptr<Minibatch> ProdLayer::forward(const MinibatchList& inputs) const {
    const kit::Where where(prod_source, "vimora::impl_host::ProdLayer::forward");
    const Minibatch& input = kit::single_input(inputs, *this, where);
    if (!bias) kit::not_loaded(get_type(), where);
    const Eigen::MatrixXf& x = input.content;
    const Eigen::Index s = bias->size, n = x.cols();
    const auto w = bias->map().array();
    // Plain form, one factor a row: factors 2 and 3 turn the column (1, 10) into (2, 30).
    if (x.rows() == s) {
        Eigen::MatrixXf result = x.array().colwise() * w;
        return std::make_shared<Minibatch>(std::move(result));
    }
    if (x.rows() != 2 * s) kit::dimension_mismatch(get_type(), where);
    // Upper half: the first (N + 1) / 2 columns scaled, the others 0; lower half copied.
    const Eigen::Index scaled = (n + 1) / 2;
    // The count is rounded up: n = 5 scales 3 columns and n = 4 scales 2. With s = 4 and n = 5 the
    // upper left 4 x 3 block is scaled and the upper right 4 x 2 block becomes zero, whatever the
    // input held there.
    Eigen::MatrixXf result(2 * s, n);
    result.topLeftCorner(s, scaled) = x.topLeftCorner(s, scaled).array().colwise() * w;
    result.topRightCorner(s, n - scaled).setZero();
    result.bottomRows(s) = x.bottomRows(s);
    return std::make_shared<Minibatch>(std::move(result));
}

void ProdLayer::set_bias(const Eigen::VectorXf& values) {
    const kit::Where where(prod_source, "vimora::impl_host::ProdLayer::set_bias");
    if (!bias) kit::not_loaded(get_type(), where);
    // The number of factors is fixed by the load. The test comes before the base call, so a wrong
    // size changes nothing.
    if (values.size() != bias->size) kit::bias_size_mismatch(bias->size, values.size(), where);
    BiasLayer::set_bias(values);
}

void ProdLayer::regist_builder() {
    Builder<NNLayerBuilder>::regist("Prod", kit::loading_factory<ProdLayer>());
}

void ProdLayer::regist_compressed_builder() {
    kit::regist_compressed<ProdLayer, CompressedProdLayer>("Prod", "CompressedProd");
}

CompressedProdLayer::CompressedProdLayer(std::string name)
    : ProdLayer(std::move(name), "CompressedProd") {}

CompressedProdLayer::CompressedProdLayer(const ProdLayer& loaded) : ProdLayer(loaded) {
    // The copy brings the type text of the loaded layer with it, so it has to be set again.
    set_type("CompressedProd");
}

void CompressedProdLayer::load_binary(std::istream& stream) {
    load_vector_form(stream, "CompressedProd", true,
                     "vimora::impl_host::CompressedProdLayer::load_binary");
}

void CompressedProdLayer::dump_binary(std::ostream& stream) const {
    dump_vector_form(stream, "CompressedProd", true,
                     "vimora::impl_host::CompressedProdLayer::dump_binary");
}

}  // namespace vimora::impl_host
