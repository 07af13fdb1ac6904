// soundry-sim: sets up and drives the simulated notebook (see `soundry-sim help`).
#include <exception>
#include <iostream>

#include "sim/command.h"

int main(int argc, char** argv) {
    try {
        return sim::run_command_line(sim::Arguments(argv + 1, argv + argc), std::cout, std::cerr);
    } catch (const std::exception& e) {
        std::cerr << "soundry-sim: " << e.what() << '\n';
        return 1;
    }
}
