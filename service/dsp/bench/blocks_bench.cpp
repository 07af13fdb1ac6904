// Cost per frame of the suppressors and the beamformer.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "soundry/dsp/beamformer.h"
#include "soundry/dsp/noise_suppress.h"
#include "soundry/dsp/pulse_suppress.h"

namespace soundry::dsp {
namespace {

std::vector<float> noise(std::size_t n, float scale, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, scale);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

// Main-path noise suppression: 512 transform bins, 55 working bins, 12 bands.
void BM_NoiseSuppressFrame(benchmark::State& state) {
  constexpr int K = 512, n = 55, m = 12;
  NsRecord rec{};
  NsParams& p = rec.p;
  p.K = K;
  p.n = n;
  p.m = m;
  p.nw_det_band_max = 4;
  for (float& t : p.nw_det_th) t = INFINITY;
  for (int b = 0; b < m; ++b) {
    p.g_floor_ns[b] = 0.1f;
    p.pwc_g_up_voice[b] = p.pwc_g_up_noise[b] = p.pwc_g_dn_voice[b] = p.pwc_g_dn_noise[b] = 0.66f;
    p.sig_ns_sub_coef_voice[b] = p.sig_ns_sub_coef_noise[b] = 2.0f;
    p.mask_pwc_up[b] = 0.5f;
    p.mask_pwc_dn[b] = 0.3f;
    p.mask_coef[b] = 0.1f;
    p.sup_det_weight[b] = p.vad_det_weight_on[b] = p.vad_det_weight_off[b] = 1.0f;
  }
  p.ns_mgn_voice = p.ns_mgn_noise = 0.2f;
  p.g_enf_coef_voice = p.g_enf_coef_noise = 1.12f;
  p.gn_nl = {0.4f, 0.7f, 0.0f, 0.99f};
  p.gn_nl_slope = knee_slopes(p.gn_nl);
  p.avg_g = {0.3f, 0.7f, 0.1f, 0.99f};
  p.avg_g_slope = knee_slopes(p.avg_g);
  p.comp_gain = 1.0f;
  p.comp_pwc_up = p.comp_pwc_dn = 0.92f;
  p.comp_clip_th = 1e9f;
  p.vol = 1.0f;
  std::vector<std::int16_t> bands(m + 1), bins(n + 1);
  for (int b = 0; b <= m; ++b) bands[b] = static_cast<std::int16_t>(b * n / m);
  for (int j = 0; j <= n; ++j) bins[j] = static_cast<std::int16_t>(j * K / n);
  const std::vector<float> X = noise(n, 1000.0f, 1), N = noise(n, 100.0f, 2);
  std::vector<float> eq(n, 1.0f), Gs(n), S(n), M(n), NM(n), D(n), W(n), gbin(K);
  std::vector<cf32> in(K, {1.0f, 1.0f}), out(K), delay(K);
  NoiseSuppressor s;
  const float* xs[] = {X.data()};
  const float* ns[] = {N.data()};
  ns_set_gain_refs(s, bands.data(), xs, ns, 1);
  ns_set_apply_refs(s, eq.data(), bins.data(), in.data(), out.data());
  s.Gs = Gs.data();
  s.S = S.data();
  s.M = M.data();
  s.NM = NM.data();
  s.D = D.data();
  s.W = W.data();
  s.gbin = gbin.data();
  s.delay = delay.data();
  ns_reset(s, rec);
  for (auto _ : state) {
    ns_gain(s, rec);
    ns_apply(s, rec);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_NoiseSuppressFrame);

// Keystroke-path pulse suppression: 24 pulse bins, 3 bands.
void BM_PulseSuppressFrame(benchmark::State& state) {
  PulseSuppressRecord r{};
  r.n = 24;
  r.prm = r.ui = 3;
  for (int j = 0; j < 3; ++j) {
    r.pwc_g_up[j] = 0.99f;
    r.pwc_g_up_tail[j] = 0.96f;
    r.pwc_g_dn[j] = 0.5f;
    r.pwc_g_up_tail_th[j] = 0.1f;
    r.min_diff_p[j] = 3.0f;
    r.sig_np_sub_coef_voice[j] = r.sig_np_sub_coef_noise[j] = 2.0f;
    r.np_mgn_voice[j] = r.np_mgn_noise[j] = 1.0f;
    r.pwc_np_dn[j] = r.pwc_npm_dn[j] = 0.9f;
    r.det_keep_num[j] = 3;
  }
  r.min_diff_p2max_diff_p = 1.41f;
  r.min_npm_det[0] = r.min_npm_det[1] = 5.6f;
  r.min_npm_det2max_npm_det = 1.41f;
  r.pwc_g_up2pwc_in_up = r.pwc_g_dn2pwc_in_dn = 0.5f;
  r.g_enf_coef_noise = r.g_enf_coef_voice = 1.12f;
  r.avg_g = {0.3f, 0.5f, 0.1f, 0.99f};
  r.avg_g_slope = knee_slopes(r.avg_g);
  r.sup_det_gn_th = 0.3f;
  r.sup_det_fnum_th = 3;
  r.sup_det_count_th = 1;
  r.npm_num = 2;
  r.npm_band_num[0] = r.npm_band_num[1] = 2;
  r.npm_band[0][0] = 0;
  r.npm_band[0][1] = 22;
  r.npm_band[1][0] = 1;
  r.npm_band[1][1] = 22;
  r.det_keep_npm_num[0] = r.det_keep_npm_num[1] = 3;
  const std::int16_t bands[] = {0, 4, 12, 24};
  std::vector<float> input = noise(24, 1000.0f, 3), ratio = noise(24, 6.0f, 4);
  std::vector<float> P(24), Gs(24), S(24), M(24), PN(24), T(24);
  PulseSuppressor s;
  pulse_set_refs(s, &r, bands, bands, input.data(), ratio.data());
  pulse_set_work(s, P.data(), Gs.data(), S.data(), M.data(), PN.data(), T.data());
  pulse_reset(s);
  for (auto _ : state) {
    pulse_update(s);
    benchmark::DoNotOptimize(Gs.data());
  }
}
BENCHMARK(BM_PulseSuppressFrame);

// Two channels into two beams with 384-tap filters, one 192-sample frame.
void BM_BeamformerFrame(benchmark::State& state) {
  std::vector<std::int32_t> bitrev(kBfTransform);
  std::vector<cf32> twiddle(kBfTransform), data(kBfTransform);
  fft_context fft;
  fft_bind(fft, bitrev.data(), twiddle.data(), data.data());
  fft_init(fft, kBfTransform);
  static float taps[kBfFilters][kBfTaps];
  const std::vector<float> t = noise(kBfFilters * kBfTaps, 0.01f, 5);
  for (int f = 0; f < kBfFilters; ++f) {
    for (int j = 0; j < kBfTaps; ++j) taps[f][j] = t[f * kBfTaps + j];
  }
  BeamformerConfig config;
  bf_config_init(config);
  static BeamformerSpectra spectra;
  bf_prepare_spectra(taps, spectra, fft);
  static cf32 history[kBfChannels][kBfPartitions][kBfBins];
  static cf32 accum[kBfBeams * kBfBins];
  static float overlap[kBfBeams][kBfFrame];
  std::vector<float> in0 = noise(kBfFrame, 1000.0f, 6), in1 = noise(kBfFrame, 1000.0f, 7);
  std::vector<float> out0(kBfFrame), out1(kBfFrame);
  const float* ins[] = {in0.data(), in1.data()};
  float* outs[] = {out0.data(), out1.data()};
  Beamformer s;
  bf_set_config(s, &config, &spectra);
  bf_set_io(s, ins, outs);
  bf_set_work(s, history, &fft, accum, overlap);
  bf_reset(s);
  for (auto _ : state) {
    bf_process(s);
    benchmark::DoNotOptimize(out0.data());
  }
}
BENCHMARK(BM_BeamformerFrame);

}  // namespace
}  // namespace soundry::dsp
