/*
 * Picks elements out of float vectors by a mask and packs the kept ones, in their input order,
 * into a new vector. The mask from the settings becomes a table that gives each input position its
 * output position or -1, together with the output width. A start record travels downstream with
 * that width as its dimension; feed then maps the vectors through the table and hands the whole
 * batch on at once. Feeding and ending go through require_session, while the start record is what
 * fills pack_info.
 */
#include "vimora/frontend/reorder.h"

#include <boost/variant/get.hpp>

#include "node_settings.h"
#include "vimora/builder.h"
#include "vimora/error.h"
#include "vimora/io/logging.h"
#include "vimora/io/xml_matrix.h"

namespace vimora {

namespace {
constexpr const char* reorder_source = "vimora/src/lib/frontend/reorder";
}

ReorderNode::ReorderNode(std::string name, const XmlNode* node)
    : FlowNodeKind(std::move(name), "ReorderNode") {
    if (node != nullptr) load_order(node);
}

ReorderNode::~ReorderNode() = default;

void ReorderNode::load_order(const XmlNode* node) {
    const XmlNode* element = frontend_detail::child_element(node, "mask");
    // Without a mask element, order and output_dimension keep the values they had.
    if (element == nullptr) return;
    order.clear();
    const MatrixX<std::int32_t> mask = load_matrix_xml<std::int32_t>(element, script_env);
    if (mask.rows() != 1 && mask.cols() != 1)
        write_log(format_log(5, "Only 1xN or Nx1 matrix can be stored as mask"), 5, reorder_source,
                  __LINE__, "vimora::ReorderNode::load_order");
    const Eigen::Matrix<std::int32_t, Eigen::Dynamic, 1> entries =
        mask.rows() == 1 ? Eigen::Matrix<std::int32_t, Eigen::Dynamic, 1>(mask.row(0).transpose())
                         : Eigen::Matrix<std::int32_t, Eigen::Dynamic, 1>(mask.col(0));
    // Nonzero entries are numbered from 0 and the others marked -1: mask 1 0 1 1 gives order 0,
    // -1, 1, 2 and output_dimension 3.
    std::int32_t kept = 0;
    order.reserve(static_cast<std::size_t>(entries.size()));
    for (Eigen::Index i = 0; i < entries.size(); ++i) order.push_back(entries[i] != 0 ? kept++ : -1);
    output_dimension = kept;
}

void ReorderNode::info(const PackInfo& record) {
    constexpr const char* function = "vimora::ReorderNode::info";
    PackInfo outgoing = record;
    if (record.event_kind == event_start) {
        pack_info = record;
        if (record.data_kind != FloatVector)
            throw TypeMismatchError(reorder_source, __LINE__, function, data_kind_names[FloatVector],
                                    data_kind_name(record.data_kind));
        // The outgoing copy alone gets the new width; pack_info keeps the incoming dimension.
        outgoing.dimension = static_cast<std::uint64_t>(output_dimension);
    } else if (record.event_kind == event_end) {
        require_session(reorder_source, function);
        pack_info = PackInfo(0, 0, 0, 0);
    }
    send_info(handlers, outgoing);
}

void ReorderNode::feed(FlowItemIterator first, FlowItemIterator last) {
    constexpr const char* function = "vimora::ReorderNode::feed";
    require_session(reorder_source, function);
    items_.clear();
    for (auto it = first; it != last; ++it) {
        const auto& x = boost::get<Eigen::VectorXf>(*it);
        const auto mask_size = static_cast<Eigen::Index>(order.size());
        // A longer input is accepted and its tail beyond the mask ignored; a shorter one would be
        // read past its end in the loop below.
        if (x.size() < mask_size)
            throw DimensionMismatchError(reorder_source, __LINE__, function, "mask->size", "input",
                                         mask_size, x.size());
        Eigen::VectorXf y = Eigen::VectorXf::Zero(output_dimension);
        for (Eigen::Index j = 0; j < mask_size; ++j)
            if (order[static_cast<std::size_t>(j)] >= 0) y[order[static_cast<std::size_t>(j)]] = x[j];
        items_.emplace_back(std::move(y));
    }
    send_data(handlers, items_.cbegin(), items_.cend());
    items_.clear();
}

// The null node skips the XML load, so the table and the width are copied by hand.
std::unique_ptr<FlowNode> ReorderNode::get_shared() const {
    auto copy = std::make_unique<ReorderNode>(name, nullptr);
    copy->order = order;
    copy->output_dimension = output_dimension;
    return copy;
}

void ReorderNode::regist_builder() { regist_node_builder("Reorder"); }

}  // namespace vimora
