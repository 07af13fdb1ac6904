/*
 * Registers the test layers and the layer kinds, then lets run_nn_score load the model and score
 * the frames.
 */
#include <iostream>

#include "nn_score.h"
#include "vimora/framescore/nnlayer/layer_kinds.h"
#include "vimora/testlayers/test_layers.h"

int main(int argc, char** argv) {
    vimora::test_layers::regist_builders();
    vimora::regist_layer_kinds();
    return vimora::tools::run_nn_score(std::vector<std::string>(argv + 1, argv + argc), std::cout,
                                       std::cerr);
}
