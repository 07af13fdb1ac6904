// Layers with fixed, easily checked arithmetic, for models that tests and tools generate (no
// trained weights exist here). Keys begin with "Test".
#pragma once

#include <Eigen/Core>

#include <vector>

#include "vimora/framescore/nnlayer/nnlayer.h"

namespace speech_test_layers {

using vimora::XmlAllocator;
using vimora::XmlNode;
using vimora::impl_host::Minibatch;
using vimora::impl_host::MinibatchList;
using vimora::impl_host::NNLayer;

// "TestWaveChannels": a waveform of N values (one column of N rows) becomes k rows of N values,
// row r being g_r times the waveform; 1 to 3 gains.
class WaveChannelsLayer : public NNLayer {
public:
    explicit WaveChannelsLayer(std::string name, std::vector<float> gains = {1.0f});
    void load_binary(std::istream& stream) override;
    void dump_binary(std::ostream& stream) const override;
    void load_xml(const XmlNode* element) override;
    void dump_xml(XmlNode* parent, XmlAllocator& document) const override;
    using NNLayer::forward;
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs) const override;
    bool is_variable_length() const override { return true; }
    const std::vector<float>& gains() const { return gains_; }

private:
    std::vector<float> gains_;
};

// "TestEnergyLogits": per frame two logits; row 0 (silence) = T minus the frame's mean, row 1
// its negative.
class EnergyLogitsLayer : public NNLayer {
public:
    explicit EnergyLogitsLayer(std::string name, float threshold = 0.0f);
    void load_binary(std::istream& stream) override;
    void dump_binary(std::ostream& stream) const override;
    void load_xml(const XmlNode* element) override;
    void dump_xml(XmlNode* parent, XmlAllocator& document) const override;
    using NNLayer::forward;
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs) const override;

private:
    float threshold_;
};

// "TestProd": multiplies row r of every frame by v[r mod S] (S = the vector's size, at least
// 1). set_bias takes only a vector of S values, as the product layer does.
class ProdVectorLayer : public NNLayer {
public:
    explicit ProdVectorLayer(std::string name, Eigen::VectorXf values = Eigen::VectorXf::Ones(1));
    void load_binary(std::istream& stream) override;
    void dump_binary(std::ostream& stream) const override;
    void load_xml(const XmlNode* element) override;
    void dump_xml(XmlNode* parent, XmlAllocator& document) const override;
    using NNLayer::forward;
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs) const override;
    void set_bias(const Eigen::VectorXf& values) override;
    const Eigen::VectorXf& values() const { return values_; }

private:
    Eigen::VectorXf values_;
};

// Registers the three in NNLayerBuilder.
void registTestLayers();

}  // namespace speech_test_layers
