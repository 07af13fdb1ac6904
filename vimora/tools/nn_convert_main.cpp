/*
 * Registers the test layers and the layer kinds before run_nn_convert loads a model that may name
 * them.
 */
#include <iostream>

#include "layer_kinds.h"
#include "nn_convert.h"
#include "vimora/testlayers/test_layers.h"

int main(int argc, char** argv) {
    vimora::test_layers::regist_builders();
    vimora::tools::regist_layer_kinds();
    return vimora::tools::run_nn_convert(std::vector<std::string>(argv + 1, argv + argc),
                                         std::cerr);
}
