// RBM parameter sets for the tests.
#pragma once

#include "stat_fixture.h"
#include "vimora/stat/rbm.h"

namespace vimora_test {

// Weights and biases drawn evenly from [-1, 1).
inline vimora::impl_host::RBMParameter random_rbm(std::int64_t nvisible, std::int64_t nhidden,
                                                  std::uint32_t word, std::uint32_t seed) {
    std::mt19937 rng(seed);
    vimora::impl_host::RBMParameter p(nvisible, nhidden, word);
    p.weight = random_matrix(rng, nhidden, nvisible);
    p.hbias = random_matrix(rng, nhidden, 1);
    p.vbias = random_matrix(rng, nvisible, 1);
    return p;
}

}  // namespace vimora_test
