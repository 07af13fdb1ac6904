// Residual echo suppression: estimates the residual echo in the full-band output spectrum,
// subtracts it, reduces background noise, smooths and limits the gains, mutes frames that are
// almost entirely suppressed and fills in comfort noise.
//
// Noise-ceiling weighting Wt: log10(Wt) interpolated linearly in the bin index between the
// anchors (bin, Wt) = (1, 5.9e-6), (2, 0.0032), (10, 0.338), (43, 0.9), (100, 0.472),
// (200, 0.386), (300, 0.216), (511, 0.054); Wt[0] = Wt[512..515] = 0.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "state.h"
#include "trace.h"
#include "simd.h"
#include "numeric.h"

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace aec {
namespace {

// Each call to qkmaec2Nlp rewrites gBuf.resSpec in place, guided by the magnitudes in gBuf, the
// channel weights in gTail, the per-bin echo gains in gAdf and the noise spectra in gNoise. The
// array pfClean links the steps: first a power, then a magnitude, and finally the output magnitude
// that comfort noise is measured against. qkmaec2Nlp_init must run first, since it builds the band
// runs and noise weights. Holds, previous gains, peaks and the noise seed persist in gNlp, so
// calls must follow frame order, and static scratch buffers forbid overlapping calls. The SSE2 and
// scalar loops follow the same steps, so a change belongs in both.
constexpr float kCnAmp = 0.115024775f;

#if defined(__x86_64__)
using simd::vchoose;
using simd::vchoosei;
using simd::vmaxq;
using simd::vminq;
#endif

// One smoothing kernel per band, applied across bins to the clean power. Tap 4 sits on the bin
// itself and taps 1 to 7 reach from three bins below to three above; tap 0 is zero and only fills
// the row to eight. Each row sums to about 1, so a flat spectrum keeps its level, and the last row
// leaves the top band unsmoothed.
const float kKernel[kBands][8] = {
    {0, 0.0506441f, 0.127358f, 0.204073f, 0.235849f, 0.204073f, 0.127358f, 0.0506441f},
    {0, 0.0506441f, 0.127358f, 0.204073f, 0.235849f, 0.204073f, 0.127358f, 0.0506441f},
    {0, 0, 0, 0.259615f, 0.480769f, 0.259615f, 0, 0},
    {0, 0, 0, 0, 1, 0, 0, 0},
};

// Own settings.
const float kNiMaxRmsDbBTN = -75.0f;
const float kEsLevGain = 1.0f, kVadGain = 1.0f;
const float kSpThrNoFe = 1.0f;
const float kNrThr = 1.0f;
const float kSpDcy = 0.95f;
const float kOutGain = 1.0f, kGainScale = 1.0f;
const int kMedianEn = 1, kLimitEn = 1;
const float kMuteFloorScale = 1.0f, kMuteDcy = 0.95f, kMuteCntDcy = 0.0f;
// At 46.875 Hz a bin, 128 is 6000 Hz and 42 is about 1969 Hz. The lower limit of the mute check's
// bin count slides from 0 to 42 as far-end activity rises, which leaves the low bins out of the
// count while the far end is active.
const int kMuteBinHi = 128, kMuteBinLoNoFe = 0, kMuteBinLoFe = 42;

// Interpolates the logarithm, so a bin midway between two anchors gets their geometric mean: bin
// 6, between 2 and 10, has t = 0.5 and a weight of sqrt(0.0032 * 0.338), about 0.033. Inner
// anchors are written by both neighbouring segments with the same value, and bins outside 1 to 511
// keep the zero set first.
void buildWeights(float* wt) {
    const float bin[8] = {1, 2, 10, 43, 100, 200, 300, 511};
    const float val[8] = {5.9e-6f, 0.0032f, 0.338f, 0.9f, 0.472f, 0.386f, 0.216f, 0.054f};
    for (int k = 0; k < kBins; ++k) wt[k] = 0.0f;
    for (int s = 0; s < 7; ++s)
        for (int k = static_cast<int>(bin[s]); k <= static_cast<int>(bin[s + 1]); ++k) {
            const float t = (static_cast<float>(k) - bin[s]) / (bin[s + 1] - bin[s]);
            wt[k] = std::pow(10.0f, std::log10(val[s]) + t * (std::log10(val[s + 1]) - std::log10(val[s])));
        }
}

// The bins of one band: the band table rises with the bin, so each band is one run of bins.
struct BandRun {
    int lo, hi;  // bins lo .. hi - 1
    const NlpBand* band;
    int index;
};

// The runs of the band table, found once at initialisation (the table never changes after).
BandRun gRuns[kBins];
// Zero until initialisation, in which case the loops over runs have nothing to visit.
int gRunCount = 0;

// Scans for stretches of equal band number and returns how many it stored. The runs point at the
// live gNlp.band entries, so later changes to a band's settings take effect without a rebuild,
// whereas a change to piBandTbl would need one. With the table built below the runs are bins 0-10,
// 11-42, 43-128 and 129-515.
int bandRuns(BandRun* runs) {
    int n = 0;
    for (int k = 0; k < kBins;) {
        const int b = gNlp.piBandTbl[k];
        int e = k + 1;
        while (e < kBins && gNlp.piBandTbl[e] == b) ++e;
        runs[n++] = {k, e, &gNlp.band[b], b};
        k = e;
    }
    return n;
}

}  // namespace

// Copies the two values at either end, which lack a full neighbourhood, and takes the running
// median of five elsewhere. n has to be a multiple of four: then last is n - 3 and every element
// is written, for example 2 to 513 when n is 516. src and dst must not overlap, because each
// median reads source values on both sides of the one it writes.
void Dsp_median5(const float* src, float* dst, int n) {
    const int last = ((n - 4) & ~3) + 1;
    dst[0] = src[0];
    dst[1] = src[1];
    dst[n - 2] = src[n - 2];
    dst[n - 1] = src[n - 1];
    // The median of five through minima and maxima: the larger of the pairs' minima and the
    // smaller of their maxima bracket it, and the fifth value is clamped between them.
    const auto median = [](auto a, auto b, auto c, auto d, auto e, auto lo, auto hi) {
        // For the neighbours 1, 5, 2, 4 and centre 9, f is max(1, 2) = 2 and g is min(5, 4) = 4,
        // and clamping 9 between them gives 4, the median of the five.
        const auto f = hi(lo(a, b), lo(c, d));
        const auto g = lo(hi(a, b), hi(c, d));
        return hi(lo(e, f), lo(hi(e, f), g));
    };
    int i = 2;
#if defined(__x86_64__)
    const auto vmin = [](__m128 x, __m128 y) { return _mm_min_ps(x, y); };
    const auto vmax = [](__m128 x, __m128 y) { return _mm_max_ps(x, y); };
    for (; i + 3 <= last; i += 4)
        _mm_storeu_ps(dst + i, median(_mm_loadu_ps(src + i - 2), _mm_loadu_ps(src + i - 1), _mm_loadu_ps(src + i + 1),
                                      _mm_loadu_ps(src + i + 2), _mm_loadu_ps(src + i), vmin, vmax));
#endif
    const auto smin = [](float x, float y) { return std::min(x, y); };
    const auto smax = [](float x, float y) { return std::max(x, y); };
    // On x86-64 with n a multiple of four the registers have already covered the whole range, so
    // this loop finds nothing left.
    for (; i <= last; ++i) dst[i] = median(src[i - 2], src[i - 1], src[i + 1], src[i + 2], src[i], smin, smax);
}

// Sets only what this module owns: the far-end variants of the band levels, the tables and the
// starting state. The ordinary band levels and the nr and ecv settings are not filled in here, yet
// qkmaec2Nlp reads them on each call.
void qkmaec2Nlp_init() {
    const float curFe[4] = {p10(0.55), p10(0.4), p10(0.25), p10(-0.25)};
    const float dcyFe[4] = {p10(-0.3), p10(-0.4), p10(-0.45), p10(-0.3)};
    const float echoFe[4] = {0.98f, 0.95f, 0.93f, 0.95f};
    for (int b = 0; b < kBands; ++b) {
        gNlp.band[b].fEsCurLevFe = curFe[b];
        gNlp.band[b].fEsDcyLevFe = dcyFe[b];
        gNlp.band[b].fEchoDcyFe = echoFe[b];
    }
    for (int k = 0; k < kBins; ++k) {
        // 46.875 Hz is 48000 / 1024. The upper edges are inclusive, so bin 128, at exactly 6000
        // Hz, still belongs to band 2.
        const float f = 46.875f * static_cast<float>(k);
        gNlp.piBandTbl[k] = f <= 500.0f ? 0 : f <= 2000.0f ? 1 : f <= 6000.0f ? 2 : 3;
    }
    // Has to follow the loop above, since the runs are cut from the finished band table.
    gRunCount = bandRuns(gRuns);
    buildWeights(gNlp.wt);
    Ring_init(&gNlp.cnRing, kWin, gNlp.cnStore);
    gNlp.nNoiseSeed = 1;
    gNlp.fSpeechWgt = 0.0f;
    gNlp.fPeakEchoSnr = gNlp.fPeakNoiseSnr = 0.0f;
    // Unity until a call measures noise power above kFltMin; calls that do not simply keep the
    // last gain.
    gNlp.fNoiseGain = 1.0f;
    gNlp.fFeAct = 0.0f;
}

// Runs the whole chain for one frame. The order is binding: the noise floor feeds the speech
// detector and the noise gain, these feed the reduction, the limited gains feed the mute check,
// and the comfort noise fills what all of them removed.
void qkmaec2Nlp() {
    // Blend factor between the two sets of settings: 0 selects the ordinary levels, 1 the far-end
    // ones.
    const float a = gNlp.fFeAct;
    // Read before the detector updates it, so the weight used throughout this call is the one the
    // previous call left; speech found now changes the subtraction and reduction from the next
    // call on.
    const float g = gNlp.fSpeechWgt;
    float* X = gBuf.resSpec;
    const float* Y = gNlp.pfResMag;
    const float* F = gBuf.estMag;
    const float* G = gBuf.feMag;
    const float* w = gTail.fChWeight;
    const NrModeEntry& nr = gNlp.nr;
    std::memcpy(gNlp.pfResMag, gBuf.resMag, sizeof(float) * kBins);

    // Echo estimate.
    static float Q[kBins], S[kBins];
    int k1 = 0;
#if defined(__x86_64__)
    {
        // Both branches four bins a register, each the scalar expression term for term.
        static_assert(kBins % 4 == 0, "whole registers of bins");
        const __m128 w0 = _mm_set1_ps(sq(w[0])), w1 = _mm_set1_ps(sq(w[1])), w2 = _mm_set1_ps(sq(w[2]));
        const __m128 emin = _mm_set1_ps(sq(gNlp.fEsErleMin)), nfe = _mm_set1_ps(-sq(gNlp.fEsFeLev));
        const __m128 zero = _mm_setzero_ps();
        for (; k1 < kBins; k1 += 4) {
            const __m128 B = _mm_add_ps(_mm_add_ps(_mm_mul_ps(w0, _mm_loadu_ps(gAdf.fErl[0] + k1)),
                                                   _mm_mul_ps(w1, _mm_loadu_ps(gAdf.fErl[1] + k1))),
                                        _mm_mul_ps(w2, _mm_loadu_ps(gAdf.fErl[2] + k1)));
            const __m128 f = _mm_loadu_ps(F + k1), gk = _mm_loadu_ps(G + k1);
            const __m128 f2 = _mm_mul_ps(f, f);
            const __m128 pos = _mm_mul_ps(vmaxq(emin, B), f2);
            // The plain maximum is enough here, because its second operand is the constant zero
            // and so can never be NaN.
            const __m128 neg = _mm_add_ps(_mm_max_ps(_mm_mul_ps(_mm_mul_ps(nfe, B), _mm_mul_ps(gk, gk)), zero), f2);
            _mm_storeu_ps(Q + k1, _mm_sqrt_ps(vchoose(_mm_cmpge_ps(B, zero), pos, neg)));
        }
    }
#endif
    for (int k = k1; k < kBins; ++k) {
        // The sign of the combined gain B picks the reference. A non-negative B scales the echo
        // estimate, with fEsErleMin as the lowest gain: B = 0.04 and a minimum of 0.1 give Q = 0.2
        // * F. A negative B is a power gain on the far-end spectrum, added to the estimate's own
        // power: B = -0.04, fEsFeLev = 1, G = 10 and F = 1 give sqrt(4 + 1), about 2.24.
        const float B = sq(w[0]) * gAdf.fErl[0][k] + sq(w[1]) * gAdf.fErl[1][k] + sq(w[2]) * gAdf.fErl[2][k];
        const float R = B >= 0.0f ? fmaxq(sq(gNlp.fEsErleMin), B) * sq(F[k])
                                  : fmaxq(-sq(gNlp.fEsFeLev) * B * sq(G[k]), 0.0f) + sq(F[k]);
        Q[k] = std::sqrt(R);
    }
    // Peak-holding smoothing up the bins, then down them.
    // Per band run, its settings taken once, so that the loops over its bins vectorise.
    const BandRun* runs = gRuns;
    const int nRuns = gRunCount;
    // The coefficients are spread out per bin so that the smoothing can run over the full spectrum
    // in one pass and carry a peak across band edges.
    static float coef[kBins], up[kBins];
    for (int r = 0; r < nRuns; ++r)
        for (int k = runs[r].lo; k < runs[r].hi; ++k) coef[k] = runs[r].band->fEsSmooth;
    Dsp_peakSmooth(coef, Q, up, kBins, true);
    Dsp_peakSmooth(coef, up, S, kBins, false);
    for (int r = 0; r < nRuns; ++r) {
        const NlpBand& bd = *runs[r].band;
        const float cur = a * bd.fEsCurLevFe + (1.0f - a) * bd.fEsCurLev;
        const float dcy = a * bd.fEsDcyLevFe + (1.0f - a) * bd.fEsDcyLev;
        const float ech = (1.0f - a) * bd.fEchoDcy + a * bd.fEchoDcyFe;
        const float holdDcy = bd.fEchoHoldDcy;
        const int32_t holdCnt = bd.nEchoHoldCntTh;
        float* __restrict est = gNlp.pfEchoEst;
        float* __restrict hold = gNlp.pfEchoHold;
        int32_t* __restrict cnt = gNlp.piHoldCnt;
        int k = runs[r].lo;
#if defined(__x86_64__)
        {
            const __m128 vc = _mm_set1_ps(cur), vd = _mm_set1_ps(dcy), ve = _mm_set1_ps(ech), vh = _mm_set1_ps(holdDcy);
            const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi32(1), vn = _mm_set1_epi32(holdCnt);
            // Runs need not be a multiple of four long: the first has 11 bins, so two registers
            // cover eight and the scalar loop takes the other three.
            for (; k + 4 <= runs[r].hi; k += 4) {
                const __m128 h = _mm_loadu_ps(hold + k), sk = _mm_loadu_ps(S + k);
                const __m128i n = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cnt + k));
                _mm_storeu_ps(est + k, _mm_add_ps(_mm_mul_ps(vc, sk), _mm_mul_ps(vd, h)));
                const __m128 keep = _mm_cmpge_ps(h, sk);
                const __m128i live = _mm_cmpgt_epi32(n, zero);  // n >= 1, n > 0
                const __m128 fac = vchoose(_mm_castsi128_ps(live), vh, ve);
                _mm_storeu_ps(hold + k, vchoose(keep, _mm_mul_ps(h, fac), sk));
                const __m128i down = vchoosei(live, _mm_sub_epi32(n, one), n);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(cnt + k), vchoosei(_mm_castps_si128(keep), down, vn));
            }
        }
#endif
        for (; k < runs[r].hi; ++k) {
            const float h = hold[k];
            const int32_t n = cnt[k];
            // Uses the hold as the previous call left it, so the estimate is the present echo plus
            // a share of the earlier tail. Updating the hold first would count a new peak twice.
            est[k] = cur * S[k] + dcy * h;
            const bool keep = h >= S[k];
            // A louder echo restarts the hold and its counter; otherwise the hold fades by holdDcy
            // until the counter runs out and by ech from then on. With a count of 2, holdDcy = 1
            // and ech = 0.5, a single peak of 8 is held as 8, 8, 8, 4, 2 over successive calls.
            hold[k] = keep ? h * (n >= 1 ? holdDcy : ech) : S[k];
            cnt[k] = keep ? (n > 0 ? n - 1 : n) : holdCnt;
        }
    }

    // Noise floor.
    float* N = gNlp.pfNoiseFloor;
    // Takes the loudest weighted channel in each bin rather than the sum, so the floor follows
    // whichever microphone contributes most noise.
    for (int k = 0; k < kBins; ++k)
        N[k] = fmaxq(fmaxq(w[0] * gNoise.share[0].pfNoiseSpec[k], w[1] * gNoise.share[1].pfNoiseSpec[k]),
                         w[2] * gNoise.share[2].pfNoiseSpec[k]);
    const bool bt = gBt.iBtFlg[0] || gBt.iBtFlg[1] || gBt.iBtFlg[2];
    // One flagged channel is enough to switch to the Bluetooth ceiling. trunc drops the fraction
    // towards zero, so -72.6 dB becomes -72 dB.
    const float Lceil = std::trunc(bt ? kNiMaxRmsDbBTN : nr.fNiMaxRmsDb);
    AEC_TRACE("fNiMaxRmsDbBTN fNiMaxRmsDb : % f % f", kNiMaxRmsDbBTN, nr.fNiMaxRmsDb);
    // (The weighted noise power is summed below, beside the speech detector's maxima.)

    // Speech detection.
    if (gNoise.share[0].iUpdated || gNoise.share[1].iUpdated || gNoise.share[2].iUpdated) {
        // The peaks are ratios to the old noise floor, so they mean nothing once a spectrum has
        // been renewed. Clearing the flags makes each update reset them only once.
        gNlp.fPeakEchoSnr = gNlp.fPeakNoiseSnr = 0.0f;
        for (sNoiseShare& sh : gNoise.share) sh.iUpdated = 0;
    }
    // Detection threshold for the echo ratio, rising from 1 with no far end to about 1.26 with a
    // fully active one.
    const float ts = (1.0f - a) * kSpThrNoFe + a * p10(0.1);
    // The bins' ratios four a register, then their maxima in bin order.
    static float rv[kBins], ru[kBins];
    const float uLev = kVadGain * nr.fNrVadLev, vLev = kVadGain * gNlp.fEsVadLev;
    int k0 = 0;
#if defined(__x86_64__)
    {
        const __m128 ul = _mm_set1_ps(uLev), vl = _mm_set1_ps(vLev), lo = _mm_set1_ps(kFltMin);
        const __m128 tsv = _mm_set1_ps(ts), nrv = _mm_set1_ps(kNrThr);
        const auto choose = [](__m128 on, __m128 a, __m128 b) {
            return _mm_or_ps(_mm_and_ps(on, a), _mm_andnot_ps(on, b));
        };
        for (; k0 + 4 <= 513; k0 += 4) {
            const __m128 U = _mm_mul_ps(ul, _mm_loadu_ps(N + k0));
            const __m128 V = _mm_add_ps(_mm_mul_ps(vl, _mm_loadu_ps(gNlp.pfEchoEst + k0)), U);
            const __m128 y = _mm_loadu_ps(Y + k0);
            _mm_storeu_ps(rv + k0, choose(_mm_cmpgt_ps(V, lo), _mm_div_ps(y, V), tsv));
            _mm_storeu_ps(ru + k0, choose(_mm_cmpgt_ps(U, lo), _mm_div_ps(y, U), nrv));
        }
    }
#endif
    for (int k = k0; k <= 512; ++k) {
        const float U = uLev * N[k];
        const float V = vLev * gNlp.pfEchoEst[k] + U;
        // A vanishing denominator yields the threshold itself. The tests further down are strict,
        // so such a bin cannot raise a detection on its own, and the division by zero is avoided.
        rv[k] = V > kFltMin ? Y[k] / V : ts;
        ru[k] = U > kFltMin ? Y[k] / U : kNrThr;
    }
    // The weighted noise power and the two maxima, eight bins a step: the power in two four-float
    // sums that meet at the end, the maxima (which any order gives alike) four a register.
    float wp = 0.0f, pv = 0.0f, pu = 0.0f;
    int kw = 0;
#if defined(__x86_64__)
    {
        __m128 w0 = _mm_setzero_ps(), w1 = _mm_setzero_ps(), v = _mm_setzero_ps(), u = _mm_setzero_ps();
        for (; kw + 8 <= 513; kw += 8) {
            const __m128 n0 = _mm_loadu_ps(N + kw), n1 = _mm_loadu_ps(N + kw + 4);
            w0 = _mm_add_ps(w0, _mm_mul_ps(_mm_loadu_ps(gNlp.wt + kw), _mm_mul_ps(n0, n0)));
            w1 = _mm_add_ps(w1, _mm_mul_ps(_mm_loadu_ps(gNlp.wt + kw + 4), _mm_mul_ps(n1, n1)));
            v = simd::vmaxq(simd::vmaxq(v, _mm_loadu_ps(rv + kw)), _mm_loadu_ps(rv + kw + 4));
            u = simd::vmaxq(simd::vmaxq(u, _mm_loadu_ps(ru + kw)), _mm_loadu_ps(ru + kw + 4));
        }
        alignas(16) float lanes[3][4];
        _mm_store_ps(lanes[0], _mm_add_ps(w0, w1));
        _mm_store_ps(lanes[1], v);
        _mm_store_ps(lanes[2], u);
        wp = (lanes[0][0] + lanes[0][1]) + (lanes[0][2] + lanes[0][3]);
        for (int l = 0; l < 4; ++l) {
            pv = fmaxq(pv, lanes[1][l]);
            pu = fmaxq(pu, lanes[2][l]);
        }
    }
#endif
    // The registers stop at bin 511, which leaves bin 512, the last real one, for this loop.
    for (int k = kw; k <= 512; ++k) {
        wp += gNlp.wt[k] * sq(N[k]);
        pv = fmaxq(pv, rv[k]);
        pu = fmaxq(pu, ru[k]);
    }
    for (int k = 513; k < kBins; ++k) wp += gNlp.wt[k] * sq(N[k]);
    // The sum covers one half of a symmetric spectrum and is doubled on the next line. Bins 0 and
    // 512 have no mirror image, so half of each is taken out first.
    wp -= 0.5f * gNlp.wt[0] * sq(N[0]) + 0.5f * gNlp.wt[512] * sq(N[512]);
    gNlp.fNoiseWPow = 2.0f * wp / (1024.0f * 1024.0f * kWinNorm);
    // Scales the noise down to the ceiling and never up. Weighted noise at -60 dB against a
    // ceiling of -75 dB gives 10^(-15/20), about 0.18, while noise below the ceiling gives 1. The
    // test keeps the logarithm away from zero.
    if (gNlp.fNoiseWPow > kFltMin)
        gNlp.fNoiseGain = std::pow(10.0f, fminq(Lceil - 10.0f * std::log10(gNlp.fNoiseWPow), 0.0f) / 20.0f);
    const float peakDcy = p10(-0.012);
    // A new maximum is taken at once, and an old one fades by about 2.7 percent a call, which
    // bridges short gaps in speech.
    gNlp.fPeakEchoSnr = fmaxq(pv, peakDcy * gNlp.fPeakEchoSnr);
    gNlp.fPeakNoiseSnr = fmaxq(pu, peakDcy * gNlp.fPeakNoiseSnr);
    gNlp.iNoiseVadFlg = gNlp.fPeakNoiseSnr > kNrThr;
    if (gNlp.fPeakEchoSnr > ts) {
        gNlp.iSpeechFlg = 1;
        gNlp.fSpeechWgt = 1.0f;
    } else {
        gNlp.iSpeechFlg = 0;
        // The weight jumps to 1 on detection but leaves slowly: it takes 14 calls without speech
        // to fall below one half.
        gNlp.fSpeechWgt *= kSpDcy;
    }

    // Echo subtraction (a power).
    float* C = gNlp.pfClean;
    const float Lv = sq(gNlp.fEsLev) * sq(kEsLevGain);
    AEC_TRACE("piBandTbl = %X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(gNlp.piBandTbl)));
    for (int r = 0; r < nRuns; ++r) {
        const NlpBand& bd = *runs[r].band;
        // As g goes from 0 to 1 the subtraction level moves linearly from the plain one to that
        // scaled by the squared speech offset; an offset of 0.5 subtracts a quarter of the echo
        // power during full speech.
        const float lev = (sq(bd.fVadEsOfst) * Lv * g + (1.0f - g) * Lv) * sq(bd.fEsLev);
        for (int k = runs[r].lo; k < runs[r].hi; ++k) {
            const float v = sq(Y[k]) - lev * sq(gNlp.pfEchoEst[k]);
            C[k] = v > 0.0f ? v : 0.0f;  // fmaxq(v, 0)
        }
    }

    // Noise reduction.
    const float ng = gNlp.fNoiseGain;
    float F2 = sq(nr.fNgLevOfst) * sq(ng);
    const float agc = std::pow(kOutGain, (1.0f - g) * nr.fNrAgcIgnoreVadOff + g * nr.fNrAgcIgnoreVadOn);
    const float thr = sq(nr.fNgThresh) * (g * sq(nr.fVadNgOfst) + 1.0f - g);
    // Dividing by the squared noise gain makes the reduction stronger the further the noise lies
    // above its ceiling. The lower limit guards against a gain that has underflowed to zero.
    float nrf = (sq(nr.fNrLev) / fmaxq(sq(ng), kFltMin)) * (g * sq(nr.fVadNrOfst) + 1.0f - g);
    if (agc > 1.0f) {
        F2 /= sq(agc);
        nrf *= sq(agc);
    }
    gNlp.fFloorPow = F2;
    // Maps a gain between F2 and 1 onto 0 to 1 for the extra suppression below. When F2 is 1 or
    // more there is no such span, and the zero switches that suppression off.
    const float inv = F2 < 1.0f ? 1.0f / (1.0f - F2) : 0.0f;
    const float ngd2 = sq(nr.fNgDcy);
    const EcvModeEntry& ecv = gNlp.ecv;
    static float Ssm[kBins], G2[kBins], C2[kBins];
    // Each bin's sum runs over the kernel's taps in order, four bins a register. The spectrum is
    // padded with zeros, whose terms (+0, the taps are finite) leave every sum as it is: the
    // sums are never -0, the clean powers being +0 or above.
    static float Cp[kBins + 8];
    for (int k = 0; k < 4; ++k) Cp[k] = Cp[kBins + 4 + k] = 0.0f;
    std::memcpy(Cp + 4, C, sizeof(float) * kBins);
    for (int r = 0; r < nRuns; ++r) {
        const float* K = kKernel[runs[r].index];
        const int lo = runs[r].lo, hi = runs[r].hi;
        int k = lo;
#if defined(__x86_64__)
        for (; k + 4 <= hi; k += 4) {
            __m128 sum = _mm_setzero_ps();
            for (int j = 0; j < 8; ++j) sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(K[j]), _mm_loadu_ps(Cp + k + j)));
            _mm_storeu_ps(Ssm + k, sum);
        }
#endif
        for (; k < hi; ++k) {
            float sum = 0.0f;
            for (int j = 0; j < 8; ++j) sum += K[j] * Cp[k + j];
            Ssm[k] = sum;
        }
    }
    int k2 = 0;
#if defined(__x86_64__)
    {
        const __m128 vd = _mm_set1_ps(ngd2), vt = _mm_set1_ps(thr), vf = _mm_set1_ps(F2), vr = _mm_set1_ps(nrf);
        const __m128 one = _mm_set1_ps(1.0f), tiny = _mm_set1_ps(kTiny);
        for (; k2 < kBins; k2 += 4) {
            const __m128 sm = _mm_loadu_ps(Ssm + k2), hd = _mm_loadu_ps(gNlp.pfSmHold + k2);
            const __m128 nk = _mm_loadu_ps(N + k2), n2 = _mm_mul_ps(nk, nk);
            __m128 Ah = vmaxq(sm, hd);
            _mm_storeu_ps(gNlp.pfSmHold + k2, vmaxq(sm, _mm_mul_ps(vd, hd)));
            const __m128 T = vchoose(_mm_cmpgt_ps(Ah, _mm_mul_ps(vt, n2)), one, vf);
            __m128 Nn = _mm_mul_ps(vr, n2);
            const __m128 none = _mm_cmple_ps(Nn, tiny);
            Nn = vchoose(none, one, Nn);
            Ah = vchoose(none, one, Ah);
            const __m128 g2 = vmaxq(T, vminq(one, _mm_div_ps(Ah, Nn)));
            _mm_storeu_ps(G2 + k2, g2);
            _mm_storeu_ps(C2 + k2, _mm_mul_ps(_mm_loadu_ps(C + k2), g2));
        }
    }
#endif
    for (int k = k2; k < kBins; ++k) {
        // The held value enters before it decays, so a bin stays open a little after its power has
        // dropped.
        float Ah = fmaxq(Ssm[k], gNlp.pfSmHold[k]);
        gNlp.pfSmHold[k] = fmaxq(Ssm[k], ngd2 * gNlp.pfSmHold[k]);
        // Above the gate the lower bound is 1 and the bin passes untouched; below it the gain may
        // fall as far as F2. With N = 1, thr = 4, nrf = 16 and F2 = 0.01, a power of 5 passes with
        // gain 1, while a power of 2 gets 2 / 16 = 0.125.
        const float T = Ah > thr * sq(N[k]) ? 1.0f : F2;
        float Nn = nrf * sq(N[k]);
        if (Nn <= kTiny) {
            // With practically no noise there is nothing to reduce, and setting both terms to 1
            // gives a gain of 1 instead of a division by nearly zero.
            Nn = 1.0f;
            Ah = 1.0f;
        }
        G2[k] = fmaxq(T, fminq(1.0f, Ah / Nn));
        C2[k] = C[k] * G2[k];
    }
    // fECVEn works as a mode number: below 0.5 the stage is skipped, below 1.5 it compares two
    // running averages, below 2.5 two decaying peaks, and above that the squares of those peaks.
    // All but the first compare a short-term with a long-term level of the reduced power.
    if (ecv.fECVEn < 0.5f) {
        for (int k = 0; k < kBins; ++k) C[k] = std::sqrt(C2[k]);
    } else {
        int k = 0;
#if defined(__x86_64__)
        const bool linear = ecv.fECVEn < 1.5f, plain = ecv.fECVEn < 2.5f;
        const __m128 sd = _mm_set1_ps(ecv.fShortDcy), ld = _mm_set1_ps(ecv.fLongDcy), off = _mm_set1_ps(ecv.fOffset);
        const __m128 sg = _mm_set1_ps(1.0f - ecv.fShortDcy), lg = _mm_set1_ps(1.0f - ecv.fLongDcy);
        const __m128 one = _mm_set1_ps(1.0f), tiny = _mm_set1_ps(kTiny), vi = _mm_set1_ps(inv), vf = _mm_set1_ps(F2);
        for (; k < kBins; k += 4) {
            const __m128 c2 = _mm_loadu_ps(C2 + k), g2 = _mm_loadu_ps(G2 + k);
            __m128 sh = _mm_loadu_ps(gNlp.pfEcvShort + k), lo = _mm_loadu_ps(gNlp.pfEcvLong + k);
            if (linear) {
                sh = _mm_add_ps(sh, _mm_mul_ps(_mm_sub_ps(c2, sh), sg));
                lo = _mm_add_ps(lo, _mm_mul_ps(_mm_sub_ps(c2, lo), lg));
            } else {
                sh = vmaxq(_mm_mul_ps(off, c2), _mm_mul_ps(sd, sh));
                lo = vmaxq(c2, _mm_mul_ps(ld, lo));
            }
            _mm_storeu_ps(gNlp.pfEcvShort + k, sh);
            _mm_storeu_ps(gNlp.pfEcvLong + k, lo);
            const __m128 r = plain ? _mm_div_ps(sh, _mm_add_ps(lo, tiny))
                                   : _mm_div_ps(_mm_mul_ps(sh, sh), _mm_add_ps(_mm_mul_ps(lo, lo), tiny));
            const __m128 G3 = _mm_mul_ps(
                _mm_add_ps(one, _mm_mul_ps(_mm_mul_ps(_mm_sub_ps(vminq(one, r), one), vi), _mm_sub_ps(g2, vf))), g2);
            _mm_storeu_ps(C + k, _mm_sqrt_ps(_mm_mul_ps(_mm_loadu_ps(C + k), G3)));
        }
#endif
        for (; k < kBins; ++k) {
            if (ecv.fECVEn < 1.5f) {
                gNlp.pfEcvShort[k] += (C2[k] - gNlp.pfEcvShort[k]) * (1.0f - ecv.fShortDcy);
                gNlp.pfEcvLong[k] += (C2[k] - gNlp.pfEcvLong[k]) * (1.0f - ecv.fLongDcy);
            } else {
                gNlp.pfEcvShort[k] = fmaxq(ecv.fOffset * C2[k], ecv.fShortDcy * gNlp.pfEcvShort[k]);
                gNlp.pfEcvLong[k] = fmaxq(C2[k], ecv.fLongDcy * gNlp.pfEcvLong[k]);
            }
            const float r = ecv.fECVEn < 2.5f ? gNlp.pfEcvShort[k] / (gNlp.pfEcvLong[k] + kTiny)
                                              : sq(gNlp.pfEcvShort[k]) / (sq(gNlp.pfEcvLong[k]) + kTiny);
            // The cut by r applies in proportion to how open the bin is: at G2 = 1 the result is
            // r, at G2 = F2 it stays F2. With F2 = 0.1, G2 = 0.55 and r = 0.5 the bin is half
            // open, so the factor is 0.75 and G3 is about 0.41.
            const float G3 = (1.0f + (fminq(1.0f, r) - 1.0f) * inv * (G2[k] - F2)) * G2[k];
            // C still holds the power from before the noise reduction; G3 already contains G2, so
            // starting from C2 here would apply that gain twice. From this line on C is a
            // magnitude.
            C[k] = std::sqrt(C[k] * G3);
        }
    }
    for (int k = 0; k < kBins; ++k) C[k] *= kOutGain;

    // Gains.
    static float Gr[kBins], Gm[kBins];
    for (int k = 0; k < kBins; ++k) Gr[k] = kGainScale * C[k] / (Y[k] + kTiny);
    if (kMedianEn) Dsp_median5(Gr, Gm, kBins);
    else std::memcpy(Gm, Gr, sizeof Gm);
    float* P = gNlp.pfGainPrev;
    static_assert(kBins % 4 == 0 && kLimitEn, "whole registers of limited gains");
#if defined(__x86_64__)
    {
        // Four bins a register, each lane the steps of the scalar form; the gains doubled up for
        // the pairs.
        const __m128 atk = _mm_set1_ps(nr.fSsAtkLin), atkDb = _mm_set1_ps(nr.fSsAtkdB);
        const __m128 dcy = _mm_set1_ps(nr.fSsDcyLin), dcyDb = _mm_set1_ps(nr.fSsDcydB);
        for (int kg = 0; kg < kBins; kg += 4) {
            const __m128 p = _mm_loadu_ps(P + kg);
            // Limits how far a gain may move from the previous call's, taking the wider of an
            // additive and a multiplicative step each way. The additive step lets a gain climb
            // back from zero, where a factor alone would hold it. With p = 0.1, a rise of 0.05 or
            // a factor of 2 allows at most 0.2. The local g hides the speech weight inside this
            // block.
            const __m128 g = vmaxq(vminq(_mm_loadu_ps(Gm + kg), vmaxq(_mm_add_ps(p, atk), _mm_mul_ps(p, atkDb))),
                                   vminq(_mm_sub_ps(p, dcy), _mm_mul_ps(p, dcyDb)));
            _mm_storeu_ps(P + kg, g);
            // Doubling each gain matches the layout of alternating real and imaginary parts, so
            // both are scaled alike and the phase is kept.
            _mm_storeu_ps(X + 2 * kg, _mm_mul_ps(_mm_loadu_ps(X + 2 * kg), _mm_unpacklo_ps(g, g)));
            _mm_storeu_ps(X + 2 * kg + 4, _mm_mul_ps(_mm_loadu_ps(X + 2 * kg + 4), _mm_unpackhi_ps(g, g)));
            _mm_storeu_ps(C + kg, _mm_mul_ps(_mm_loadu_ps(Y + kg), g));
        }
    }
#else
    for (int k = 0; k < kBins; ++k) {
        float Gk = Gr[k];
        if (kLimitEn)
            Gk = fmaxq(fminq(Gm[k], fmaxq(P[k] + nr.fSsAtkLin, P[k] * nr.fSsAtkdB)),
                           fminq(P[k] - nr.fSsDcyLin, P[k] * nr.fSsDcydB));
        P[k] = Gk;
        X[2 * k] *= Gk;
        X[2 * k + 1] *= Gk;
        // C now becomes the magnitude actually left in the output, which the comfort noise below
        // relies on.
        C[k] = Y[k] * Gk;
    }
#endif

    // Mute check.
    const int lo = static_cast<int>(static_cast<float>(kMuteBinLoNoFe) * (1.0f - a) + static_cast<float>(kMuteBinLoFe) * a);
    const int hi = kMuteBinHi;
    // The bins' squared gains side by side, then their sum in bin order.
    static float gn2[512];
    if (F2 > 0.0f) {
        for (int k = 0; k < 512; ++k) {
            // Gains at or above F2 all count as 1, so the mean square shows how far the frame sits
            // below the floor and not how loud its open bins are.
            const float gn = fminq(P[k], F2) / F2;
            gn2[k] = gn * gn;
        }
    } else {
        // With no floor the mean square becomes 1, while the mute threshold reaches about 0.25 at
        // most for a far-end activity of 0 to 1, so such a frame is not muted.
        for (float& v : gn2) v = 1.0f;
    }
    // Their sum in eight running sums (every eighth bin), added pairwise at the end.
    float part[8] = {};
    for (int k = 0; k < 512; k += 8)
        for (int l = 0; l < 8; ++l) part[l] += gn2[k + l];
    const float ms = ((part[0] + part[4]) + (part[1] + part[5])) + ((part[2] + part[6]) + (part[3] + part[7]));
    int open = 0;
    for (int k = lo < 0 ? 0 : lo; k <= hi && k < 512; ++k) open += P[k] >= kMuteFloorScale * F2;
    // The held mean square falls by a factor of 0.9025 a call at the fastest, so muting sets in
    // late: from 1 it takes 23 calls to drop under a threshold of 0.1. A rise counts at once. The
    // open-bin fraction on the next line has a decay of zero and therefore no memory.
    gNlp.fGainMs = fmaxq(ms / 512.0f, sq(kMuteDcy) * gNlp.fGainMs);
    gNlp.fGainFrac = fmaxq(static_cast<float>(open) / static_cast<float>(hi - lo), kMuteCntDcy * gNlp.fGainFrac);
    // Recent speech lowers both thresholds and far-end activity raises them, so muting is hardest
    // during speech and easiest during echo.
    gNlp.fMuteThrMs = (g * p10(-0.5) + 1.0f - g) * ((1.0f - a) * sq(p10(-0.5)) + a * sq(p10(-0.3)));
    gNlp.fMuteThrFrac = (g * 0.5f + 1.0f - g) * ((1.0f - a) * 0.4f + a * 0.9f);
    gNlp.iMuteMsFlg = gNlp.fMuteThrMs > gNlp.fGainMs;
    gNlp.iMuteFracFlg = gNlp.fMuteThrFrac > gNlp.fGainFrac;
    // Both measures must agree before the frame is cleared. Clearing C as well lets the comfort
    // noise fill the whole gap, while pfGainPrev is left alone so that the gains resume from where
    // they were.
    if (gNlp.iMuteMsFlg && gNlp.iMuteFracFlg) {
        std::memset(X, 0, sizeof(float) * kFftFloats);
        std::memset(C, 0, sizeof(float) * kBins);
    }

    // Comfort noise.
    static float cn[kBlock], frame[1024 + 8], Xn[kFftFloats], work[1024 + 8];
    // The generator's sequence in four interleaved chains, each four steps at a time (the
    // four-step multiplier and increment, modulo 2^32), so that the chains' steps overlap.
    constexpr uint32_t kA = 1103515245u, kC = 12345u;
    constexpr uint32_t kA4 = kA * kA * kA * kA, kC4 = kC * (kA * kA * kA + kA * kA + kA + 1u);
    static_assert(kBlock % 4 == 0, "whole groups of four samples");
    uint32_t seeds[4];
    uint32_t seed = gNlp.nNoiseSeed;
    for (uint32_t& v : seeds) v = seed = seed * kA + kC;
    const auto noise = [](uint32_t v) {
        // Takes 15 bits from the upper half of the state, giving values from -kCnAmp up to just
        // below +kCnAmp; 16384 maps to zero.
        return (static_cast<float>((v >> 16) & 0x7FFF) * (1.0f / 32768.0f) - 0.5f) * (2.0f * kCnAmp);
    };
    for (int i = 0; i < kBlock; i += 4)
        for (int l = 0; l < 4; ++l) {
            cn[i + l] = noise(seeds[l]);
            // The last group is not stepped on, so seeds[3] ends as the state of the block's final
            // sample and the next call continues the same single sequence.
            if (i + 4 < kBlock) seeds[l] = seeds[l] * kA4 + kC4;
        }
    gNlp.nNoiseSeed = seeds[3];
    Ring_writeBlk(&gNlp.cnRing, cn, kBlock);
    // The new block is written first so that it is part of this frame. The 768 windowed samples
    // are then extended with 256 zeros to the 1024 points of the transform.
    Ring_peekMul(&gNlp.cnRing, Aec_window(), frame, kWin, 0);
    std::memset(frame + kWin, 0, sizeof(float) * 256);
    Dsp_rfft(frame, Xn, 1024, work);
    const float cnLev = ng * nr.fNiLevOfst;
#if defined(__x86_64__)
    {
        // Four bins a register, each lane the steps of the scalar form; the levels doubled up
        // for the pairs.
        const __m128 lev = _mm_set1_ps(cnLev), zero = _mm_setzero_ps();
        for (int kc = 0; kc < kBins; kc += 4) {
            // Adds only what is missing between the output and the target noise level, with the
            // input magnitude as a cap. A target of 0.5, an input of 2 and an output of 0.2 give
            // 0.3; an input of 0.4 would give 0.2, and an output already above the target gets
            // nothing.
            const __m128 m = vmaxq(
                _mm_sub_ps(vminq(_mm_mul_ps(lev, _mm_loadu_ps(N + kc)), _mm_loadu_ps(Y + kc)), _mm_loadu_ps(C + kc)), zero);
            _mm_storeu_ps(X + 2 * kc,
                          _mm_add_ps(_mm_loadu_ps(X + 2 * kc), _mm_mul_ps(_mm_unpacklo_ps(m, m), _mm_loadu_ps(Xn + 2 * kc))));
            _mm_storeu_ps(X + 2 * kc + 4, _mm_add_ps(_mm_loadu_ps(X + 2 * kc + 4),
                                                     _mm_mul_ps(_mm_unpackhi_ps(m, m), _mm_loadu_ps(Xn + 2 * kc + 4))));
        }
    }
#else
    for (int k = 0; k < kBins; ++k) {
        const float M = fmaxq(fminq(cnLev * N[k], Y[k]) - C[k], 0.0f);
        X[2 * k] += M * Xn[2 * k];
        X[2 * k + 1] += M * Xn[2 * k + 1];
    }
#endif
}

}  // namespace aec
