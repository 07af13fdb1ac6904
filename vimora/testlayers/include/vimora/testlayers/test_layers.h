// A small set of layers for trying out NN parameters before the real layer types exist, and for
// the library's tests: a stateless scale, a stateful frame counter, a frame dropper and a
// latency-controlled delay.
#pragma once

#include <cstdint>

#include "vimora/framescore/nnlayer/nnlayer.h"

namespace vimora::test_layers {

using impl_host::Minibatch;
using impl_host::MinibatchList;
using impl_host::NNLayer;
using impl_host::NNLayerState;

// "TestScale": the sum of its inputs times a factor.
class ScaleLayer : public NNLayer {
public:
    explicit ScaleLayer(std::string name, float factor = 1.0f);
    void load_binary(std::istream& stream) override;
    void dump_binary(std::ostream& stream) const override;
    void load_xml(const XmlNode* element) override;
    void dump_xml(XmlNode* parent, XmlAllocator& document) const override;
    using NNLayer::forward;
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs) const override;
    float factor() const { return factor_; }

private:
    float factor_;
};

// "TestCounter": adds to every frame its position in the stream (0 for the stream's first).
class CounterLayer : public NNLayer {
public:
    explicit CounterLayer(std::string name);
    std::shared_ptr<NNLayerState> create_state() const override;
    void load_binary(std::istream& stream) override;
    void dump_binary(std::ostream& stream) const override;
    void load_xml(const XmlNode* element) override;
    void dump_xml(XmlNode* parent, XmlAllocator& document) const override;
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs,
                                       std::shared_ptr<NNLayerState> state) const override;
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs) const override;
};

// "TestDrop": keeps frames 0, keep, 2 keep, ... (variable length).
class DropLayer : public NNLayer {
public:
    explicit DropLayer(std::string name, std::int32_t keep = 2);
    void load_binary(std::istream& stream) override;
    void dump_binary(std::ostream& stream) const override;
    void load_xml(const XmlNode* element) override;
    void dump_xml(XmlNode* parent, XmlAllocator& document) const override;
    using NNLayer::forward;
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs) const override;
    bool is_variable_length() const override { return true; }

private:
    std::int32_t keep_;
};

// "TestLCBLSTM": holds the last `delay` frames of a stream back until the next block; a block
// of zero frames hands out everything held.
class DelayLayer : public NNLayer {
public:
    explicit DelayLayer(std::string name, std::int32_t delay = 1);
    std::shared_ptr<NNLayerState> create_state() const override;
    void load_binary(std::istream& stream) override;
    void dump_binary(std::ostream& stream) const override;
    void load_xml(const XmlNode* element) override;
    void dump_xml(XmlNode* parent, XmlAllocator& document) const override;
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs,
                                       std::shared_ptr<NNLayerState> state) const override;
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs) const override;
    bool is_variable_length() const override { return true; }

private:
    std::int32_t delay_;
};

// Registers the four types in the NNLayerBuilder registry under their type texts.
void regist_builders();

}  // namespace vimora::test_layers
