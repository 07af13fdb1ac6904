// One model step against its real-time budget. Enhance: one streaming `enhance` of a chunk of
// `chunk-size` frames on the seeded recurrent model, beside the filter bank alone and the bare
// frame scorer on the same frames in the same run. "budget_pct" is the step's time over the
// chunk's duration (chunk-size x 10 ms); "ratio" is the step over filter bank plus network.
// Encode: a 10 s recording; detect: one chunk of 20 frames.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "e2easr_model/fe_manager.h"
#include "e2easr_model/fe_stream.h"
#include "e2easr_model/se_model.h"
#include "e2easr_model/spkenc_model.h"
#include "e2easr_model/vad_model.h"
#include "e2easr_model/model_maker.h"
#include "vimora/framescore/framescorer.h"

namespace {

// The duration one frame stands for: a chunk of 5 frames has a budget of 50 ms.
constexpr double kFrameSeconds = 0.010;
constexpr std::size_t kSeconds = 10;

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Models {
    std::string se;
    std::string spk;
    std::string vad;
    std::vector<short> speech;  // 10 s of a tone gliding through the voice band, over noise

    // One request is reused, so settings carry over: the seed and the dither option given for the
    // first model also apply to the other two.
    Models() {
        initializeModelLibrary();
        ModelRequest request;
        request.kind = "se-lstm";
        request.seed = 3;
        request.options["dither"] = "0";
        se = makeModel(request);
        request.kind = "spk-fc";
        spk = makeModel(request);
        request.kind = "vad-fc";
        // The threshold and the options below are set after the speaker model is made, so they
        // reach the detector only.
        request.threshold = 13.0f;
        request.options["chunk-size"] = "20";
        request.options["thr-vad"] = "0.5";
        vad = makeModel(request);
        speech.resize(16000 * kSeconds);
        unsigned noise = 11;
        for (std::size_t i = 0; i < speech.size(); ++i) {
            // Unsigned arithmetic wraps and the start value is fixed, so every run gets the same
            // noise.
            noise = noise * 1103515245u + 12345u;
            const double t = static_cast<double>(i) / 16000.0;
            // The phase (200 + 40t)t has the slope 200 + 80t, so the tone climbs from 200 Hz to
            // 1000 Hz over the 10 s. The noise adds -50 to 50, which keeps the peak near 6050,
            // well within a short.
            speech[i] = static_cast<short>(6000.0 * std::sin(2 * M_PI * (200.0 + 40.0 * t) * t) +
                                           static_cast<double>((noise >> 16) % 101) - 50.0);
        }
    }
};

Models& models() {
    static Models instance;
    return instance;
}

template <class Model>
void loadBytes(Model& model, const std::string& bytes) {
    model.load(bytes.data(), static_cast<std::uint32_t>(bytes.size()), false);
}

// Each run gets a source object of its own, so no reading position carries over from the run
// before.
std::shared_ptr<BufferMemory> speechSource() {
    auto source = std::make_shared<BufferMemory>();
    source->samples = models().speech;
    return source;
}

void Enhance(benchmark::State& state) {
    const int chunk = static_cast<int>(state.range(0));
    SEModel model;
    loadBytes(model, models().se);
    model.set<bool>("offline", false);
    model.set<int>("chunk-size", chunk);
    // A front end separate from the model's, with dither off as in the model's options, so that
    // the filter bank can be timed alone.
    const auto features = std::make_shared<FEManager>();
    features->set<float>("dither", 0.0f);
    // This is the model's own encoder and not a second copy. It must be a VimoraNNNode, since the
    // pointer is dereferenced below.
    auto network = std::dynamic_pointer_cast<VimoraNNNode>(model.sharedImpl()->getEncoder());

    double stepSeconds = 0;
    double bankSeconds = 0;
    double scorerSeconds = 0;
    std::int64_t steps = 0;
    for (auto _ : state) {
        // One pass over the recording: every step of the model, then the filter bank and the
        // bare network over the same frames in chunks of the same size.
        model.startEnhancement(speechSource());
        int done = 0;
        auto start = Clock::now();
        // The call that sets done to 1 is counted as a step too, so steps is at least 1 for each
        // pass.
        while (done != 1) {
            benchmark::DoNotOptimize(model.enhance(&done));
            ++steps;
        }
        stepSeconds += since(start);

        const auto stream = features->createStream(speechSource());
        std::vector<std::shared_ptr<vimora::FlowItemVector>> chunks;
        // The clock restarts after the stream is created. What it measures includes copying the
        // frames into chunks, not just computing them.
        start = Clock::now();
        auto current = std::make_shared<vimora::FlowItemVector>();
        while (features->nextFrame(stream)) {
            const std::vector<float> frame = features->getFeature(stream);
            current->emplace_back(Eigen::VectorXf(
                Eigen::Map<const Eigen::VectorXf>(frame.data(), static_cast<Eigen::Index>(frame.size()))));
            if (current->size() == static_cast<std::size_t>(chunk)) {
                chunks.push_back(std::move(current));
                // The move leaves current null, so a new vector is needed before the next frame is
                // appended.
                current = std::make_shared<vimora::FlowItemVector>();
            }
        }
        // The last frames rarely fill a chunk: 998 frames in chunks of 80 make 12 full ones and a
        // remainder of 38, which the network must still score to cover the same recording.
        if (!current->empty()) chunks.push_back(std::move(current));
        bankSeconds += since(start);

        // The scorer is renewed for every pass before the clock starts, so its setup is not
        // counted as network time.
        network->renewScorer();
        start = Clock::now();
        for (auto& frames : chunks) {
            network->scorer->set_data(frames);
            benchmark::DoNotOptimize(network->scorer->get_scores());
        }
        scorerSeconds += since(start);
    }
    model.stopEnhancement();
    const double perStep = stepSeconds / static_cast<double>(steps);
    state.counters["step_us"] = 1e6 * perStep;
    // A step of 1 ms on a chunk of 5 frames is 1 / 50, or 2 percent.
    state.counters["budget_pct"] = 100.0 * perStep / (chunk * kFrameSeconds);
    state.counters["ratio"] = stepSeconds / (bankSeconds + scorerSeconds);
    // Both parts are divided by the model's steps, not by the number of chunks, so that they can
    // be set directly against step_us.
    state.counters["fbank_us"] = 1e6 * bankSeconds / static_cast<double>(steps);
    state.counters["net_us"] = 1e6 * scorerSeconds / static_cast<double>(steps);
}

void Encode(benchmark::State& state) {
    double seconds = 0;
    for (auto _ : state) {
        // A new model is loaded in every iteration outside the clock, while building the speech
        // source falls inside it.
        SpkEncModel model;
        loadBytes(model, models().spk);
        const auto start = Clock::now();
        benchmark::DoNotOptimize(model.encode(speechSource()));
        seconds += since(start);
    }
    state.counters["encode_ms"] = 1e3 * seconds / static_cast<double>(state.iterations());
    // The budget is the length of the recording: 100 ms for 10 s of speech is 1 percent.
    state.counters["budget_pct"] = 100.0 * seconds / static_cast<double>(state.iterations()) / kSeconds;
}

void Detect(benchmark::State& state) {
    VADModel model;
    loadBytes(model, models().vad);
    double seconds = 0;
    std::int64_t chunks = 0;
    for (auto _ : state) {
        model.startDetection(speechSource());
        int done = 0;
        const auto start = Clock::now();
        while (done != 1) {
            benchmark::DoNotOptimize(model.detect(&done));
            ++chunks;
        }
        seconds += since(start);
    }
    state.counters["detect_us"] = 1e6 * seconds / static_cast<double>(chunks);
    // The 20 repeats the chunk-size option given to the detector in Models, so the two must change
    // together.
    state.counters["budget_pct"] = 100.0 * seconds / static_cast<double>(chunks) / (20 * kFrameSeconds);
}

}  // namespace

// The chunk sizes stand for 10 ms, 50 ms and 800 ms of speech. The time column covers a whole pass
// with all three measurements, while the counters give the cost per step.
BENCHMARK(Enhance)->Arg(1)->Arg(5)->Arg(80)->Unit(benchmark::kMillisecond);
BENCHMARK(Encode)->Unit(benchmark::kMillisecond);
BENCHMARK(Detect)->Unit(benchmark::kMillisecond);
