// Max pooling: "MaxPooling1D" pools the positions of each channel of an input laid out as
// [positions, channels]; "MaxPooling2D" pools the plain matrix along its rows, then along its
// columns (frames). Windows do not overlap; the last one of a block may be shorter.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <string>

#include "vimora/framescore/nnlayer/nnlayer.h"

namespace vimora::impl_host {

// The rows of X form G equal blocks of M = R / G rows; row t + T g of the result (T = ceil(M /
// P)) holds, per column, the largest of block g's rows P t .. min(P (t + 1), M) - 1. P and G
// must be at least 1 and G must divide R.
Eigen::MatrixXf pool_max_rows(const Eigen::MatrixXf& X, std::uint64_t P, std::uint64_t G);

class MaxPooling1DLayer : public NNLayer {
public:
    explicit MaxPooling1DLayer(std::string name);
    MaxPooling1DLayer(std::string name, const XmlNode* element);
    ~MaxPooling1DLayer() override;

    using NNLayer::dump_binary;
    using NNLayer::dump_xml;
    using NNLayer::forward;
    using NNLayer::load_binary;
    using NNLayer::load_xml;

    void load_binary(std::istream& stream) override;
    void dump_binary(std::ostream& stream) const override;
    // Also reads a "MaxPooling2D" element: the second of two windows, or the only one.
    void load_xml(const XmlNode* element) override;
    void dump_xml(XmlNode* parent, XmlAllocator& document) const override;
    // A window of 0 and an input without channels are refused.
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs) const override;

    // Registers "MaxPooling1D" and "MaxPooling2D".
    static void regist_builder();

    std::uint64_t pool_size = 0;
};

class MaxPooling2DLayer : public NNLayer {
public:
    explicit MaxPooling2DLayer(std::string name);
    MaxPooling2DLayer(std::string name, const XmlNode* element);
    ~MaxPooling2DLayer() override;

    using NNLayer::dump_binary;
    using NNLayer::dump_xml;
    using NNLayer::forward;
    using NNLayer::load_binary;
    using NNLayer::load_xml;

    // Windows of 0 are refused; a failed load leaves the layer as it was.
    void load_binary(std::istream& stream) override;
    void dump_binary(std::ostream& stream) const override;
    void load_xml(const XmlNode* element) override;
    void dump_xml(XmlNode* parent, XmlAllocator& document) const override;
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs) const override;

    static void regist_builder();

    std::uint64_t pool_rows = 0;
    std::uint64_t pool_cols = 0;
};

}  // namespace vimora::impl_host
