// "TDNN": a one-dimensional convolution over frames with K taps spaced `dilation` frames apart,
// output frames `stride` frames apart and `pad` zero frames before (and, unless causal, after)
// the input. Each tap is a full O x C matrix or, with `groups`, a per-channel row of C weights.
// A causal layer carries frames from one block of a stream to the next in its state, so a
// stream fed in blocks yields exactly the frames one call on the whole stream yields.
//
// TimeDelayLayer holds what the time-delay layer and its transposed counterpart share: the
// fields, the taps and their buffers, and one XML and one binary form (float or half precision
// records) under each class's own labels.
#pragma once

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

#include "vimora/framescore/nnlayer/nnlayer.h"
#include "vimora/io/xml_matrix.h"

namespace vimora::impl_host {

class TimeDelayLayer : public NNLayer {
public:
    // One tap: y += W x over a block of columns.
    class Kernel {
    public:
        Kernel(const float* data, Eigen::Index rows, Eigen::Index cols)
            : data_(data), rows_(rows), cols_(cols) {}
        virtual ~Kernel() = default;
        // Adds the tap's product with the columns of x to y.
        virtual void apply(const Eigen::Ref<const Eigen::MatrixXf, 0, Eigen::OuterStride<>>& x,
                           Eigen::Ref<Eigen::MatrixXf> y) const;
        Eigen::Map<const RowMajorMatrixXf> weight() const { return {data_, rows_, cols_}; }

    protected:
        const float* data_;
        Eigen::Index rows_, cols_;
    };
    // A per-channel tap: a 1 x C row multiplying every column element by element.
    class GKernel : public Kernel {
    public:
        using Kernel::Kernel;
        void apply(const Eigen::Ref<const Eigen::MatrixXf, 0, Eigen::OuterStride<>>& x,
                   Eigen::Ref<Eigen::MatrixXf> y) const override;
    };

    ~TimeDelayLayer() override;

    using NNLayer::dump_binary;
    using NNLayer::dump_xml;
    using NNLayer::forward;
    using NNLayer::load_binary;
    using NNLayer::load_xml;

    // Half-precision records for a compressed layer.
    void load_binary(std::istream& stream) override;
    void dump_binary(std::ostream& stream) const override;
    // Under the plain type text, also for a compressed layer.
    void load_xml(const XmlNode* element) override;
    void dump_xml(XmlNode* parent, XmlAllocator& document) const override;
    // "NOT IMPLEMENTED": the layer needs its stream state.
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs) const override;
    bool is_variable_length() const override { return true; }
    // A new, uninitialised array of rows x cols floats; the name is not used.
    virtual std::shared_ptr<float[]> alloc_buffer(const std::string& name, Eigen::Index rows,
                                                  Eigen::Index cols) const;

    // The taps stacked as written: full taps give (K O) x C, grouped taps K x C.
    RowMajorMatrixXf stacked_weight() const;
    Eigen::Map<const Eigen::VectorXf> bias() const { return {bias_, bias_size_}; }
    Eigen::Index input_size() const { return kernels.empty() ? 0 : kernels[0]->weight().cols(); }
    Eigen::Index output_size() const;
    // (K - 1) dilation + 1.
    std::int64_t kernel_width() const;

    bool groups = false;
    bool causal = false;
    std::int32_t pad = 0;
    std::int32_t dilation = 0;
    std::int32_t stride = 0;
    std::vector<std::shared_ptr<const Kernel>> kernels;
    std::vector<std::shared_ptr<float[]>> buffers;

protected:
    // `kind` is the plain type text ("TDNN"), `source` the source name errors carry.
    TimeDelayLayer(std::string name, std::string type, const char* kind, const char* source);
    TimeDelayLayer(const TimeDelayLayer& other) = default;

    bool is_compressed() const { return get_type() != kind_; }
    const char* kind() const { return kind_; }
    const char* source() const { return source_; }
    // The qualified name of a method of this layer's class ("...::TDNNLayer::forward").
    std::string method(const std::string& type, const char* name) const;
    // Raises 'Incorrect "<what>" for "<kind>"'.
    [[noreturn]] void incorrect(const char* what, const char* function) const;

private:
    // Builds the taps and the bias from the loaded matrices after the shape checks.
    void build(const RowMajorMatrixXf& weight, std::int32_t kernel, const RowMajorMatrixXf& bias,
               const char* function);

    const char* kind_;
    const char* source_;
    const float* bias_ = nullptr;
    Eigen::Index bias_size_ = 0;
};

class TDNNLayerState : public NNLayerState {
public:
    std::shared_ptr<NNLayerState> clone() const override;

    // Causal layers: the stream's frames from the first one the next output frame reads.
    auto context() const { return work.middleCols(begin, carried); }

    // The number of taps and the stride of the layer that made the state.
    std::size_t taps = 0;
    int step = 0;
    // Whether the stream's first block has been seen (its leading padding is behind).
    bool started = false;
    // The working input, reused from call to call: a call's padded input starts at column
    // `begin`, where the `carried` context frames of a causal stream wait; the next block is
    // written after them, and the context moves to the front only when the room runs out.
    Eigen::MatrixXf work;
    Eigen::Index begin = 0;
    Eigen::Index carried = 0;
    // Long blocks of full taps: the padded input stored feature by feature and the transposed
    // output, so that the products run on runs of consecutive frames.
    RowMajorMatrixXf work_rows;
    RowMajorMatrixXf out_rows;
};

class TDNNLayer : public TimeDelayLayer {
public:
    explicit TDNNLayer(std::string name);
    TDNNLayer(std::string name, std::string type);
    TDNNLayer(const TDNNLayer& other) = default;
    ~TDNNLayer() override;

    using TimeDelayLayer::forward;

    std::shared_ptr<NNLayerState> create_state() const override;
    // Refuses a `stride` below 1 and a state this layer did not make before anything changes.
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs,
                                       std::shared_ptr<NNLayerState> state) const override;

    static void regist_builder();
    static void regist_compressed_builder();
};

class CompressedTDNNLayer : public TDNNLayer {
public:
    explicit CompressedTDNNLayer(std::string name);
    // Shares the loaded layer's taps and buffers; nothing is copied or rounded.
    explicit CompressedTDNNLayer(const TDNNLayer& plain);
};

}  // namespace vimora::impl_host
