/*
 * Adds an input bias to float vectors, multiplies them by a matrix and adds an output bias,
 * skipping whichever part was not configured. The parameters come from XML elements or, for the
 * shared memory kind, from fields found by name, and a Placement decides where values read from
 * XML are put. The has_ flags tell which views may be read. A start record given to info fixes the
 * vector length and checks the parameters against it, so it must come before feed, which relies on
 * those checks and sends its results to the handlers.
 */
#include "vimora/frontend/affine_transform.h"

#include <boost/variant/get.hpp>

#include "../framescore/nnlayer/sm_kit.h"
#include "node_settings.h"
#include "vimora/builder.h"
#include "vimora/error.h"
#include "vimora/io/logging.h"
#include "vimora/io/xml_matrix.h"

namespace vimora::impl_host {

namespace {

constexpr const char* affinetransform_source = "vimora/src/lib/frontend/affinetransform";
constexpr const char* plain_loader = "vimora::impl_host::AffineTransformNode::load_matrix";
constexpr const char* sm_loader = "vimora::impl_host::SMAffineTransformNode::load_matrix";
constexpr const char* sm_finder = "vimora::impl_host::SMAffineTransformNode::load_shared_memory";
constexpr const char* affinetransform_sm_owner = "SMAffineTransformNode";

// The default argument is evaluated at the call, so the logged line is the caller's; the function
// name has to be passed by hand.
void log_level5(const std::string& text, const char* function,
                std::source_location at = std::source_location::current()) {
    // The text goes in as an argument, so a percent sign in it is not taken for a format
    // directive.
    write_log(format_log(5, "%s", text.c_str()), 5, affinetransform_source, at.line(), function);
}

// Runs one loading block; its error is logged with `what` and raised again.
template <class Block>
void guarded(const char* what, const char* function, Block&& block) {
    try {
        block();
    } catch (const std::exception&) {
        log_level5(std::string("Error loading <") + what + "> element", function);
        // A bare throw keeps the exception's own type for the caller.
        throw;
    }
}

bool is_vector_shape(const MatrixX<float>& m) { return m.rows() == 1 || m.cols() == 1; }

// A vector element's values: all of them, column after column (a row or a column in order).
Eigen::VectorXf all_values(const MatrixX<float>& m) {
    // The map is only a view of m; converting it to the return type copies the values, so the
    // result may outlive m.
    return Eigen::Map<const Eigen::VectorXf>(m.data(), m.size());
}

// Ignores the field names, because heap values are reached through the returned views and not
// looked up by name. The store must outlive the placement.
class HeapPlacement : public AffineTransformNode::Placement {
public:
    explicit HeapPlacement(WeightStore& store) : store_(store) {}
    std::shared_ptr<const MatrixView> matrix(const char*, const RowMajorMatrixXf& values) override {
        return store_.copy_matrix(values);
    }
    std::shared_ptr<const VectorView> vector(const char*, const Eigen::VectorXf& values) override {
        return store_.copy_vector(values);
    }

private:
    WeightStore& store_;
};

// Puts each value into the build under its field name, then wraps the resulting address and size
// in a view from the store. The names matter: load_shared_memory looks for the same "matrix",
// "ibias" and "obias".
class SegmentPlacement : public AffineTransformNode::Placement {
public:
    SegmentPlacement(WeightStore& store, kit::SMBuild& build) : store_(store), build_(build) {}
    std::shared_ptr<const MatrixView> matrix(const char* field,
                                             const RowMajorMatrixXf& values) override {
        const MatrixView view = build_.put_matrix(field, values);
        return store_.in_segment(view.data, view.rows, view.cols);
    }
    std::shared_ptr<const VectorView> vector(const char* field,
                                             const Eigen::VectorXf& values) override {
        const VectorView view = build_.put_vector(field, values);
        return store_.in_segment(view.data, view.size);
    }

private:
    WeightStore& store_;
    kit::SMBuild& build_;
};

// The store's buffers, handed to the node.
WeightStorage take_storage(WeightStore& store) { return std::move(store.storage); }

}  // namespace

AffineTransformNode::AffineTransformNode(std::string name)
    : FlowNodeKind(std::move(name), "AffineTransformNode") {}

AffineTransformNode::AffineTransformNode(std::string name, const XmlNode* node)
    : AffineTransformNode(std::move(name)) {
    WeightStore store;
    HeapPlacement placement(store);
    load_matrix(node, placement, plain_loader);
    // The store is a local, so its buffers move to the node once loading has filled them.
    buffers = take_storage(store);
}

AffineTransformNode::~AffineTransformNode() = default;

// Reads the optional elements and sets the flag of each one found. The placement is the only
// difference between the heap and the shared memory node, so both accept the same XML.
void AffineTransformNode::load_matrix(const XmlNode* node, Placement& placement,
                                      const char* function) {
    // Without XML no flag is set here, and such a node passes vectors on unchanged.
    if (node == nullptr) return;
    if (const XmlNode* element = frontend_detail::child_element(node, "matrix")) {
        guarded("matrix", function, [&] {
            const RowMajorMatrixXf values = load_matrix_xml<float>(element, script_env);
            matrix = placement.matrix("matrix", values);
            // Set after the placement has returned, so a true flag means that the view is there.
            has_matrix = true;
        });
    }
    // Read after "matrix" and stored in the same member, so a scale replaces a matrix given beside
    // it.
    if (const XmlNode* element = frontend_detail::child_element(node, "scale")) {
        guarded("scale", function, [&] {
            const MatrixX<float> values = load_matrix_xml<float>(element, script_env);
            if (!is_vector_shape(values))
                log_level5("Only 1xN or Nx1 matrix can be stored as scale", function);
            // A single row gives its values; any other shape its first column.
            const Eigen::VectorXf scale =
                values.rows() == 1 ? Eigen::VectorXf(values.row(0).transpose())
                                   : Eigen::VectorXf(values.col(0));
            // Storing the scale as a diagonal matrix spares feed a separate case: a scale of 2 3 4
            // becomes a 3x3 matrix with these values on the diagonal and zeros elsewhere.
            const RowMajorMatrixXf diagonal = scale.asDiagonal();
            matrix = placement.matrix("matrix", diagonal);
            has_matrix = true;
        });
    }
    // The field name serves as XML tag, placement key and log text at once, so the three cannot
    // drift apart.
    const auto load_bias = [&](const char* field, bool& present,
                               std::shared_ptr<const VectorView>& bias) {
        const XmlNode* element = frontend_detail::child_element(node, field);
        if (element == nullptr) return;
        guarded(field, function, [&] {
            const MatrixX<float> values = load_matrix_xml<float>(element, script_env);
            if (!is_vector_shape(values))
                log_level5(std::string("Only 1xN or Nx1 matrix can be stored as ") + field,
                           function);
            // A bias of another shape is only logged and then flattened: 2x3 values give a bias of
            // 6, where a scale of that shape would keep just the 2 values of its first column.
            bias = placement.vector(field, all_values(values));
            present = true;
        });
    };
    load_bias("ibias", has_ibias, ibias);
    load_bias("obias", has_obias, obias);
}

// On a start record, checks the parameters against the announced length and replaces that length
// with the output's; on an end record, closes the session. Other records go on unchanged.
void AffineTransformNode::info(const PackInfo& record) {
    constexpr const char* function = "vimora::impl_host::AffineTransformNode::info";
    if (record.event_kind == event_start) pack_info = record;
    // An end record outside a session throws here, before any handler hears of it.
    if (record.event_kind == event_end) require_session(affinetransform_source, function);
    PackInfo outgoing = record;
    if (record.event_kind == event_start) {
        // feed takes Eigen::VectorXf out of the items, so other kinds are refused at the start and
        // not at the first vector.
        if (record.data_kind != FloatVector)
            throw TypeMismatchError(affinetransform_source, __LINE__, function, data_kind_names[FloatVector],
                                    data_kind_name(record.data_kind));
        // Signed, to compare with the signed sizes of the views.
        const auto input_dim = static_cast<std::int64_t>(record.dimension);
        output_dim = record.dimension;
        if (has_matrix) {
            // The matrix multiplies column vectors: its columns match the input and its rows give
            // the output length. A 40x120 matrix turns 120 values into 40.
            output_dim = static_cast<std::uint64_t>(matrix->rows);
            if (matrix->cols != input_dim)
                throw DimensionMismatchError(affinetransform_source, __LINE__, function, "matrix->cols", "input",
                                             matrix->cols, input_dim);
        }
        // This bias is added before the product, so it has the input's length even when the matrix
        // changes it.
        if (has_ibias && ibias->size != input_dim)
            throw DimensionMismatchError(affinetransform_source, __LINE__, function, "ibias->size", "input",
                                         ibias->size, input_dim);
        // This bias is added last, so its length is that of the matrix rows, or of the input
        // without a matrix. With a 40x120 matrix, ibias needs 120 values and obias 40.
        if (has_obias) {
            if (!has_matrix && obias->size != input_dim)
                throw DimensionMismatchError(affinetransform_source, __LINE__, function, "obias->size", "input",
                                             obias->size, input_dim);
            if (has_matrix && obias->size != matrix->rows)
                throw DimensionMismatchError(affinetransform_source, __LINE__, function, "obias->size",
                                             "matrix.rows", obias->size, matrix->rows);
        }
        // Only the outgoing record gets the new length; pack_info keeps the input's, which feed
        // compares with.
        outgoing.dimension = output_dim;
    } else if (record.event_kind == event_end) {
        pack_info = PackInfo(0, 0, 0, 0);
    }
    // Comes after the checks, so a start record that fails them is not passed on.
    send_info(handlers, outgoing);
}

// Gathers the range into one matrix with a vector per column, transforms it as a whole and splits
// it again, so the output has as many vectors as the input, in the same order.
void AffineTransformNode::feed(FlowItemIterator first, FlowItemIterator last) {
    constexpr const char* function = "vimora::impl_host::AffineTransformNode::feed";
    require_session(affinetransform_source, function);
    const auto count = static_cast<Eigen::Index>(last - first);
    items_.clear();
    if (count > 0) {
        // Every vector has the session's length: the parameters were checked against it.
        const auto dimension = static_cast<std::int64_t>(pack_info.dimension);
        // All lengths are checked before anything is computed or sent, so a wrong vector stops the
        // whole range. An item of another kind makes boost::get throw.
        for (auto it = first; it != last; ++it) {
            const auto& x = boost::get<Eigen::VectorXf>(*it);
            if (x.size() != dimension)
                throw DimensionMismatchError(affinetransform_source, __LINE__, function, "pack_info.dimension",
                                             "input", dimension, x.size());
        }
        // Three vectors of 120 values make a 120x3 matrix.
        inputs_.resize(dimension, count);
        Eigen::Index column = 0;
        for (auto it = first; it != last; ++it)
            inputs_.col(column++) = boost::get<Eigen::VectorXf>(*it);
        if (has_ibias) inputs_.colwise() += ibias->map();
        // Points at the matrix that holds the current values; without a product the output bias is
        // added in place in inputs_.
        Eigen::MatrixXf* result = &inputs_;
        if (has_matrix) {
            // The whole range as one product.
            outputs_.resize(matrix->rows, count);
            // noalias lets Eigen write straight into the target, which is valid because outputs_
            // and inputs_ are separate matrices.
            outputs_.noalias() = matrix->map() * inputs_;
            result = &outputs_;
        }
        if (has_obias) result->colwise() += obias->map();
        items_.reserve(static_cast<std::size_t>(count));
        // Each column is copied into a vector of its own, so the items do not refer to the work
        // matrices that the next call overwrites.
        for (Eigen::Index c = 0; c < count; ++c) items_.emplace_back(Eigen::VectorXf(result->col(c)));
    }
    // An empty range is sent on too, as an empty range.
    send_data(handlers, items_.cbegin(), items_.cend());
    items_.clear();
}

// The copy points to the same parameter views and takes the buffers along with them. Session state
// and handlers are left out, so the copy needs its own start record and wiring.
std::unique_ptr<FlowNode> AffineTransformNode::get_shared() const {
    auto copy = std::make_unique<AffineTransformNode>(name);
    copy->has_matrix = has_matrix;
    copy->matrix = matrix;
    copy->has_ibias = has_ibias;
    copy->ibias = ibias;
    copy->has_obias = has_obias;
    copy->obias = obias;
    copy->output_dim = output_dim;
    copy->buffers = buffers;
    return copy;
}

void AffineTransformNode::dump(XmlNode* parent, XmlDocument* document) const {
    XmlNode* element =
        frontend_detail::append_node_element(parent, *document, "AffineTransform", name);
    // A matrix that came from a scale is written out here as a full matrix.
    if (has_matrix)
        dump_matrix_xml(kit::append_child(element, *document, "matrix"), matrix->map(), *document);
    if (has_ibias)
        dump_vector_xml(kit::append_child(element, *document, "ibias"), ibias->map(), *document);
    if (has_obias)
        dump_vector_xml(kit::append_child(element, *document, "obias"), obias->map(), *document);
}

void AffineTransformNode::regist_builder() { regist_node_builder("AffineTransform"); }

// Nodes made by this factory read the XML and put their parameters into shared memory.
void AffineTransformNode::regist_sm_builder() {
    Builder<SMNodeBuilder>::regist(
        "AffineTransform", [](const std::string& name, SMManager manager, const XmlNode* node) {
            return std::unique_ptr<FlowNode>(
                std::make_unique<SMAffineTransformNode>(name, std::move(manager), node));
        });
}

// Nodes made by this factory get no XML and look up parameters that are already in shared memory.
void AffineTransformNode::regist_sm_finder() {
    Builder<SMNodeFinder>::regist("AffineTransform", [](const std::string& name,
                                                        SMManager manager) {
        return std::unique_ptr<FlowNode>(
            std::make_unique<SMAffineTransformNode>(name, std::move(manager)));
    });
}

// The base gets only the name, so it loads nothing itself, and the name is copied because the
// child manager still needs it.
SMAffineTransformNode::SMAffineTransformNode(std::string name, SMManager manager,
                                             const XmlNode* node)
    : AffineTransformNode(name), manager(manager.child(name)) {
    WeightStore store;
    // The parameter hides the member of the same name; this-> selects the child manager made for
    // this node.
    kit::SMBuild build(this->manager);
    SegmentPlacement placement(store, build);
    load_matrix(node, placement, sm_loader);
    // Reached only when all elements have loaded; an exception above skips the commit.
    build.commit();
    buffers = take_storage(store);
}

SMAffineTransformNode::SMAffineTransformNode(std::string name, SMManager manager)
    : AffineTransformNode(name), manager(manager.child(name)) {
    load_shared_memory();
}

SMAffineTransformNode::~SMAffineTransformNode() = default;

// Sets the same views and flags as load_matrix, but from fields found under this node's child
// manager.
void SMAffineTransformNode::load_shared_memory() {
    const kit::Where where(affinetransform_source, sm_finder);
    try {
        WeightStore store;
        // Probing first keeps a missing field from being an error: its flag stays as it was and
        // feed skips that step.
        if (manager.find<float>("matrix").first != nullptr) {
            const MatrixView view = kit::find_matrix(manager, "matrix", affinetransform_sm_owner, where);
            matrix = store.in_segment(view.data, view.rows, view.cols);
            has_matrix = true;
        }
        const auto find_bias = [&](const char* field, bool& present,
                                   std::shared_ptr<const VectorView>& bias) {
            if (manager.find<float>(field).first == nullptr) return;
            const VectorView view = kit::find_vector(manager, field, affinetransform_sm_owner, where);
            bias = store.in_segment(view.data, view.size);
            present = true;
        };
        find_bias("ibias", has_ibias, ibias);
        find_bias("obias", has_obias, obias);
        buffers = take_storage(store);
    } catch (const std::exception&) {
        log_level5("Error loading SMAffineTransformNode", sm_finder);
        throw;
    }
}

}  // namespace vimora::impl_host
