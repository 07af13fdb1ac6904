// The class template of the 1-D convolution layers: loading, dumping, the input checks and the
// learning of the input length. Included by the unit that instantiates it for its three
// implementations.
#pragma once

#include <boost/lexical_cast.hpp>

#include <cstring>
#include <string_view>

#include "../layer_kit.h"
#include "vimora/framescore/nnlayer/convolution1d.h"
#include "vimora/io/logging.h"
#include "vimora/io/xml_matrix.h"

namespace vimora::impl_host {

namespace conv1d {

// Passed as the source name in the errors and log lines of this template, in place of a __FILE__
// path. It has no extension and is the same for every instantiation; the class shows only in the
// text from function_text.
inline constexpr const char* template_source = "vimora/src/lib/framescore/nnlayer/tmplimp/convolution1d";
// The largest expansion a layer builds: 256 MiB of floats.
inline constexpr std::uint64_t expansion_limit = std::uint64_t{256} << 20;

// The checked sizes of an expansion: F T rows, C L columns.
void check_expansion(std::uint64_t F, std::uint64_t K, std::uint64_t C, std::uint64_t L,
                     const std::string& type, const kit::Where& where);

}  // namespace conv1d

template <class Impl>
Convolution1DLayerBase<Impl>::Convolution1DLayerBase(std::string name)
    : NNLayer(std::move(name), "Convolution1D") {}

template <class Impl>
Convolution1DLayerBase<Impl>::Convolution1DLayerBase(std::string name, const XmlNode* element)
    : Convolution1DLayerBase(std::move(name)) {
    load_xml(element);
}

// The length and the flag are read through their accessors. The mutex learning_ is not in the
// list, so the copy starts with a mutex of its own and never shares the lock of the source.
template <class Impl>
Convolution1DLayerBase<Impl>::Convolution1DLayerBase(const Convolution1DLayerBase& other)
    : NNLayer(other), weight(other.weight), bias(other.bias), filter_size(other.filter_size),
      org_rows(other.org_rows), org_cols(other.org_cols), input_len_(other.input_len()),
      unfolded_(other.unfolded()) {}

template <class Impl>
Convolution1DLayerBase<Impl>::~Convolution1DLayerBase() = default;

// Gives the full method name for error messages by comparing op with what follows the prefix in
// each text. The strings are static, so the returned pointer stays valid after the call and
// callers may keep it in a Where.
template <class Impl>
const char* Convolution1DLayerBase<Impl>::function_text(const char* op) {
    // Must be built before texts, which is made from it. Both are initialised once per Impl, on
    // the first call.
    static const std::string prefix =
        std::string("vimora::impl_host::Convolution1DLayerBase<class vimora::impl_host::") +
        Impl::class_name + ">::";
    static const std::string texts[] = {prefix + "forward", prefix + "load_xml",
                                        prefix + "load_binary", prefix + "dump_binary",
                                        prefix + "dump_xml"};
    for (const std::string& text : texts)
        if (std::string_view(text).substr(prefix.size()) == op) return text.c_str();
    // An op that is not in the list is reported as forward instead of failing, so a new method
    // that wants its own name needs an entry in texts.
    return texts[0].c_str();
}

template <class Impl>
RowMajorMatrixXf Convolution1DLayerBase<Impl>::unfold_weight(const RowMajorMatrixXf& W,
                                                             std::uint64_t K, std::uint64_t L) {
    return Impl::unfold_weight(W, K, L);
}

template <class Impl>
Eigen::VectorXf Convolution1DLayerBase<Impl>::unfold_bias(const Eigen::VectorXf& b,
                                                          std::uint64_t K, std::uint64_t L) {
    return Impl::unfold_bias(b, K, L);
}

// Checks L against the kernel, then lets the implementation get ready for that length through
// prepare_for. It records nothing here: the callers set the length and the flag afterwards, so a
// throw leaves both as they were.
template <class Impl>
void Convolution1DLayerBase<Impl>::prepare(std::uint64_t L, const char* function) const {
    const kit::Where where(conv1d::template_source, function);
    if (L < filter_size)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "The input length %llu of layer %s is shorter than its filter size %llu",
                            static_cast<unsigned long long>(L), get_type().c_str(),
                            static_cast<unsigned long long>(filter_size));
    std::uint64_t rows = 0;
    // The product is the row count of an input and has to fit a signed 32-bit integer. The builtin
    // catches a wrap of the 64-bit product first, which the plain comparison could miss. With 512
    // channels, L = 4194304 gives 2147483648 rows, one more than allowed.
    if (__builtin_mul_overflow(channels(), L, &rows) || rows > std::uint64_t{INT32_MAX})
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "The input length %llu of layer %s is too large",
                            static_cast<unsigned long long>(L), get_type().c_str());
    static_cast<const Impl&>(*this).prepare_for(L, function);
}

// Last step of both loaders. It expects weight, bias, filter_size, org_rows and org_cols to be set
// already, and L to be the stored input length, or 0 if the model gives none.
template <class Impl>
void Convolution1DLayerBase<Impl>::finish_load(std::uint64_t L, const char* function) {
    const kit::Where where(conv1d::template_source, function);
    // Has to come before the next test, which divides by filter_size.
    if (filter_size == 0)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "The filter size of layer %s must be at least 1", get_type().c_str());
    // Each row of the kernel holds one filter: channels times filter_size values. With filter_size
    // 3, 12 columns make 4 channels, while 13 columns are refused.
    if (org_rows == 0 || org_cols == 0 || org_cols % filter_size != 0)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "The kernel of layer %s (%llu x %llu) does not hold filters of %llu taps",
                            get_type().c_str(), static_cast<unsigned long long>(org_rows),
                            static_cast<unsigned long long>(org_cols),
                            static_cast<unsigned long long>(filter_size));
    if (static_cast<std::uint64_t>(bias.size()) != org_rows)
        kit::bias_size_mismatch(static_cast<std::int64_t>(org_rows), bias.size(), where);
    // Forgets any length from an earlier load before the new one is prepared. If prepare throws,
    // the layer is left without a length rather than with one that belonged to the old kernel.
    set_unfolded(false);
    set_input_len(0);
    // A length of 0 means unknown. The layer then stays unprepared, and forward takes the length
    // from its first two-axis input.
    if (L != 0) {
        prepare(L, function);
        set_input_len(L);
        set_unfolded(true);
    }
}

// Throws unless the input has exactly C L rows. With 4 channels and L = 10 that is 40 rows. Two
// axes must also read {10, 4}, length first, so a transposed {4, 10} is refused although its row
// count fits. A one-axis input is judged by its rows alone.
template <class Impl>
void Convolution1DLayerBase<Impl>::check_input(const Minibatch& input, std::uint64_t L,
                                               const char* function) const {
    const std::uint64_t C = channels();
    const bool rows_fit = static_cast<std::uint64_t>(input.content.rows()) == C * L;
    const bool axes_fit = input.axes.size() != 2 || (input.axes[0] == L && input.axes[1] == C);
    if (!rows_fit || !axes_fit)
        throw_runtime_error(conv1d::template_source, __LINE__, function, nullptr,
                            "Model-size inconsistency in layer %s", get_type().c_str());
}

template <class Impl>
std::shared_ptr<Minibatch> Convolution1DLayerBase<Impl>::forward(const MinibatchList& inputs) const {
    const char* function = function_text("forward");
    const kit::Where where(conv1d::template_source, function);
    const Minibatch& input = kit::single_input(inputs, *this, where);
    if (org_rows == 0) kit::not_loaded(get_type(), where);
    const std::size_t axes = input.axes.size();
    // A flat input does not tell how its rows split into length and channels. It is accepted once
    // a length is known, be it from the model or learned from an earlier two-axis input.
    if (axes == 1 && input_len() == 0)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "In layer %s: model definition file must provide shape information "
                            "when features are arranged in a one-dimensional vector",
                            get_type().c_str());
    // The axes describe only the rows of the content. Together with its columns, two axes make the
    // three dimensions named in the message.
    if (axes != 1 && axes != 2)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "Layer %s requires 3D minibatches as input", get_type().c_str());
    // First test without the lock, so that calls after the length is learned do not queue on the
    // mutex.
    if (!unfolded()) {
        // The length is learned once, from the first input that fits the layer.
        const std::lock_guard lock(learning_);
        // Tested again under the lock, because another thread may have learned the length while
        // this one waited.
        if (!unfolded()) {
            // For axes {10, 4} the learned length is 10. A one-axis input cannot reach axes[0]
            // here, since it was refused above unless a length is already known.
            const std::uint64_t L = input_len() != 0 ? input_len() : input.axes[0];
            // Runs before anything is stored, so an input that does not fit throws without fixing
            // the length for later calls.
            check_input(input, L, function);
            prepare(L, function);
            set_input_len(L);
            // Set last: a thread that sees the flag skips the lock and goes straight on to use the
            // length and the prepared implementation.
            set_unfolded(true);
        }
    }
    // Applies to every call, not only the learning one. Once 10 is learned, an input with axes
    // {12, 4} throws; the layer does not adapt again.
    check_input(input, input_len(), function);
    return static_cast<const Impl&>(*this).forward_impl(input);
}

// Reads the fields in the order dump_binary writes them: label, filter size, input length, kernel,
// bias. A change of order in one needs the same change in the other.
template <class Impl>
void Convolution1DLayerBase<Impl>::load_binary(std::istream& stream) {
    const char* function = function_text("load_binary");
    const kit::Where where(conv1d::template_source, function);
    kit::read_label(stream, "Convolution1D", "Convolution1D Layer", where);
    filter_size = kit::read_field<std::uint64_t>(stream, "filter_size", where);
    const auto L = kit::read_field<std::uint64_t>(stream, "input_len", where);
    weight = kit::read_matrix_record(stream, kit::Width::single);
    // The bias is read as a matrix record, of which the first column is kept.
    bias = kit::read_matrix_record(stream, kit::Width::single).col(0);
    org_rows = static_cast<std::uint64_t>(weight.rows());
    org_cols = static_cast<std::uint64_t>(weight.cols());
    finish_load(L, function);
}

template <class Impl>
void Convolution1DLayerBase<Impl>::dump_binary(std::ostream& stream) const {
    // The sizes are kept apart from the matrix, so both are tested: a layer that has its sizes but
    // no longer holds kernel values cannot be dumped either.
    if (org_rows == 0 || weight.size() == 0)
        kit::not_loaded(get_type(), kit::Where(conv1d::template_source, function_text("dump_binary")));
    kit::write_label(stream, "Convolution1D");
    kit::write_field(stream, filter_size);
    // Writes 0 while no length is known, which finish_load takes as unknown, so the reloaded layer
    // can still learn it.
    kit::write_field(stream, input_len());
    kit::write_matrix_record(stream, weight, kit::Width::single);
    kit::write_vector_record(stream, bias, kit::Width::single);
}

// Accepts two element types and brings both to the same one-row-per-filter kernel before
// finish_load checks it. The bias child has the same name in both.
template <class Impl>
void Convolution1DLayerBase<Impl>::load_xml(const XmlNode* element) {
    const char* function = function_text("load_xml");
    const kit::Where where(conv1d::template_source, function);
    const std::string type = fetch_attribute(element, "type");
    if (type != "Convolution1D" && type != "Convolution2D")
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "Convolution1DLayerBase::load_xml() has been called for a wrong layer "
                            "type - indicating an implementation error");
    bias = load_vector_xml(kit::required_child(element, "bias", "Convolution1D", where));
    std::uint64_t L = 0;
    if (type == "Convolution1D") {
        weight = load_row_major_matrix_xml(
            kit::required_child(element, "weight", "Convolution1D", where));
        filter_size = boost::lexical_cast<std::uint64_t>(fetch_attribute(element, "filter_size"));
        // The two numbers are channels, then length: "4,10" means 4 channels and L = 10.
        const auto items = fetch_attribute_list(element, "input_size", ",", "");
        if (items.size() != 2)
            throw_runtime_error(where.file, where.line, where.function, nullptr,
                                "The input_size attribute must have two numbers layers of type "
                                "\"Convolution1D\" ");
        L = boost::lexical_cast<std::uint64_t>(items[1]);
        // The channel count comes from the kernel; a differing first number is only reported.
        std::uint64_t written = 0;
        // Guards the division, because finish_load refuses a filter size of 0 only later.
        const std::uint64_t C =
            filter_size == 0 ? 0 : static_cast<std::uint64_t>(weight.cols()) / filter_size;
        // A first number that cannot be parsed is passed over in silence. With 12 kernel columns
        // and filter size 3, "5,10" logs 5 against 4 channels and loading goes on with 4.
        if (boost::conversion::try_lexical_convert(items[0], written) && written != C)
            write_log(format_log(4, "The input_size of layer %s names %llu channels; its kernel "
                                    "has %llu",
                                 get_name().c_str(), static_cast<unsigned long long>(written),
                                 static_cast<unsigned long long>(C)),
                      4, where.file, where.line, where.function);
    } else {
        // Here each column of M belongs to one tap of one filter, and its rows are the channels. A
        // 2 x 12 matrix with 4 filters of 3 taps holds 24 values and becomes a 4 x 6 kernel, 6 = 2
        // channels times 3 taps.
        const Eigen::MatrixXf M = load_matrix_xml<float>(
            kit::required_child(element, "weight", "Convolution2D", where), ScriptEnv::get_instance());
        const auto sizes = fetch_attribute_list(element, "input_size", ",", "");
        if (sizes.size() != 3)
            throw_runtime_error(where.file, where.line, where.function, nullptr,
                                "The input_size attribute must have three numbers layers of type "
                                "\"Convolution2D\" ");
        // Only the last of the three numbers is used, as the length. The channel count follows
        // from the rows of M.
        L = boost::lexical_cast<std::uint64_t>(sizes[2]);
        const auto taps = fetch_attribute_list(element, "filter_size", ",", "");
        if (taps.size() != 1 && taps.size() != 2)
            throw_runtime_error(where.file, where.line, where.function, nullptr,
                                "filter_size must have one or two numbers in Convolution2D");
        // Of two numbers the last one counts, so "1,3" and "3" both give 3 taps.
        filter_size = boost::lexical_cast<std::uint64_t>(taps.back());
        const auto F = boost::lexical_cast<std::uint64_t>(fetch_attribute(element, "num_filter"));
        const auto columns = static_cast<std::uint64_t>(M.cols());
        // Compares by division instead of multiplying F by filter_size, so huge attribute values
        // cannot wrap around and seem to match. The zero tests come first to keep the divisions
        // valid.
        if (F == 0 || filter_size == 0 || columns % filter_size != 0 || columns / filter_size != F)
            throw_runtime_error(where.file, where.line, where.function, nullptr,
                                "The weight of layer %s has %llu columns, not num_filter %llu times "
                                "filter_size %llu",
                                get_type().c_str(), static_cast<unsigned long long>(columns),
                                static_cast<unsigned long long>(F),
                                static_cast<unsigned long long>(filter_size));
        // Row f of the kernel is the f-th run of R0 K values of M's column-major storage.
        weight = Eigen::Map<const RowMajorMatrixXf>(M.data(), static_cast<Eigen::Index>(F),
                                                    M.rows() * static_cast<Eigen::Index>(filter_size));
    }
    org_rows = static_cast<std::uint64_t>(weight.rows());
    org_cols = static_cast<std::uint64_t>(weight.cols());
    finish_load(L, function);
}

// Writes the Convolution1D form even for a layer that was loaded from a Convolution2D element,
// since only the converted kernel is kept.
template <class Impl>
void Convolution1DLayerBase<Impl>::dump_xml(XmlNode* parent, XmlAllocator& document) const {
    if (org_rows == 0 || weight.size() == 0)
        kit::not_loaded(get_type(), kit::Where(conv1d::template_source, function_text("dump_xml")));
    XmlNode* element = kit::append_layer_element(parent, document, "Convolution1D", get_name());
    store_attribute(document, element, "filter_size", std::to_string(filter_size));
    // Channels first, then length, as load_xml expects. An unknown length is written as 0.
    store_attribute(document, element, "input_size",
                    std::to_string(channels()) + "," + std::to_string(input_len()));
    dump_matrix_xml(kit::append_child(element, document, "weight"), weight, document);
    dump_vector_xml(kit::append_child(element, document, "bias"), bias, document);
}

}  // namespace vimora::impl_host
