// Adaptive filter: estimates the echo path from the far end to each near-end input in each of
// the four rate bands. LinEc applies the published coefficients on every call; this module
// runs on the slow path (every 4th call): far-end analysis, double-talk detection, statistics
// and step control, the frequency-domain NLMS update, divergence and echo-path-change resets,
// bulk-delay tracking, the hand-off to the residual echo suppressor and publishing.
//
// Rules chosen for this canceller (the statistics steps, step control and the echo-path-change
// criterion):
//  - Statistics (per band bin, smoothed per call by 0.95, i.e. 0.95^elapsed per run, skipped
//    for a channel under double talk): far power Sxx, error See, near Sdd, estimate Syy
//    (Y = D - E), and the cross spectra Sex = E conj(X), Sdx = D conj(X).
//  - Echo path power gain A = |Sdx|^2 / Sxx^2; with b = (|Sex|^2 / Sxx) / Syy, the residual
//    echo over the echo estimate (the part of the error that is linear in the far end),
//    B = 1 + (p19^2 - 1) p32^2 max(p19^2, b), both on the active far-end bins only: the hand-off
//    then gives the suppressor p32^2 (1000, its start value) max(p19^2, b) A times the far-end
//    power, on the scale of its start and of the initial strengths.
//  - Step control from the estimated echo return loss enhancement ERLE of the band (near-end
//    over error power; ERLEref follows a rise with 0.98 per call and decays by 0.998 per call,
//    so near-end speech that slips past the double-talk gate does not raise the step): step gain = min(1, max(0.1,
//    10 / ERLE)): full steps below 10 dB, then falling with the enhancement down to a
//    tenth (the start values 1 and 10^-0.6 of a reset hold until the first statistics run). The update uses only the error samples that arrived since
//    the last run (4 blocks, at most half the FFT size), so no error sample is used twice, and
//    each bin is normalised by its strongest far-end power over the partitions (smoothed or
//    current) plus a share of the mean bin power (5 % in bands 0 and 1, twice the mean in the
//    frequency-domain bands 2 and 3, see kRegShare).
//    rho, the residual-echo share of the error (sum |Sex|^2/Sxx over sum See on the active
//    bins), separates an echo-path change from near-end speech.
//    A channel flagged for double talk (band 1's detector, used for every band of the channel:
//    the cepstral distance of the near end from the channel's echo estimate over the band's
//    whole window once the channel has reached 6 dB (switch kSwDtFarEnd: of the near end from
//    the far end over the newest half window), or, once it has reached 10 dB,
//    a band-1 near end more than 6 dB above the echo estimate; both held 0.1 s), a clipped channel, a peaky or silent far end and the hold switch stop
//    adaptation outright.
//  - Adapted taps: half the FFT size per partition, except band 1: band 0 512 (0.51 s),
//    band 1 960 of its 1024 (240 ms: every lag its 1024-point gradient gives without
//    wrap-around for a window of 64 error samples; taps 960..1023 stay at their initial zero),
//    band 2 2 x 256 = 512 (42.7 ms), band 3 512 (10.7 ms) after the band's far-end delay.
//  - Echo-path change: on an adapted channel (start value 0) whose converged enhancement
//    ERLEref exceeds 10 dB, with an active, non-peaky far end and no double talk, the fast
//    enhancement (smoothed in dB, 0.85 per call) falls below 1 dB, i.e. the error has grown as
//    large as the near end, in at least three bands of the channel on two consecutive runs. Near-end speech
//    leaves the error below the near end (echo plus speech) and trips the double-talk gate. Divergence (error above 10 x the near end for
//    125 calls) is a separate rule.
//  - Start value: set by a reset, cleared after 8 adapting runs.
//  - Delay tracking takes candidates only from channels whose band-1 filter has converged
//    (ERLEref above 10 dB), so an unconverged filter never shifts the others.
//  - The delay shift moves only the frequency-domain bands (they read the far end at the
//    delay); the time-domain bands keep the bulk delay in their taps.
//  - Divergence log: a reset raises a pending flag; it is logged when no cool-down runs and
//    then starts the 750-call cool-down, so the log appears at most once per 750 calls.
#include <cmath>
#include <cstring>

#include "state.h"
#include "trace.h"
#include "simd.h"
#include "numeric.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace aec {
namespace {

// The update's regularisation, as a share of the band's mean far-end bin power added to every
// bin's normaliser. The frequency-domain bands (2 and 3) hold less of the room's tail than it
// lasts (42.7 and 10.7 ms), so most of their error is reverberation that no tap can take up;
// with a small share a bin in which the far end is weak takes that error in as a large step and
// the band's estimate ends up worse than none. Twice the mean power keeps such bins still while
// the strong bins adapt as before.
constexpr float kRegShare[kBands] = {0.05f, 0.05f, 2.0f, 2.0f};
constexpr float kStepMax = 1.0f;  // per-bin normalised step (half a plain NLMS step)

const float kTaper[16] = {0.4879181f, 0.4397317f, 0.3921079f, 0.3454915f, 0.3003177f, 0.2570083f,
                          0.2159676f, 0.1775789f, 0.1422005f, 0.1101628f, 0.08176493f, 0.05727199f,
                          0.03691268f, 0.02087709f, 0.009314937f, 0.002334183f};

const float kReverb[kBands][16] = {
    {0.007191f, 0.01066f, 0.01713f, 0.5351f, 3.145f, 12.56f, 50.56f, 23.2f, 41.11f, 41.82f, 39.1f, 33.25f,
     33.21f, 18.03f, 2.114f, 0.1375f},
    {0.4049f, 58.56f, 41.49f, 32.61f, 24.05f, 16.16f, 9.856f, 23.45f, 14.62f, 14.05f, 16.93f, 21.38f, 25.81f,
     22.07f, 3.265f, 0.08355f},
    {39.45f, 32.94f, 21.42f, 21.21f, 27.17f, 26.16f, 26.1f, 17.82f, 8.664f, 5.359f, 5.924f, 4.538f, 4.253f,
     0.9928f, 0.1866f, 0.1664f},
    {33.33f, 23.01f, 6.205f, 5.594f, 3.263f, 3.426f, 50.9f, 54.6f, 10.45f, 4.253f, 0.5406f, 0.4832f, 0.1147f,
     0.03344f, 0.009348f, 0.009555f},
};

// Frequency regions in which each band's statistics describe the rebuilt signal (Hz).

constexpr float kRegionLo[kBands] = {0.0f, 380.0f, 1560.0f, 4560.0f};
constexpr float kRegionHi[kBands] = {380.0f, 1560.0f, 4560.0f, 24001.0f};

int gElapsed = 0;
bool gHaveE[kBands][kNearCh], gHaveD[kBands][kNearCh];  // E, D of the latest run taken (see farAnalysis)
// The microphone spectra this run has transformed, for the noise estimator (see
// qkmaec2Adf_micSpectrum): band 3's near-end spectra D and, under switch kSwDtFarEnd, band 1's
// double-talk half frames, valid while the call count stands at gMicTakenAt.
bool gMicTaken[kBands][kNearCh];
uint32_t gMicTakenAt = 0;

void setParams(int b) {
    float* p = gAdf.band[b].param;
    const float dt4[4] = {0.125893f, 0.354813f, 0.354813f, 0.125893f};
    p[0] = 0.99f;
    p[1] = p10(-2.5);
    p[2] = p10(-3.5);
    p[3] = 0.95f;
    p[4] = dt4[b];
    p[5] = 750.0f;
    p[6] = 0.95f;
    p[7] = p10(0.75);
    p[8] = 0.98f;
    p[9] = 50.0f;
    const float lo[4] = {3, 4, 4, 4}, hi[4] = {100, 200, 0, 0}, s0[4] = {100, 40, 100, 100}, s1[4] = {100, 24, 100, 100};
    p[10] = lo[b];
    p[11] = hi[b];
    p[12] = s0[b];
    p[13] = s1[b];
    p[14] = 0.0f;
    p[15] = 0.97f;
    p[16] = 0.1f;
    p[17] = p10(-0.45);
    p[18] = b < 2 ? p10(0.1) : p10(0.2);
    p[19] = p10(0.3);
    p[20] = p10(-0.3);
    p[21] = 0.998f;
    p[22] = p10(-0.15);
    p[23] = p10(-3.5);
    p[24] = 1.0f;
    p[25] = 7.0f;
    p[26] = 1.0f;
    p[27] = 125.0f;
    p[28] = 10.0f;
    p[29] = b < 2 ? 0.01f : 1.0e-6f;
    p[30] = b < 2 ? 20.0f : 0.0f;
    p[31] = b < 2 ? 0.3f : 0.0f;
    p[32] = p10(1.5);
    p[33] = 0.5f;
    p[34] = 125.0f;
    p[35] = p10(-0.75);
    p[36] = p10(-0.3);
}

void chanInit(int b, int c) {
    AdfChan& r = gAdf.ch[b][c];
    const float* p = gAdf.band[b].param;
    const int bins = kBandFft[b] / 2 + 1;
    const float floor = sq(p10(0.15));
    for (int k = 0; k < kAdfBins; ++k) {
        r.B[k] = sq(p[19]);
        const int sixteenth = k * 16 / bins;
        r.A[k] = fmaxq(floor, sq(kReverb[b][sixteenth < 16 ? sixteenth : 15]));
    }
    if (b == 3)
        for (int k = 0; k < kBins; ++k) gAdf.fErl[c][k] = -sq(p[32]);
}

void adaptReset(int b, int c) {
    AdfChan& r = gAdf.ch[b][c];
    std::memset(static_cast<void*>(&r), 0, sizeof r);
    r.fStepGain[0] = b == 0 ? p10(-0.6) : 1.0f;
    r.fStepGain[1] = 1.0f;
    chanInit(b, c);
    r.iStart = 1;
    r.nAdaptCnt = 0;
    r.iResetFlg = 1;
    gHaveE[b][c] = gHaveD[b][c] = true;  // the cleared spectra stand until the next run
    if (b == 3) gMicTaken[b][c] = false;
}

void clearPublished(int b, int c) {
    qkmaec2Share_EnterCs();
    std::memset(gAdf.coefMem + c * kCoefPerCh + kBandCoefOfs[b], 0, sizeof(float) * kBandCoefMem[b]);
    switch (b) {
    case 0: std::memset(gAdf.tdRev0[c], 0, sizeof gAdf.tdRev0[c]); gAdf.nTdZero[0][c] = 0; break;
    case 1: std::memset(gAdf.tdRev1[c], 0, sizeof gAdf.tdRev1[c]); gAdf.nTdZero[1][c] = 0; break;
    case 2: std::memset(gAdf.spec2[c], 0, sizeof gAdf.spec2[c]); break;
    default: std::memset(gAdf.spec3[c], 0, sizeof gAdf.spec3[c]); break;
    }
    qkmaec2Share_LeaveCs();
}

int bandFarDelay(int b) {
    if (!kBandFd[b]) return 0;
    int d = (12 * gAdf.iDelayBase / kBandDec[b] + 1) & ~1;
    const int maxD = 12 * kFeDlyMax / kBandDec[b] + 2;
    return d < 0 ? 0 : (d > maxD ? maxD : d);
}

// Samples of error per run that the update and the statistics use.
int errWindow(int b) {
    const int fresh = 4 * kBandLen[b];
    const int room = kBandFft[b] / 2;
    return fresh < room ? fresh : room;
}

float gDtNear[kNearCh][kFftFloats];  // band 1's near-end half frames (switch kSwDtFarEnd)
float gDtMean[kNearCh][512];

// Error-ring lag of band 2: its estimate and error reach the rings one block late between frames.
int errLag(int b) { return (b == 2 && !gBand.iFrameFlg[2]) ? kBandLen[2] : 0; }

// The error and near-end windows of the latest run (the last errWindow(b) samples). Their
// spectra are taken only where a step uses them (not for a channel under double talk, nor while the far end is silent or
// peaky), then kept until the next run.
float gErrWin[kBands][kNearCh][512], gNearWin[kBands][kNearCh][512];

void windowSpectrum(int b, const float* win, float* X) {
    static float seg[1024 + 8], work[1024 + 8];
    const int N = kBandFft[b], W = errWindow(b);
    std::memset(seg, 0, sizeof(float) * static_cast<size_t>(N - W));
    DSPF_sp_blk_copy(win, seg + N - W, W);
    Dsp_rfft(seg, X, N, work);
}

const float* errSpectrum(int b, int c) {
    AdfChan& r = gAdf.ch[b][c];
    if (!gHaveE[b][c]) windowSpectrum(b, gErrWin[b][c], r.E);
    gHaveE[b][c] = true;
    return r.E;
}

const float* nearSpectrum(int b, int c) {
    AdfChan& r = gAdf.ch[b][c];
    if (!gHaveD[b][c]) {
        windowSpectrum(b, gNearWin[b][c], r.D);
        if (b == 3) gMicTaken[b][c] = true;
    }
    gHaveD[b][c] = true;
    return r.D;
}

// The far-end analysis of every band in steps, so that the sums each band takes in bin order
// (the partitions' mean powers, the peaky detector's mean difference) run side by side.
// Band b's partition spectra and powers, and the error and near-end windows of its channels.
float gFarPow[kBands][2][kAdfBins + 8];
float gFarDiff[kBands][kAdfBins];  // gFarDiff[b][k] = |X_k| - |X_{k-1}|, k = 1 .. M

void farSpectra(int b) {
    static float seg[kBandParts[2]][1024 + 8], span[1024], work[1024 + 8];
    AdfBand& bd = gAdf.band[b];
    const int N = kBandFft[b], L = N / 2, parts = kBandParts[b];
    const int len = N + (parts - 1) * L;
    const int lag = errLag(b);
    const int delay = gAdf.iFeDly[b] + lag;
    const int W = errWindow(b);
    static_assert(4 * kBandLen[3] <= kBandFft[3] && 4 * kBandLen[2] <= kBandFft[2], "the fresh samples lie in one window");
    const int fresh = 4 * kBandLen[b] < len ? 4 * kBandLen[b] : len;
    // Partition p is the window of N samples that ends p L samples before the newest one the
    // band reads. LinEc may have transformed it already on one of its latest calls.
    bool taken[kBandParts[2]] = {};
    qkmaec2Share_EnterCs();
    bd.fFeMeanPow = DSPF_sp_vec_sumsq(Ring_view(&gBand.farRing[b], span, fresh, delay), fresh) / static_cast<float>(fresh);
    for (int p = 0; p < parts; ++p) {
        const float* X = qkmaec2LinEc_farSpectrum(b, delay + p * L);
        taken[p] = X != nullptr;
        if (taken[p]) std::memcpy(bd.X[p], X, sizeof(float) * static_cast<size_t>(N + 8));
        else Ring_peekBlk(&gBand.farRing[b], seg[p], N, delay + p * L);
    }
    // Error and near end over the samples that arrived since the last run (at most N - L, so
    // that the correlation with the far-end window covers every adapted tap).
    for (int c = 0; c < kNearCh; ++c) {
        Ring_peekBlk(&gBand.errRing[b][c], gErrWin[b][c], W, 0);
        Ring_peekBlk(&gBand.micRing[b][c], gNearWin[b][c], W, lag);
    }
    qkmaec2Share_LeaveCs();

    for (int p = 0; p < parts; ++p) {
        if (!taken[p]) Dsp_rfft(seg[p], bd.X[p], N, work);
        DSPF_sp_cplx_mag2(bd.X[p], gFarPow[b][p], N / 2 + 4);
    }
    for (int c = 0; c < kNearCh; ++c) {
        AdfChan& r = gAdf.ch[b][c];
        gHaveE[b][c] = gHaveD[b][c] = false;
        r.fErrPow = DSPF_sp_vec_sumsq(gErrWin[b][c], W) / static_cast<float>(W);
        r.fNearPow = DSPF_sp_vec_sumsq(gNearWin[b][c], W) / static_cast<float>(W);
    }
    // The estimate powers of the three channels side by side, each summed in order.
    float ey[kNearCh] = {};
    for (int i = 0; i < W; ++i)
        for (int c = 0; c < kNearCh; ++c) {
            const float y = gNearWin[b][c][i] - gErrWin[b][c][i];
            ey[c] += y * y;
        }
    for (int c = 0; c < kNearCh; ++c) gAdf.ch[b][c].fEstPow = ey[c] / static_cast<float>(W);
}

// The mean power of every band's partitions (partMeanPow's sum, each chain in bin order).
void farPartPowers() {
    static_assert(kBands == 4 && kBandFft[0] == 1024 && kBandFft[1] == 1024 && kBandFft[2] == 512 &&
                      kBandFft[3] == 1024 && kBandParts[0] == 1 && kBandParts[1] == 1 && kBandParts[2] == 2 &&
                      kBandParts[3] == 1,
                  "four bands of one partition of 1024 points and one band of two of 512");
    const float* P0 = gFarPow[0][0];
    const float* P1 = gFarPow[1][0];
    const float* P3 = gFarPow[3][0];
    const float* Q0 = gFarPow[2][0];
    const float* Q1 = gFarPow[2][1];
    float s0 = 0.5f * (P0[0] + P0[512]), s1 = 0.5f * (P1[0] + P1[512]), s3 = 0.5f * (P3[0] + P3[512]);
    float t0 = 0.5f * (Q0[0] + Q0[256]), t1 = 0.5f * (Q1[0] + Q1[256]);
    for (int k = 1; k < 256; ++k) {
        s0 += P0[k];
        s1 += P1[k];
        s3 += P3[k];
        t0 += Q0[k];
        t1 += Q1[k];
    }
    for (int k = 256; k < 512; ++k) {
        s0 += P0[k];
        s1 += P1[k];
        s3 += P3[k];
    }
    const auto mean = [](float s, int N) { return 2.0f * s / (static_cast<float>(N) * static_cast<float>(N)); };
    gAdf.band[0].fPartPow[0] = mean(s0, 1024);
    gAdf.band[1].fPartPow[0] = mean(s1, 1024);
    gAdf.band[3].fPartPow[0] = mean(s3, 1024);
    gAdf.band[2].fPartPow[0] = mean(t0, 512);
    gAdf.band[2].fPartPow[1] = mean(t1, 512);
}

// Band b's active partitions, the current one, its power, the peak hold and the bin-to-bin
// differences of its magnitudes.
void farSelect(int b) {
    AdfBand& bd = gAdf.band[b];
    const int N = kBandFft[b], parts = kBandParts[b];
    const float actThr = sq(bd.param[1]);
    int best = -1;
    float bestPow = 0.0f;
    for (int p = 0; p < parts; ++p) {
        bd.iPartAct[p] = bd.fPartPow[p] > actThr;
        if (p != bd.iCurPart && bd.fPartPow[p] > bestPow) {
            bestPow = bd.fPartPow[p];
            best = p;
        }
    }
    bd.iCurPart = best >= 0 ? best : 0;
    const int M = N / 2;
    DSPF_sp_cplx_mag2(bd.X[bd.iCurPart], bd.Pfar, M + 4);
    const float decay = std::pow(bd.param[0], static_cast<float>(gElapsed));
    for (int k = 0; k <= M; ++k) bd.peakHold[k] = fmaxq(bd.peakHold[k] * decay, bd.Pfar[k]);
    static float mag[kAdfBins];
    for (int k = 0; k <= M; ++k) mag[k] = std::sqrt(bd.Pfar[k]);
    float* diff = gFarDiff[b];
    for (int k = 1; k <= M; ++k) diff[k] = mag[k] - mag[k - 1];
}

// The mean of every band's current far-end powers (the update's normaliser floor), each sum in
// bin order, the four side by side.
float gFarMeanPow[kBands];

void farMeans() {
    float sum[kBands] = {};
    for (int k = 0; k <= 256; ++k)
        for (int b = 0; b < kBands; ++b) sum[b] += gAdf.band[b].Pfar[k];
    for (int k = 257; k <= 512; ++k) {
        sum[0] += gAdf.band[0].Pfar[k];
        sum[1] += gAdf.band[1].Pfar[k];
        sum[3] += gAdf.band[3].Pfar[k];
    }
    for (int b = 0; b < kBands; ++b) gFarMeanPow[b] = sum[b] / static_cast<float>(kBandFft[b] / 2 + 1);
}

// Peaky far end: few upward crossings of the mean bin-to-bin difference. The four bands' sums
// of absolute differences side by side, each in bin order.
void farPeaky() {
    float meanAbs[kBands] = {};
    for (int k = 1; k <= 256; ++k)
        for (int b = 0; b < kBands; ++b) meanAbs[b] += std::fabs(gFarDiff[b][k]);
    for (int k = 257; k <= 512; ++k) {
        meanAbs[0] += std::fabs(gFarDiff[0][k]);
        meanAbs[1] += std::fabs(gFarDiff[1][k]);
        meanAbs[3] += std::fabs(gFarDiff[3][k]);
    }
    for (int b = 0; b < kBands; ++b) {
        AdfBand& bd = gAdf.band[b];
        const int M = kBandFft[b] / 2;
        const float* diff = gFarDiff[b];
        const float thr = meanAbs[b] / static_cast<float>(M) * bd.param[26];
        int count = 0;
        for (int k = 2; k <= M; ++k) count += (diff[k - 1] < thr) & (diff[k] >= thr);
        bd.iPeaky = count <= static_cast<int>(bd.param[25]);
    }
}

// Log spectra with a floor 25 dB below their mean, so that spectral valleys filled by noise do
// not count as a difference. The S spectra's means are summed side by side, each in bin order.
template <int S>
void logSpectra(const float* const* X, float* const* L) {
    static float P[S][512];
    float mean[S] = {};
    for (int i = 0; i < S; ++i) DSPF_sp_cplx_mag2(X[i], P[i], 512);
    for (int k = 0; k < 512; ++k)
        for (int i = 0; i < S; ++i) mean[i] += P[i][k];
    for (int i = 0; i < S; ++i) {
        const float floor = mean[i] / 512.0f * p10(-2.5) + 2.3509887e-38f;
        for (int k = 0; k < 512; ++k) P[i][k] += floor;
        DSPF_sp_vec_log10(P[i], L[i], 512);
    }
}

// Cepstral smoothing: the spectral envelope (low quefrencies) and the fine detail (high
// quefrencies) are cleared, as are the edges of the smoothed log spectrum.
void lifter(float* x, const float* prm) {
    static float C[512 + 8], work[512 + 8];
    Dsp_rfft(x, C, 512, work);
    const int lo = static_cast<int>(prm[10]), hi = static_cast<int>(prm[11]);
    for (int k = 0; k < lo && k < 257; ++k) C[2 * k] = C[2 * k + 1] = 0.0f;
    for (int k = 257 - hi; k < 257; ++k)
        if (k >= 0) C[2 * k] = C[2 * k + 1] = 0.0f;
    Dsp_rifft(C, x, 512, work);
    const int s0 = static_cast<int>(prm[12]), s1 = static_cast<int>(prm[13]);
    for (int i = 0; i < s0 && i < 512; ++i) x[i] = 0.0f;
    for (int i = 512 - s1; i < 512; ++i)
        if (i >= 0) x[i] = 0.0f;
}

// Band 1's double-talk gate: each near end's log spectrum against a reference's, after the
// channel's learned log response (the running mean of their difference, followed quickly
// without double talk and very slowly with it) is taken out; distance = mean fourth power of
// the liftered difference. The reference is the far end as the channel's filter hears it (its
// echo estimate), both spectra taken over the band's whole analysis window (1024 samples,
// 256 ms). In a reverberant room the near end still holds the echo of the far end's earlier
// sounds for as long as the room rings: against the far end's own spectrum, or over half a
// window, that tail reads as a second talker (the gate then stops adaptation in a quarter to
// a third of the slow-path runs of a 250 ms room with no one talking), while the echo
// estimate carries the same tail once the filter holds it. Switch kSwDtFarEnd selects the
// gate's first form: the far end's spectrum over the newest half window.
//
// The log spectra of the whole-window form: the near ends' in Ln, each channel's reference in
// Lr[c] (its echo estimate once the channel has reached 6 dB; before that the estimate is no
// model of the echo and the far end's spectrum over the same window, which the analysis has,
// stands in for it).
void dtLogsEstimate(float (*Lr)[512 + 8], float (*Ln)[512 + 8], const float** ref) {
    static float Y[kNearCh][kFftFloats], D[kNearCh][kFftFloats], work[1024 + 8];
    static float win[2 * kNearCh][1024];
    const AdfBand& bd = gAdf.band[1];
    const int N = kBandFft[1];
    static_assert(!kBandFd[1] && kBandParts[1] == 1, "band 1's estimate and near end are the analysis window's");
    qkmaec2Share_EnterCs();
    for (int c = 0; c < kNearCh; ++c) {
        Ring_peekBlk(&gBand.micRing[1][c], win[c], N, 0);
        Ring_peekBlk(&gBand.estRing[1][c], win[kNearCh + c], N, 0);
    }
    qkmaec2Share_LeaveCs();
    for (int c = 0; c < kNearCh; ++c) {
        Dsp_rfft(win[c], D[c], N, work);
        Dsp_rfft(win[kNearCh + c], Y[c], N, work);
    }
    static_assert(kNearCh == 3, "three near ends and their three references");
    const float* X[kNearCh];
    for (int c = 0; c < kNearCh; ++c) X[c] = gAdf.ch[1][c].fErleRef > p10(0.6) ? Y[c] : bd.X[0];
    const float* spectra[6] = {X[0], X[1], X[2], D[0], D[1], D[2]};
    float* logs[6] = {Lr[0], Lr[1], Lr[2], Ln[0], Ln[1], Ln[2]};
    logSpectra<6>(spectra, logs);
    for (int c = 0; c < kNearCh; ++c) ref[c] = Lr[c];
}

// The log spectra of the first form (switch kSwDtFarEnd): the far end's and the near ends'
// over the newest half window (512 samples after 512 zeros), one far end for every channel.
// The near ends' spectra are kept for the noise estimator (qkmaec2Adf_micSpectrum).
void dtLogsFarEnd(float (*Lr)[512 + 8], float (*Ln)[512 + 8], const float** ref) {
    static float seg[1024 + 8], X[kFftFloats], work[1024 + 8];
    static float half[kNearCh][512];
    const int N = kBandFft[1], L = N / 2;
    qkmaec2Share_EnterCs();
    std::memset(seg, 0, sizeof(float) * static_cast<size_t>(L));
    Ring_peekBlk(&gBand.farRing[1], seg + L, L, 0);
    for (int c = 0; c < kNearCh; ++c) Ring_peekBlk(&gBand.micRing[1][c], half[c], L, 0);
    qkmaec2Share_LeaveCs();
    Dsp_rfft(seg, X, N, work);
    // The near ends' spectra over the same half frame.
    for (int c = 0; c < kNearCh; ++c) {
        std::memset(seg, 0, sizeof(float) * static_cast<size_t>(L));
        DSPF_sp_blk_copy(half[c], seg + L, L);
        Dsp_rfft(seg, gDtNear[c], N, work);
        gMicTaken[1][c] = true;
    }
    static_assert(kNearCh == 3, "the far end and three near ends");
    const float* spectra[4] = {X, gDtNear[0], gDtNear[1], gDtNear[2]};
    float* logs[4] = {Lr[0], Ln[0], Ln[1], Ln[2]};
    logSpectra<4>(spectra, logs);
    for (int c = 0; c < kNearCh; ++c) ref[c] = Lr[0];
}

void doubleTalk(int b) {
    if (b != 1) {
        for (int c = 0; c < kNearCh; ++c) gAdf.ch[b][c].iDtFlg = 0;
        return;
    }
    static float Lr[kNearCh][512 + 8], Ln[kNearCh][512 + 8], diff[kNearCh][512 + 8];
    AdfBand& bd = gAdf.band[1];
    if (!bd.iPartAct[bd.iCurPart]) return;
    const float* ref[kNearCh];
    if (gAdf.sw[1]) dtLogsFarEnd(Lr, Ln, ref);  // kSwDtFarEnd
    else dtLogsEstimate(Lr, Ln, ref);
    const float rise = std::pow(bd.param[14], static_cast<float>(gElapsed));
    const float fall = std::pow(bd.param[15], static_cast<float>(gElapsed));
    for (int c = 0; c < kNearCh; ++c) {
        const AdfChan& r = gAdf.ch[1][c];
        float* m = gDtMean[c];
        const bool first = r.nAdaptCnt == 0 && r.fDtDist == 0.0f;
        for (int k = 0; k < 512; ++k) {
            const float d = Ln[c][k] - ref[c][k];
            diff[c][k] = first ? 0.0f : d - m[k];
            const float a = first ? 0.0f : (r.iDtFlg ? 0.995f : 0.9f);
            m[k] = a * m[k] + (1.0f - a) * d;
        }
        lifter(diff[c], bd.param);
    }
    // The three distances side by side, each summed in order.
    float dists[kNearCh] = {};
    for (int i = 0; i < 512; ++i)
        for (int c = 0; c < kNearCh; ++c) dists[c] += diff[c][i] * diff[c][i] * diff[c][i] * diff[c][i];
    float maxDist = 0.0f;
    for (int c = 0; c < kNearCh; ++c) {
        AdfChan& r = gAdf.ch[1][c];
        const float dist = dists[c] / 512.0f;
        if (dist < r.fDtDist) {
            if (r.nDtHold <= 0) r.fDtDist = fall * r.fDtDist + (1.0f - fall) * dist;
            else r.nDtHold = r.nDtHold > gElapsed ? r.nDtHold - gElapsed : 0;
        } else {
            r.fDtDist = rise * r.fDtDist + (1.0f - rise) * dist;
            r.nDtHold = static_cast<int32_t>(bd.param[16] * 250.0f);
        }
        // Energy check beside the cepstral distance: on a converged channel a near end far
        // louder (6 dB) than the echo estimate is near-end speech.
        const bool loud = r.fErleRef > 10.0f && r.fNearPow > 4.0f * r.fEstPow;
        if (loud) r.nDtHold = static_cast<int32_t>(bd.param[16] * 250.0f);
        r.iLoudDt = loud || (r.iLoudDt && r.nDtHold > 0);
        // Until the channel's filter has reached 6 dB the learned echo-path response is not
        // yet known, so the distance alone does not stop adaptation.
        const bool learned = r.fErleRef > p10(0.6);
        r.iDtFlg = (learned && r.fDtDist > bd.param[17]) || r.iLoudDt;
        maxDist = fmaxq(maxDist, r.fDtDist);
    }
    gAdf.fDtDist[1] = maxDist;
}

inline bool gated(int c) { return gAdf.ch[1][c].iDtFlg || gAdf.ch[1][c].iHoldFlg; }

#if defined(__x86_64__)
// Whether the processor has AVX2, found once.
bool adfHasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

// re^2 + im^2 of eight interleaved bins, in bin order.
__attribute__((target("avx2"))) inline __m256 squares8(const float* z) {
    const __m256 lo = _mm256_loadu_ps(z), hi = _mm256_loadu_ps(z + 8);
    const __m256 re = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));  // bins 0 1 4 5 | 2 3 6 7
    const __m256 im = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
    const __m256 p = _mm256_add_ps(_mm256_mul_ps(re, re), _mm256_mul_ps(im, im));
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(p), _MM_SHUFFLE(3, 1, 2, 0)));
}
__attribute__((target("avx2"))) inline __m256 choose8(__m256 on, __m256 a, __m256 b) {
    return _mm256_or_ps(_mm256_and_ps(on, a), _mm256_andnot_ps(on, b));
}

// re^2 + im^2 of eight bins held interleaved in two registers, in bin order.
__attribute__((target("avx2"))) inline __m256 squares8(__m256 lo, __m256 hi) {
    const __m256 re = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 im = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
    const __m256 p = _mm256_add_ps(_mm256_mul_ps(re, re), _mm256_mul_ps(im, im));
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(p), _MM_SHUFFLE(3, 1, 2, 0)));
}
// fmaxq eight a register: a NaN y yields x.
__attribute__((target("avx2"))) inline __m256 vmax8(__m256 x, __m256 y) {
    return choose8(_mm256_cmp_ps(y, y, _CMP_UNORD_Q), x, _mm256_max_ps(x, y));
}
// Of four interleaved bins a = (ar, ai), b = (br, bi): (ar br + ai bi, ai br - ar bi), i.e.
// a conj(b) with each part's two products added in the order written.
__attribute__((target("avx2"))) inline __m256 mulConj8(__m256 a, __m256 b) {
    const __m256 p = _mm256_mul_ps(a, _mm256_moveldup_ps(b));                                // ar br, ai br
    const __m256 q = _mm256_mul_ps(_mm256_permute_ps(a, _MM_SHUFFLE(2, 3, 0, 1)), _mm256_movehdup_ps(b));  // ai bi, ar bi
    const __m256 oddNeg = _mm256_set_ps(-0.0f, 0.0f, -0.0f, 0.0f, -0.0f, 0.0f, -0.0f, 0.0f);
    return _mm256_add_ps(p, _mm256_xor_ps(q, oddNeg));
}

// s = beta s + g v, eight floats.
__attribute__((target("avx2"))) inline void average8(__m256 beta, __m256 g, float* s, __m256 v) {
    _mm256_storeu_ps(s, _mm256_add_ps(_mm256_mul_ps(beta, _mm256_loadu_ps(s)), _mm256_mul_ps(g, v)));
}
// conj(x) e of four interleaved bins: (xr er + xi ei, xr ei - xi er), each part's products in
// that order.
__attribute__((target("avx2"))) inline __m256 conjMul8(__m256 x, __m256 e) {
    const __m256 p = _mm256_mul_ps(_mm256_moveldup_ps(x), e);                                        // xr er, xr ei
    const __m256 q = _mm256_mul_ps(_mm256_movehdup_ps(x), _mm256_permute_ps(e, _MM_SHUFFLE(2, 3, 0, 1)));  // xi ei, xi er
    const __m256 oddNeg = _mm256_set_ps(-0.0f, 0.0f, -0.0f, 0.0f, -0.0f, 0.0f, -0.0f, 0.0f);
    return _mm256_add_ps(p, _mm256_xor_ps(q, oddNeg));
}

// The statistics' recursive averages of one channel, eight bins a register from bin 0 while
// eight remain below `end`, each lane the scalar step in statistics. Answers the first bin not
// done.
__attribute__((target("avx2"))) int statAveragesAvx2(AdfChan& r, const float* X, const float* Xpow, float beta,
                                                    float g, int end) {
    const __m256 vb = _mm256_set1_ps(beta), vg = _mm256_set1_ps(g);
    int k = 0;
    for (; k + 8 <= end; k += 8) {
        const __m256 x0 = _mm256_loadu_ps(X + 2 * k), x1 = _mm256_loadu_ps(X + 2 * k + 8);
        const __m256 e0 = _mm256_loadu_ps(r.E + 2 * k), e1 = _mm256_loadu_ps(r.E + 2 * k + 8);
        const __m256 d0 = _mm256_loadu_ps(r.D + 2 * k), d1 = _mm256_loadu_ps(r.D + 2 * k + 8);
        average8(vb, vg, r.Sxx + k, _mm256_loadu_ps(Xpow + k));  // |X|^2, as squares8 gives it
        average8(vb, vg, r.See + k, squares8(e0, e1));
        average8(vb, vg, r.Sdd + k, squares8(d0, d1));
        average8(vb, vg, r.Syy + k, squares8(_mm256_sub_ps(d0, e0), _mm256_sub_ps(d1, e1)));
        // (er xr + ei xi, ei xr - er xi) = E conj(X), and the same of D.
        average8(vb, vg, r.Sex + 2 * k, mulConj8(e0, x0));
        average8(vb, vg, r.Sex + 2 * k + 8, mulConj8(e1, x1));
        average8(vb, vg, r.Sdx + 2 * k, mulConj8(d0, x0));
        average8(vb, vg, r.Sdx + 2 * k + 8, mulConj8(d1, x1));
    }
    return k;
}

// The update's per-bin normaliser (see update), eight bins a register; answers the first bin
// not done.
__attribute__((target("avx2"))) int updateNormAvx2(const AdfChan& r, const float* Pfar, const float* partMax,
                                                  float meanTerm, float* norm, int end) {
    const __m256 mt = _mm256_set1_ps(meanTerm), tiny = _mm256_set1_ps(kFltMin);
    int k = 0;
    for (; k + 8 <= end; k += 8) {
        const __m256 pk = _mm256_add_ps(
            vmax8(vmax8(_mm256_loadu_ps(r.Sxx + k), _mm256_loadu_ps(Pfar + k)), _mm256_loadu_ps(partMax + k)), mt);
        _mm256_storeu_ps(norm + k, vmax8(pk, tiny));
    }
    return k;
}

// The update's gradient of one partition, G = (mu / norm) conj(X) E, eight bins a step; answers
// the first bin not done.
__attribute__((target("avx2"))) int updateGradAvx2(const float* X, const float* E, const float* norm, float mu,
                                                  float* G, int end) {
    const __m256 vm = _mm256_set1_ps(mu);
    int k = 0;
    for (; k + 8 <= end; k += 8) {
        const __m256 w = _mm256_div_ps(vm, _mm256_loadu_ps(norm + k));
        const __m256 wl = _mm256_unpacklo_ps(w, w), wh = _mm256_unpackhi_ps(w, w);
        const __m256 w0 = _mm256_permute2f128_ps(wl, wh, 0x20), w1 = _mm256_permute2f128_ps(wl, wh, 0x31);
        _mm256_storeu_ps(G + 2 * k, _mm256_mul_ps(w0, conjMul8(_mm256_loadu_ps(X + 2 * k), _mm256_loadu_ps(E + 2 * k))));
        _mm256_storeu_ps(G + 2 * k + 8,
                         _mm256_mul_ps(w1, conjMul8(_mm256_loadu_ps(X + 2 * k + 8), _mm256_loadu_ps(E + 2 * k + 8))));
    }
    return k;
}

// The statistics run's per-bin terms of one channel, eight bins a register from bin 0 while
// eight remain below `end`: the same operations as the four-bin loop in statistics, each lane
// one bin. Answers the first bin not done.
__attribute__((target("avx2"))) int statTermsAvx2(AdfChan& r, const float* peakHold, float actLev, float bScale,
                                                 float bFloor, float* res, float* err, int end) {
    const __m256 lev = _mm256_set1_ps(actLev), tiny = _mm256_set1_ps(kFltMin), cap = _mm256_set1_ps(100.0f);
    const __m256 one = _mm256_set1_ps(1.0f), sc = _mm256_set1_ps(bScale), fl = _mm256_set1_ps(bFloor);
    int k = 0;
    for (; k + 8 <= end; k += 8) {
        const __m256 on = _mm256_cmp_ps(_mm256_loadu_ps(peakHold + k), lev, _CMP_NLT_US);
        const __m256 sxx = _mm256_add_ps(_mm256_loadu_ps(r.Sxx + k), tiny);
        const __m256 q = _mm256_div_ps(squares8(r.Sex + 2 * k), sxx);
        const __m256 a = _mm256_div_ps(squares8(r.Sdx + 2 * k), _mm256_mul_ps(sxx, sxx));
        const __m256 bk = _mm256_add_ps(
            one, _mm256_mul_ps(sc, _mm256_max_ps(fl, _mm256_min_ps(_mm256_div_ps(q, _mm256_add_ps(_mm256_loadu_ps(r.Syy + k), tiny)), cap))));
        _mm256_storeu_ps(r.A + k, choose8(on, a, _mm256_loadu_ps(r.A + k)));
        _mm256_storeu_ps(r.B + k, choose8(on, bk, _mm256_loadu_ps(r.B + k)));
        _mm256_storeu_ps(res + k, _mm256_and_ps(on, q));
        _mm256_storeu_ps(err + k, _mm256_and_ps(on, _mm256_loadu_ps(r.See + k)));
    }
    return k;
}
#endif

// Per-channel bin terms of the statistics run, summed after all channels' terms are taken.
float gStatRes[kNearCh][kAdfBins], gStatErr[kNearCh][kAdfBins];

void statistics(int b) {
    AdfBand& bd = gAdf.band[b];
    if (!bd.iPartAct[bd.iCurPart] || bd.iPeaky) return;
    const int M = kBandFft[b] / 2;
    const float* X = bd.X[0];
    const float beta = std::pow(bd.param[3], static_cast<float>(gElapsed));
    const float g = 1.0f - beta;
    // Active far-end bins from the peak-hold spectrum.
    // (The maximum of the bins in any order: the peak hold holds no NaN and no -0.)
    float peakMax = 0.0f;
    int k1 = 0;
#if defined(__x86_64__)
    {
        __m128 m = _mm_setzero_ps();
        for (; k1 + 4 <= M + 1; k1 += 4) m = simd::vmaxq(m, _mm_loadu_ps(bd.peakHold + k1));
        alignas(16) float lanes[4];
        _mm_store_ps(lanes, m);
        for (const float v : lanes) peakMax = fmaxq(peakMax, v);
    }
#endif
    for (; k1 <= M; ++k1) peakMax = fmaxq(peakMax, bd.peakHold[k1]);
    const float floorAct = sq(bd.param[2] * 1024.0f / static_cast<float>(kBandDec[b]));
    const float actLev = fmaxq(floorAct, peakMax * sq(bd.param[29]));
    // B on the scale on which the suppressor's hand-off starts (-(band 3's parameter 32)^2: the
    // far-end power x 1000): B - 1 = (p19^2 - 1) p32^2 max(p19^2, residual over estimate), so
    // that the hand-off, -(B - 1) A / (p19^2 - 1), is p32^2 max(p19^2, b) times the echo path's
    // power gain A, never below the start value B = p19^2 of a bin's strength.
    const float bScale = (sq(bd.param[19]) - 1.0f) * sq(gAdf.band[3].param[32]);
    const float bFloor = sq(bd.param[19]);
    const float erleA = std::pow(0.85f, static_cast<float>(gElapsed));
    const float refUp = std::pow(bd.param[8], static_cast<float>(gElapsed));
    const float refDown = std::pow(bd.param[21], static_cast<float>(gElapsed));
    for (int c = 0; c < kNearCh; ++c) {
        AdfChan& r = gAdf.ch[b][c];
        if (gated(c)) {
            r.nEpcCnt = 0;
            continue;
        }
        errSpectrum(b, c);
        nearSpectrum(b, c);
        int kr = 0;
#if defined(__x86_64__)
        if (adfHasAvx2()) kr = statAveragesAvx2(r, X, gFarPow[b][0], beta, g, M + 1);
#endif
        for (int k = kr; k <= M; ++k) {
            const float xr = X[2 * k], xi = X[2 * k + 1];
            const float er = r.E[2 * k], ei = r.E[2 * k + 1];
            const float dr = r.D[2 * k], di = r.D[2 * k + 1];
            const float yr = dr - er, yi = di - ei;
            r.Sxx[k] = beta * r.Sxx[k] + g * (xr * xr + xi * xi);
            r.See[k] = beta * r.See[k] + g * (er * er + ei * ei);
            r.Sdd[k] = beta * r.Sdd[k] + g * (dr * dr + di * di);
            r.Syy[k] = beta * r.Syy[k] + g * (yr * yr + yi * yi);
            r.Sex[2 * k] = beta * r.Sex[2 * k] + g * (er * xr + ei * xi);
            r.Sex[2 * k + 1] = beta * r.Sex[2 * k + 1] + g * (ei * xr - er * xi);
            r.Sdx[2 * k] = beta * r.Sdx[2 * k] + g * (dr * xr + di * xi);
            r.Sdx[2 * k + 1] = beta * r.Sdx[2 * k + 1] + g * (di * xr - dr * xi);
        }
        // The active bins' terms side by side (the others keep A and B and add nothing); the
        // sums in bin order follow for all channels together.
        float* res = gStatRes[c];
        float* err = gStatErr[c];
        int k0 = 0;
#if defined(__x86_64__)
        if (adfHasAvx2()) k0 = statTermsAvx2(r, bd.peakHold, actLev, bScale, bFloor, res, err, M + 1);
        const __m128 lev = _mm_set1_ps(actLev), tiny = _mm_set1_ps(kFltMin), cap = _mm_set1_ps(100.0f);
        const __m128 one = _mm_set1_ps(1.0f), sc = _mm_set1_ps(bScale), fl = _mm_set1_ps(bFloor);
        const auto squares = [](const float* z) {  // re^2 + im^2 of four interleaved bins
            const __m128 lo = _mm_loadu_ps(z), hi = _mm_loadu_ps(z + 4);
            const __m128 re = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
            const __m128 im = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
            return _mm_add_ps(_mm_mul_ps(re, re), _mm_mul_ps(im, im));
        };
        const auto choose = [](__m128 on, __m128 a, __m128 b) {
            return _mm_or_ps(_mm_and_ps(on, a), _mm_andnot_ps(on, b));
        };
        for (; k0 + 4 <= M + 1; k0 += 4) {
            const __m128 on = _mm_cmpnlt_ps(_mm_loadu_ps(bd.peakHold + k0), lev);
            const __m128 sxx = _mm_add_ps(_mm_loadu_ps(r.Sxx + k0), tiny);
            const __m128 q = _mm_div_ps(squares(r.Sex + 2 * k0), sxx);
            const __m128 a = _mm_div_ps(squares(r.Sdx + 2 * k0), _mm_mul_ps(sxx, sxx));
            const __m128 bk = _mm_add_ps(
                one, _mm_mul_ps(sc, _mm_max_ps(fl, _mm_min_ps(_mm_div_ps(q, _mm_add_ps(_mm_loadu_ps(r.Syy + k0), tiny)), cap))));
            _mm_storeu_ps(r.A + k0, choose(on, a, _mm_loadu_ps(r.A + k0)));
            _mm_storeu_ps(r.B + k0, choose(on, bk, _mm_loadu_ps(r.B + k0)));
            _mm_storeu_ps(res + k0, _mm_and_ps(on, q));
            _mm_storeu_ps(err + k0, _mm_and_ps(on, _mm_loadu_ps(r.See + k0)));
        }
#endif
        for (int k = k0; k <= M; ++k) {
            const bool on = !(bd.peakHold[k] < actLev);
            const float sxx = r.Sxx[k] + kFltMin;
            const float cex = sq(r.Sex[2 * k]) + sq(r.Sex[2 * k + 1]);
            const float cdx = sq(r.Sdx[2 * k]) + sq(r.Sdx[2 * k + 1]);
            const float q = cex / sxx;
            const float a = cdx / (sxx * sxx);
            const float v = q / (r.Syy[k] + kFltMin);
            const float vc = v < 100.0f ? v : 100.0f;  // fminq(v, 100)
            const float bk = 1.0f + bScale * (vc > bFloor ? vc : bFloor);
            r.A[k] = on ? a : r.A[k];
            r.B[k] = on ? bk : r.B[k];
            res[k] = on ? q : 0.0f;
            err[k] = on ? r.See[k] : 0.0f;
        }
    }
    // The residual and error sums of every channel, each in bin order, side by side (a gated
    // channel's sums are not used).
    float resid[kNearCh] = {}, errSum[kNearCh] = {};
    for (int k = 0; k <= M; ++k)
        for (int c = 0; c < kNearCh; ++c) {
            resid[c] += gStatRes[c][k];
            errSum[c] += gStatErr[c][k];
        }
    for (int c = 0; c < kNearCh; ++c) {
        AdfChan& r = gAdf.ch[b][c];
        if (gated(c)) continue;
        r.fCoh = errSum[c] > kFltMin ? fminq(resid[c] / errSum[c], 1.0f) : 1.0f;

        // Echo return loss enhancement, fast and converged.
        // The enhancement is measured only while the far end is live in the error window
        // (10 dB above the activity level), not in the tail of a far-end pause.
        if (bd.fFeMeanPow < 10.0f * sq(bd.param[1])) {
            r.nEpcCnt = 0;
            continue;
        }
        const float inst = r.fNearPow / (r.fErrPow + kFltMin);
        const float instDb = 10.0f * std::log10(fmaxq(inst, 1.0e-6f));
        r.fErleFastDb = erleA * r.fErleFastDb + (1.0f - erleA) * fminq(instDb, 60.0f);
        r.fErleFast = std::pow(10.0f, 0.1f * r.fErleFastDb);
        // Step control: full step while the enhancement is below 10 dB, falling in proportion
        // to it above, down to a tenth.
        const float ctl = kStepMax * fminq(1.0f, fmaxq(0.1f, p10(1.0) / (r.fErleRef + kFltMin)));
        r.fStepGain[0] = ctl;
        r.fStepGain[1] = ctl;
        if (r.fErleFast > r.fErleRef) r.fErleRef = refUp * r.fErleRef + (1.0f - refUp) * r.fErleFast;
        else r.fErleRef *= refDown;
        // The error has become as large as the near end (1 dB) on a converged channel.
        const bool drop = r.iStart == 0 && r.fErleRef > 10.0f && r.fErleFastDb < 1.0f;
        r.nEpcCnt = drop ? 1 : 0;
    }
}

// Taps a partition's step adapts. Band 1's filter applies every tap of its FFT size (256 ms at
// 4 kHz); the correlation of its error window (the newest W samples) with the far-end window of
// N samples has no wrap-around for the lags 0 .. N - W, so those adapt (960 taps, 240 ms). Half
// of them left the tail of a room ringing 250 ms or longer to the suppressor. The other bands
// adapt half their FFT size per partition.
int adaptedTaps(int b) { return b == 1 ? kBandFft[1] - errWindow(1) : kBandFft[b] / 2; }

void update(int b) {
    static float G[kFftFloats], g[1024 + 8], work[1024 + 8];
    AdfBand& bd = gAdf.band[b];
    if (!bd.iPartAct[bd.iCurPart] || bd.iPeaky) return;
    const int N = kBandFft[b], L = N / 2, M = N / 2, parts = kBandParts[b];
    const int taps = adaptedTaps(b);
    const float meanP = gFarMeanPow[b];
    // The step is normalised by the strongest far-end power of the bin over the partitions;
    // the partitions' part of that maximum is the same for every channel.
    static float partMax[kAdfBins], norm[kAdfBins];
    for (int k = 0; k <= M; ++k) {
        float m = bd.X[0][2 * k] * bd.X[0][2 * k] + bd.X[0][2 * k + 1] * bd.X[0][2 * k + 1];
        for (int q = 1; q < parts; ++q)
            m = fmaxq(m, bd.X[q][2 * k] * bd.X[q][2 * k] + bd.X[q][2 * k + 1] * bd.X[q][2 * k + 1]);
        partMax[k] = m;
    }
    for (int c = 0; c < kNearCh; ++c) {
        AdfChan& r = gAdf.ch[b][c];
        if (gAdf.sw[0] || gated(c) || gBand.iClipFlg[c]) continue;  // sw[0]: kSwNoAdapt
        errSpectrum(b, c);
        float* h = gAdf.coefMem + c * kCoefPerCh + kBandCoefOfs[b];
        int kn = 0;
#if defined(__x86_64__)
        if (adfHasAvx2()) kn = updateNormAvx2(r, bd.Pfar, partMax, kRegShare[b] * meanP, norm, M + 1);
#endif
        for (int k = kn; k <= M; ++k) {
            const float pk = fmaxq(fmaxq(r.Sxx[k], bd.Pfar[k]), partMax[k]) + kRegShare[b] * meanP;
            norm[k] = fmaxq(pk, kFltMin);
        }
        for (int p = 0; p < parts; ++p) {
            const float* X = bd.X[p];
            const float mu = r.fStepGain[p];
            int kg = 0;
#if defined(__x86_64__)
            if (adfHasAvx2()) kg = updateGradAvx2(X, r.E, norm, mu, G, M + 1);
#endif
            for (int k = kg; k <= M; ++k) {
                const float w = mu / norm[k];
                const float xr = X[2 * k], xi = X[2 * k + 1], er = r.E[2 * k], ei = r.E[2 * k + 1];
                G[2 * k] = w * (xr * er + xi * ei);   // conj(X) E
                G[2 * k + 1] = w * (xr * ei - xi * er);
            }
            Dsp_rifft(G, g, N, work);
            if (p < parts - 1)
                for (int i = 0; i < 16; ++i) g[L - 16 + i] *= kTaper[i];
            for (int i = 0; i < taps; ++i) h[p * L + i] += g[i];
        }
        r.iCoefChg = 1;
        if (++r.nAdaptCnt >= 8) r.iStart = 0;
    }
}

void divergence(int b) {
    AdfBand& bd = gAdf.band[b];
    for (int c = 0; c < kNearCh; ++c) {
        AdfChan& r = gAdf.ch[b][c];
        if (!bd.iPartAct[bd.iCurPart] || gated(c) || r.iStart) continue;
        const float ratio = r.fErrPow / (r.fNearPow + kFltMin);
        r.nDivTime = ratio > sq(bd.param[28]) ? r.nDivTime + gElapsed : 0;
        r.iDivFlg = r.nDivTime >= static_cast<int>(bd.param[27]);
        if (r.iDivFlg) {
            clearPublished(b, c);
            adaptReset(b, c);
            gAdf.iResetDone = 1;
        }
    }
    if (b != 3) return;
    if (gAdf.nResetCool >= 0) {
        gAdf.nResetCool += gElapsed;
        if (gAdf.nResetCool >= 750) gAdf.nResetCool = -1;
    }
    if (gAdf.iResetDone && gAdf.nResetCool < 0) {
        qkmaec2SysLog(2, "[AUDAEC] reset ADF coefficient.\n");
        gAdf.nResetCool = 0;
        gAdf.iResetDone = 0;
    }
}

void energyRatio(int b) {
    const int direct = b == 2 ? 12 : 48;
    for (int c = 0; c < kNearCh; ++c) {
        const float* h = gAdf.coefMem + c * kCoefPerCh + kBandCoefOfs[b];
        const float ed = DSPF_sp_vec_sumsq(h, direct);
        const float et = DSPF_sp_vec_sumsq(h, kBandTaps[b]);
        if (ed > kFltMin) gAdf.ch[b][c].fEnergyRatio = std::sqrt(et / ed);
    }
}

void distribution(int b) {
    const int seg = kBandTaps[b] / 8;
    for (int c = 0; c < kNearCh; ++c) {
        AdfChan& r = gAdf.ch[b][c];
        if (!r.iCoefChg) continue;
        const float* h = gAdf.coefMem + c * kCoefPerCh + kBandCoefOfs[b];
        float sum = 0.0f;
        for (int s = 0; s < 8; ++s) sum += (r.fDist[s] = DSPF_sp_vec_sumsq(h + s * seg, seg) / static_cast<float>(seg));
        if (sum > kFltMin)
            for (float& v : r.fDist) v /= sum;
    }
}

void publishChanged(int b) {
    for (int c = 0; c < kNearCh; ++c)
        if (gAdf.ch[b][c].iCoefChg) qkmaec2Adf_publish(b, c);
    const int d = bandFarDelay(b);
    qkmaec2Share_EnterCs();
    gAdf.iFeDly[b] = d;
    qkmaec2Share_LeaveCs();
}

// The band bins each full-band bin takes its gains from: the band whose region holds the bin's
// frequency, and the band bins within half a full-band bin of it. The same for every call.
struct HandoffSpans {
    struct Span {
        int band = -1;  // none: the bin is above every region
        int j0 = 0, j1 = 0;
        float n = 1.0f;  // bins in the span
    };
    Span at[kBins];
    int lo[kBands] = {kAdfBins, kAdfBins, kAdfBins, kAdfBins}, hi[kBands] = {-1, -1, -1, -1};  // bins any span takes
    HandoffSpans() {
        for (int k = 0; k < kBins; ++k) {
            const float f = 46.875f * static_cast<float>(k);
            for (int b = 0; b < kBands; ++b) {
                if (f < kRegionLo[b] || f >= kRegionHi[b]) continue;
                const float df = static_cast<float>(kBandRate[b]) / static_cast<float>(kBandFft[b]);
                const int M = kBandFft[b] / 2;
                int j0 = static_cast<int>((f - 23.4375f) / df + 0.5f), j1 = static_cast<int>((f + 23.4375f) / df + 0.5f);
                j0 = j0 < 0 ? 0 : (j0 > M ? M : j0);
                j1 = j1 < j0 ? j0 : (j1 > M ? M : j1);
                at[k] = {b, j0, j1, static_cast<float>(j1 - j0 + 1)};
                lo[b] = j0 < lo[b] ? j0 : lo[b];
                hi[b] = j1 > hi[b] ? j1 : hi[b];
            }
        }
    }
};
const HandoffSpans kHandoffSpans;

void handoff() {
    const float dg2 = sq(gAdf.fDelayGain);
    const float ofs2 = sq(gAdf.fErleNlpOfst);
    const float* p3 = gAdf.band[3].param;
    const float scale = sq(p3[24]) / (sq(p3[19]) - 1.0f);
#if defined(__x86_64__)
    // The three channels side by side, one per lane, each lane the scalar steps below.
    static_assert(kNearCh == 3, "one lane per channel");
    {
        using simd::vchoose;
        using simd::vmaxq;
        const __m128 zero = _mm_setzero_ps(), low = _mm_set1_ps(-1.0e30f), one = _mm_set1_ps(1.0f);
        const __m128 gain = _mm_set1_ps(ofs2 * dg2), sc = _mm_set1_ps(scale);
        alignas(16) float out[4];
        // The three channels' A and B of the band the bins take, one bin a register (lanes 0..2),
        // gathered once per band for the bins its spans take.
        alignas(16) static float At[kAdfBins][4], Bt[kAdfBins][4];
        const auto gather = [&](int b) {
            const AdfChan* r = gAdf.ch[b];
            int j = kHandoffSpans.lo[b];
            const int end = kHandoffSpans.hi[b] + 1;
            for (; j + 4 <= end; j += 4) {
                __m128 a0 = _mm_loadu_ps(r[0].A + j), a1 = _mm_loadu_ps(r[1].A + j), a2 = _mm_loadu_ps(r[2].A + j), a3 = zero;
                _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
                _mm_store_ps(At[j], a0), _mm_store_ps(At[j + 1], a1), _mm_store_ps(At[j + 2], a2), _mm_store_ps(At[j + 3], a3);
                __m128 b0 = _mm_loadu_ps(r[0].B + j), b1 = _mm_loadu_ps(r[1].B + j), b2 = _mm_loadu_ps(r[2].B + j), b3 = zero;
                _MM_TRANSPOSE4_PS(b0, b1, b2, b3);
                _mm_store_ps(Bt[j], b0), _mm_store_ps(Bt[j + 1], b1), _mm_store_ps(Bt[j + 2], b2), _mm_store_ps(Bt[j + 3], b3);
            }
            for (; j < end; ++j) {
                _mm_store_ps(At[j], _mm_set_ps(0.0f, r[2].A[j], r[1].A[j], r[0].A[j]));
                _mm_store_ps(Bt[j], _mm_set_ps(0.0f, r[2].B[j], r[1].B[j], r[0].B[j]));
            }
        };
        int gathered = -1;
        for (int k = 0; k < 513; ++k) {
            const HandoffSpans::Span& sp = kHandoffSpans.at[k];
            __m128 A = zero, B = low;
            if (sp.band >= 0) {
                if (sp.band != gathered) gather(gathered = sp.band);
                __m128 a = zero, bb = zero;
                for (int j = sp.j0; j <= sp.j1; ++j) {
                    a = _mm_add_ps(a, _mm_load_ps(At[j]));
                    bb = _mm_add_ps(bb, _mm_load_ps(Bt[j]));
                }
                const __m128 n = _mm_set1_ps(sp.n);
                A = vmaxq(A, _mm_div_ps(a, n));
                B = vmaxq(B, _mm_div_ps(bb, n));
            }
            const __m128 v = _mm_mul_ps(gain, B);
            const __m128 neg = _mm_mul_ps(_mm_mul_ps(_mm_xor_ps(_mm_sub_ps(v, one), _mm_set1_ps(-0.0f)), A), sc);
            _mm_store_ps(out, vchoose(_mm_cmpgt_ps(v, one), neg, v));
            for (int c = 0; c < kNearCh; ++c) gAdf.fErl[c][k] = out[c];
        }
        for (int c = 0; c < kNearCh; ++c)
            for (int k = 513; k < kBins; ++k) gAdf.fErl[c][k] = 0.0f;
        return;
    }
#endif
    for (int c = 0; c < kNearCh; ++c) {
        for (int k = 0; k < kBins; ++k) {
            const HandoffSpans::Span& sp = kHandoffSpans.at[k];
            float A = 0.0f, B = -1.0e30f;
            if (sp.band >= 0) {
                const AdfChan& r = gAdf.ch[sp.band][c];
                float a = 0.0f, bb = 0.0f;
                for (int j = sp.j0; j <= sp.j1; ++j) a += r.A[j], bb += r.B[j];
                A = fmaxq(A, a / sp.n);
                B = fmaxq(B, bb / sp.n);
            }
            if (k >= 513) {
                gAdf.fErl[c][k] = 0.0f;
                continue;
            }
            float r = ofs2 * dg2 * B;
            if (r > 1.0f) r = -(r - 1.0f) * A * scale;
            gAdf.fErl[c][k] = r;
        }
    }
}

void echoPathChange() {
    int any = 0;
    for (int b = 0; b < kBands; ++b)
        for (int c = 0; c < kNearCh; ++c) {
            any |= gAdf.ch[b][c].iEpcFlg;
            gAdf.ch[b][c].iEpcFlg = 0;
        }
    gAdf.iEchoPathChg = any;
    if (!any) return;
    qkmaec2SysLog(5, "[AUDAEC] detect echo path change.\n");
    for (int b = 0; b < kBands; ++b)
        for (int c = 0; c < kNearCh; ++c) {
            clearPublished(b, c);
            adaptReset(b, c);
        }
}

void mirrorDebugValues() {
    for (int b = 0; b < kBands; ++b) {
        const AdfBand& bd = gAdf.band[b];
        gAdf.iPartAct[b] = bd.iPartAct[bd.iCurPart];
        gAdf.iPeaky[b] = bd.iPeaky;
        gAdf.fFePow[b] = bd.fFeMeanPow;
        for (int c = 0; c < kNearCh; ++c) {
            const AdfChan& r = gAdf.ch[b][c];
            gAdf.iDtFlg[b][c] = r.iDtFlg;
            gAdf.iDivFlg[b][c] = r.iDivFlg;
            gAdf.iCoefChg[b][c] = r.iCoefChg;
            gAdf.fEnergyRatio[b][c] = r.fEnergyRatio;
            gAdf.fStepGain[b][c][0] = r.fStepGain[0];
            gAdf.fStepGain[b][c][1] = r.fStepGain[1];
        }
    }
}

}  // namespace

void qkmaec2Adf_publish(int b, int c) {
    static float pad[1024 + 8], work[1024 + 8], spec[kFftFloats];
    const float* coef = gAdf.coefMem + c * kCoefPerCh + kBandCoefOfs[b];
    if (b == 0 || b == 1) {
        const int taps = kBandTaps[b];
        float* dst = b == 0 ? gAdf.tdRev0[c] : gAdf.tdRev1[c];
        // The filter's leading zero taps (band 1's taps past the adapted ones stay zero), in
        // whole groups of eight: LinEc leaves them out, which changes no sum (the dot products'
        // running sums stay +0 over them and keep their lanes).
        static_assert(kBandTaps[0] % 8 == 0 && kBandTaps[1] % 8 == 0, "whole groups of eight taps");
        int zero = 0;
        while (zero < taps - 8) {
            const float* g = coef + taps - 8 - zero;
            bool all = true;
            for (int i = 0; i < 8; ++i) all &= g[i] == 0.0f;
            if (!all) break;
            zero += 8;
        }
        qkmaec2Share_EnterCs();
        for (int i = 0; i < taps; ++i) dst[i] = coef[taps - 1 - i];
        gAdf.nTdZero[b][c] = zero;
        qkmaec2Share_LeaveCs();
        return;
    }
    const int fft = kBandFft[b];
    const int half = fft / 2;
    for (int p = 0; p < kBandParts[b]; ++p) {
        std::memcpy(pad, coef + p * half, sizeof(float) * static_cast<size_t>(half));
        std::memset(pad + half, 0, sizeof(float) * static_cast<size_t>(half));
        Dsp_rfft(pad, spec, fft, work);
        float* dst = b == 2 ? gAdf.spec2[c][p] : gAdf.spec3[c];
        qkmaec2Share_EnterCs();
        std::memcpy(dst, spec, sizeof(float) * static_cast<size_t>(fft + 8));
        qkmaec2Share_LeaveCs();
    }
}

void qkmaec2Adf_tmconstinit() {
    AEC_TRACE("qkmaec2Adf_tmconstinit FeDly\n");
    gAdf.iDelayCur = gAdf.iDelayCand = 1024;
    gAdf.fDelayGain = 1.0f;
    gAdf.nDelayStable = 0;
    gAdf.nDelayMisc = 0;
    gAdf.iDelayBase = 0;
    for (int b = 0; b < kBands; ++b) gAdf.iFeDly[b] = bandFarDelay(b);
    AEC_TRACE("qkmaec2Adf_tmconstinit 時定数変数\n");
    AEC_TRACE("qkmaec2Adf_tmconstinit 残響SS強度の初期値を個別に設定\n");
    for (int b = 0; b < kBands; ++b) {
        std::memset(static_cast<void*>(&gAdf.band[b].X), 0, sizeof gAdf.band[b].X);
        std::memset(gAdf.band[b].peakHold, 0, sizeof gAdf.band[b].peakHold);
        gAdf.band[b].iCurPart = 0;
        for (int c = 0; c < kNearCh; ++c) adaptReset(b, c);
    }
    for (int b = 0; b < kBands; ++b)
        for (int c = 0; c < kNearCh; ++c) gAdf.ch[b][c].fEnergyRatio = 1.0f;
    AEC_TRACE("qkmaec2Adf_tmconstinit END\n");
}

void qkmaec2Adf_init() {
    AEC_TRACE("qkmaec2Adf_init 係数初期化\n");
    gAdf.iFeDlyLim = 24;
    gAdf.fErleNlpOfst = 1.0f;
    gAdf.iHoldSw = 0;
    gAdf.iHoldWait = 0;
    gAdf.nHoldWaitCnt = 0;
    gAdf.nResetCool = -1;
    gAdf.iResetDone = 0;
    gAdf.nCallPrev = gAdf.nCallNow = 0;
    AEC_TRACE("qkmaec2Adf_init 個別\n");
    AEC_TRACE("qkmaec2Adf_init DT FLG CEP\n");
    AEC_TRACE("qkmaec2Adf_init 履歴初期化\n");
    for (int b = 0; b < kBands; ++b) {
        AEC_TRACE("qkmaec2Adf_init BAND%d\n", b);
        setParams(b);
    }
    AEC_TRACE("call qkmaec2Adf_tmconstinit\n");
    qkmaec2Adf_tmconstinit();
    for (int b = 0; b < kBands; ++b) {
        for (int c = 0; c < kNearCh; ++c) gAdf.ch[b][c].iCoefChg = 1;
        for (int c = 0; c < kNearCh; ++c) qkmaec2Adf_publish(b, c);
        for (int c = 0; c < kNearCh; ++c) gAdf.ch[b][c].iCoefChg = 0;
    }
}

void qkmaec2Adf_reset() {
    for (int b = 0; b < kBands; ++b)
        for (int c = 0; c < kNearCh; ++c) clearPublished(b, c);
    qkmaec2Adf_tmconstinit();
    qkmaec2Share_EnterCs();
    gAdf.iEchoPathChg = 0;
    for (int b = 0; b < kBands; ++b)
        for (int c = 0; c < kNearCh; ++c) gAdf.ch[b][c].iEpcFlg = 0;
    qkmaec2Share_LeaveCs();
}

void qkmaec2Adf_delayTrack() {
    const float* prm = gAdf.band[1].param;
    constexpr int n = 512;
    // The envelopes of the three channels' band-1 filters, forward and backward, one channel per
    // lane (each lane the scalar recursion term for term); [i][c].
    alignas(16) static float fwdAll[n][4], bwdAll[n][4];
    float fmaxAll[4] = {};
    {
        const float* h0 = gAdf.coefMem + kBandCoefOfs[1];
        const float* h1 = h0 + kCoefPerCh;
        const float* h2 = h1 + kCoefPerCh;
#if defined(__x86_64__)
        static_assert(kNearCh == 3, "one lane per channel");
        const auto at = [&](int i) { return simd::vabs(_mm_set_ps(0.0f, h2[i], h1[i], h0[i])); };
        __m128 e = _mm_setzero_ps(), fmax = _mm_setzero_ps();
        const __m128 a1 = _mm_set1_ps(0.02f), b1 = _mm_set1_ps(0.98f);
        // The two recursions side by side (each in its own order), so that their chains overlap.
        __m128 eb = _mm_setzero_ps();
        const __m128 a2 = _mm_set1_ps(0.05f), b2 = _mm_set1_ps(0.95f);
        for (int i = 0; i < n; ++i) {
            e = _mm_add_ps(_mm_mul_ps(a1, at(i)), _mm_mul_ps(b1, e));
            _mm_store_ps(fwdAll[i], e);
            fmax = simd::vmaxq(fmax, e);
            const int j = n - 1 - i;
            eb = _mm_add_ps(_mm_mul_ps(a2, at(j)), _mm_mul_ps(b2, eb));
            _mm_store_ps(bwdAll[j], eb);
        }
        _mm_storeu_ps(fmaxAll, fmax);
#else
        const float* hs[kNearCh] = {h0, h1, h2};
        for (int c = 0; c < kNearCh; ++c) {
            float e = 0.0f;
            for (int i = 0; i < n; ++i) {
                e = 0.02f * std::fabs(hs[c][i]) + 0.98f * e;
                fwdAll[i][c] = e;
                fmaxAll[c] = fmaxq(fmaxAll[c], e);
            }
            e = 0.0f;
            for (int i = n - 1; i >= 0; --i) {
                e = 0.05f * std::fabs(hs[c][i]) + 0.95f * e;
                bwdAll[i][c] = e;
            }
        }
#endif
    }
    int newDelay = -1;
    for (int c = 0; c < kNearCh; ++c) {
        // The channel's lane of the envelopes, read in place.
        const auto fwd = [&](int i) { return fwdAll[i][c]; };
        const auto bwd = [&](int i) { return bwdAll[i][c]; };
        const float fmax = fmaxAll[c];
        if (fmax <= 0.0f) continue;
        int onset = 0;
        while (onset < n && !(fwd(onset) > fmax * p10(-0.3))) ++onset;
        float bmax = 0.0f, bmin = 1.0e30f;
        int peak = 0;
        for (int i = 0; i < onset; ++i) {
            if (bwd(i) > bmax) bmax = bwd(i), peak = i;
            bmin = fminq(bmin, bwd(i));
        }
        int point = 0;
        if (onset > 0 && bmax > 0.0f) {
            const float level = bmin + (bmax - bmin) * p10(-0.5);
            for (int i = onset - 1; i >= 0; --i)
                if (bwd(i) < level) {
                    point = i;
                    break;
                }
        }
        const int lim = gAdf.iFeDlyLim < 0 ? 0 : (gAdf.iFeDlyLim > kFeDlyMax ? kFeDlyMax : gAdf.iFeDlyLim);
        const int cand = point < lim ? point : lim;
        // Only a channel whose band-1 filter has converged (10 dB) names a delay.
        const bool converged = gAdf.ch[1][c].fErleRef > 10.0f;
        if (converged && cand < peak && (newDelay < 0 || cand < newDelay)) newDelay = cand;
    }
    if (newDelay < 0) return;
    newDelay &= ~1;
    if (newDelay != gAdf.iDelayCur && std::abs(newDelay - gAdf.iDelayCand) > 3) gAdf.nDelayStable = 0;
    else gAdf.nDelayStable += 16;
    gAdf.iDelayCand = newDelay;
    if (gAdf.nDelayStable < static_cast<int>(prm[5]) || newDelay == gAdf.iDelayCur) return;

    gAdf.fDelayGain = fmaxq(1.0f, static_cast<float>(newDelay) / 117.0f);
    const int change = newDelay - gAdf.iDelayBase;
    gAdf.iDelayBase = gAdf.iDelayCur = newDelay;
    for (int b = 2; b < kBands; ++b) {
        const int shift = change * 12 / kBandDec[b];
        const int taps = kBandTaps[b];
        for (int c = 0; c < kNearCh; ++c) {
            float* h = gAdf.coefMem + c * kCoefPerCh + kBandCoefOfs[b];
            const float before = DSPF_sp_vec_sumsq(h, taps);
            if (shift > 0) {
                for (int i = 0; i < taps; ++i) h[i] = i + shift < taps ? h[i + shift] : 0.0f;
            } else if (shift < 0) {
                for (int i = taps - 1; i >= 0; --i) h[i] = i + shift >= 0 ? h[i + shift] : 0.0f;
            }
            const float after = DSPF_sp_vec_sumsq(h, taps);
            if (after > kFltMin && before > kFltMin) {
                const float s = std::sqrt(before / after);
                for (int i = 0; i < taps; ++i) h[i] *= s;
            }
            gAdf.ch[b][c].iCoefChg = 1;
        }
        publishChanged(b);
    }
    for (int b = 0; b < kBands; ++b)
        for (int c = 0; c < kNearCh; ++c) {
            AdfChan& r = gAdf.ch[b][c];
            std::memset(r.Sxx, 0, sizeof r.Sxx);
            std::memset(r.See, 0, sizeof r.See);
            std::memset(r.Sdd, 0, sizeof r.Sdd);
            std::memset(r.Syy, 0, sizeof r.Syy);
            std::memset(r.Sex, 0, sizeof r.Sex);
            std::memset(r.Sdx, 0, sizeof r.Sdx);
        }
    handoff();
}

const float* qkmaec2Adf_micSpectrum(int b, int c) {
    // Both windows are the ring's latest 512 samples after 512 zeros.
    static_assert(kBandFft[1] == 1024 && kBandFft[3] == 1024 && 4 * kBandLen[3] >= kBandFft[3] / 2,
                  "band 3's error window and band 1's half frame are 512 samples of a 1024-point frame");
    if (c < 0 || c >= kNearCh || (b != 1 && b != 3) || !gMicTaken[b][c] || gMicTakenAt != gBand.nCallCnt)
        return nullptr;
    return b == 1 ? gDtNear[c] : gAdf.ch[3][c].D;
}

bool qkmaec2Adf_analyse() {
    std::memset(gMicTaken, 0, sizeof gMicTaken);
    gMicTakenAt = gBand.nCallCnt;
    gAdf.nCallPrev = gAdf.nCallNow;
    gAdf.nCallNow = gBand.nCallCnt;
    gElapsed = static_cast<int>(gAdf.nCallNow - gAdf.nCallPrev);

    if (gAdf.iHoldSw) {
        gAdf.nHoldWaitCnt = 0;
        gAdf.iHoldWait = 1;
        return false;
    }
    if (gAdf.iHoldWait) {
        gAdf.nHoldWaitCnt += gElapsed;
        if (gAdf.nHoldWaitCnt <= 500) return false;
        gAdf.iHoldWait = 0;
        gAdf.nHoldWaitCnt = 0;
    }
    if (gElapsed <= 0) return false;

    // Each band's analysis reads only its own rings and state, and the double-talk detector
    // only band 1's: the bands' steps may run side by side.
    for (int b = 0; b < kBands; ++b) farSpectra(b);
    farPartPowers();
    for (int b = 0; b < kBands; ++b) farSelect(b);
    farMeans();
    farPeaky();
    for (int b = 0; b < kBands; ++b) {
        doubleTalk(b);
        for (int c = 0; c < kNearCh; ++c) gAdf.ch[b][c].iCoefChg = 0;
    }
    for (int b = 0; b < kBands; ++b) statistics(b);
    for (int c = 0; c < kNearCh; ++c) {
        int drops = 0;
        for (int b = 0; b < kBands; ++b) drops += gAdf.ch[b][c].nEpcCnt;
        gAdf.nEpcRuns[c] = drops >= 3 ? gAdf.nEpcRuns[c] + 1 : 0;
        if (gAdf.nEpcRuns[c] >= 2) {
            for (int b = 0; b < kBands; ++b) gAdf.ch[b][c].iEpcFlg = 1;
            gAdf.nEpcRuns[c] = 0;
        }
    }
    handoff();
    echoPathChange();
    return true;
}

void qkmaec2Adf_adaptBands(int from, int to) {
    for (int b = from; b < to; ++b) {
        update(b);
        divergence(b);
        if (b == 1) {
            bool changed = false;
            for (int c = 0; c < kNearCh; ++c) changed = changed || gAdf.ch[1][c].iCoefChg;
            if (changed) qkmaec2Adf_delayTrack();
        }
        publishChanged(b);
        if (b >= 2) energyRatio(b);
        if (b <= 2) distribution(b);
    }
    if (to < kBands) return;
    // The voice-activity stage reads band 3's error spectra of every channel.
    for (int c = 0; c < kNearCh; ++c) errSpectrum(3, c);
    mirrorDebugValues();
}

void qkmaec2Adf() {
    if (qkmaec2Adf_analyse()) qkmaec2Adf_adaptBands(0, kBands);
}

}  // namespace aec
