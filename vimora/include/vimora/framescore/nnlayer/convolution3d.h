// "Convolution3D": C channels of D depth slices of H rows each, convolved over depth, height and
// frames with F filters of kd x kh x kt moved by (sd, sh, st); no padding. The shared-memory form
// keeps its parameters as named objects of a segment, where a later process finds them.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <string>

#include "vimora/framescore/nnlayer/nnlayer.h"
#include "vimora/framescore/nnlayer/weight_store.h"

class SMManager;

namespace vimora::impl_host {

namespace conv {
struct Work;
}

// Depth, height, time.
struct Size3D {
    std::int32_t d = 0, h = 0, t = 0;
};

class Convolution3DLayerState;

class Convolution3DLayer : public NNLayer {
public:
    // Weight: C F kd kh rows by kt columns, row (f C + c) kd kh + i kh + j, column k the weight of
    // offset (i, j, k) from channel c to channel f; one bias value per output channel.
    class Kernel {
    public:
        // Counts, sizes and strides below 1, kernels larger than the input's depth or height, a
        // weight of other rows or of other than kt columns and a bias of other than F values are
        // refused.
        Kernel(std::int32_t input_channels, std::int32_t input_depth, std::int32_t input_dim,
               std::int32_t output_channels, const Eigen::MatrixXf& weight, Size3D size,
               Size3D stride, const Eigen::VectorXf& bias);
        virtual ~Kernel();

        Eigen::MatrixXf execute(Convolution3DLayerState& state) const;
        float get(const Convolution3DLayerState& state) const;
        bool is_in_range(const Convolution3DLayerState& state) const;
        bool is_in_range(const Convolution3DLayerState& state, std::int32_t d, std::int32_t h,
                         std::int32_t t) const;

        std::int32_t input_channels = 0, input_depth = 0, input_dim = 0, output_channels = 0;
        std::shared_ptr<const Eigen::Map<const Eigen::MatrixXf>> weight;
        Size3D size, stride;
        std::shared_ptr<const Eigen::Map<const Eigen::VectorXf>> bias;
        WeightStorage buffers;

    protected:
        Kernel() = default;
        // The checks of the constructor, with the messages of `function`.
        static void check(std::int32_t C, std::int32_t D, std::int32_t H, std::int32_t F,
                          Eigen::Index weight_rows, Eigen::Index weight_cols, Size3D size,
                          Size3D stride, Eigen::Index bias_size, const char* function);
        // Views on the arrays and the unrolled weights the product uses.
        void attach(const float* weight_data, Eigen::Index rows, Eigen::Index cols,
                    const float* bias_data, Eigen::Index bias_size);

    private:
        RowMajorMatrixXf packed_;  // F x (kt C kd kh)
    };

    // The same parameters as the eleven objects "weight", "weight_rows", "weight_cols", "bias",
    // "bias_size", "input_channels", "input_depth", "input_dim", "output_channels", "size" and
    // "stride" of a segment.
    class SMKernel : public Kernel {
    public:
        // Checks, then constructs the objects; a failed construction removes what it made.
        SMKernel(const SMManager& manager, std::int32_t input_channels, std::int32_t input_depth,
                 std::int32_t input_dim, std::int32_t output_channels,
                 const Eigen::MatrixXf& weight, Size3D size, Size3D stride,
                 const Eigen::VectorXf& bias);
        // Finds the objects; a missing one and sizes that do not fit are refused.
        explicit SMKernel(const SMManager& manager);
        ~SMKernel() override;
    };

    explicit Convolution3DLayer(std::string name);
    Convolution3DLayer(std::string name, const XmlNode* element);
    ~Convolution3DLayer() override;

    using NNLayer::dump_binary;
    using NNLayer::dump_xml;
    using NNLayer::forward;
    using NNLayer::load_binary;
    using NNLayer::load_xml;

    std::shared_ptr<NNLayerState> create_state() const override;
    void load_binary(std::istream& stream) override;
    void dump_binary(std::ostream& stream) const override;
    void load_xml(const XmlNode* element) override;
    void dump_xml(XmlNode* parent, XmlAllocator& document) const override;
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs,
                                       std::shared_ptr<NNLayerState> state) const override;
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs) const override;
    bool is_variable_length() const override { return true; }
    // Both loaders make their kernel here.
    virtual std::shared_ptr<Kernel> create_kernel(std::int32_t input_channels,
                                                  std::int32_t input_depth, std::int32_t input_dim,
                                                  std::int32_t output_channels,
                                                  Eigen::MatrixXf weight, Size3D size,
                                                  Size3D stride, Eigen::VectorXf bias);

    static void regist_builder();
    static void regist_sm_builder();
    static void regist_sm_finder();

    std::shared_ptr<const Kernel> kernel;
};

class SMConvolution3DLayer : public Convolution3DLayer {
public:
    SMConvolution3DLayer(std::string name, const SMManager& manager);
    ~SMConvolution3DLayer() override;

    std::shared_ptr<Kernel> create_kernel(std::int32_t input_channels, std::int32_t input_depth,
                                          std::int32_t input_dim, std::int32_t output_channels,
                                          Eigen::MatrixXf weight, Size3D size, Size3D stride,
                                          Eigen::VectorXf bias) override;
    // The kernel found in the segment.
    void load_shared_memory();

    const SMManager& manager() const { return *manager_; }

private:
    std::unique_ptr<SMManager> manager_;
};

class Convolution3DLayerState : public NNLayerState {
public:
    Convolution3DLayerState();
    Convolution3DLayerState(const Convolution3DLayerState& other);
    ~Convolution3DLayerState() override;
    std::shared_ptr<NNLayerState> clone() const override;

    std::int32_t input_channel = 0;
    std::int32_t output_channel = 0;
    std::int32_t position[3] = {0, 0, 0};  // depth, height, time
    Eigen::MatrixXf buffer;                // the copy of the current input
    std::unique_ptr<conv::Work> work;
};

}  // namespace vimora::impl_host
