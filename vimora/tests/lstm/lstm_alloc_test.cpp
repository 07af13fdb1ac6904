// A call's allocations do not grow with its frames: the frame loop allocates nothing per frame.
#include <gtest/gtest.h>

#include "alloc_cap.h"
#include "lstm_fixture.h"

using namespace vimora_test;

namespace {

TEST(LstmAllocations, SixtyFourFramesAllocateNoMoreThanOne) {
    constexpr Eigen::Index D = 24, N = 16;
    const LstmWeights w = random_weights(51, D, N);
    std::mt19937 rng(52);
    const Eigen::MatrixXf X = uniform(rng, D, 64);
    const std::shared_ptr<NNLayer> layers[] = {
        make_lstm(w),
        make_ulstm(w),
        std::make_shared<vimora::impl_host::QuantizedLSTMLayer>("q", w.upward_weight, w.upward_bias,
                                                                w.lateral_weight),
        std::make_shared<vimora::impl_host::QuantizedULSTMLayer>(
            "q", w.upward_weight, w.upward_bias, w.lateral_weight, w.lateral_bias),
    };
    for (const auto& layer : layers) {
        SCOPED_TRACE(layer->get_type());
        const auto state = layer->create_state();
        const MinibatchList one{std::make_shared<Minibatch>(Eigen::MatrixXf(X.leftCols(1)))};
        const MinibatchList all{std::make_shared<Minibatch>(X)};
        layer->forward(all, state);  // any lazily made scratch exists from here on
        const std::uint64_t single = allocations_during([&] { layer->forward(one, state); });
        const std::uint64_t many = allocations_during([&] { layer->forward(all, state); });
        EXPECT_GT(single, 0u);  // the counter sees the call's own allocations
        EXPECT_LE(many, single);
    }
}

TEST(LstmAllocations, TheCounterSeesEigenAndMalloc) {
    const std::uint64_t eigen = allocations_during([] {
        Eigen::VectorXf v(1000);
        v.setZero();
    });
    EXPECT_EQ(eigen, 1u);
    const std::uint64_t raw = allocations_during([] {
        void* volatile block = std::malloc(10);  // volatile: the pair is not optimised away
        std::free(block);
    });
    EXPECT_EQ(raw, 1u);
}

}  // namespace
