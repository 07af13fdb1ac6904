// The value that travels between the nodes of a feature flow, and the frame lists handed to
// the frame scorers.
#pragma once

#include <boost/variant.hpp>
#include <Eigen/Core>

#include <string>
#include <vector>

namespace vimora {

// Opaque record of the first alternative; declared, never defined.
struct unknown;

// Alternatives in this order (the index is the item's data kind): Unknown, FloatVector,
// IntVector, String. Asking for an alternative the item does not hold raises boost::bad_get.
using FlowItem = boost::variant<unknown*, Eigen::VectorXf, Eigen::VectorXi, std::string>;
using FlowDataItem = FlowItem;
using FlowItemVector = std::vector<FlowItem>;

}  // namespace vimora
