// "Convolution2D": C channels of H feature rows convolved over features and frames with F
// filters of kh x kw, moved by (sh, sw), after ph zero rows above and below each channel and pw
// zero frames before and after the input. Each forward sees its own input only. The compressed
// form differs only in its binary record (half precision).
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vimora/framescore/nnlayer/nnlayer.h"
#include "vimora/framescore/nnlayer/weight_store.h"

namespace vimora::impl_host {

namespace conv {
struct Work;
}

class Convolution2DLayerState;

class Convolution2DLayer : public NNLayer {
public:
    // The layer's parameters. Weight: C kh rows by F kw columns, the kh x kw block at
    // (c kh, f kw) the filter from channel c to channel f; one bias value per output channel.
    class Kernel {
    public:
        // Counts, sizes and strides below 1 and a weight or bias of other sizes are refused.
        Kernel(std::int32_t input_channels, std::int32_t input_dim, std::int32_t output_channels,
               std::pair<std::int32_t, std::int32_t> size,
               std::pair<std::int32_t, std::int32_t> stride, Eigen::MatrixXf weight,
               Eigen::VectorXf bias);
        virtual ~Kernel();

        // Y(f out_h + y, x) = b(f) + sum of the window at (y sh, x sw) of the state's padded
        // buffer weighted by the filters to f; under "...::forward::Kernel::execute".
        Eigen::MatrixXf execute(Convolution2DLayerState& state) const;
        // The window sum at the state's cursor (channel c to channel f at position (y, x)).
        float get(const Convolution2DLayerState& state) const;
        bool is_in_range(const Convolution2DLayerState& state) const;
        bool is_in_range(const Convolution2DLayerState& state, std::int32_t y, std::int32_t x) const;

        const std::int32_t input_channels, input_dim, output_channels;
        const std::pair<std::int32_t, std::int32_t> size, stride;
        const Eigen::MatrixXf weight;
        const Eigen::VectorXf bias;

    private:
        RowMajorMatrixXf packed_;  // F x (kw C kh), the unrolled order of the product
    };

    explicit Convolution2DLayer(std::string name);
    Convolution2DLayer(std::string name, const XmlNode* element);
    // Shares the kernel.
    Convolution2DLayer(const Convolution2DLayer& other) = default;
    ~Convolution2DLayer() override;

    using NNLayer::dump_binary;
    using NNLayer::dump_xml;
    using NNLayer::forward;
    using NNLayer::load_binary;
    using NNLayer::load_xml;

    std::shared_ptr<NNLayerState> create_state() const override;
    // A failed load leaves the kernel as it was. Negative pads and a kernel taller than the
    // padded height are refused.
    void load_binary(std::istream& stream) override;
    void dump_binary(std::ostream& stream) const override;
    void load_xml(const XmlNode* element) override;
    void dump_xml(XmlNode* parent, XmlAllocator& document) const override;
    // Under "vimora::Convolution2DLayer::forward"; the state must come from create_state of a
    // layer of this kind.
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs,
                                       std::shared_ptr<NNLayerState> state) const override;
    // "NOT IMPLEMENTED".
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs) const override;
    bool is_variable_length() const override { return true; }

    static void regist_builder();
    static void regist_compressed_builder();

    std::shared_ptr<const Kernel> kernel;
    std::int32_t pad[2] = {0, 0};

protected:
    Convolution2DLayer(std::string name, std::string type);
    void read_record(std::istream& stream, bool half, const char* kind, const char* function);
    void write_record(std::ostream& stream, bool half, const char* kind, const char* function) const;
};

class CompressedConvolution2DLayer : public Convolution2DLayer {
public:
    explicit CompressedConvolution2DLayer(std::string name);
    explicit CompressedConvolution2DLayer(const Convolution2DLayer& loaded);

    using Convolution2DLayer::dump_binary;
    using Convolution2DLayer::load_binary;
    void load_binary(std::istream& stream) override;
    void dump_binary(std::ostream& stream) const override;
};

class Convolution2DLayerState : public NNLayerState {
public:
    Convolution2DLayerState();
    Convolution2DLayerState(const Convolution2DLayerState& other);
    ~Convolution2DLayerState() override;
    // The same cursor and pads and a copy of the buffer.
    std::shared_ptr<NNLayerState> clone() const override;

    std::int32_t input_channel = 0;
    std::int32_t output_channel = 0;
    std::int32_t position[2] = {0, 0};
    std::int32_t pads[4] = {0, 0, 0, 0};  // top, bottom, left, right
    Eigen::MatrixXf buffer;               // the padded copy of the current input
    std::unique_ptr<conv::Work> work;     // the unrolled windows and the product
};

}  // namespace vimora::impl_host
