#include <iostream>

#include "frontend_offline.h"
#include "offline.h"

// aec_offline runs the canceller directly; with --front-end it runs the recording through the
// output-level detector front end on a temporary simulated machine instead.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args.front() == "--front-end") {
        args.erase(args.begin());
        return aec::frontend::offline::run(args, std::cout, std::cerr);
    }
    return aec::offline::run(args, std::cout, std::cerr);
}
