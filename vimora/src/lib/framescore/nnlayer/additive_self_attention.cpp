/*
 * Pools a sequence of any length, one frame per column, into a single column by a weighted sum
 * whose weights come from a learned query. Loading goes in two steps: read_element or read_record
 * fills an Arrays and checks its shapes, then commit, or place in the shared-memory layer, turns
 * it into the members that forward uses. The compressed layer differs in its label and in storing
 * arrays at half width. The shared-memory layer keeps the arrays in a segment, where
 * load_shared_memory can find them again, and inherits forward unchanged.
 */
#include "vimora/framescore/nnlayer/additive_self_attention.h"

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <locale>
#include <sstream>

#include <locale.h>

#include "layer_kit.h"
#include "sm_kit.h"
#include "vimora/io/xml_matrix.h"

namespace vimora::impl_host {
namespace {

constexpr const char* additive_self_attention_source = "vimora/src/lib/framescore/nnlayer/additive_self_attention";
constexpr const char* additive_self_attention_type_text = "AdditiveSelfAttention";
constexpr const char* compressed_text = "CompressedAdditiveSelfAttention";
constexpr const char* forward_function = "vimora::impl_host::AdditiveSelfAttentionLayer::forward";
constexpr const char* additive_self_attention_sm_owner = "SMAdditiveSelfAttentionLayer";

using Arrays = AdditiveSelfAttentionLayer::Arrays;

// strtod in the classic locale, whatever the process's locale: no number reads as 0.
double classic_strtod(const char* text) {
    // Made once, on the first call, and kept for the life of the process. In a locale with a
    // decimal comma plain strtod would stop at the point and read "0.5" as 0.
    static const locale_t classic = newlocale(LC_ALL_MASK, "C", nullptr);
    return strtod_l(text, nullptr, classic);
}

// The attributes sit on a separate declaration. The format one lets the compiler check the
// arguments against the text (parameter 2 is the format, 3 the first value), and noreturn tells it
// that code after a failed check is not reached.
[[noreturn]] void fail(const kit::Where& where, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void fail(const kit::Where& where, const char* format, ...) {
    char message[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    // The finished text goes through "%s", so a percent sign that came in with a name is not read
    // as a format again. Text beyond 1023 characters has been cut off by vsnprintf.
    throw_runtime_error(where.file, where.line, where.function, nullptr, "%s", message);
}

// The shape checks in their order; `input_size` is checked against the key weight's columns
// when the form has one (XML).
void check(const Arrays& a, const char* type, const std::int32_t* input_size,
           const kit::Where& where) {
    // A is the number of keys, and the other shapes follow from it. For 3 keys and frames of 4
    // values: query 3, key_weight 3 x 4, key_bias 3, gvec_weight 1 x 3, gvec_bias 1.
    const auto A = static_cast<long long>(a.key_weight.rows());
    const auto query = static_cast<long long>(a.query.size());
    if (query != A) fail(where, "The size of the <query> vector in the \"%s\" is not %lld ", type, A);
    // From here on query equals A, so the messages can print either. The binary record carries no
    // input size, and its caller passes null to skip this test.
    if (input_size != nullptr && a.key_weight.cols() != *input_size)
        fail(where, "<key_weight> is not %lld x %d matrix a layer of type \"%s\" ", query,
             *input_size, type);
    if (a.key_bias.size() != A)
        fail(where, "<key_bias> size is not %lld vector a layer of type \"%s\" ", A, type);
    if (a.gvec_weight.rows() != 1 || a.gvec_weight.cols() != query)
        fail(where, "<gvec_weight> is not 1 x %lld matrix a layer of type \"%s\" ", query, type);
    if (a.gvec_bias.size() != 1)
        fail(where, "The size of the <gvec_bias> vector in the \"%s\" is not 1 ", type);
}

// ---- Shared-memory placement ---------------------------------------------------------------------

// Creates a block's six objects through `build` (field names after `prefix`) and points the block
// at them.
void place_block(SMLinear& block, kit::SMBuild& build, const std::string& prefix,
                 const Eigen::Ref<const RowMajorMatrixXf>& weight,
                 const Eigen::Ref<const Eigen::VectorXf>& bias, bool use_bias) {
    // The names have to match those in SMLinear::find_param: weight, weight_rows, weight_cols,
    // bias, bias_size and use_bias. With the prefix "key_linear::" they must also be the objects
    // that load_shared_memory later reaches through child("key_linear").
    const MatrixView w = build.put_matrix(prefix + "weight", weight);
    const VectorView b = build.put_vector(prefix + "bias", bias);
    build.put_scalar<bool>(prefix + "use_bias", use_bias);
    WeightStore store;
    block.weight = store.in_segment(w.data, w.rows, w.cols);
    block.bias = store.in_segment(b.data, b.size);
    // The store is local, so its buffers move to the block, which must hold them as long as it
    // holds the views.
    for (auto& buffer : store.storage) block.storage.push_back(std::move(buffer));
    block.use_bias = use_bias;
}

// A float array of at least `size` values; a missing one raises the missing-object text.
const float* find_array(const SMManager& manager, const char* field, std::int64_t size,
                        const char* owner, const kit::Where& where) {
    const auto found = manager.find<float>(field);
    if (found.first == nullptr) kit::missing_object(field, owner, where);
    // A longer array is accepted, a shorter one is not: a size of 12 with 10 values found raises,
    // since a view of 12 would read past the end.
    if (size < 0 || static_cast<std::uint64_t>(size) > found.second)
        fail(where, "%s::%s holds %zu values, fewer than %lld", owner, field, found.second,
             static_cast<long long>(size));
    return found.first;
}

}  // namespace

// ---- AdditiveSelfAttentionLayer ------------------------------------------------------------------

AdditiveSelfAttentionLayer::AdditiveSelfAttentionLayer(std::string name)
    : NNLayer(std::move(name), additive_self_attention_type_text),
      query(std::make_shared<const VectorView>()),
      key_linear(std::make_shared<Linear>()),
      gvec(std::make_shared<Linear>()) {}

// The delegated constructor sets up empty members before anything is loaded. During construction
// the load_xml called is this class's own, even when a derived object is being built.
AdditiveSelfAttentionLayer::AdditiveSelfAttentionLayer(std::string name, const XmlNode* node)
    : AdditiveSelfAttentionLayer(std::move(name)) {
    load_xml(node);
}

AdditiveSelfAttentionLayer::~AdditiveSelfAttentionLayer() = default;

// The number of frames may differ from one input to the next; the weights below are computed for
// whatever T arrives.
bool AdditiveSelfAttentionLayer::is_variable_length() const { return true; }

std::shared_ptr<Minibatch> AdditiveSelfAttentionLayer::forward(const MinibatchList& inputs) const {
    const kit::Where where(additive_self_attention_source, forward_function);
    const std::string type = get_type();
    const Eigen::MatrixXf& X = kit::single_input(inputs, type, where).content;
    const Eigen::Index T = X.cols();
    // Without frames there is nothing for the softmax to spread its weights over.
    if (T == 0) fail(where, "Layer %s got an input of no frames", type.c_str());
    key_linear->check_input(X.rows());
    const Eigen::Index A = key_linear->rows();
    // A layer that has not been loaded, or whose parts disagree, must stop here: the products
    // below rely on a query of A values and a gvec of one row.
    if (query->size != A || gvec->rows() != 1)
        fail(where, "Layer %s holds a query of %lld values and a gvec of %lld rows for %lld keys",
             type.c_str(), static_cast<long long>(query->size),
             static_cast<long long>(gvec->rows()), static_cast<long long>(A));
    gvec->check_input(A);
    // The keys with one row a frame: H' = tanh(K' + q'), then s = scaling (H' g' + b_g).
    Eigen::MatrixXf H;
    key_linear->apply_transposed(X, H);
    // H is T x A, one row a frame, so the query is turned into a row and added to each of them.
    // For 5 frames of 4 values and 3 keys, X is 4 x 5, H is 5 x 3, w has 5 values and y is 4 x 1.
    H.rowwise() += query->map().transpose();
    H = H.array().tanh().matrix();
    Eigen::VectorXf w(T);
    // noalias writes the product straight into w without a temporary, which is valid because w
    // does not occur on the right.
    w.noalias() = H * gvec->weight->map().row(0).transpose();
    if (gvec->use_bias) w.array() += gvec->bias->data[0];
    // Scaling comes after the bias, so it multiplies both. It sets how sharp the weights are: a
    // scaling of 0 makes every score 0, each weight 1/T and the result the plain mean of the
    // frames.
    w *= scaling;
    kit::softmax(w);
    Eigen::MatrixXf y(X.rows(), 1);
    // X * w sums the columns of X by weight. Scores of 0 and ln 3 for two frames give weights 0.25
    // and 0.75, so frames holding 4 and 8 pool to 7.
    y.col(0).noalias() = X * w;
    // No axes are passed on, unlike in the activation layers, because the input's frames no longer
    // exist in the one-column output.
    return std::make_shared<Minibatch>(std::move(y));
}

// Fills a local Arrays and touches no member, so bad XML raises while the layer is still as it
// was. `function` is the name errors report, since the plain and the shared-memory layer both load
// through here.
Arrays AdditiveSelfAttentionLayer::read_element(const XmlNode* node, const char* function) {
    const kit::Where where(additive_self_attention_source, function);
    kit::check_xml_type(node, additive_self_attention_type_text, "AdditiveSelfAttentionLayer::load_xml()", where);
    // Needed only for the check against the columns of key_weight; the layer does not store it,
    // and dump_xml derives it from key_linear again.
    const std::int32_t n = kit::strtol32(fetch_attribute(node, "input_size").c_str(), nullptr, 10);
    Arrays a;
    a.scaling = static_cast<float>(classic_strtod(fetch_attribute(node, "scaling").c_str()));
    a.query = load_vector_xml(kit::required_child(node, "query", additive_self_attention_type_text, where));
    a.key_weight = load_row_major_matrix_xml(kit::required_child(node, "key_weight", additive_self_attention_type_text, where));
    a.key_bias = load_vector_xml(kit::required_child(node, "key_bias", additive_self_attention_type_text, where));
    a.gvec_weight =
        load_row_major_matrix_xml(kit::required_child(node, "gvec_weight", additive_self_attention_type_text, where));
    a.gvec_bias = load_vector_xml(kit::required_child(node, "gvec_bias", additive_self_attention_type_text, where));
    check(a, additive_self_attention_type_text, &n, where);
    return a;
}

// Reads what follows the label, which the caller has already consumed because it differs between
// layers. The fields come in a fixed order, so any change here must be made in dump_record too.
Arrays AdditiveSelfAttentionLayer::read_record(std::istream& stream, bool half, const char* type,
                                               const char* function) {
    const kit::Where where(additive_self_attention_source, function);
    const kit::Width width = half ? kit::Width::half : kit::Width::single;
    Arrays a;
    // Scaling is a full float in both forms; `half` affects only the vectors and matrices.
    a.scaling = kit::read_field<float>(stream, "scaling", where);
    a.query = kit::read_vector_record(stream, width);
    a.key_weight = kit::read_matrix_record(stream, width);
    a.key_bias = kit::read_vector_record(stream, width);
    a.gvec_weight = kit::read_matrix_record(stream, width);
    a.gvec_bias = kit::read_vector_record(stream, width);
    check(a, type, nullptr, where);
    return a;
}

// New blocks are built completely before the first member changes, so a failure on the way leaves
// the old weights in use. Members are pointed at new objects instead of being overwritten, so
// another layer that shares the old blocks keeps its values.
void AdditiveSelfAttentionLayer::commit(const Arrays& a) {
    auto key = std::make_shared<Linear>();
    key->set(a.key_weight, a.key_bias, true);
    auto g = std::make_shared<Linear>();
    g->set(a.gvec_weight, a.gvec_bias, true);
    WeightStore store;
    auto q = store.copy_vector(a.query);
    key_linear = std::move(key);
    gvec = std::move(g);
    query = std::move(q);
    // The query view points into this buffer, so the two have to be replaced together.
    query_storage = std::move(store.storage.front());
    scaling = a.scaling;
}

void AdditiveSelfAttentionLayer::load_xml(const XmlNode* node) {
    commit(read_element(node, "vimora::impl_host::AdditiveSelfAttentionLayer::load_xml"));
}

void AdditiveSelfAttentionLayer::dump_xml(XmlNode* parent, XmlAllocator& document) const {
    std::ostringstream scaling_text;
    // The classic locale writes a decimal point and no digit grouping, which is the form
    // classic_strtod reads back.
    scaling_text.imbue(std::locale::classic());
    scaling_text << scaling;
    XmlNode* element = kit::append_layer_element(
        parent, document, additive_self_attention_type_text, get_name(),
        {{"input_size", std::to_string(key_linear->cols())}, {"scaling", scaling_text.str()}});
    dump_vector_xml(kit::append_child(element, document, "query"), query->map(), document);
    dump_matrix_xml(kit::append_child(element, document, "key_weight"), key_linear->weight->map(),
                    document);
    dump_vector_xml(kit::append_child(element, document, "key_bias"), key_linear->bias->map(),
                    document);
    dump_matrix_xml(kit::append_child(element, document, "gvec_weight"), gvec->weight->map(),
                    document);
    dump_vector_xml(kit::append_child(element, document, "gvec_bias"), gvec->bias->map(), document);
}

// The counterpart of read_record, field for field; the caller writes its own label first.
void AdditiveSelfAttentionLayer::dump_record(std::ostream& stream, bool half) const {
    const kit::Width width = half ? kit::Width::half : kit::Width::single;
    kit::write_field(stream, scaling);
    kit::write_vector_record(stream, query->map(), width);
    kit::write_matrix_record(stream, key_linear->weight->map(), width);
    kit::write_vector_record(stream, key_linear->bias->map(), width);
    kit::write_matrix_record(stream, gvec->weight->map(), width);
    kit::write_vector_record(stream, gvec->bias->map(), width);
}

void AdditiveSelfAttentionLayer::load_binary(std::istream& stream) {
    constexpr const char* function = "vimora::impl_host::AdditiveSelfAttentionLayer::load_binary";
    kit::read_label(stream, additive_self_attention_type_text, "AdditiveSelfAttention Layer", kit::Where(additive_self_attention_source, function));
    commit(read_record(stream, false, additive_self_attention_type_text, function));
}

void AdditiveSelfAttentionLayer::dump_binary(std::ostream& stream) const {
    kit::write_label(stream, additive_self_attention_type_text);
    dump_record(stream, false);
}

void AdditiveSelfAttentionLayer::regist_builder() {
    Builder<NNLayerBuilder>::regist(additive_self_attention_type_text, kit::loading_factory<AdditiveSelfAttentionLayer>());
}

void AdditiveSelfAttentionLayer::regist_compressed_builder() {
    kit::regist_compressed<AdditiveSelfAttentionLayer, CompressedAdditiveSelfAttentionLayer>(
        additive_self_attention_type_text, compressed_text);
}

void AdditiveSelfAttentionLayer::regist_sm_builder() {
    Builder<SMNNLayerBuilder>::regist(
        additive_self_attention_type_text, [](const std::string& name, SMManager manager, const XmlNode* node,
                      std::istream& stream) {
            auto layer = std::make_unique<SMAdditiveSelfAttentionLayer>(name, manager);
            // A node means XML and a null node means the stream; SMNNParameter::load_binary_stream
            // passes null.
            if (node != nullptr)
                layer->load_xml(node);
            else
                layer->load_binary(stream);
            return std::unique_ptr<NNLayer>(std::move(layer));
        });
}

void AdditiveSelfAttentionLayer::regist_sm_finder() {
    Builder<SMNNLayerFinder>::regist(additive_self_attention_type_text, [](const std::string& name, SMManager manager) {
        auto layer = std::make_unique<SMAdditiveSelfAttentionLayer>(name, manager);
        // Nothing is loaded or copied in: the objects must already have been placed under the same
        // manager and name by a layer made through the builder above. If one is missing this
        // raises, and the unique_ptr frees the half-made layer.
        layer->load_shared_memory();
        return std::unique_ptr<NNLayer>(std::move(layer));
    });
}

// ---- CompressedAdditiveSelfAttentionLayer --------------------------------------------------------

CompressedAdditiveSelfAttentionLayer::CompressedAdditiveSelfAttentionLayer(std::string name)
    : AdditiveSelfAttentionLayer(std::move(name)) {
    // The base constructor has set the plain label, so it is replaced afterwards.
    set_type(compressed_text);
}

CompressedAdditiveSelfAttentionLayer::CompressedAdditiveSelfAttentionLayer(
    const AdditiveSelfAttentionLayer& layer)
    : AdditiveSelfAttentionLayer(layer) {
    // The weights are taken over as the source layer has them. Nothing is narrowed at this point;
    // half width matters only when the record is written or read.
    set_type(compressed_text);
}

void CompressedAdditiveSelfAttentionLayer::load_binary(std::istream& stream) {
    constexpr const char* function =
        "vimora::impl_host::CompressedAdditiveSelfAttentionLayer::load_binary";
    kit::read_label(stream, compressed_text, "CompressedAdditiveSelfAttention Layer",
                    kit::Where(additive_self_attention_source, function));
    // Half-width values are widened into the same Arrays as any other record, so commit and
    // forward need no separate version.
    commit(read_record(stream, true, compressed_text, function));
}

void CompressedAdditiveSelfAttentionLayer::dump_binary(std::ostream& stream) const {
    kit::write_label(stream, compressed_text);
    dump_record(stream, true);
}

// ---- SMLinear ------------------------------------------------------------------------------------

SMLinear::SMLinear(const SMManager& manager) : manager(std::make_shared<const SMManager>(manager)) {}

SMLinear::~SMLinear() = default;

// Works on a second block and switches the members only after the build is committed, so an
// exception while placing leaves this one with its former views.
void SMLinear::set(const Eigen::Ref<const RowMajorMatrixXf>& weight,
                   const Eigen::Ref<const Eigen::VectorXf>& bias, bool use_bias) {
    kit::SMBuild build(*manager);
    SMLinear placed(*manager);
    place_block(placed, build, "", weight, bias, use_bias);
    build.commit();
    // The parameters hide the members of the same name, hence `this->`.
    this->weight = placed.weight;
    this->bias = placed.bias;
    // Buffers are added to the list, not swapped in, so those behind earlier views are kept.
    for (auto& buffer : placed.storage) storage.push_back(std::move(buffer));
    this->use_bias = use_bias;
}

void SMLinear::find_param() {
    constexpr const char* owner = "SMLinear";
    const kit::Where where(additive_self_attention_source, "vimora::impl_host::SMLinear::find_param");
    const SMManager& m = *manager;
    // This first lookup only proves the array exists; find_array repeats it below, once the sizes
    // are known, to compare the number of values.
    const auto weight_found = m.find<float>("weight");
    if (weight_found.first == nullptr) kit::missing_object("weight", owner, where);
    // Stored as 32-bit numbers but widened here, so that rows * cols does not overflow: 50000 x
    // 50000 is 2500000000, above the 32-bit limit of 2147483647.
    const std::int64_t rows = kit::find_scalar<std::int32_t>(m, "weight_rows", owner, where);
    const std::int64_t cols = kit::find_scalar<std::int32_t>(m, "weight_cols", owner, where);
    const auto bias_found = m.find<float>("bias");
    if (bias_found.first == nullptr) kit::missing_object("bias", owner, where);
    const std::int64_t bias_size = kit::find_scalar<std::int32_t>(m, "bias_size", owner, where);
    const bool stored_use_bias = kit::find_scalar<bool>(m, "use_bias", owner, where);

    // Must come before the product: -2 x -3 gives 6 and would pass the count check.
    if (rows < 0 || cols < 0)
        fail(where, "SMLinear::weight has the sizes %lld x %lld", static_cast<long long>(rows),
             static_cast<long long>(cols));
    const float* w = find_array(m, "weight", rows * cols, owner, where);
    // One bias value belongs to each row of the weight, and this holds even when use_bias is
    // false.
    if (bias_size != rows)
        fail(where, "SMLinear::bias_size %lld differs from weight_rows %lld",
             static_cast<long long>(bias_size), static_cast<long long>(rows));
    const float* b = find_array(m, "bias", bias_size, owner, where);

    WeightStore store;
    auto weight_view = store.in_segment(w, rows, cols);
    auto bias_view = store.in_segment(b, bias_size);
    // All lookups and checks are behind us, so a raise above leaves the block's former views
    // untouched.
    weight = std::move(weight_view);
    bias = std::move(bias_view);
    for (auto& buffer : store.storage) storage.push_back(std::move(buffer));
    use_bias = stored_use_bias;
}

// ---- SMAdditiveSelfAttentionLayer ----------------------------------------------------------------

SMAdditiveSelfAttentionLayer::SMAdditiveSelfAttentionLayer(std::string name,
                                                           const SMManager& manager)
    : AdditiveSelfAttentionLayer(name),
      manager(std::make_shared<const SMManager>(manager.child(name))) {}

SMAdditiveSelfAttentionLayer::~SMAdditiveSelfAttentionLayer() = default;

// The shared-memory counterpart of commit. All objects of the layer go through one build and are
// committed together, and the members change only after that.
void SMAdditiveSelfAttentionLayer::place(const Arrays& a) {
    kit::SMBuild build(*manager);
    auto key = std::make_shared<SMLinear>(manager->child("key_linear"));
    // The block's own manager is the child, yet the objects are created through the layer's build,
    // with the child's name as a prefix.
    place_block(*key, build, "key_linear::", a.key_weight, a.key_bias, true);
    auto g = std::make_shared<SMLinear>(manager->child("gvec"));
    place_block(*g, build, "gvec::", a.gvec_weight, a.gvec_bias, true);
    const auto A = static_cast<std::size_t>(a.query.size());
    // put_array answers with the address inside the segment; the view below must use it, since `a`
    // belongs to the caller and does not outlive the load.
    const float* q = build.put_array("query", a.query.data(), A);
    build.put_scalar<float>("scaling", a.scaling);
    // load_shared_memory takes this as A and measures the query and both blocks against it.
    build.put_scalar<std::int32_t>("query_size", static_cast<std::int32_t>(A));
    build.commit();

    WeightStore store;
    query = store.in_segment(q, a.query.size());
    query_storage = std::move(store.storage.front());
    key_linear = std::move(key);
    gvec = std::move(g);
    scaling = a.scaling;
}

void SMAdditiveSelfAttentionLayer::load_xml(const XmlNode* node) {
    place(read_element(node, "vimora::impl_host::SMAdditiveSelfAttentionLayer::load_xml"));
}

// Takes the same label and full-width record as the plain layer, so one model file serves both.
void SMAdditiveSelfAttentionLayer::load_binary(std::istream& stream) {
    constexpr const char* function = "vimora::impl_host::SMAdditiveSelfAttentionLayer::load_binary";
    kit::read_label(stream, additive_self_attention_type_text, "AdditiveSelfAttention Layer", kit::Where(additive_self_attention_source, function));
    place(read_record(stream, false, additive_self_attention_type_text, function));
}

// Attaches to objects that place has stored, possibly in another process. Everything is found and
// checked in locals first, so a raise leaves the members as they were.
void SMAdditiveSelfAttentionLayer::load_shared_memory() {
    const kit::Where where(additive_self_attention_source, "vimora::impl_host::SMAdditiveSelfAttentionLayer::load_shared_memory");
    auto key = std::make_shared<SMLinear>(manager->child("key_linear"));
    auto g = std::make_shared<SMLinear>(manager->child("gvec"));
    key->find_param();
    g->find_param();
    const float stored_scaling = kit::find_scalar<float>(*manager, "scaling", additive_self_attention_sm_owner, where);
    const std::int64_t A = kit::find_scalar<std::int32_t>(*manager, "query_size", additive_self_attention_sm_owner, where);
    const float* q = find_array(*manager, "query", A, additive_self_attention_sm_owner, where);
    // find_param has checked each block by itself; this and the next test check that they fit one
    // another. For a query_size of 3, key_linear needs 3 rows and gvec must be 1 x 3 with one bias
    // value.
    if (A < 1 || key->rows() != A || key->cols() < 1)
        fail(where, "SMAdditiveSelfAttentionLayer::key_linear is %lld x %lld for query_size %lld",
             static_cast<long long>(key->rows()), static_cast<long long>(key->cols()),
             static_cast<long long>(A));
    if (g->rows() != 1 || g->cols() != A || g->bias->size != 1)
        fail(where,
             "SMAdditiveSelfAttentionLayer::gvec is %lld x %lld with %lld bias values, not 1 x "
             "%lld with 1",
             static_cast<long long>(g->rows()), static_cast<long long>(g->cols()),
             static_cast<long long>(g->bias->size), static_cast<long long>(A));

    // The view is laid over the array found in the segment, so the segment must stay mapped while
    // the layer is in use.
    WeightStore store;
    query = store.in_segment(q, A);
    query_storage = std::move(store.storage.front());
    key_linear = std::move(key);
    gvec = std::move(g);
    scaling = stored_scaling;
}

}  // namespace vimora::impl_host
