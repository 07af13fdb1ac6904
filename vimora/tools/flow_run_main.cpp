/*
 * Registers the node kinds, which must happen before any flow is built, and hands the arguments to
 * run_flow_run.
 */
#include <iostream>

#include "flow_run.h"
#include "vimora/frontend/node_kinds.h"

int main(int argc, char** argv) {
    vimora::regist_node_kinds();
    return vimora::tools::run_flow_run(std::vector<std::string>(argv + 1, argv + argc), std::cout,
                                       std::cerr);
}
