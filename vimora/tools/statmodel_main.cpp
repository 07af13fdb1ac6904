/*
 * Hands the command line to run_statmodel and exits with its result.
 */
#include <iostream>

#include "statmodel.h"

int main(int argc, char** argv) {
    // With argc 1 both pointers meet, so the vector is empty.
    return vimora::tools::run_statmodel(std::vector<std::string>(argv + 1, argv + argc), std::cout,
                                        std::cerr);
}
