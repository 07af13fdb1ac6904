/*
 * Merges several minibatches of equal shape into one by elementwise sum or product. MergeLayer
 * holds only the mode text, read by load_xml or load_binary; its forward makes sure there are
 * inputs and hands them to merge_minibatches, which runs check_merge before it touches the data.
 * The mode is tested there and not on loading, so an unknown mode loads and fails only when inputs
 * are merged.
 */
#include "vimora/framescore/nnlayer/merge.h"

#include <cstdint>

#include "layer_kit.h"

namespace vimora::impl_host {
namespace {
constexpr const char* nnlayer_merge_source = "vimora/src/lib/framescore/nnlayer/merge";
}  // namespace

// Compares each input with the first one and throws at the first mismatch. The list must not be
// empty, because front() is undefined then. With frames false the column counts may differ and
// only the rows must agree. All tests sit inside the loop, so a single input passes whatever the
// mode is, and a shape mismatch is reported before a bad mode.
void check_merge(const MinibatchList& inputs, const std::string& mode, bool frames,
                 const char* function) {
    const auto n = static_cast<std::int32_t>(inputs.size());
    const auto rows = static_cast<std::int32_t>(inputs.front()->content.rows());
    const auto cols = static_cast<std::int32_t>(inputs.front()->content.cols());
    for (std::int32_t i = 1; i < n; ++i) {
        const Eigen::MatrixXf& x = inputs[static_cast<std::size_t>(i)]->content;
        const auto x_rows = static_cast<std::int32_t>(x.rows());
        const auto x_cols = static_cast<std::int32_t>(x.cols());
        if (frames && x_cols != cols)
            throw_runtime_error(nnlayer_merge_source, __LINE__, function, nullptr,
                                "Column size unmatch between 0-th and %d-th tensor. %d vs %d", i,
                                cols, x_cols);
        if (x_rows != rows)
            throw_runtime_error(nnlayer_merge_source, __LINE__, function, nullptr,
                                "Row size unmatch between 0-th and %d-th tensor. %d vs %d", i,
                                rows, x_rows);
        if (mode != "add" && mode != "product")
            throw_runtime_error(nnlayer_merge_source, __LINE__, function, nullptr,
                                "Mode %s is not implemented. Choose from add/product",
                                mode.c_str());
    }
}

// Works on a copy of the first input, so the inputs stay unchanged; a single input comes back with
// its content as it was. Columns (1, 2), (3, 4) and (5, 6) give (9, 12) for "add" and (15, 48) for
// "product".
std::shared_ptr<Minibatch> merge_minibatches(const MinibatchList& inputs, const std::string& mode,
                                             const char* function) {
    check_merge(inputs, mode, true, function);
    // Left to right in single precision: ((x0 op x1) op x2) op ...
    Eigen::MatrixXf merged = inputs.front()->content;
    // One flag is enough: once there is a second input, check_merge has refused every mode but
    // "add" and "product", so the else branch can only mean the product. A new mode needs a change
    // in both functions.
    const bool add = mode == "add";
    for (std::size_t i = 1; i < inputs.size(); ++i) {
        if (add)
            merged += inputs[i]->content;
        else
            merged.array() *= inputs[i]->content.array();
    }
    return std::make_shared<Minibatch>(std::move(merged));
}

MergeLayer::MergeLayer(std::string name) : NNLayer(std::move(name), "Merge") {}

MergeLayer::MergeLayer(std::string name, const XmlNode* element) : MergeLayer(std::move(name)) {
    load_xml(element);
}

MergeLayer::~MergeLayer() = default;

void MergeLayer::load_binary(std::istream& stream) {
    const kit::Where where(nnlayer_merge_source, "vimora::impl_host::MergeLayer::load_binary");
    kit::read_label(stream, "Merge", "Merge Layer", where);
    mode = kit::read_text(stream, "Merge Layer", where);
}

void MergeLayer::dump_binary(std::ostream& stream) const {
    kit::write_label(stream, "Merge");
    kit::write_text(stream, mode);
}

void MergeLayer::load_xml(const XmlNode* element) {
    kit::check_xml_type(element, "Merge", "MergeLayer::load_xml()",
                        kit::Where(nnlayer_merge_source, "vimora::impl_host::MergeLayer::load_xml"));
    mode = fetch_attribute(element, "mode");
}

void MergeLayer::dump_xml(XmlNode* parent, XmlAllocator& document) const {
    XmlNode* element = kit::append_layer_element(parent, document, "Merge", get_name());
    store_attribute(document, element, "mode", mode);
}

std::shared_ptr<Minibatch> MergeLayer::forward(const MinibatchList& inputs) const {
    constexpr const char* function = "vimora::impl_host::MergeLayer::forward";
    // Has to come before the merge, since check_merge and merge_minibatches both read
    // inputs.front() without testing for an empty list.
    kit::require_inputs(inputs, get_type(), kit::Where(nnlayer_merge_source, function));
    return merge_minibatches(inputs, mode, function);
}

void MergeLayer::regist_builder() {
    Builder<NNLayerBuilder>::regist("Merge", kit::loading_factory<MergeLayer>());
}

}  // namespace vimora::impl_host
