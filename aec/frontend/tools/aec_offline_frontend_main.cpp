/*
 * Runs the front-end mode alone; a leading --front-end is accepted and dropped.
 */
#include <iostream>

#include "frontend_offline.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args.front() == "--front-end") args.erase(args.begin());
    return aec::frontend::offline::run(args, std::cout, std::cerr);
}
