// Voice activity, noise estimation and the Bluetooth noise filter of the near-end channels.
#include <cmath>
#include <cstring>

#include "state.h"
#include "trace.h"
#include "numeric.h"

namespace aec {
namespace {

// Voice-activity settings.
constexpr int kQ1Lo = 6, kQ1Hi = 29, kQ2Lo = 2, kQ2Hi = 29;
// kCepCoef applies per counted call, not per run, while kHoldDecay and kHoldSec work per run of
// qkmaec2Hvad. kVoiceThr is squared before use because the levels it is compared with are squares.
constexpr float kCepCoef = 0.93f, kHoldDecay = 0.99f, kVoiceThr = 40.0f, kHoldSec = 0.5f;
constexpr float kNoiseRefDb = -50.0f, kSplitHz = 1000.0f, kRatioScale = 10.0f, kRatioExp = 1.0f;

// Noise-estimation settings.
constexpr float kLevelCoef = 0.99f, kLoudThr = 30.0f, kSlot0Coef = 0.3f, kFreqSmCoef = 0.8f, kMinSmCoef = 0.5f,
                kRaiseGain = 10.0f;
// kWinFrm and kMinFrmThr are compared with differences of gBand.nCallCnt, so they measure elapsed
// calls. The number of analysed frames is checked separately.
constexpr int kWinFrm = 100, kDetWndNum = 4, kMinFrmThr = 625, kMinCntThr = 20, kRaiseWnd = 1;
// Slots 0 and 4 both read band 3: slot 0 takes 768 windowed samples, slot 4 the latest 512 without
// a window.
constexpr int kSlotBand[5] = {3, 0, 1, 2, 3};
// Band 2's echo estimate arrives one 48-sample block late, so its microphone frame is read 48
// samples further back to line the two up.
constexpr int kBandDelay[kBands] = {0, 0, 48, 0};

// Transforms the log of 256 power bins and moves S[1..40] towards the result by the fraction g: g
// = 0 leaves them as they are, g = 1 replaces them. kFltMin keeps the logarithm of an empty bin
// finite. The static work buffers rule out concurrent calls.
void cepstrum40(const float* pow256, float* S, float g) {
    static float L[256 + 8], C[256 + 8], work[256 + 8];
    for (int k = 0; k < 256; ++k) L[k] = pow256[k] + kFltMin;
    DSPF_sp_vec_log10(L, L, 256);
    Dsp_rfft(L, C, 256, work);
    S[0] = 0.0f;
    for (int k = 1; k <= 40; ++k) S[k] += (C[2 * k - 1] + C[2 * k] - S[k]) * g;
}

}  // namespace

namespace {
// The frame power from the in-order sum of the bins' squares.
float framePowFromSum(float s, const float* spec, float norm, int N) {
    // The doubling below stands for the mirrored half of the spectrum, but the bins at 0 and N/2
    // have no mirror image, so half of their squares is taken out first. A constant signal of 1
    // has spec[0] = N, and with norm 1 gives 2 (N^2 - N^2/2) / N^2 = 1.
    s -= 0.5f * spec[0] * spec[0] + 0.5f * spec[N / 2] * spec[N / 2];
    return 2.0f * s / (static_cast<float>(N) * static_cast<float>(N) * norm);
}
}  // namespace

// The sum covers kBins entries whatever N is, so entries above N/2 must be zero or they count as
// power.
float EstNoise_framePow(const float* spec, float norm, int N) {
    float s = 0.0f;
    for (int k = 0; k < kBins; ++k) s += spec[k] * spec[k];
    return framePowFromSum(s, spec, norm, N);
}

// One-pole smoothing run up and then down the array, so that peaks are not shifted to one side.
// Each pass stores its output reversed, which makes the second pass run backwards and restores the
// order in x. n must be a multiple of four, because only m entries are processed.
void Dsp_smoothFwdBwd(float* x, float* tmp, float a, int n) {
    const int m = n & ~3;
    float y = 0.0f;
    for (int i = 0; i < m; ++i) {
        y = a * y + (1.0f - a) * x[i];
        tmp[n - 1 - i] = y;
    }
    // Starts the backward pass as if the input went on as zeros past the end: the forward output
    // would decay as y a^j, and smoothing that tail backwards sums to y a / (1 + a). For a = 0.8
    // the factor is 0.444.
    y = y * a / (1.0f + a);
    for (int i = 0; i < m; ++i) {
        y = a * y + (1.0f - a) * tmp[i];
        x[n - 1 - i] = y;
    }
}

// ---- Voice activity -----------------------------------------------------------------------

void qkmaec2Hvad_init() {
    // The cleared stamps make the first delta in qkmaec2Hvad_calc equal to the whole call count so
    // far.
    std::memset(static_cast<void*>(&gHvad), 0, sizeof gHvad);
}

// Copies the signals and the call stamp inside the critical section and does the transforms
// outside it. The results are per-channel levels for qkmaec2Hvad and one peak for the noise
// estimator.
void qkmaec2Hvad_calc() {
    static float E[kNearCh][512 + 8], Y[kNearCh][512 + 8], sum[512 + 8], spec[512 + 8], work[512 + 8];
    qkmaec2Share_EnterCs();
    const float* e[kNearCh];
    for (int c = 0; c < kNearCh; ++c) {
        e[c] = Ring_view(&gBand.estRing[1][c], E[c], 512, 0);
        Ring_peekBlk(&gBand.errRing[1][c], Y[c], 512, 0);
    }
    // Summed before the section is left, so the pointers from Ring_view are not used after it.
    for (int i = 0; i < 512; ++i) sum[i] = e[0][i] + e[1][i] + e[2][i];
    gHvad.nStampPrev = gHvad.nStampNow;
    gHvad.nStampNow = gBand.nCallCnt;
    qkmaec2Share_LeaveCs();
    Dsp_rfft_pow(sum, gHvad.refPow, 512, work);
    for (int c = 0; c < kNearCh; ++c) {
        Dsp_rfft(Y[c], spec, 512, work);
        DSPF_sp_cplx_mag2(spec, gHvad.ch[c].power, 256);
    }

    const float delta = static_cast<float>(gHvad.nStampNow - gHvad.nStampPrev);
    // Makes the smoothing depend on elapsed calls rather than on how often this runs: delta = 1
    // gives g = 0.07, delta = 2 gives 0.135, and delta = 0 leaves the cepstra unchanged.
    const float g = 1.0f - std::pow(kCepCoef, delta);
    cepstrum40(gHvad.refPow, gHvad.R, g);

    const float nAvg = (gNoise.share[0].fNoisePow + gNoise.share[1].fNoisePow + gNoise.share[2].fNoisePow) / 3.0f;
    // Raises the voice measure when the mean noise power is above -50 dB: at -40 dB F is 1.25,
    // while at -60 dB the quotient 0.83 is lifted to 1. kFltMin covers the time before any noise
    // estimate exists.
    const float F = fmaxq(kNoiseRefDb / (10.0f * std::log10(nAvg + kFltMin)), 1.0f);
    // 1000 Hz falls at 21.3 bins, which is cut to 21 and then to the multiple of four, s = 20. Bf
    // is then 493 / 21 = 23.5 and offsets the unequal widths of the two ranges.
    const int s = static_cast<int>(kSplitHz * 1024.0f / 48000.0f) & ~3;
    const float Bf = static_cast<float>(513 - s) / static_cast<float>(s + 1);
    // The band-3 error powers below and above the split of the three channels side by side,
    // each summed in bin order.
    float los[kNearCh] = {}, his[kNearCh] = {};
    {
        static_assert(kNearCh == 3, "three channels");
        const float* A0 = gAdf.ch[3][0].E;
        const float* A1 = gAdf.ch[3][1].E;
        const float* A2 = gAdf.ch[3][2].E;
        const auto pw = [](const float* A, int k) { return A[2 * k] * A[2 * k] + A[2 * k + 1] * A[2 * k + 1]; };
        for (int k = 0; k < s; ++k) {
            los[0] += pw(A0, k);
            los[1] += pw(A1, k);
            los[2] += pw(A2, k);
        }
        for (int k = s; k < 512; ++k) {
            his[0] += pw(A0, k);
            his[1] += pw(A1, k);
            his[2] += pw(A2, k);
        }
    }
    float peak = 0.0f;
    for (int c = 0; c < kNearCh; ++c) {
        HvadChan& h = gHvad.ch[c];
        cepstrum40(h.power, h.S, g);
        float P1 = 0.0f, P2 = 0.0f;
        // The reference cepstrum counts against the channel here, doubled and only where positive;
        // in P2 a third of it is added with its sign. With S = 5 and R = 1 the candidates are 3
        // for P1 and 5.33 for P2. Both maxima start at 0, so neither goes negative.
        for (int k = kQ1Lo; k <= kQ1Hi; ++k) P1 = fmaxq(P1, h.S[k] - fmaxq(2.0f * gHvad.R[k], 0.0f));
        for (int k = kQ2Lo; k <= kQ2Hi; ++k) P2 = fmaxq(P2, h.S[k] + gHvad.R[k] / 3.0f);
        const float lo = los[c], hi = his[c];
        // The weight reaches its cap of 1 when lo is about 4.26 times hi (100 / 23.5). An empty
        // upper range would divide by zero, so it gives 1 if there is low-range power and 0 for
        // silence.
        const float ratio = hi > 0.0f ? lo / (hi * kRatioScale * kRatioScale) * Bf : (lo > 0.0f ? 1.0f : 0.0f);
        h.fLowWeight = fminq(std::pow(ratio, kRatioExp), 1.0f);
        const float v = h.fLowWeight * P1 * F;
        h.fVoiceLev = v * v;
        h.fHarmPeak = P2 * P2;
        peak = fmaxq(peak, h.fHarmPeak);
    }
    // qkmaec2EstNoise smooths this peak into every channel's fLevel, which decides whether a
    // channel counts as loud.
    gNoise.fVoicePeakPow = peak;
}

// Peak hold with a delayed release: a higher level is taken at once, kept for 125 runs without a
// new high, then reduced by 1 % per run. A held level of 6400 followed by silence needs 138 decay
// steps to fall to the threshold of 1600, so the flag drops after 263 runs.
void qkmaec2Hvad() {
    const int hold = static_cast<int>(kHoldSec * 250.0f);
    float mx = 0.0f;
    for (HvadChan& h : gHvad.ch) {
        if (h.fVoiceLev > h.fHeldLev) {
            h.fHeldLev = h.fVoiceLev;
            h.nHoldCnt = 0;
        } else if (h.nHoldCnt < hold) {
            ++h.nHoldCnt;
        } else {
            h.fHeldLev *= kHoldDecay;
        }
        mx = fmaxq(mx, h.fHeldLev);
    }
    gHvad.iVoiceFlg = mx > kVoiceThr * kVoiceThr;
}

// ---- Noise estimation ---------------------------------------------------------------------

void qkmaec2EstNoise_init() {
    std::memset(static_cast<void*>(&gNoise.ch), 0, sizeof gNoise.ch);
    for (int c = 0; c < kNearCh; ++c) {
        gNoise.share[c].iUpdated = 0;
        gNoise.share[c].fNoisePow = 0.0f;
        for (int s = 0; s < 5; ++s) {
            EstNoiseSlot& sl = gNoise.ch[c].slot[s];
            // The frames are shorter than the transform; fetch fills the front with zeros, 256 for
            // slot 0 and 512 for the others.
            sl.nFrm = s == 0 ? 768 : 512;
            sl.nFft = 1024;
        }
    }
    gNoise.iNoiseAdapted = 0;
    gNoise.fVoicePeakPow = 0.0f;
    gNoise.iEstEnable = 1;
    gNoise.fBinRatioThr = p10(0.45);
    gNoise.fBinDiffThr = p10(-2.5);
}

namespace {

// Only raises the request: renew clears the accumulators later in the same pass. The run of stable
// windows (nStableCnt, sumSpec, prevSpec) is not touched here.
void requestReset(EstNoiseChan& ch) {
    ch.iResetReq = 1;
    ch.iStableFlg = 0;
}

// The slots' frames of the channel being analysed as the transforms take them: N - n zeros,
// then the ring's latest n samples (slot 0's windowed); a microphone frame whose spectrum the
// adaptive filter's analysis has already taken is not read (its spectrum is kept instead).
float gMicFrame[5][1024 + 8], gEchoFrame[5][1024 + 8];
// Null means that gMicFrame holds the slot's frame. These buffers are shared by the channels, so
// analyse must run for a channel before fetch is called for the next one.
const float* gTakenMic[5];

// Reads all five slots in one critical section, so that they belong to the same moment, and
// returns in delta the calls counted since this channel's previous fetch.
void fetch(int c, uint32_t& delta) {
    EstNoiseChan& ch = gNoise.ch[c];
    qkmaec2Share_EnterCs();
    for (int s = 0; s < 5; ++s) {
        EstNoiseSlot& sl = ch.slot[s];
        const int b = kSlotBand[s];
        const int N = sl.nFft;
        // A frame never reads more than its ring holds.
        const int n = sl.nFrm + kBandDelay[b] <= kBandRingLen ? sl.nFrm : kBandRingLen - kBandDelay[b];
        // The adaptive filter's analysis may already have transformed the same microphone
        // frame in this run: its power spectrum is then the same, bin for bin.
        gTakenMic[s] = N == 1024 && n == 512 && kBandDelay[b] == 0 ? qkmaec2Adf_micSpectrum(b, c) : nullptr;
        // Slot 0's frames (one window of samples) are windowed as they are read.
        const auto read = [&](const RingBuf* ring, float* frame, int delay) {
            std::memset(frame, 0, sizeof(float) * static_cast<size_t>(N - n));
            // The window has kWin points, so a frame shortened to fit its ring is copied without
            // it.
            if (s == 0 && n == kWin) Ring_peekMul(ring, Aec_window(), frame + N - n, n, delay);
            else Ring_peekBlk(ring, frame + N - n, n, delay);
        };
        if (gTakenMic[s] == nullptr) read(&gBand.micRing[b][c], gMicFrame[s], kBandDelay[b]);
        read(&gBand.estRing[b][c], gEchoFrame[s], 0);
    }
    ch.nStampPrev = ch.nStampNow;
    ch.nStampNow = gBand.nCallCnt;
    qkmaec2Share_LeaveCs();
    delta = ch.nStampNow - ch.nStampPrev;
}

// Serial sums of several spectra side by side: each sum runs over its bins in order, as
// EstNoise_framePow sums them, but the chains of additions overlap.
template <int S>
void sumsInOrder(const float* const* spec, bool squares, float* out) {
    float t[S] = {};
    for (int k = 0; k < kBins; ++k)
        for (int s = 0; s < S; ++s) t[s] += squares ? spec[s][k] * spec[s][k] : spec[s][k];
    for (int s = 0; s < S; ++s) out[s] = t[s];
}

// Subtracts the weighted echo power from the microphone power, floors it at zero and feeds the
// magnitude to the running averages. The minimum tracking further down uses the microphone power
// before that subtraction.
void analyse(int c, uint32_t delta) {
    static float X[5][kBins + 4], Y[kBins + 4], work[1024 + 8];
    static float W[5][kBins], Z[5][kBins];
    EstNoiseChan& ch = gNoise.ch[c];
    const float d = static_cast<float>(delta);
    const float a = p10(-0.002 * d);
    const float echoW = p10(-0.3);
    // The slots' powers and magnitudes first, then their sums side by side.
    for (int s = 0; s < 5; ++s) {
        const int N = ch.slot[s].nFft;
        if (const float* taken = gTakenMic[s]) {
            for (int k = 0; k <= N / 2; ++k) X[s][k] = taken[2 * k] * taken[2 * k] + taken[2 * k + 1] * taken[2 * k + 1];
            for (int k = N / 2 + 1; k < kBins; ++k) X[s][k] = 0.0f;
        } else {
            Dsp_rfft_pow(gMicFrame[s], X[s], N, work);
        }
        Dsp_rfft_pow(gEchoFrame[s], Y, N, work);
        for (int k = 0; k < 513; ++k) {
            const float v = X[s][k] - echoW * Y[k];
            Z[s][k] = v > 0.0f ? v : 0.0f;  // fmaxq(v, 0)
            W[s][k] = std::sqrt(Z[s][k]);
        }
        for (int k = 513; k < kBins; ++k) Z[s][k] = W[s][k] = 0.0f;
    }
    float T[5];
    const float* zs[5] = {Z[0], Z[1], Z[2], Z[3], Z[4]};
    sumsInOrder<5>(zs, false, T);
    for (int s = 0; s < 5; ++s) {
        EstNoiseSlot& sl = ch.slot[s];
        if (s == 0) {
            // A maximum of zero marks a fresh window, so its first frame sets both limits. An
            // all-zero frame leaves the mark in place and the next frame starts the window again.
            if (ch.fWinPowMax == 0.0f) {
                ch.fWinPowMax = ch.fWinPowMin = T[s];
            } else {
                ch.fWinPowMax = fmaxq(ch.fWinPowMax, T[s]);
                ch.fWinPowMin = fminq(ch.fWinPowMin, T[s]);
            }
        } else {
            // Slot 0 is left out because its smSpec is updated once per finished window, in
            // checkStable.
            for (int k = 0; k < kBins; ++k) sl.smSpec[k] = (1.0f - a) * W[s][k] + a * sl.smSpec[k];
        }
        for (int k = 0; k < kBins; ++k) sl.accSpec[k] += W[s][k];
        sl.nAccFrm += static_cast<int32_t>(delta);
        sl.nAcc += 1;
        // Loud frames do not enter the minimum, nor do they advance its counters, so track waits
        // for enough frames that are not loud.
        if (!ch.iLoudFlg) {
            float* __restrict low = sl.minSpec;
            const float* Xs = X[s];
            // track clears minSpec to zero, so the first frame has to be copied; a minimum taken
            // against those zeros would stay zero.
            if (sl.nMin == 0) {
                for (int k = 0; k < 513; ++k) low[k] = std::sqrt(Xs[k]);
            } else {
                for (int k = 0; k < 513; ++k) {
                    const float m = std::sqrt(Xs[k]), v = low[k];
                    low[k] = m != m ? v : (v < m ? v : m);  // fminq(v, m)
                }
            }
            for (int k = 513; k < kBins; ++k) low[k] = sl.nMin == 0 ? 0.0f : fminq(low[k], 0.0f);
            sl.nMinFrm += static_cast<int32_t>(delta);
            sl.nMin += 1;
        }
    }
}

// Judges slot 0's windows. A window lasts at least 100 calls and 10 frames, and after four windows
// in a row that agree, their mean is handed to renew as the new noise spectrum.
void checkStable(int c) {
    EstNoiseChan& ch = gNoise.ch[c];
    // Cleared before any return, so that renew and track do not act on a renewal from an earlier
    // pass.
    ch.iRenewFlg = 0;
    if (gNoise.ucNoiseRenew || !gNoise.iEstEnable) return;
    const float binThr = gNoise.iNoiseAdapted ? gNoise.fBinRatioThr : p10(0.95);
    // A loud channel spoils the window, unless the Bluetooth filter is active on it.
    if (ch.iLoudFlg && !gBt.iBtFlg[c]) {
        requestReset(ch);
        return;
    }
    ch.fPowStable = 1.0f;
    // Compares the strongest and weakest frame of the window so far, on every pass, so an uneven
    // window is dropped before it is full. The test is left out when the weakest frame is
    // practically silent.
    if (ch.fWinPowMin > kFltMin) {
        ch.fWinPowRatio = ch.fWinPowMax / (ch.fWinPowMin + kTiny);
        if (ch.fWinPowRatio > p10(1.5)) {
            ch.fPowStable = 0.0f;
            requestReset(ch);
            return;
        }
    }
    EstNoiseSlot& s0 = ch.slot[0];
    if (s0.nAccFrm < kWinFrm || s0.nAcc < 10) return;
    float X[kBins];
    for (int k = 0; k < kBins; ++k) X[k] = s0.accSpec[k] / static_cast<float>(s0.nAcc);
    ch.fWinPowMax = ch.fWinPowMin = 0.0f;
    // Emptied before the tests below, so the next window starts afresh whether this one is
    // accepted or not.
    s0.nAcc = s0.nAccFrm = 0;
    std::memset(s0.accSpec, 0, sizeof s0.accSpec);
    ch.fWinPow = EstNoise_framePow(X, kWinNorm, 1024);
    if (ch.fWinPow > p10(-2.5) || ch.fWinPow < kFltMin) {
        requestReset(ch);
        return;
    }
    for (int k = 0; k < kBins; ++k) s0.smSpec[k] = (1.0f - kSlot0Coef) * X[k] + kSlot0Coef * s0.smSpec[k];
    ch.fSmoothPow = EstNoise_framePow(s0.smSpec, kWinNorm, 1024);
    if (ch.nStableCnt == 0) {
        std::memcpy(ch.prevSpec, X, sizeof X);
        std::memcpy(ch.sumSpec, X, sizeof X);
        ch.nStableCnt = 1;
        ch.iStableFlg = 0;
        return;
    }
    float rmax = 0.0f, dmax = 0.0f;
    for (int k = 0; k < kBins; ++k) {
        // kTiny on both sides keeps the ratio finite for empty bins; two empty bins give a ratio
        // of 1.
        const float hi = fmaxq(ch.prevSpec[k], X[k]) + kTiny, lo = fminq(ch.prevSpec[k], X[k]) + kTiny;
        rmax = fmaxq(rmax, hi / lo);
        dmax = fmaxq(dmax, hi - lo);
    }
    ch.fBinRatioMax = rmax;
    ch.fBinDiffMax = dmax;
    // Both limits must be exceeded, since very small bins can differ by a large ratio and yet
    // hardly differ in size. A rejected window becomes the first of a new run.
    if (rmax > binThr && dmax > gNoise.fBinDiffThr) {
        std::memcpy(ch.prevSpec, X, sizeof X);
        std::memcpy(ch.sumSpec, X, sizeof X);
        ch.nStableCnt = 1;
        requestReset(ch);
        return;
    }
    // prevSpec is deliberately left alone here: each window is compared with the first one of its
    // run, so a slow drift adds up and is noticed.
    for (int k = 0; k < kBins; ++k) ch.sumSpec[k] += X[k];
    ch.nStableCnt += 1;
    ch.iStableFlg = 1;
    AEC_TRACE("nStableCnt nDetWndNum : %d %d", ch.nStableCnt, kDetWndNum);
    if (ch.nStableCnt >= kDetWndNum) {
        // The mean goes back into the accumulator with a count of 1, so the division in renew
        // returns it unchanged.
        for (int k = 0; k < kBins; ++k) s0.accSpec[k] = ch.sumSpec[k] / static_cast<float>(ch.nStableCnt);
        s0.nAcc = 1;
        ch.iRenewFlg = 1;
        AEC_TRACE("set iRenewFlg : %d", ch.iRenewFlg);
        // The newest window also opens the next run, so a further renewal needs three more
        // windows, not four.
        ch.nStableCnt = 1;
        std::memcpy(ch.prevSpec, X, sizeof X);
        std::memcpy(ch.sumSpec, X, sizeof X);
    }
}

// Publishes a renewed spectrum, carries out a pending reset, then lets the noise follow the
// smoothed spectra down. The renewal has to come before the reset, which wipes the accumulators it
// reads.
void renew(int c) {
    EstNoiseChan& ch = gNoise.ch[c];
    AEC_TRACE("iRenewFlg = %d", ch.iRenewFlg);
    if (ch.iRenewFlg) {
        AEC_TRACE("procRenewNoise");
        for (int s = 0; s < 5; ++s) {
            EstNoiseSlot& sl = ch.slot[s];
            if (sl.nAcc <= 0) continue;
            float* dst = s == 0 ? ch.noiseSpec : sl.noiseSpec;
            qkmaec2Share_EnterCs();
            for (int k = 0; k < kBins; ++k) dst[k] = sl.accSpec[k] / static_cast<float>(sl.nAcc);
            qkmaec2Share_LeaveCs();
            // Restarts the smoothed spectrum at the new noise level; an older, lower one would
            // pull the new spectrum straight back down in the minimum below.
            std::memcpy(sl.smSpec, dst, sizeof(float) * kBins);
        }
        ch.iResetReq = 1;
        qkmaec2Share_EnterCs();
        gNoise.share[c].iUpdated = 1;
        qkmaec2Share_LeaveCs();
    }
    if (ch.iResetReq) {
        ch.fWinPowMax = ch.fWinPowMin = 0.0f;
        // The minimum trackers are left out of the reset, as track keeps its own longer window.
        for (EstNoiseSlot& sl : ch.slot) {
            sl.nAcc = sl.nAccFrm = 0;
            std::memset(sl.accSpec, 0, sizeof sl.accSpec);
        }
        ch.iResetReq = 0;
    }
    // Each slot's noise spectrum follows its smoothed spectrum down; the five powers are summed
    // side by side (each as EstNoise_framePow sums it).
    const float* ns[5];
    qkmaec2Share_EnterCs();
    for (int s = 0; s < 5; ++s) {
        EstNoiseSlot& sl = ch.slot[s];
        float* spec = s == 0 ? ch.noiseSpec : sl.noiseSpec;
        // This step can only lower the noise. A rise comes from a renewal above or from track.
        for (int k = 0; k < kBins; ++k) spec[k] = fminq(spec[k], sl.smSpec[k]);
        ns[s] = spec;
    }
    float sum[5];
    sumsInOrder<5>(ns, true, sum);
    for (int s = 0; s < 5; ++s) {
        EstNoiseSlot& sl = ch.slot[s];
        const float p = framePowFromSum(sum[s], ns[s], s == 0 ? kWinNorm : 1.0f, s == 0 ? 1024 : sl.nFft);
        if (s == 0) gNoise.share[c].fNoisePow = p;
        else sl.fBandNoisePow = p;
    }
    qkmaec2Share_LeaveCs();
}

// Raises the noise estimate when the background has grown but no stable run has renewed it. It
// works on the minima of at least 625 calls and 20 frames that were not loud.
void track(int c) {
    static float tmp[kBins];
    EstNoiseChan& ch = gNoise.ch[c];
    if (ch.iRenewFlg) ch.fMinPowRef = gNoise.share[c].fNoisePow;
    EstNoiseSlot& s0 = ch.slot[0];
    // Slot 0 can speak for all slots, because analyse advances their minimum counters together and
    // they are cleared together below.
    if (s0.nMinFrm < kMinFrmThr || s0.nMin < kMinCntThr) return;
    for (int s = 0; s < 5; ++s) {
        EstNoiseSlot& sl = ch.slot[s];
        if (s == 0) Dsp_smoothFwdBwd(sl.minSpec, tmp, kFreqSmCoef, kBins);
        for (int k = 0; k < kBins; ++k) sl.minSmSpec[k] = kMinSmCoef * sl.minSpec[k] + (1.0f - kMinSmCoef) * sl.minSmSpec[k];
        // The smoothing over frequency can spread values into these padding bins, and
        // EstNoise_framePow would count them.
        sl.minSmSpec[513] = sl.minSmSpec[514] = sl.minSmSpec[515] = 0.0f;
        if (s == 0) {
            ch.fMinPow = EstNoise_framePow(sl.minSmSpec, kWinNorm, 1024);
            ch.fMinPowRef = fminq(ch.fMinPowRef, ch.fMinPow);
        }
        std::memset(sl.minSpec, 0, sizeof(float) * 513);
        sl.nMin = sl.nMinFrm = 0;
    }
    ch.nMinWndCnt += 1;
    ch.iRaiseFlg = 0;
    if (ch.nMinWndCnt < kRaiseWnd) return;
    const float noisePow = gNoise.share[c].fNoisePow;
    // The smoothed power must exceed the noise and the minimum must have risen above its lowest
    // reference, so a short burst that leaves the minimum low does not raise the estimate.
    if (ch.fSmoothPow > p10(0.5) * noisePow && ch.fMinPow > p10(0.5) * ch.fMinPowRef) {
        ch.fMinPowRef = ch.fMinPow;
        ch.iRaiseFlg = 1;
        ch.nMinWndCnt = 0;
        qkmaec2Share_EnterCs();
        for (int s = 0; s < 5; ++s) {
            EstNoiseSlot& sl = ch.slot[s];
            float* ns = s == 0 ? ch.noiseSpec : sl.noiseSpec;
            // Raises towards the smoothed spectrum, but to at most ten times the tracked minimum,
            // and never lowers a bin. With noise 0.001, minimum 0.0005 and smoothed 0.004 the bin
            // becomes min(0.005, 0.004) = 0.004.
            for (int k = 0; k < kBins; ++k) ns[k] = fmaxq(ns[k], fminq(kRaiseGain * sl.minSmSpec[k], sl.smSpec[k]));
        }
        gNoise.share[c].fNoisePow = EstNoise_framePow(ch.noiseSpec, kWinNorm, 1024);
        gNoise.share[c].iUpdated = 1;
        qkmaec2Share_LeaveCs();
    } else {
        ch.nMinWndCnt = 0;
    }
}

}  // namespace

// The order within a channel matters: the loud flag steers analyse and checkStable, checkStable
// sets the flags that renew carries out, and track compares against the power renew has just
// stored.
void qkmaec2EstNoise() {
    for (int c = 0; c < kNearCh; ++c) {
        uint32_t delta = 0;
        fetch(c, delta);
        EstNoiseChan& ch = gNoise.ch[c];
        // Again per elapsed call: ten calls keep 0.99^10 = 0.904 of the old level.
        const float beta = std::pow(kLevelCoef, static_cast<float>(delta));
        ch.fLevel = (1.0f - beta) * gNoise.fVoicePeakPow + beta * ch.fLevel;
        ch.iLoudFlg = ch.fLevel > kLoudThr * kLoudThr;
        analyse(c, delta);
        checkStable(c);
        renew(c);
        track(c);
    }
    // Set once every channel has a usable noise power and not cleared here; from then on
    // checkStable uses fBinRatioThr instead of its start-up threshold.
    if (gNoise.iNoiseAdapted == 0) {
        bool all = true;
        for (int c = 0; c < kNearCh; ++c) all = all && gNoise.share[c].fNoisePow >= kFltMin;
        if (all) {
            gNoise.iNoiseAdapted = 1;
            qkmaec2SysLog(5, "[AUDNR] adapt to ambient noise.\n");
        }
    }
}

// ---- Bluetooth noise filter ---------------------------------------------------------------

void qkmaec2BtNoiseFilt_init() {
    gBt.iBtStateForceEn = 0;
    gBt.iBtStateForce = 0;
    gBt.iBtStateDet = 0;
    gBt.fBtRef = 4.0f;
    for (int c = 0; c < kNearCh; ++c) {
        Ring_init(&gBt.ring[c], 672, gBt.store[c]);
        gBt.iBtFlg[c] = 0;
        gBt.nBtDelay[c] = 360;
        gBt.fBtGain[c] = p10(-0.45);
        gBt.iWriteBack[c] = 1;
    }
}

void qkmaec2BtNoiseFilt() {
    // A forced state overrides the detected one, in both directions.
    gBt.iBtStateFlg = gBt.iBtStateForceEn ? gBt.iBtStateForce : gBt.iBtStateDet;
    AEC_TRACE("iBtStateForceEn = %d\n", gBt.iBtStateForceEn);
    AEC_TRACE("iBtStateFlg = %d\n", gBt.iBtStateFlg);
    if (gBt.iBtStateFlg == 0) {
        for (int c = 0; c < kNearCh; ++c) gBt.iBtFlg[c] = 0;
        return;
    }
    float d[kBlock];
    for (int c = 0; c < kNearCh; ++c) {
        float* x = sIOTD.pfNe[c];
        // Stored before the subtraction below, so the history holds unfiltered input and the
        // filter does not feed back its own output.
        Ring_writeBlk(&gBt.ring[c], x, kBlock);
        // Limits the delay so that a whole block at that distance still lies within the 672 stored
        // samples.
        const int dly = gBt.nBtDelay[c] < 0 ? 0 : (gBt.nBtDelay[c] > 672 - kBlock ? 672 - kBlock : gBt.nBtDelay[c]);
        Ring_peekBlk(&gBt.ring[c], d, kBlock, dly);
        // Set even when the result is not written back; checkStable reads it to tolerate loud
        // channels.
        gBt.iBtFlg[c] = 1;
        if (gBt.iWriteBack[c])
            for (int i = 0; i < kBlock; ++i) x[i] -= gBt.fBtGain[c] * d[i];
    }
}

}  // namespace aec
