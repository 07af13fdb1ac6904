/*
 * Hands the arguments after the program name to run(), whose result becomes the exit code.
 */
#include <iostream>

#include "offline.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return aec::offline::run(args, std::cout, std::cerr);
}
