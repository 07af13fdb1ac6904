// Biquad cascades of the echo canceller: running them, their design and the equaliser fit
// (see dsp.h).
#include "dsp.h"

#include <cmath>
#include <cstring>

#include "dsp_isa.h"
#include "simd.h"

namespace aec {

namespace {
// Cascade of `sections` biquads. hist holds x1, x2 of the input, then y1, y2 of each section:
// a section's output history is the next section's input history, so every section of a sample
// is computed from the histories as they were before it, and they all move on afterwards.
void cascade(const float* src, float* dst, const float* coefs, float* hist, int n, int sections) {
    // The count is rounded up to whole groups of three: n = 4 processes 6 samples, so src and dst
    // must hold that many and the history moves on by 6.
    const int groups = (n + 2) / 3;
    for (int g = 0; g < groups * 3; ++g) {
        // Five entries limit the cascade to four sections.
        float v[5];  // the input, then each section's output
        v[0] = src[g];
        for (int s = 0; s < sections; ++s) {
            const float* c = coefs + 5 * s;
            const float* h = hist + 2 * s;
            v[s + 1] = c[0] * v[s] + c[1] * h[0] + c[2] * h[1] + c[3] * h[2] + c[4] * h[3];
        }
        // The older value is overwritten first, otherwise both history slots would end up with the
        // new sample.
        for (int s = 0; s <= sections; ++s) {
            hist[2 * s + 1] = hist[2 * s];
            hist[2 * s] = v[s];
        }
        // Written only after src[g] has been read, so dst may be the same buffer as src.
        dst[g] = v[sections];
    }
}
}  // namespace

// The history takes 2 * (sections + 1) floats: 4 here, 8 for three sections and 10 for four.
void Biquad_run(const float* src, float* dst, const float* coefs, float* hist, int n) {
    cascade(src, dst, coefs, hist, n, 1);
}
void Biquad_run3(const float* src, float* dst, const float* coefs, float* hist, int n) {
    cascade(src, dst, coefs, hist, n, 3);
}
void Biquad_run4(const float* src, float* dst, const float* coefs, float* hist, int n) {
    cascade(src, dst, coefs, hist, n, 4);
}

// Gives the result of running the two cascades one after the other. Each keeps its own 8-float
// history: the input history of the second is read from hist1, not taken from the last outputs in
// hist0, so the two need not agree on entry.
void Biquad_run3Serial(const float* src, float* dst, const float* coefs0, float* hist0, const float* coefs1,
                       float* hist1, int n) {
#if AEC_X86
    // The six sections in lanes 0..5 of two registers, lane s a sample behind lane s - 1: lane s
    // takes lane s - 1's output of the step before, so the sections of different samples overlap.
    // Each lane is the cascade's step term for term; a lane outside its samples keeps its state.
    const int count = (n + 2) / 3 * 3;
    // Lanes 6 and 7 have no section; their coefficients are 0 and their state is never stored
    // back.
    const auto lanes = [&](int k) {  // coefficient k of sections 0..3 and 4..7
        const auto at = [&](int s) { return s < 3 ? coefs0[5 * s + k] : s < 6 ? coefs1[5 * (s - 3) + k] : 0.0f; };
        return std::pair{_mm_set_ps(at(3), at(2), at(1), at(0)), _mm_set_ps(at(7), at(6), at(5), at(4))};
    };
    const auto hist = [&](int s, int j) {  // history j of section s: x1, x2, y1, y2
        return s < 3 ? hist0[2 * s + j] : s < 6 ? hist1[2 * (s - 3) + j] : 0.0f;
    };
    const auto [a0, b0] = lanes(0);
    const auto [a1, b1] = lanes(1);
    const auto [a2, b2] = lanes(2);
    const auto [a3, b3] = lanes(3);
    const auto [a4, b4] = lanes(4);
    // Input and output histories need separate registers here, although hist0 and hist1 share
    // slots between neighbouring sections: lane s + 1 runs a sample later, so its x1 is one sample
    // older than the y1 of lane s.
    __m128 ax1 = _mm_set_ps(hist(3, 0), hist(2, 0), hist(1, 0), hist(0, 0));
    __m128 ax2 = _mm_set_ps(hist(3, 1), hist(2, 1), hist(1, 1), hist(0, 1));
    __m128 ay1 = _mm_set_ps(hist(3, 2), hist(2, 2), hist(1, 2), hist(0, 2));
    __m128 ay2 = _mm_set_ps(hist(3, 3), hist(2, 3), hist(1, 3), hist(0, 3));
    __m128 bx1 = _mm_set_ps(0.0f, 0.0f, hist(5, 0), hist(4, 0));
    __m128 bx2 = _mm_set_ps(0.0f, 0.0f, hist(5, 1), hist(4, 1));
    __m128 by1 = _mm_set_ps(0.0f, 0.0f, hist(5, 2), hist(4, 2));
    __m128 by2 = _mm_set_ps(0.0f, 0.0f, hist(5, 3), hist(4, 3));
    __m128 ao = _mm_setzero_ps(), bo = _mm_setzero_ps();  // the outputs of the step before
    const __m128i idxA = _mm_set_epi32(3, 2, 1, 0), idxB = _mm_set_epi32(7, 6, 5, 4);
    const auto step = [&](int t, bool edge) {
        // Past the end a zero is fed instead of reading beyond src; lane 0 is masked off in those
        // steps.
        const __m128 in = _mm_set_ss(t < count ? src[t] : 0.0f);
        // Shifting by 4 bytes moves every output up one lane, and the new input sample fills lane
        // 0.
        const __m128 av = _mm_move_ss(_mm_castsi128_ps(_mm_slli_si128(_mm_castps_si128(ao), 4)), in);
        // Lane 4 continues the chain across the registers, taking the output of lane 3.
        const __m128 bv = _mm_move_ss(_mm_castsi128_ps(_mm_slli_si128(_mm_castps_si128(bo), 4)),
                                      _mm_shuffle_ps(ao, ao, _MM_SHUFFLE(3, 3, 3, 3)));
        const __m128 ay = _mm_add_ps(
            _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(a0, av), _mm_mul_ps(a1, ax1)), _mm_mul_ps(a2, ax2)),
                       _mm_mul_ps(a3, ay1)),
            _mm_mul_ps(a4, ay2));
        const __m128 by = _mm_add_ps(
            _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(b0, bv), _mm_mul_ps(b1, bx1)), _mm_mul_ps(b2, bx2)),
                       _mm_mul_ps(b3, by1)),
            _mm_mul_ps(b4, by2));
        if (edge) {  // lane s works on sample t - s
            const __m128i lo = _mm_set1_epi32(t - count), hi = _mm_set1_epi32(t + 1);
            // A lane is on when 0 <= t - s < count. With count = 3 and t = 4, that leaves lanes 2,
            // 3 and 4, working on samples 2, 1 and 0.
            const __m128 onA = _mm_castsi128_ps(_mm_and_si128(_mm_cmpgt_epi32(idxA, lo), _mm_cmplt_epi32(idxA, hi)));
            const __m128 onB = _mm_castsi128_ps(_mm_and_si128(_mm_cmpgt_epi32(idxB, lo), _mm_cmplt_epi32(idxB, hi)));
            // x2 must take the old x1 before x1 is replaced; the same order holds for the three
            // pairs below.
            ax2 = simd::vchoose(onA, ax1, ax2), ax1 = simd::vchoose(onA, av, ax1);
            ay2 = simd::vchoose(onA, ay1, ay2), ay1 = simd::vchoose(onA, ay, ay1);
            bx2 = simd::vchoose(onB, bx1, bx2), bx1 = simd::vchoose(onB, bv, bx1);
            by2 = simd::vchoose(onB, by1, by2), by1 = simd::vchoose(onB, by, by1);
        } else {
            ax2 = ax1, ax1 = av, ay2 = ay1, ay1 = ay;
            bx2 = bx1, bx1 = bv, by2 = by1, by1 = by;
        }
        ao = ay, bo = by;
        // Section 5 sits in lane 1 of the second register and finishes sample t - 5 in step t. As
        // src[t] was read earlier in the step, running in place works.
        if (t >= 5 && t - 5 < count) dst[t - 5] = _mm_cvtss_f32(_mm_shuffle_ps(by, by, _MM_SHUFFLE(1, 1, 1, 1)));
    };
    // The last sample enters at step count - 1 and needs five more steps to reach section 5.
    const int steps = count + 5;
    int t = 0;
    // Masks are needed only while lanes start up or run out. For count = 3 the middle loop is
    // skipped and all 8 steps are masked; for count = 0 five steps run with lanes 0 to 5 off, so
    // the histories stay as they were.
    for (; t < 5 && t < steps; ++t) step(t, true);
    for (; t < count; ++t) step(t, false);
    for (; t < steps; ++t) step(t, true);
    alignas(16) float v[8][4];
    _mm_store_ps(v[0], ax1), _mm_store_ps(v[1], ax2), _mm_store_ps(v[2], ay1), _mm_store_ps(v[3], ay2);
    _mm_store_ps(v[4], bx1), _mm_store_ps(v[5], bx2), _mm_store_ps(v[6], by1), _mm_store_ps(v[7], by2);
    // After the last step all six sections have seen the same samples, so the input history of one
    // section again equals the output history of the one before. Storing the inputs is enough,
    // plus the outputs of sections 2 and 5, which end each cascade.
    for (int s = 0; s < 3; ++s) hist0[2 * s] = v[0][s], hist0[2 * s + 1] = v[1][s];
    hist0[6] = v[2][2], hist0[7] = v[3][2];
    hist1[0] = v[0][3], hist1[1] = v[1][3];
    for (int s = 1; s < 3; ++s) hist1[2 * s] = v[4][s - 1], hist1[2 * s + 1] = v[5][s - 1];
    hist1[6] = v[6][1], hist1[7] = v[7][1];
#else
    cascade(src, dst, coefs0, hist0, n, 3);
    cascade(dst, dst, coefs1, hist1, n, 3);
#endif
}

// All three channels advance together, sample by sample. Without the vector path, channel 0 is
// finished before channel 1 starts, so the output of one channel must not be the input of a later
// one.
void Biquad_run3Channels(const float* const* src, float* const* dst, const float* coefs, float* const* hist,
                         int n) {
#if AEC_X86
    // One channel per lane, each lane the cascade's step term for term.
    const int count = (n + 2) / 3 * 3;
    __m128 c[3][5];
    for (int s = 0; s < 3; ++s)
        for (int k = 0; k < 5; ++k) c[s][k] = _mm_set1_ps(coefs[5 * s + k]);
    __m128 h1[4], h2[4];  // x1, x2 of the input (level 0) and of each section's output
    for (int l = 0; l < 4; ++l) {
        h1[l] = _mm_set_ps(0.0f, hist[2][2 * l], hist[1][2 * l], hist[0][2 * l]);
        h2[l] = _mm_set_ps(0.0f, hist[2][2 * l + 1], hist[1][2 * l + 1], hist[0][2 * l + 1]);
    }
    for (int i = 0; i < count; ++i) {
        __m128 v[4];
        v[0] = _mm_set_ps(0.0f, src[2][i], src[1][i], src[0][i]);
        for (int s = 0; s < 3; ++s)
            v[s + 1] = _mm_add_ps(
                _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(c[s][0], v[s]), _mm_mul_ps(c[s][1], h1[s])),
                                      _mm_mul_ps(c[s][2], h2[s])),
                           _mm_mul_ps(c[s][3], h1[s + 1])),
                _mm_mul_ps(c[s][4], h2[s + 1]));
        // Moved only after all sections are computed, because level s + 1 serves both as output
        // history of section s and as input history of the next.
        for (int l = 0; l < 4; ++l) h2[l] = h1[l], h1[l] = v[l];
        alignas(16) float out[4];
        _mm_store_ps(out, v[3]);
        dst[0][i] = out[0], dst[1][i] = out[1], dst[2][i] = out[2];
    }
    for (int l = 0; l < 4; ++l) {
        alignas(16) float a[4], b[4];
        _mm_store_ps(a, h1[l]), _mm_store_ps(b, h2[l]);
        for (int ch = 0; ch < 3; ++ch) hist[ch][2 * l] = a[ch], hist[ch][2 * l + 1] = b[ch];
    }
#else
    for (int ch = 0; ch < 3; ++ch) cascade(src[ch], dst[ch], coefs, hist[ch], n, 3);
#endif
}

// Evaluates the transfer function on the unit circle at f and returns a linear amplitude ratio,
// not dB. The sign of the numerator's imaginary part is dropped, as it vanishes in the square. At
// f = 0 the result is |a0 + a1 + a2| / |1 - b1 - b2|.
float Biquad_mag(const float* c, float f, float fs) {
    const float w = 6.2831855f * f / fs;
    const float c1 = Dsp_cos(w), s1 = Dsp_sin(w), c2 = Dsp_cos(2.0f * w), s2 = Dsp_sin(2.0f * w);
    const float nr = c[0] + c[1] * c1 + c[2] * c2, ni = c[1] * s1 + c[2] * s2;
    const float dr = 1.0f - c[3] * c1 - c[4] * c2, di = c[3] * s1 + c[4] * s2;
    return std::sqrt((nr * nr + ni * ni) / (dr * dr + di * di));
}

// Designs one section by the bilinear transform. A type outside 0..11 leaves coefs untouched, so
// the caller must not expect a pass-through then.
void Biquad_design(float* coefs, float f, float f2, float Q, float gainDb, float fs, int type) {
    if (type < 0 || type > 11) return;
    const float T = 1.0f / fs;
    // The tangent warps the corner so that it lands on f after the transform; f has to stay below
    // fs / 2. At f = fs / 4 the tangent is 1 and w becomes 2.
    const float wa = 2.0f * fs * Dsp_tan(6.2831855f * f * T * 0.5f);
    const float w = wa * T;
    const float w2 = w * w;
    const float A = std::pow(10.0f, gainDb / 20.0f);
    // Ap is never below 1. In types 3, 4 and 9 to 11 a cut puts it in the denominator, which makes
    // a cut of some dB the exact inverse of the boost by the same amount.
    const float Ap = std::pow(10.0f, std::fabs(gainDb) / 20.0f);
    const bool boost = gainDb >= 0.0f;
    float a0 = 0, a1 = 0, a2 = 0, b1 = 0, b2 = 0, den = 1;
    const float q2 = 2.0f * w / Q;
    switch (type) {
    case 0: a0 = A; break;
    // Types 1 and 2 are the first-order low-pass and high-pass: the gain is A at 0 Hz for type 1
    // and at fs / 2 for type 2, and 0 at the other end.
    case 1: den = w + 2; a0 = A * w; a1 = A * w; b1 = 2 - w; break;
    case 2: den = w + 2; a0 = 2 * A; a1 = -2 * A; b1 = 2 - w; break;
    case 3:
        if (boost) { den = w + 2; a0 = A * w + 2; a1 = A * w - 2; b1 = 2 - w; }
        else { den = Ap * w + 2; a0 = w + 2; a1 = w - 2; b1 = 2 - Ap * w; }
        break;
    case 4:
        if (boost) { den = w + 2; a0 = w + 2 * A; a1 = w - 2 * A; b1 = 2 - w; }
        else { den = w + 2 * Ap; a0 = w + 2; a1 = w - 2; b1 = 2 * Ap - w; }
        break;
    case 5:
        // Second-order low-pass; type 6 is its high-pass counterpart, with the same denominator.
        den = w2 + q2 + 4; a0 = A * w2; a1 = 2 * A * w2; a2 = A * w2; b1 = 8 - 2 * w2; b2 = -(w2 - q2 + 4);
        break;
    case 6:
        den = w2 + q2 + 4; a0 = 4 * A; a1 = -8 * A; a2 = 4 * A; b1 = 8 - 2 * w2; b2 = -(w2 - q2 + 4);
        break;
    case 7:
    case 8: {
        float wb = wa, B = wa, q = Q;
        // Band-pass (7) and band-stop (8) take their width either from Q, when f2 is 0, or from
        // the two edges f and f2, when Q is ignored. The edges need f2 above f to give a positive
        // width.
        if (f2 != 0.0f) {
            wb = 2.0f * fs * Dsp_tan(6.2831855f * f2 * T * 0.5f);
            B = wb - wa;
            q = 1.0f;
        }
        const float P = wa * wb * T * T;
        const float b = 2.0f * B * T / q;
        den = P + b + 4;
        if (type == 7) { a0 = 2 * A * B * T / q; a1 = 0; a2 = -a0; }
        else { a0 = A * (P + 4); a1 = A * (2 * P - 8); a2 = a0; }
        b1 = -(2 * P - 8);
        b2 = -(P - b + 4);
        break;
    }
    case 9:
        if (boost) {
            // Peaking section: gain A at f, and 1 at both 0 Hz and fs / 2.
            den = w2 + q2 + 4; a0 = w2 + A * q2 + 4; a1 = 2 * w2 - 8; a2 = w2 - A * q2 + 4;
            b1 = 8 - 2 * w2; b2 = -(w2 - q2 + 4);
        } else {
            den = w2 + Ap * q2 + 4; a0 = w2 + q2 + 4; a1 = 2 * w2 - 8; a2 = w2 - q2 + 4;
            b1 = 8 - 2 * w2; b2 = -(w2 - Ap * q2 + 4);
        }
        break;
    case 10:
        if (boost) {
            const float r = std::sqrt(A);
            // Shelf with gain A at 0 Hz and 1 at fs / 2; type 11 mirrors it. The root of the gain
            // goes on the middle term.
            den = w2 + q2 + 4; a0 = A * w2 + r * q2 + 4; a1 = 2 * A * w2 - 8; a2 = A * w2 - r * q2 + 4;
            b1 = 8 - 2 * w2; b2 = -(w2 - q2 + 4);
        } else {
            const float r = std::sqrt(Ap);
            den = Ap * w2 + r * q2 + 4; a0 = w2 + q2 + 4; a1 = 2 * w2 - 8; a2 = w2 - q2 + 4;
            b1 = 8 - 2 * Ap * w2; b2 = -(Ap * w2 - r * q2 + 4);
        }
        break;
    case 11:
        if (boost) {
            const float r = std::sqrt(A);
            den = w2 + q2 + 4; a0 = w2 + r * q2 + 4 * A; a1 = 2 * w2 - 8 * A; a2 = w2 - r * q2 + 4 * A;
            b1 = 8 - 2 * w2; b2 = -(w2 - q2 + 4);
        } else {
            const float r = std::sqrt(Ap);
            den = w2 + r * q2 + 4 * Ap; a0 = w2 + q2 + 4; a1 = 2 * w2 - 8; a2 = w2 - q2 + 4;
            b1 = 8 * Ap - 2 * w2; b2 = -(w2 - r * q2 + 4 * Ap);
        }
        break;
    }
    // Dividing by den makes the factor of the current output 1, as the run kernels assume; b1 and
    // b2 already carry the sign for being added.
    coefs[0] = a0 / den;
    coefs[1] = a1 / den;
    coefs[2] = a2 / den;
    coefs[3] = b1 / den;
    coefs[4] = b2 / den;
}

void Biquad_designSpec(float* coefs, const BiquadSpec* s) {
    Biquad_design(coefs, s->fFreq, s->fFreq2, s->fQ, s->fGainDb, s->fFs, s->iType);
}

// Greedy fit: each round takes the point that is furthest from 0 dB, picks the candidate Q whose
// idealised peak fits the remaining curve best, and divides that peak out. pfWork needs iNum
// floats, and the targets are positive power ratios, so 2 means about +3 dB.
void Eq_fit(BiquadSpec* specs, const EqFitJob* job) {
    const int n = job->iNum;
    float* g = job->pfWork;
    for (int i = 0; i < n; ++i) g[i] = job->pfTarget[i];
    int emitted = 0;
    // Idealised peak at relative distance d: x at d = 0, 1 at d = 1, linear between. Values below
    // 1 use the reciprocal, so x = 3 and x = 1/3 at d = 0.5 give 2 and 0.5.
    auto shape = [](float x, float d) {
        return x > 1.0f ? (1.0f - d) * (x - 1.0f) + 1.0f : 1.0f / ((1.0f - d) * (1.0f / x - 1.0f) + 1.0f);
    };
    for (; emitted < job->iMaxFilt; ++emitted) {
        int best = -1;
        float bestDb = -1.0f;
        for (int i = 0; i < n; ++i) {
            const float db = std::fabs(10.0f * std::log10(g[i]));
            if (db > bestDb) { bestDb = db; best = i; }
        }
        // Also ends the fit when there are no points, as best is then still -1.
        if (best < 0 || bestDb < job->fStopDb) break;
        const float x = g[best];
        const float c = std::log2(job->pfFreq[best]);
        int win = 0;
        float winErr = 100.0f;
        for (int q = 0; q < job->iCandNum; ++q) {
            const float cand = job->pfCand[q];
            // Half-width in octaves, 2 / Q: a candidate of 4 reaches half an octave to each side.
            // Beyond it the peak counts as gain 1.
            const float W = 1.0f / (0.5f * cand);
            float err = 0.0f;
            for (int j = 0; j < n; ++j) {
                const float o = std::log2(job->pfFreq[j]);
                float a = 1.0f;
                if (o >= c - W && o < c + W) a = shape(x, std::fabs(o - c) * 0.5f * cand);
                err += std::fabs(a - g[j]);
            }
            // On equal errors the earlier candidate wins; if none gets below 100, the first one is
            // used.
            if (err < winErr) { winErr = err; win = q; }
        }
        const float cand = job->iCandNum > 0 ? job->pfCand[win] : 0.0f;
        specs[emitted] = BiquadSpec{std::exp2(c), std::exp2(c), cand, 10.0f * std::log10(x), job->fFs, 9};
        if (cand > 0.0f) {
            const float W = 1.0f / (0.5f * cand);
            // Gains of sections in series multiply, so the peak is divided out. The chosen point
            // drops to about 1, or 0 dB, and the next round turns to another one.
            for (int j = 0; j < n; ++j) {
                const float o = std::log2(job->pfFreq[j]);
                if (o >= c - W && o < c + W) g[j] /= shape(x, std::fabs(o - c) * 0.5f * cand);
            }
        }
    }
    // Unused entries become type 0 with 0 dB, which designs to a plain gain of 1.
    for (int i = emitted; i < job->iMaxFilt; ++i) specs[i] = BiquadSpec{0, 0, 0, 0, 0, 0};
}

}  // namespace aec
