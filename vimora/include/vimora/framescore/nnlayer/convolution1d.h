// "Convolution1D": F filters of K taps slid over the L positions of C channels (input rows
// l + L c, output rows t + T f with T = L - K + 1), one bias value per filter; no padding,
// stride 1. The kernel W is F x K C with W(f, k C + c) the weight of tap k on channel c. The
// input length is stored with the model or learned once from the first input.
//
// Convolution1DLayerImplB and ImplA compute by one product over the unrolled windows of the
// input; ImplQ holds the expanded (block-Toeplitz) matrix quantized to 8 bits.
#pragma once

#include <Eigen/Core>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "vimora/framescore/nnlayer/nnlayer.h"
#include "vimora/framescore/nnlayer/weight_store.h"
#include "vimora/math/quantized.h"

namespace vimora::impl_host {

namespace kit {
struct Where;
}

template <class Impl>
class Convolution1DLayerBase : public NNLayer {
public:
    explicit Convolution1DLayerBase(std::string name);
    Convolution1DLayerBase(std::string name, const XmlNode* element);
    // A copy with the same parameters and what the source has learned.
    Convolution1DLayerBase(const Convolution1DLayerBase& other);
    ~Convolution1DLayerBase() override;

    using NNLayer::dump_binary;
    using NNLayer::dump_xml;
    using NNLayer::forward;
    using NNLayer::load_binary;
    using NNLayer::load_xml;

    // A filter size of 0, kernel columns that are not a multiple of it, a bias of other than F
    // values and a stored length shorter than the filter are refused.
    void load_binary(std::istream& stream) override;
    void dump_binary(std::ostream& stream) const override;
    // Reads a "Convolution1D" element, and a "Convolution2D" element of one channel axis.
    void load_xml(const XmlNode* element) override;
    void dump_xml(XmlNode* parent, XmlAllocator& document) const override;
    // One input of C L rows: one axis, or the two axes [L, C]. A layer without a stored length
    // learns it from the first input that fits it.
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs) const override;

    // The expanded forms for an input length (for the tests and the quantized class), and their
    // inverse: U is F T x C L, u holds F T values.
    static RowMajorMatrixXf unfold_weight(const RowMajorMatrixXf& W, std::uint64_t K,
                                          std::uint64_t L);
    static Eigen::VectorXf unfold_bias(const Eigen::VectorXf& b, std::uint64_t K, std::uint64_t L);

    // The input length, 0 until known.
    std::uint64_t input_len() const { return input_len_.load(std::memory_order_acquire); }
    bool unfolded() const { return unfolded_.load(std::memory_order_acquire); }

    RowMajorMatrixXf weight;  // W
    Eigen::VectorXf bias;     // b (the expanded u in ImplQ once unfolded)
    std::uint64_t filter_size = 0;
    std::uint64_t org_rows = 0;
    std::uint64_t org_cols = 0;

protected:
    // "vimora::impl_host::Convolution1DLayerBase<class vimora::impl_host::<Impl>>::<op>".
    static const char* function_text(const char* op);
    // Checks the loaded sizes and, with a known length, prepares the layer for it.
    void finish_load(std::uint64_t L, const char* function);
    // The checks of a length and the preparation (ImplQ quantizes); L becomes the layer's.
    void prepare(std::uint64_t L, const char* function) const;
    // Refuses what does not fit the layer: "Model-size inconsistency in layer %s".
    void check_input(const Minibatch& input, std::uint64_t L, const char* function) const;
    std::uint64_t channels() const { return filter_size == 0 ? 0 : org_cols / filter_size; }
    void set_input_len(std::uint64_t L) const { input_len_.store(L, std::memory_order_release); }
    void set_unfolded(bool value) const { unfolded_.store(value, std::memory_order_release); }

private:
    mutable std::atomic<std::uint64_t> input_len_{0};
    mutable std::atomic<bool> unfolded_{false};
    mutable std::mutex learning_;
};

class Convolution1DLayerImplB : public Convolution1DLayerBase<Convolution1DLayerImplB> {
public:
    using Convolution1DLayerBase::Convolution1DLayerBase;
    static constexpr const char* class_name = "Convolution1DLayerImplB";

    // ImplB's layouts: U(f T + t, c L + t + k) = W(f, k C + c), u(f T + t) = b(f).
    static RowMajorMatrixXf unfold_weight(const RowMajorMatrixXf& W, std::uint64_t K,
                                          std::uint64_t L);
    static Eigen::VectorXf unfold_bias(const Eigen::VectorXf& b, std::uint64_t K, std::uint64_t L);
    // W(f, k C + c) = U(f T, c L + k), b(f) = u(f T).
    static RowMajorMatrixXf fold_weight(const RowMajorMatrixXf& U, std::uint64_t K, std::uint64_t L,
                                        std::uint64_t F, std::uint64_t KC);
    static Eigen::VectorXf fold_bias(const Eigen::VectorXf& u, std::uint64_t K, std::uint64_t L,
                                     std::uint64_t F);
    std::shared_ptr<Minibatch> forward_impl(const Minibatch& input) const;
    // Nothing to build for a length: the product runs over W itself.
    void prepare_for(std::uint64_t, const char*) const {}

    // "Convolution1D" and "Convolution2D" in the plain registry.
    static void regist_builder();
};

class Convolution1DLayerImplA : public Convolution1DLayerBase<Convolution1DLayerImplA> {
public:
    using Convolution1DLayerBase::Convolution1DLayerBase;
    static constexpr const char* class_name = "Convolution1DLayerImplA";

    // Position-major: the F x K C block at (t F, t C) is W; u(t F + f) = b(f).
    static RowMajorMatrixXf unfold_weight(const RowMajorMatrixXf& W, std::uint64_t K,
                                          std::uint64_t L);
    static Eigen::VectorXf unfold_bias(const Eigen::VectorXf& b, std::uint64_t K, std::uint64_t L);
    // The bottom-right F x K C block, the last F values.
    static RowMajorMatrixXf fold_weight(const RowMajorMatrixXf& U, std::uint64_t K, std::uint64_t L,
                                        std::uint64_t F, std::uint64_t KC);
    static Eigen::VectorXf fold_bias(const Eigen::VectorXf& u, std::uint64_t K, std::uint64_t L,
                                     std::uint64_t F);
    std::shared_ptr<Minibatch> forward_impl(const Minibatch& input) const;
    void prepare_for(std::uint64_t, const char*) const {}
};

class Convolution1DLayerImplQ : public Convolution1DLayerBase<Convolution1DLayerImplQ> {
public:
    explicit Convolution1DLayerImplQ(std::string name);
    Convolution1DLayerImplQ(std::string name, const XmlNode* element);
    ~Convolution1DLayerImplQ() override;
    static constexpr const char* class_name = "Convolution1DLayerImplQ";

    using Convolution1DLayerBase::dump_binary;
    using Convolution1DLayerBase::dump_xml;
    // The "QuantizedConvolution1D" forms; a layer without its length cannot be dumped.
    void dump_binary(std::ostream& stream) const override;
    void dump_xml(XmlNode* parent, XmlAllocator& document) const override;
    void load_binary2(std::istream& stream);
    void load_xml2(const XmlNode* element);

    static RowMajorMatrixXf unfold_weight(const RowMajorMatrixXf& W, std::uint64_t K,
                                          std::uint64_t L);
    static Eigen::VectorXf unfold_bias(const Eigen::VectorXf& b, std::uint64_t K, std::uint64_t L);
    // No float fold exists: both fail.
    static RowMajorMatrixXf fold_weight(const RowMajorMatrixXf& U, std::uint64_t K, std::uint64_t L,
                                        std::uint64_t F, std::uint64_t KC);
    static Eigen::VectorXf fold_bias(const Eigen::VectorXf& u, std::uint64_t K, std::uint64_t L,
                                     std::uint64_t F);
    std::shared_ptr<Minibatch> forward_impl(const Minibatch& input) const;
    // Quantizes the expansion for L; an expansion above 256 MiB or of more than the kernels'
    // columns is refused before anything is allocated; no float expansion is kept.
    void prepare_for(std::uint64_t L, const char* function) const;

    // In the quantized registry: "Convolution1D" and "Convolution2D" (the float forms) and
    // "QuantizedConvolution1D".
    static void regist_quantized_builder();

    // The expansion's quantized matrix and its bias u, made once for the input length.
    mutable QuantizedMatrix qweight;
    mutable Eigen::VectorXf qbias;

private:
    // Checks and takes a stored quantized form: filter size, length, rows, columns.
    void take_quantized(const std::uint64_t (&sizes)[4], Eigen::VectorXf u,
                        QuantizedMatrix quantized, const kit::Where& where);
};

extern template class Convolution1DLayerBase<Convolution1DLayerImplB>;
extern template class Convolution1DLayerBase<Convolution1DLayerImplA>;
extern template class Convolution1DLayerBase<Convolution1DLayerImplQ>;

}  // namespace vimora::impl_host
