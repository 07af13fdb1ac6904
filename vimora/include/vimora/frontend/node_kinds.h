// Registers every flow node kind of the library in the node registries, in the library's
// start-up order: the plain builders, then the shared-memory builders and finders.
#pragma once

namespace vimora {

void regist_node_kinds();

}  // namespace vimora
