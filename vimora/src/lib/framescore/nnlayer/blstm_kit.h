// What the bidirectional layers and their weight forms share: the eight weight records and
// children of the float forms, the two direction records of the quantized forms, the output
// format in its three spellings and the shared-memory side of a layer.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>

#include "layer_kit.h"
#include "sm_kit.h"
#include "vimora/framescore/nnlayer/blstm.h"

namespace vimora::impl_host::bidi {

// The four float arrays of one direction as a loader read them.
struct DirectionWeights {
    RowMajorMatrixXf upward_weight;
    Eigen::VectorXf upward_bias;
    RowMajorMatrixXf lateral_weight;
    Eigen::VectorXf lateral_bias;
};

// Both directions of a float model, each checked, and of one N and one D.
struct FloatModel {
    DirectionWeights forward, backward;
};

// The eight records after the label (biases: the first column of their record).
FloatModel read_records(std::istream& stream, kit::Width width, const std::string& type,
                        const kit::Where& where);
// The eight children "forward_upward_weight" ... "backward_lateral_bias", in any order.
FloatModel read_children(const XmlNode* element, const std::string& type, const kit::Where& where);
void write_records(std::ostream& stream, const BLSTMLayer& layer, kit::Width width);
void append_children(XmlNode* element, XmlAllocator& document, const BLSTMLayer& layer);
// Builds both directions with the layer's create_direction and takes them over.
void install(BLSTMLayer& layer, const FloatModel& model, const kit::Where& where);

// The 32-bit field: 0 or 1, else "Invalid value for attribute output_format.".
std::uint32_t read_output_format(std::istream& stream, const kit::Where& where);
// The optional attribute: "concat" (the default) or "sum", exactly.
std::uint32_t output_format_attribute(const XmlNode* element, const kit::Where& where);
const char* output_format_text(std::uint32_t format);

// ---- Quantized forms ---------------------------------------------------------------------------

std::unique_ptr<LSTMLayer> quantized_direction(
    const std::string& name, const Eigen::Ref<const RowMajorMatrixXf>& upward_weight,
    const Eigen::Ref<const Eigen::VectorXf>& upward_bias,
    const Eigen::Ref<const RowMajorMatrixXf>& lateral_weight,
    const Eigen::Ref<const Eigen::VectorXf>& lateral_bias);
// Two directions read, for BLSTMLayer::set_directions.
struct Directions {
    std::unique_ptr<LSTMLayer> forward, backward;
};
// The two directions after the label: each a "QuantizedLSTM" record and its lateral bias.
Directions read_quantized_records(std::istream& stream, const kit::Where& where);
// The "forward" and "backward" children, each holding a "layer" and a "lateral_bias".
Directions read_quantized_children(const XmlNode* element, const kit::Where& where);
// Both write only a concat layer: the quantized forms carry no output format, and a sum layer
// read back would turn into concat. A sum layer raises "Layer %s cannot store the output format
// sum in its quantized form".
void write_quantized_records(std::ostream& stream, const BLSTMLayer& layer,
                             const kit::Where& where);
void append_quantized_children(XmlNode* element, XmlAllocator& document, const BLSTMLayer& layer,
                               const kit::Where& where);

// ---- Shared-memory forms -----------------------------------------------------------------------

// The segment side of a shared-memory bidirectional layer: its manager (the factory's manager's
// child for the layer name) and the build of a running load.
class SMDirections {
public:
    SMDirections(const SMManager& manager, const std::string& name)
        : manager_(manager.child(name)) {}

    const SMManager& manager() const { return manager_; }

    // An SMLSTMLayer2 whose objects go to the running build (or are kept at once outside one).
    std::unique_ptr<LSTMLayer> direction(const std::string& name,
                                         const Eigen::Ref<const RowMajorMatrixXf>& upward_weight,
                                         const Eigen::Ref<const Eigen::VectorXf>& upward_bias,
                                         const Eigen::Ref<const RowMajorMatrixXf>& lateral_weight,
                                         const Eigen::Ref<const Eigen::VectorXf>& lateral_bias);

    // Runs the float loader `load` of `layer` (whose directions come from direction()), then
    // `put_fields(build)` for the layer's own objects. On any failure every object made is
    // removed and the layer is as it was.
    template <class Layer, class Load, class PutFields>
    void build(Layer& layer, Load load, PutFields put_fields) {
        kit::SMBuild build(manager_);
        struct Running {
            kit::SMBuild*& slot;
            ~Running() { slot = nullptr; }
        } running{build_};
        build_ = &build;
        const Layer before(layer);
        load();
        try {
            put_fields(build);
        } catch (...) {
            static_cast<Layer&>(layer) = before;
            throw;
        }
        build.commit();
    }

    // Attaches both directions, forward first, and takes them over.
    void attach(BLSTMLayer& layer, const kit::Where& where) const;
    // The object "output_format" when present (0 or 1), else concat.
    std::uint32_t find_output_format(const kit::Where& where) const;

private:
    SMManager manager_;
    kit::SMBuild* build_ = nullptr;
};

}  // namespace vimora::impl_host::bidi
