// What the peer benchmarks share: each peer case records its mean per 10 ms of audio, and our
// cases divide by it. With --benchmark_repetitions a peer runs several times before our cases
// do; the figure we divide by is the median of its repetitions, so that one fast or slow
// repetition of the peer (the last one, say) does not set every ratio. The runs that only
// estimate the iteration count (fewer iterations than the repetitions run) are left out.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace peer_figures {

struct Runs {
  std::int64_t iterations = 0;  // of the runs kept
  std::vector<double> means;
};

inline std::map<std::string, Runs>& runs() {
  static std::map<std::string, Runs> all;
  return all;
}

// Records one run of a peer case.
inline void record(const std::string& peer, std::int64_t iterations, double mean) {
  Runs& r = runs()[peer];
  if (iterations < r.iterations) return;
  if (iterations > r.iterations) r = Runs{iterations, {}};
  r.means.push_back(mean);
}

// The median of the peer's kept runs; 0 when it has none.
inline double median(const std::string& peer) {
  const auto it = runs().find(peer);
  if (it == runs().end() || it->second.means.empty()) return 0.0;
  std::vector<double> v = it->second.means;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// Sets ratio_to_<peer> for each peer measured earlier in the run.
inline void set_ratios(benchmark::State& state, double mean) {
  for (const char* p : {"webrtc", "speex"}) {
    const double peer = median(p);
    if (peer > 0.0) state.counters[std::string("ratio_to_") + p] = mean / peer;
  }
}

}  // namespace peer_figures
