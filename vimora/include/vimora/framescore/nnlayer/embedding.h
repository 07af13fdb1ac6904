// "Embedding": each column of a one-row input holds an entry number k, and the output column is
// column k of a D x C table. The compressed form differs only in its binary record (half
// precision); the shared-memory form keeps the table as the segment objects "weight",
// "weight_rows" and "weight_cols" under the manager's prefix, "::" and the layer's name.
#pragma once

#include <memory>
#include <string>

#include "vimora/framescore/nnlayer/nnlayer.h"
#include "vimora/framescore/nnlayer/weight_store.h"

class SMManager;

namespace vimora::impl_host {

class EmbeddingLayer : public NNLayer {
public:
    explicit EmbeddingLayer(std::string name);
    EmbeddingLayer(std::string name, const XmlNode* element);
    // Shares the table with the source.
    EmbeddingLayer(const EmbeddingLayer& other) = default;
    ~EmbeddingLayer() override;

    using NNLayer::dump_binary;
    using NNLayer::dump_xml;
    using NNLayer::forward;
    using NNLayer::load_binary;
    using NNLayer::load_xml;

    // A failed load leaves the layer as it was.
    void load_binary(std::istream& stream) override;
    void dump_binary(std::ostream& stream) const override;
    void load_xml(const XmlNode* element) override;
    void dump_xml(XmlNode* parent, XmlAllocator& document) const override;
    // Under the stop-watch "vimora::EmbeddingLayer::forward". An entry number that is not finite
    // or whose truncation lies outside 0 .. C - 1 is refused before any column is made.
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs) const override;

    static void regist_builder();
    static void regist_compressed_builder();
    static void regist_sm_builder();
    static void regist_sm_finder();

    // The D x C table, null until loaded.
    std::shared_ptr<const MatrixView> weight;
    WeightStorage weight_buffers;

protected:
    EmbeddingLayer(std::string name, std::string type);
    // Takes a read table over; the plain layer copies it to the heap.
    virtual void take(const RowMajorMatrixXf& table);
    static RowMajorMatrixXf read_element(const XmlNode* element, const char* function);
};

// Computes as EmbeddingLayer; its binary record holds a half-precision table.
class CompressedEmbeddingLayer : public EmbeddingLayer {
public:
    explicit CompressedEmbeddingLayer(std::string name);
    // Shares the loaded layer's table (not rounded).
    explicit CompressedEmbeddingLayer(const EmbeddingLayer& loaded);

    using EmbeddingLayer::dump_binary;
    using EmbeddingLayer::load_binary;
    void load_binary(std::istream& stream) override;
    void dump_binary(std::ostream& stream) const override;
};

class SMEmbeddingLayer : public EmbeddingLayer {
public:
    SMEmbeddingLayer(std::string name, const SMManager& manager);
    ~SMEmbeddingLayer() override;

    using EmbeddingLayer::load_binary;
    using EmbeddingLayer::load_xml;
    // Reads the plain record, then creates the objects (removed again when one fails).
    void load_binary(std::istream& stream) override;
    // "NOT IMPLEMENTED".
    void load_xml(const XmlNode* element) override;
    // Attaches to a table already in the segment; counts that disagree with the array found
    // are refused.
    void load_shared_memory();

    const SMManager& manager() const { return *manager_; }

protected:
    void take(const RowMajorMatrixXf& table) override;

private:
    // A view on a table in the segment, which the layer never frees.
    void attach(const MatrixView& w);
    std::unique_ptr<SMManager> manager_;
};

}  // namespace vimora::impl_host
