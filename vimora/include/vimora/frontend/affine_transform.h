// Applies x -> obias + M (x + ibias) to every float vector of a stream; M, ibias and obias are
// each optional, M a whole matrix or the diagonal of a scale vector. The shared-memory form keeps
// the parameters as named objects of a segment.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <string>

#include "vimora/framescore/nnlayer/weight_store.h"
#include "vimora/frontend/flow_node.h"
#include "vimora/smmanager.h"

namespace vimora::impl_host {

class AffineTransformNode : public FlowNodeKind<AffineTransformNode> {
public:
    // Passes vectors through unchanged.
    explicit AffineTransformNode(std::string name);
    // Reads <matrix>, <scale>, <ibias> and <obias> from the node element (null: none of them).
    AffineTransformNode(std::string name, const XmlNode* node);
    ~AffineTransformNode() override;

    void feed(FlowItemIterator first, FlowItemIterator last);
    void info(const PackInfo& info);

    // A plain node sharing the parameters.
    std::unique_ptr<FlowNode> get_shared() const override;
    // <node type="AffineTransform" id=...> with <matrix> (a scale as its diagonal matrix),
    // <ibias>, <obias>.
    void dump(XmlNode* parent, XmlDocument* document) const override;

    static void regist_builder();
    static void regist_sm_builder();
    static void regist_sm_finder();

    bool has_matrix = false;
    std::shared_ptr<const MatrixView> matrix;
    bool has_ibias = false;
    std::shared_ptr<const VectorView> ibias;
    bool has_obias = false;
    std::shared_ptr<const VectorView> obias;
    std::uint64_t output_dim = 0;
    // Keeps the memory behind the three views.
    WeightStorage buffers;

    // Where loaded parameters are placed: the heap, or a segment.
    class Placement {
    public:
        virtual ~Placement() = default;
        virtual std::shared_ptr<const MatrixView> matrix(const char* field,
                                                         const RowMajorMatrixXf& values) = 0;
        virtual std::shared_ptr<const VectorView> vector(const char* field,
                                                         const Eigen::VectorXf& values) = 0;
    };

protected:
    // Reads the parameter elements in the order matrix, scale, ibias, obias; an error of a block
    // is logged at level 5 and raised again. `function` names the loader in the log lines.
    void load_matrix(const XmlNode* node, Placement& placement, const char* function);

private:
    // Work storage of feed: the range's inputs and outputs, one column a frame, and the items.
    Eigen::MatrixXf inputs_;
    Eigen::MatrixXf outputs_;
    FlowItemVector items_;
};

class SMAffineTransformNode : public AffineTransformNode {
public:
    // Loads the node element and places the parameters under manager::name in the segment.
    SMAffineTransformNode(std::string name, SMManager manager, const XmlNode* node);
    // Finds the parameters another process placed under manager::name.
    SMAffineTransformNode(std::string name, SMManager manager);
    ~SMAffineTransformNode() override;

    SMManager manager;

private:
    void load_shared_memory();
};

}  // namespace vimora::impl_host
