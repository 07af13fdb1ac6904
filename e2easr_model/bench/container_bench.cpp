// Loading a 10 MB binary model container by path, FILE* and memory, each beside the NN
// parameter set's own binary load of the same network from the same kind of source in the same
// run: "ratio" is the container's time over the network's alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "e2easr_model/encoder_model.h"
#include "e2easr_model/streams.h"
#include "e2easr_model/testlayers/speech_test_layers.h"
#include "model_kinds.h"
#include "e2easr_model/model_maker.h"
#include "vimora/framescore/nn/nnparameter.h"
#include "vimora/testlayers/test_layers.h"

namespace {

// The container, the network's own bytes, and both as files.
struct Fixture {
    std::string container;
    std::string network;
    std::string containerPath;
    std::string networkPath;

    // The library is initialised and the test layers are registered before the model is made. All
    // of this runs once, outside the timed sections.
    Fixture() {
        initializeModelLibrary();
        speech_test_layers::registTestLayers();
        ModelRequest request;
        request.kind = "se-prod";
        request.dim = 10 << 18;  // 2.6 million weights, 10 MiB
        container = makeModel(request);
        // The encoder component: id and length after the 16 bytes of magic, version and flag.
        std::uint32_t length = 0;
        // After the 16 header bytes the 4-byte id puts the length at offset 20 and the component's
        // bytes at 24. The copy takes the length in the machine's own byte order.
        std::memcpy(&length, container.data() + 20, sizeof length);
        network = container.substr(24, length);
        const auto folder = std::filesystem::temp_directory_path();
        // The process id keeps the files of benchmarks running side by side apart.
        containerPath = (folder / ("speech_bench_" + std::to_string(::getpid()) + ".senb")).string();
        networkPath = containerPath + ".nn";
        // The stream is a temporary, so the file is flushed and closed at the end of the
        // statement, before a benchmark opens it.
        std::ofstream(containerPath, std::ios::binary) << container;
        std::ofstream(networkPath, std::ios::binary) << network;
    }
    ~Fixture() {
        std::filesystem::remove(containerPath);
        std::filesystem::remove(networkPath);
    }
};

// Built on the first call and destroyed at program exit, which is when the two files are removed.
Fixture& fixture() {
    static Fixture instance;
    return instance;
}

double seconds(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void loadNetwork(std::istream& stream) {
    // The parameter set is created and destroyed within the timed call, so freeing the layers
    // counts here just as unload() counts on the container's side.
    vimora::impl_host::NNParameter parameter(1);
    parameter.load_binary_stream(stream);
    benchmark::DoNotOptimize(parameter.layers().size());
}

template <class LoadModel, class LoadPlain>
void compare(benchmark::State& state, LoadModel loadModel, LoadPlain loadPlain) {
    Fixture& data = fixture();
    // One model object serves all iterations, so each load has to be followed by an unload to
    // start the next from the same state.
    EncoderModel model(std::make_shared<ContainerModelImpl>(kSpeechEnhancementKind));
    double modelTime = 0;
    double plainTime = 0;
    bool modelFirst = true;
    for (auto _ : state) {
        // Alternating which goes first, so that neither always finds the memory the other freed.
        const auto modelRun = [&] {
            modelTime += seconds([&] {
                loadModel(model, data);
                model.unload();
            });
        };
        const auto plainRun = [&] { plainTime += seconds([&] { loadPlain(data); }); };
        if (modelFirst) {
            modelRun();
            plainRun();
        } else {
            plainRun();
            modelRun();
        }
        modelFirst = !modelFirst;
    }
    // This divides the totals rather than averaging the ratios of single iterations: 24 ms against
    // 20 ms in sum gives 1.2.
    state.counters["ratio"] = modelTime / plainTime;
    state.counters["model_ms"] = 1e3 * modelTime / static_cast<double>(state.iterations());
    state.counters["plain_ms"] = 1e3 * plainTime / static_cast<double>(state.iterations());
}

void ByPath(benchmark::State& state) {
    compare(
        state, [](EncoderModel& model, Fixture& data) { model.load(data.containerPath, false); },
        [](Fixture& data) {
            std::ifstream file(data.networkPath, std::ios::binary);
            loadNetwork(file);
        });
}

void ByFilePointer(benchmark::State& state) {
    compare(
        state,
        [](EncoderModel& model, Fixture& data) {
            // Opening and closing the file is timed on both sides, so it does not favour either.
            std::FILE* file = std::fopen(data.containerPath.c_str(), "rb");
            model.load(file, false);
            std::fclose(file);
        },
        [](Fixture& data) {
            std::FILE* file = std::fopen(data.networkPath.c_str(), "rb");
            {
                // The inner block destroys the stream before fclose, so that it never outlives the
                // FILE* it reads from.
                VornInputFPStream stream(file);
                loadNetwork(stream);
            }
            std::fclose(file);
        });
}

void ByMemory(benchmark::State& state) {
    compare(
        state,
        [](EncoderModel& model, Fixture& data) {
            // The length is passed as 32 bits, which is ample for a container of about 10 MiB.
            model.load(data.container.data(), static_cast<std::uint32_t>(data.container.size()),
                       false);
        },
        [](Fixture& data) {
            VornInputMemStream stream(data.network.data(),
                                      static_cast<std::uint32_t>(data.network.size()));
            loadNetwork(stream);
        });
}

}  // namespace

// The benchmark's own time column covers both loads of an iteration, so the counters are what to
// read for either side alone.
BENCHMARK(ByPath)->Unit(benchmark::kMillisecond);
BENCHMARK(ByFilePointer)->Unit(benchmark::kMillisecond);
BENCHMARK(ByMemory)->Unit(benchmark::kMillisecond);
