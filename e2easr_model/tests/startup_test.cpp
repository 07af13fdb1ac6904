// The library's one-time start-up and the registries it fills.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <vector>

#include "e2easr_model/encoder_model.h"
#include "e2easr_model/startup_guard.h"
#include "vimora/builder.h"
#include "vimora/framescore/nnlayer/maxpooling.h"

#include <sstream>

namespace startup_test {

namespace {

using namespace vimora;

// The registry's keys, without those of the test layers.
template <class Tag>
std::vector<std::string> libraryKeys() {
    auto keys = Builder<Tag>::names();
    // Searching backwards from position 0 can match only at index 0, so this is a prefix test:
    // "TestScale" goes and "MaxPooling2D" stays. The surviving keys keep their order, which the
    // comparisons with literal lists below rely on.
    keys.erase(std::remove_if(keys.begin(), keys.end(),
                              [](const std::string& key) { return key.rfind("Test", 0) == 0; }),
               keys.end());
    return keys;
}

template <class Tag>
bool holds(const std::string& key) {
    return Builder<Tag>::has_factory(key);
}

TEST(StartUp, GuardRunsOnceAmongThreads) {
    StartupGuard guard;
    // The callable runs on whichever thread gets in, so the counter is atomic: a second run would
    // show as a count above 1 instead of being a data race.
    std::atomic<int> runs{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < 8; ++k)
        threads.emplace_back([&] {
            guard.run([&] { ++runs; });
            // Checked by each thread as soon as its own call returns, so a thread that lost the
            // race may not come back before the winner's work is done.
            EXPECT_TRUE(guard.done());
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(runs, 1);
}

TEST(StartUp, ThrowingWorkIsTriedAgain) {
    StartupGuard guard;
    int runs = 0;
    EXPECT_THROW(guard.run([&] {
        ++runs;
        throw std::runtime_error("registration failed");
    }),
                 std::runtime_error);
    // The exception has to reach the caller and leave the guard open, or the retry below would be
    // skipped.
    EXPECT_FALSE(guard.done());
    guard.run([&] { ++runs; });
    EXPECT_TRUE(guard.done());
    guard.run([&] { ++runs; });
    // One run that threw and one that succeeded make two; the third call found the guard done and
    // added nothing.
    EXPECT_EQ(runs, 2);
}

TEST(StartUp, EightThreadsStartTheLibraryOnce) {
    std::vector<std::thread> threads;
    for (int k = 0; k < 8; ++k)
        threads.emplace_back([] {
            initializeModelLibrary();
            EXPECT_TRUE(isModelLibraryInitialized());
        });
    for (auto& thread : threads) thread.join();
    const auto layers = libraryKeys<NNLayerBuilder>();
    // A second start-up registers nothing: a factory replaced since stays replaced.
    Builder<NNLayerBuilder>::regist("FullyConnected", nullptr);
    initializeModelLibrary();
    // A second registration pass would have put a real factory back here. The key stays listed
    // with its empty factory, so the key lists still match.
    EXPECT_FALSE(Builder<NNLayerBuilder>::get_factory("FullyConnected"));
    EXPECT_EQ(libraryKeys<NNLayerBuilder>(), layers);
}

TEST(StartUp, KeysOfTheLibrary) {
    // Each test that needs the registries starts the library itself, so it also passes when run
    // alone.
    initializeModelLibrary();
    EXPECT_EQ(libraryKeys<FrameScoreParameterBuilder>(), std::vector<std::string>{"VimNNpar"});
    EXPECT_EQ(libraryKeys<NodeBuilder>().size(), 10u);
    EXPECT_EQ(libraryKeys<SMNodeBuilder>(),
              (std::vector<std::string>{"AffineTransform", "Softmax", "WordEmbedding"}));
    EXPECT_EQ(libraryKeys<SMNodeFinder>(),
              (std::vector<std::string>{"AffineTransform", "Softmax", "WordEmbedding"}));
    // Keys are matched exactly, so the odd spelling is pinned and the usual one must stay absent.
    EXPECT_TRUE(holds<NNLayerBuilder>("CompresserdBLSTM"));
    EXPECT_FALSE(holds<NNLayerBuilder>("CompressedBLSTM"));
    EXPECT_FALSE(holds<SMNNLayerBuilder>("Softmax"));
    EXPECT_FALSE(holds<SMNNLayerBuilder>("Print"));

    // "MaxPooling2D" ends with the two-dimensional factory.
    std::string record = "MaxPooling2D";
    // Each window is appended as eight raw bytes in the machine's own order, so the record is 12
    // characters of name and 16 bytes of sizes.
    for (const std::uint64_t window : {2, 3})
        record.append(reinterpret_cast<const char*>(&window), sizeof window);
    std::istringstream stream(record);
    const auto layer = Builder<NNLayerBuilder>::get_factory("MaxPooling2D")("pool", nullptr, stream);
    EXPECT_NE(dynamic_cast<impl_host::MaxPooling2DLayer*>(layer.get()), nullptr);
}

// The figures with the convolution layers, which register in the library's layer start-up.
TEST(StartUp, KeyCountsWithTheConvolutionLayers) {
    initializeModelLibrary();
    EXPECT_TRUE(holds<NNLayerBuilder>("Convolution1D"));
    // The counts are exact and leave out the "Test" keys, so a layer added to the library changes
    // them.
    EXPECT_EQ(libraryKeys<NNLayerBuilder>().size(), 60u);
    EXPECT_EQ(libraryKeys<QuantizedNNLayerBuilder>().size(), 13u);
    EXPECT_EQ(libraryKeys<SMNNLayerBuilder>().size(), 8u);
    EXPECT_EQ(libraryKeys<SMNNLayerFinder>().size(), 8u);
    EXPECT_TRUE(holds<NNLayerBuilder>("CompressedConvolution2D"));
    EXPECT_TRUE(holds<NNLayerBuilder>("Convolution3D"));
    EXPECT_TRUE(holds<SMNNLayerFinder>("Convolution3D"));
}

}  // namespace

}  // namespace startup_test
