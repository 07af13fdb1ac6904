// vimora_flow_run: builds a flow and drives its empty port the way the speech models do.
//   vimora_flow_run [--block N] [--words] FLOW.xml INPUT   prints every item that reaches the
//       output; INPUT holds one frame a line (numbers), or with --words one word a line
//   vimora_flow_run --dump FLOW.xml                        prints the flow's description
//   vimora_flow_run --segment NAME [--size BYTES] --build FLOW.xml
//       creates the shared-memory segment NAME, builds the flow in it and leaves it there
//   vimora_flow_run --segment NAME [--block N] [--words] INPUT
//       runs the flow built in segment NAME, which it opens read-only
//   vimora_flow_run --remove-segment NAME                  removes the segment
// Exit status 0; 1 with the error's message chain on the error stream; 2 for a usage error.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "vimora/frontend/flow_node.h"

namespace vimora::tools {

// The node kinds must be registered (regist_node_kinds) before the call.
int run_flow_run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// One line per item: floats as %.9g and integers in decimal, separated by one blank; texts as
// they are.
void print_items(std::ostream& out, const FlowItemVector& items);

}  // namespace vimora::tools
