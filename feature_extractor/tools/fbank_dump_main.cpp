/*
 * Hands the command line to fbank_dump::run with the standard streams.
 */
#include <iostream>
#include <string>
#include <vector>

#include "fbank_dump.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return fbank_dump::run(args, std::cout, std::cerr);
}
