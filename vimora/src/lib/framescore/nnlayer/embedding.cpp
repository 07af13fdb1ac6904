/*
 * Looks up table columns by number: forward takes a one-row input of entry numbers and returns the
 * weight matrix column for each. A table comes in from a binary record or an XML element as a
 * float matrix, and take then makes it the layer's current one; until a table is in place, forward
 * and the dumps report the layer as not loaded. The compressed variant has its own label and
 * stores half-width values. The shared-memory variant puts the table under a manager derived from
 * the layer's name, where load_shared_memory of a layer with the same name can find it again.
 */
#include "vimora/framescore/nnlayer/embedding.h"

#include <cmath>

#include "layer_kit.h"
#include "sm_kit.h"
#include "vimora/base/vorn_time.h"
#include "vimora/io/xml_matrix.h"

namespace vimora::impl_host {
namespace {

constexpr const char* embedding_source = "vimora/src/lib/framescore/nnlayer/embedding";
constexpr const char* embedding_header = "vimora/include/vimora/framescore/nnlayer/embedding";
constexpr const char* embedding_sm_owner = "SMEmbeddingLayer";

// The label is read before the matrix, the order in which the dump functions write them. The half
// flag changes only the stored width: both widths come back as the same float matrix, so take and
// forward need no second version.
RowMajorMatrixXf read_record(std::istream& stream, bool half, const char* label,
                             const std::string& expected, const char* function) {
    kit::read_label(stream, label, expected, kit::Where(embedding_source, function));
    return kit::read_matrix_record(stream, half ? kit::Width::half : kit::Width::single);
}

}  // namespace

// ---- EmbeddingLayer ------------------------------------------------------------------------------

EmbeddingLayer::EmbeddingLayer(std::string name) : EmbeddingLayer(std::move(name), "Embedding") {}

// The load_xml called here is this class's own even if a derived object is being built, because
// virtual calls in a constructor do not reach derived classes. An exception from it means that no
// layer comes into being.
EmbeddingLayer::EmbeddingLayer(std::string name, const XmlNode* element)
    : EmbeddingLayer(std::move(name)) {
    load_xml(element);
}

EmbeddingLayer::EmbeddingLayer(std::string name, std::string type)
    : NNLayer(std::move(name), std::move(type)) {}

EmbeddingLayer::~EmbeddingLayer() = default;

// The copy is made in a local store first, so a failure while copying leaves the old table in
// place. The view and the storage it was made from then replace the members together; changing one
// alone would separate the view from its storage.
void EmbeddingLayer::take(const RowMajorMatrixXf& table) {
    WeightStore store;
    auto view = store.copy_matrix(table);
    weight_buffers = std::move(store.storage);
    weight = std::move(view);
}

// Returns the matrix without touching the layer, so an element of the wrong type or one lacking
// its weight child fails before the current table is changed.
RowMajorMatrixXf EmbeddingLayer::read_element(const XmlNode* element, const char* function) {
    const kit::Where where(embedding_source, function);
    kit::check_xml_type(element, "Embedding", "EmbeddingLayer::load_xml()", where);
    return load_row_major_matrix_xml(kit::required_child(element, "weight", "Embedding", where));
}

void EmbeddingLayer::load_binary(std::istream& stream) {
    take(read_record(stream, false, "Embedding", "Embedding Layer",
                     "vimora::impl_host::EmbeddingLayer::load_binary"));
}

void EmbeddingLayer::dump_binary(std::ostream& stream) const {
    // The lines below use the view without another test, so they rely on not_loaded not returning.
    if (!weight)
        kit::not_loaded(get_type(), kit::Where(embedding_source, "vimora::impl_host::EmbeddingLayer::dump_binary"));
    kit::write_label(stream, "Embedding");
    kit::write_matrix_record(stream, weight->map(), kit::Width::single);
}

void EmbeddingLayer::load_xml(const XmlNode* element) {
    take(read_element(element, "vimora::impl_host::EmbeddingLayer::load_xml"));
}

void EmbeddingLayer::dump_xml(XmlNode* parent, XmlAllocator& document) const {
    if (!weight)
        kit::not_loaded(get_type(), kit::Where(embedding_source, "vimora::impl_host::EmbeddingLayer::dump_xml"));
    // The type is written as a fixed "Embedding", not as get_type(), because that is the type
    // read_element accepts when the element is loaded again.
    XmlNode* element = kit::append_layer_element(parent, document, "Embedding", get_name());
    dump_matrix_xml(kit::append_child(element, document, "weight"), weight->map(), document);
}

std::shared_ptr<Minibatch> EmbeddingLayer::forward(const MinibatchList& inputs) const {
    const VornTimeGuard timed("vimora::EmbeddingLayer::forward");
    const kit::Where where(embedding_source, "vimora::impl_host::EmbeddingLayer::forward");
    const Minibatch& input = kit::single_input(inputs, *this, where);
    if (!weight) kit::not_loaded(get_type(), where);
    const Eigen::MatrixXf& x = input.content;
    if (x.rows() != 1) kit::dimension_mismatch(get_type(), where);
    const Eigen::Index entries = weight->cols;
    // Every entry number is judged before the first column is made.
    for (Eigen::Index j = 0; j < x.cols(); ++j) {
        // Compared in double, which holds both the float entry and the last entry number exactly.
        // In float a last number of 16777217 would round to 16777216.
        const double entry = x(0, j);
        // The fraction is dropped before the range test, just as the lookup drops it. With 10
        // entries 9.9 picks column 9, 10.0 is refused, and -0.5 becomes -0 and picks column 0. An
        // empty table refuses every number, since its last one is -1.
        const double k = std::trunc(entry);  // NaN and the infinities fail both comparisons
        if (!(k >= 0.0 && k <= static_cast<double>(entries - 1)))
            throw_runtime_error(where.file, where.line, where.function, nullptr,
                                "Entry %g is not in the table of %d entries of layer %s",
                                entry, static_cast<int>(entries),
                                get_type().c_str());
    }
    const ConstRowMajorMap table = weight->map();
    Eigen::MatrixXf result(weight->rows, x.cols());
    // The conversion to an integer relies on the range test above, as converting a float outside
    // the integer's range is undefined. An input without columns gives a result without columns.
    for (Eigen::Index j = 0; j < x.cols(); ++j)
        result.col(j) = table.col(static_cast<Eigen::Index>(static_cast<std::int32_t>(x(0, j))));
    return std::make_shared<Minibatch>(std::move(result));
}

void EmbeddingLayer::regist_builder() {
    Builder<NNLayerBuilder>::regist("Embedding", kit::loading_factory<EmbeddingLayer>());
}

void EmbeddingLayer::regist_compressed_builder() {
    kit::regist_compressed<EmbeddingLayer, CompressedEmbeddingLayer>("Embedding",
                                                                     "CompressedEmbedding");
}

// The key is "Embedding" here, in the plain builder and in the finder alike; which class and which
// way of loading a caller gets depends on the registry it asks.
void EmbeddingLayer::regist_sm_builder() {
    Builder<SMNNLayerBuilder>::regist("Embedding", kit::sm_loading_factory<SMEmbeddingLayer>());
}

void EmbeddingLayer::regist_sm_finder() {
    Builder<SMNNLayerFinder>::regist("Embedding", kit::sm_finding_factory<SMEmbeddingLayer>());
}

// ---- CompressedEmbeddingLayer --------------------------------------------------------------------

CompressedEmbeddingLayer::CompressedEmbeddingLayer(std::string name)
    : EmbeddingLayer(std::move(name), "CompressedEmbedding") {}

CompressedEmbeddingLayer::CompressedEmbeddingLayer(const EmbeddingLayer& loaded)
    : EmbeddingLayer(loaded) {
    // Copying the base part brings the source's type name along, so it is replaced afterwards;
    // error messages take the name from get_type().
    set_type("CompressedEmbedding");
}

void CompressedEmbeddingLayer::load_binary(std::istream& stream) {
    // The label text of this record's errors is spelled so by the stored-form readers.
    take(read_record(stream, true, "CompressedEmbedding", "CompressredEmbedding Layer",
                     "vimora::impl_host::CompressedEmbeddingLayer::load_binary"));
}

void CompressedEmbeddingLayer::dump_binary(std::ostream& stream) const {
    if (!weight)
        kit::not_loaded(get_type(),
                        kit::Where(embedding_source, "vimora::impl_host::CompressedEmbeddingLayer::dump_binary"));
    kit::write_label(stream, "CompressedEmbedding");
    // The width must stay in step with the half flag that load_binary passes to read_record, or
    // the record could not be read back.
    kit::write_matrix_record(stream, weight->map(), kit::Width::half);
}

// ---- SMEmbeddingLayer ----------------------------------------------------------------------------

SMEmbeddingLayer::SMEmbeddingLayer(std::string name, const SMManager& manager)
    : EmbeddingLayer(name), manager_(std::make_unique<SMManager>(manager.child(name))) {}

// Destroying manager_ needs the complete SMManager type, which is available here.
SMEmbeddingLayer::~SMEmbeddingLayer() = default;

void SMEmbeddingLayer::load_binary(std::istream& stream) {
    take(read_record(stream, false, "Embedding", "Embedding Layer",
                     "vimora::impl_host::SMEmbeddingLayer::load_binary"));
}

// Always throws, so a layer of this kind gets its table from a binary record or from shared
// memory.
void SMEmbeddingLayer::load_xml(const XmlNode*) {
    throw_runtime_error(embedding_header, __LINE__, "vimora::impl_host::SMEmbeddingLayer::load_xml", nullptr,
                        "NOT IMPLEMENTED");
}

// The members change only in attach, after commit has returned, so an exception before that leaves
// the layer's current view as it was.
void SMEmbeddingLayer::take(const RowMajorMatrixXf& table) {
    kit::SMBuild build(*manager_);
    const MatrixView w = build.put_matrix("weight", table);
    build.commit();
    attach(w);
}

// Shared by take and load_shared_memory. It gets a pointer and a shape instead of a matrix,
// because the values already lie in the segment.
void SMEmbeddingLayer::attach(const MatrixView& w) {
    WeightStore store;
    auto view = store.in_segment(w.data, w.rows, w.cols);
    weight_buffers = std::move(store.storage);
    weight = std::move(view);
}

void SMEmbeddingLayer::load_shared_memory() {
    const kit::Where where(embedding_source, "vimora::impl_host::SMEmbeddingLayer::load_shared_memory");
    // The name "weight" must match the one take stores under, and the manager must be the child
    // for the same layer name.
    attach(kit::find_matrix(*manager_, "weight", embedding_sm_owner, where));
}

}  // namespace vimora::impl_host
