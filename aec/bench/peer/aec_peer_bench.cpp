// The echo canceller against two packaged echo cancellers, on one generated 48 kHz room in
// 10 ms blocks, in one run: WebRTC's echo canceller (extended filter, delay-agnostic) and the
// SpeexDSP echo canceller with a 250 ms tail followed by its preprocessor.
//
// Our canceller takes 192-sample calls (4 ms) with three microphones; every 4th call also runs
// the slow path, split over that call and the next as the front end runs it, each half timed
// as part of its call. Its us_per_10ms is the
// mean call scaled to 480 samples; worst_call_us and worst_to_mean_call show how far the
// slowest call stands above the mean, p99_call_us and p99_to_mean_call the same for the 99th
// percentile. Beside the wall clock each call is also timed in the thread's own CPU time, so
// that a call the scheduler preempted does not count the time it stood: cpu_mean_call_us,
// cpu_worst_call_us and cpu_worst_to_mean_call (the slowest call over the mean call),
// cpu_p99_call_us. The peers report us_per_10ms and worst_block_us. Our case
// carries ratio_to_webrtc and ratio_to_speex against the peer cases measured earlier in the
// same run (the peers are registered first; with repetitions, against the median of the peer's
// repetitions).
#include <benchmark/benchmark.h>

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <time.h>

#include "aec/canceller.h"
#include "peer_setup.h"
#include "peer_figures.h"

namespace {

constexpr int kRate = 48000;
constexpr int kBlock = 480;  // 10 ms
constexpr int kSeconds = 8;
constexpr int kSamples = kSeconds * kRate;
constexpr int kBlocks = kSamples / kBlock;

struct Room {
  std::vector<float> far;
  std::vector<float> near[aec::kNearCh];
};

// Far-end talk with pauses through a room of a few dozen reflections (6 ms direct path, decaying
// over about 120 ms) into three microphones, with near-end talk in every fourth second and a
// little noise of each microphone's own.
const Room& room() {
  static const Room r = [] {
    Room r;
    std::mt19937 rng(11);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::uniform_int_distribution<int> tap(288, 6000);
    r.far.resize(kSamples);
    double phase = 0.0;
    double near_phase = 0.0;
    for (int t = 0; t < kSamples; ++t) {
      const double sec = static_cast<double>(t) / kRate;
      const bool talking = std::fmod(sec, 1.3) < 0.9;
      phase += 2.0 * M_PI * (120.0 + 30.0 * std::sin(2.0 * M_PI * 2.0 * sec)) / kRate;
      float v = 0.002f * g(rng);
      if (talking)
        for (int k = 1; k <= 12; ++k) v += static_cast<float>(std::sin(k * phase)) * 0.08f / k;
      r.far[t] = v;
    }
    for (int c = 0; c < aec::kNearCh; ++c) {
      std::vector<std::pair<int, float>> ir{{288 + 2 * c, 0.5f}};
      for (int i = 0; i < 40; ++i) {
        const int d = tap(rng);
        ir.push_back({d, 0.3f * std::exp(-d / 2000.0f) * g(rng)});
      }
      auto& mic = r.near[c];
      mic.assign(kSamples, 0.0f);
      for (int t = 0; t < kSamples; ++t) {
        float e = 0.0f;
        for (const auto& [d, h] : ir)
          if (t >= d) e += h * r.far[t - d];
        const double sec = static_cast<double>(t) / kRate;
        float talk = 0.0f;
        if (static_cast<int>(sec) % 4 == 3) {
          if (c == 0) near_phase += 2.0 * M_PI * (210.0 + 20.0 * std::sin(5.0 * sec)) / kRate;
          for (int k = 1; k <= 8; ++k) talk += static_cast<float>(std::sin(k * near_phase)) * 0.05f / k;
        }
        mic[t] = e + talk + 0.001f * g(rng);
      }
    }
    return r;
  }();
  return r;
}


double elapsed_us(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

// The calling thread's CPU time in microseconds.
double thread_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) * 1e-3;
}

// The value at fraction p of the sorted times.
double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Times process(block) once per iteration over the room's 10 ms blocks.
template <class Process>
void measure_peer(benchmark::State& state, const std::string& peer, Process&& process) {
  double total = 0.0;
  double worst = 0.0;
  std::int64_t blocks = 0;
  int b = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    process(b);
    const double us = elapsed_us(t0);
    total += us;
    worst = std::max(worst, us);
    ++blocks;
    b = (b + 1) % kBlocks;
  }
  const double mean = blocks ? total / static_cast<double>(blocks) : 0.0;
  state.counters["us_per_10ms"] = mean;
  state.counters["worst_block_us"] = worst;
  peer_figures::record(peer, blocks, mean);
}

// ---- peers ---------------------------------------------------------------------------------

void BM_WebRtcEchoCanceller(benchmark::State& state) {
  std::unique_ptr<webrtc::AudioProcessing> apm = peer_setup::webrtcEchoCanceller();
  const webrtc::StreamConfig mono(kRate, 1);
  const Room& r = room();
  std::vector<float> far_out(kBlock), out(kBlock);
  measure_peer(state, "webrtc", [&](int b) {
    const std::size_t at = static_cast<std::size_t>(b) * kBlock;
    const float* far = r.far.data() + at;
    float* far_dst = far_out.data();
    apm->ProcessReverseStream(&far, mono, mono, &far_dst);
    apm->set_stream_delay_ms(10);
    const float* near = r.near[0].data() + at;
    float* dst = out.data();
    apm->ProcessStream(&near, mono, mono, &dst);
    benchmark::DoNotOptimize(out.data());
  });
}
BENCHMARK(BM_WebRtcEchoCanceller);

std::vector<spx_int16_t> pcm(const std::vector<float>& x) {
  std::vector<spx_int16_t> p(x.size());
  for (std::size_t i = 0; i < x.size(); ++i)
    p[i] = static_cast<spx_int16_t>(std::clamp(x[i] * 32767.0f, -32768.0f, 32767.0f));
  return p;
}

void BM_SpeexEchoCanceller(benchmark::State& state) {
  SpeexEchoState* echo = speex_echo_state_init(kBlock, kRate / 4);  // 250 ms tail
  int rate = kRate;
  speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  SpeexPreprocessState* pre = speex_preprocess_state_init(kBlock, kRate);
  speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
  const Room& r = room();
  const std::vector<spx_int16_t> far = pcm(r.far);
  const std::vector<spx_int16_t> near = pcm(r.near[0]);
  std::vector<spx_int16_t> out(kBlock);
  measure_peer(state, "speex", [&](int b) {
    const std::size_t at = static_cast<std::size_t>(b) * kBlock;
    speex_echo_cancellation(echo, near.data() + at, far.data() + at, out.data());
    speex_preprocess_run(pre, out.data());
    benchmark::DoNotOptimize(out.data());
  });
  speex_preprocess_state_destroy(pre);
  speex_echo_state_destroy(echo);
}
BENCHMARK(BM_SpeexEchoCanceller);

// ---- ours ----------------------------------------------------------------------------------

int no_lock() { return 0; }
int no_log(unsigned char, const char*) { return 0; }

// Three microphones; one iteration is one 192-sample call.
void BM_CancellerThreeMics(benchmark::State& state) {
  aec::qkmaec2Init(&no_lock, &no_lock, &no_log, 1.0f);
  aec::qkmaec2SlowProc();
  const Room& r = room();
  constexpr int kCalls = kSamples / aec::kBlock;
  float out[aec::kBlock];
  double total = 0.0;
  double worst = 0.0;
  std::int64_t calls = 0;
  int call = 0;
  // Call times go into room reserved up front, so that our calls are timed as the peers'
  // blocks are: back to back, with nothing but the clock between them (pausing the benchmark's
  // timer costs two system calls per call, which the peers' loops do not pay).
  std::vector<double> times, cpu_times;
  times.reserve(1u << 20);
  cpu_times.reserve(1u << 20);
  double cpu_total = 0.0;
  double cpu_worst = 0.0;
  for (auto _ : state) {
    const std::size_t at = static_cast<std::size_t>(call) * aec::kBlock;
    const float* ne[aec::kNearCh] = {r.near[0].data() + at, r.near[1].data() + at,
                                     r.near[2].data() + at};
    const double c0 = thread_cpu_us();
    const auto t0 = std::chrono::steady_clock::now();
    aec::qkmaec2Proc(r.far.data() + at, ne, out);
    if (calls % 4 == 3) aec::qkmaec2SlowProcSplit();
    const double us = elapsed_us(t0);
    const double cpu = thread_cpu_us() - c0;
    benchmark::DoNotOptimize(out);
    if (times.size() < times.capacity()) {
      times.push_back(us);
      cpu_times.push_back(cpu);
    }
    total += us;
    worst = std::max(worst, us);
    cpu_total += cpu;
    cpu_worst = std::max(cpu_worst, cpu);
    ++calls;
    call = (call + 1) % kCalls;
  }
  const double mean_call = calls ? total / static_cast<double>(calls) : 0.0;
  const double mean = mean_call * kBlock / aec::kBlock;
  state.counters["us_per_10ms"] = mean;
  state.counters["mean_call_us"] = mean_call;
  state.counters["worst_call_us"] = worst;
  state.counters["worst_to_mean_call"] = mean_call > 0.0 ? worst / mean_call : 0.0;
  // On a shared machine the worst wall-clock call is mostly the scheduler's; the 99th
  // percentile and the CPU-time figures show the canceller's own slowest calls.
  if (!times.empty()) {
    const double p99 = percentile(times, 0.99);
    state.counters["p99_call_us"] = p99;
    state.counters["p99_to_mean_call"] = mean_call > 0.0 ? p99 / mean_call : 0.0;
  }
  const double cpu_mean = calls ? cpu_total / static_cast<double>(calls) : 0.0;
  state.counters["cpu_mean_call_us"] = cpu_mean;
  state.counters["cpu_worst_call_us"] = cpu_worst;
  state.counters["cpu_worst_to_mean_call"] = cpu_mean > 0.0 ? cpu_worst / cpu_mean : 0.0;
  state.counters["cpu_p99_call_us"] = percentile(cpu_times, 0.99);
  peer_figures::set_ratios(state, mean);
}
BENCHMARK(BM_CancellerThreeMics);

}  // namespace
