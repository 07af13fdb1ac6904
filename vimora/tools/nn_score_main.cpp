#include <iostream>

#include "nn_score.h"
#include "vimora/testlayers/test_layers.h"

int main(int argc, char** argv) {
    vimora::test_layers::regist_builders();
    return vimora::tools::run_nn_score(std::vector<std::string>(argv + 1, argv + argc), std::cout,
                                       std::cerr);
}
