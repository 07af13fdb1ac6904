/*
 * Keeps a contiguous range of frames, which are the columns of the input, and drops the others.
 * The signed start and end come from a binary record or XML and are resolved against the actual
 * frame count on each forward call, so one setting can trim inputs of different lengths.
 */
#include "vimora/framescore/nnlayer/slice_along_time.h"

#include <algorithm>

#include "layer_kit.h"

namespace vimora::impl_host {
namespace {
constexpr const char* slice_along_time_source = "vimora/src/lib/framescore/nnlayer/slice_along_time";
}  // namespace

SliceAlongTime::SliceAlongTime(std::string name) : NNLayer(std::move(name), "SliceAlongTime") {}

SliceAlongTime::SliceAlongTime(std::string name, const XmlNode* element)
    : SliceAlongTime(std::move(name)) {
    load_xml(element);
}

SliceAlongTime::~SliceAlongTime() = default;

void SliceAlongTime::load_binary(std::istream& stream) {
    // The record's historical label text.
    const kit::Where where(slice_along_time_source, "vimora::impl_host::SliceAlongTime::load_binary");
    kit::read_label(stream, "SliceAlongTime", "Truncate Merge Layer", where);
    // Start precedes end, as in dump_binary, and both are read before either member changes.
    const auto new_start = kit::read_labelled_field<std::int32_t>(stream, "Truncate Merge Layer", where);
    const auto new_end = kit::read_labelled_field<std::int32_t>(stream, "Truncate Merge Layer", where);
    start = new_start;
    end = new_end;
}

void SliceAlongTime::dump_binary(std::ostream& stream) const {
    kit::write_label(stream, "SliceAlongTime");
    kit::write_field(stream, start);
    kit::write_field(stream, end);
}

void SliceAlongTime::load_xml(const XmlNode* element) {
    kit::check_xml_type(element, "SliceAlongTime", "SliceAlongTime::load_xml()",
                        kit::Where(slice_along_time_source, "vimora::impl_host::SliceAlongTime::load_xml"));
    // The defaults 0 and 0 select the whole input, because an end of 0 means the last frame is
    // included.
    start = kit::read_scalar_child<std::int32_t>(element, "start", 0);
    end = kit::read_scalar_child<std::int32_t>(element, "end", 0);
}

void SliceAlongTime::dump_xml(XmlNode* parent, XmlAllocator& document) const {
    XmlNode* element = kit::append_layer_element(parent, document, "SliceAlongTime", get_name());
    kit::append_scalar_child(element, document, "start", start);
    kit::append_scalar_child(element, document, "end", end);
}

std::shared_ptr<Minibatch> SliceAlongTime::forward(const MinibatchList& inputs) const {
    const kit::Where where(slice_along_time_source, "vimora::impl_host::SliceAlongTime::forward");
    const Minibatch& input = kit::single_input(inputs, get_type(), where);
    const auto frames = static_cast<std::int32_t>(input.content.cols());
    // A negative start counts back from the end: -3 with 10 frames gives 7. A start outside the
    // input is an error and is not clamped. An input without frames therefore fails for any start.
    std::int32_t s = start;
    if (start < 0) {
        s = start + frames;
        if (s < 0)
            throw_runtime_error(where.file, where.line, where.function, nullptr,
                                "Start idx lies before the first frame of the input. Nothing "
                                "can be output. %d vs %d",
                                start, frames);
    } else if (start >= frames) {
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "Start idx is larger or equal to the input size. Nothing can be "
                            "output. %d vs %d",
                            start, frames);
    }
    // The end is exclusive. A positive one is clamped, so 50 with 10 frames becomes 10, while -1
    // gives 9 and drops the last frame.
    const std::int32_t e = end == 0 ? frames : end > 0 ? std::min(end, frames) : frames + end;
    // This also catches a negative end that reaches past the beginning: 4 frames and end -6 give e
    // = -2, and s is never below 0 here.
    if (s >= e)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "Start idx is larger or equal to end idx. Nothing can be output. "
                            "%d vs %d",
                            s, e);
    // The range is copied into a matrix of its own, so the result does not depend on the input's
    // storage. Start 2 and end -1 on 10 frames copy 7 columns, from 2 to 8.
    return std::make_shared<Minibatch>(Eigen::MatrixXf(input.content.middleCols(s, e - s)));
}

void SliceAlongTime::regist_builder() {
    Builder<NNLayerBuilder>::regist("SliceAlongTime", kit::loading_factory<SliceAlongTime>());
}

}  // namespace vimora::impl_host
