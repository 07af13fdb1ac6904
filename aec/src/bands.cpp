// Per-call stages that shape and split the signals and apply the echo path estimate: DC cut,
// clip detection, band split, linear echo cancelling, band rebuild, conversion to and from the
// frequency domain, and the output equaliser.
//
// Ring sizes (largest reader first):
//  - far-end history of band b: the adaptive filter's analysis reads (partitions + 1) x FFT
//    size at the band's far-end delay; the far-end delay reaches 12 x 1024 / decimation + 1
//    samples (delay limit 1024 band-1 samples); the full-band conversion reads 768 samples
//    578 + delay back. Band 3: 12289 + 2048 -> 16384; band 2: 3073 + 1536 + 256 -> 8192;
//    bands 0 and 1 (time domain): 2048 + block -> 4096.
//  - near-end, estimate and error histories per band and channel: the adaptive filter reads
//    one FFT size (1024), noise estimation reads 768 (+48) and the rebuild reads the full-rate
//    near end 578 + 192 back: 2048.
#include <cmath>
#include <cstring>

#include "state.h"
#include "trace.h"
#include "simd.h"

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace aec {
namespace {

// Interpolator input lengths of the rebuild (bands 1, 2, 3): with the table placements of
// tables.cpp they align the interpolated path with the high-pass path of each band.
constexpr int kUpLen[kBands] = {0, 13, 28, 57};
constexpr int kFirPad = 4;  // the kernels may read one pair / phase past their count

const float* lpFor(int band) { return band == 2 ? Aec_lp3() : Aec_lp4(); }
const float* hpFor(int band) { return band == 2 ? Aec_hp3() : Aec_hp4(); }

float* farStore(int b) {
    switch (b) {
    case 0: return gBand.farStore0;
    case 1: return gBand.farStore1;
    case 2: return gBand.farStore2;
    default: return gBand.farStore3;
    }
}

const float kDcCut[5] = {1.09096384f, -2.18192768f, 1.09096384f, 1.98519063f, -0.985299528f};

const float kMicFilt[2][15] = {
    {1.00885272f, -1.98773718f, 0.979436338f, 1.98773718f, -0.988289118f, 0.994259894f, -1.95204794f,
     0.95983851f, 1.95204794f, -0.954098403f, 0.912186742f, -1.10962451f, 0.486464351f, 1.10962451f,
     -0.398651093f},
    {0.000367034343f, -0.000734065368f, 0.000367034052f, 1.96068442f, -0.961610019f, 0.370652497f,
     -0.741283953f, 0.370653331f, 1.99394476f, -0.994200885f, 6401.51758f, -12802.4541f, 6401.50879f,
     1.99875546f, -0.998927474f},
};

inline void clampBlock(float* x, int n, float lim) {
    for (int i = 0; i < n; ++i) x[i] = x[i] > lim ? lim : (x[i] < -lim ? -lim : x[i]);
}

// One band split of a signal: band 3 is the 48 kHz block, bands 2, 1, 0 follow by decimation.
void splitSignal(RingBuf* rings, const float* in, float* const* bandOut) {
    float hist[192 + 36 + kFirPad];
    DSPF_sp_blk_copy(in, bandOut[3], kBlock);
    for (int b = 3; b >= 1; --b) {
        const int n = kBandLen[b], D = kRateFactor[b];
        Ring_writeBlk(&rings[b], bandOut[b], n);
        const int len = n - D + 36;
        Ring_peekBlk(&rings[b], hist, len, 0);
        for (int i = len; i < len + kFirPad; ++i) hist[i] = 0.0f;
        float out[48 + 2];
        if (D == 4) Fir_decim4(hist, out, lpFor(b), kBandLen[b - 1], 36);
        else Fir_decim3(hist, out, lpFor(b), kBandLen[b - 1], 36);
        DSPF_sp_blk_copy(out, bandOut[b - 1], kBandLen[b - 1]);
    }
}

// Overlap-save estimate of one frequency-domain partition: the far-end spectrum X (of the
// history segment the partition needs) times the partition's spectrum; the last `frame`
// samples of the inverse transform are accumulated into acc.
void fdPartition(int fft, const float* spec, float* acc, int frame, const float* X) {
    static float Y[kFftFloats], y[1024 + 8], work[1024 + 8];
    DSPF_sp_cplx_mul(X, spec, Y, fft / 2 + 4);
    Dsp_rifft(Y, y, fft, work);
    for (int i = 0; i < frame; ++i) acc[i] += y[fft - frame + i];
}

}  // namespace

// ---- DC cut and clip detection ------------------------------------------------------------

void qkmaec2DcCutFilt() {
#if defined(__x86_64__)
    // The three microphones side by side, one per lane, each lane the biquad step of Biquad_run
    // term for term (so that the three chains of additions overlap).
    static_assert(kNearCh == 3, "one lane per microphone");
    float* ne0 = sIOTD.pfNe[0];
    float* ne1 = sIOTD.pfNe[1];
    float* ne2 = sIOTD.pfNe[2];
    float (*h)[4] = gBand.dcHist;  // x1, x2, y1, y2
    const __m128 c0 = _mm_set1_ps(kDcCut[0]), c1 = _mm_set1_ps(kDcCut[1]), c2 = _mm_set1_ps(kDcCut[2]);
    const __m128 c3 = _mm_set1_ps(kDcCut[3]), c4 = _mm_set1_ps(kDcCut[4]);
    __m128 x1 = _mm_set_ps(0.0f, h[2][0], h[1][0], h[0][0]), x2 = _mm_set_ps(0.0f, h[2][1], h[1][1], h[0][1]);
    __m128 y1 = _mm_set_ps(0.0f, h[2][2], h[1][2], h[0][2]), y2 = _mm_set_ps(0.0f, h[2][3], h[1][3], h[0][3]);
    for (int i = 0; i < kBlock; ++i) {
        const __m128 x = _mm_set_ps(0.0f, ne2[i], ne1[i], ne0[i]);
        const __m128 y = _mm_add_ps(
            _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(c0, x), _mm_mul_ps(c1, x1)), _mm_mul_ps(c2, x2)),
                       _mm_mul_ps(c3, y1)),
            _mm_mul_ps(c4, y2));
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        alignas(16) float out[4];
        _mm_store_ps(out, y);
        ne0[i] = out[0];
        ne1[i] = out[1];
        ne2[i] = out[2];
    }
    alignas(16) float v[4][4];
    _mm_store_ps(v[0], x1);
    _mm_store_ps(v[1], x2);
    _mm_store_ps(v[2], y1);
    _mm_store_ps(v[3], y2);
    for (int c = 0; c < kNearCh; ++c)
        for (int j = 0; j < 4; ++j) h[c][j] = v[j][c];
#else
    for (int c = 0; c < kNearCh; ++c) Biquad_run(sIOTD.pfNe[c], sIOTD.pfNe[c], kDcCut, gBand.dcHist[c], kBlock);
#endif
}

void qkmaec2ClipDet_init(float fullScale) {
    gBand.fFullScale = fullScale;
    gBand.nClipHold = static_cast<int32_t>(48000.0f * 0.15f / 192.0f);
    for (int c = 0; c < kNearCh; ++c) {
        gBand.iClipFlg[c] = 0;
        gBand.nClipCnt[c] = 0;
        gBand.fPeakMax[c] = 0.0f;
    }
}

void qkmaec2ClipDet() {
    const float fs = gBand.fFullScale;
    const float thr = fs * static_cast<float>(std::pow(10.0, -0.025));
    for (int c = 0; c < kNearCh; ++c) {
        // The largest magnitude (NaN samples left out), in any order: four lanes, then the lanes.
        float peak = 0.0f;
        int i = 0;
#if defined(__x86_64__)
        {
            __m128 m = _mm_setzero_ps();
            for (; i + 4 <= kBlock; i += 4) m = simd::vmaxq(m, simd::vabs(_mm_loadu_ps(sIOTD.pfNe[c] + i)));
            alignas(16) float lanes[4];
            _mm_store_ps(lanes, m);
            for (const float v : lanes) peak = fmaxq(peak, v);
        }
#endif
        for (; i < kBlock; ++i) peak = fmaxq(peak, std::fabs(sIOTD.pfNe[c][i]));
        if (fs > 0.0f) gBand.fPeakMax[c] = fmaxq(gBand.fPeakMax[c], peak / fs);
        if (peak >= thr) {
            gBand.iClipFlg[c] = 1;
            gBand.nClipCnt[c] = 0;
        }
        if (gBand.iClipFlg[c]) {
            if (++gBand.nClipCnt[c] > gBand.nClipHold) {
                gBand.iClipFlg[c] = 0;
                gBand.nClipCnt[c] = 0;
            }
        }
    }
}

void qkmaec2MicFilt_init() {}

void qkmaec2MicFilt() {
    Biquad_run3Serial(sIOTD.pfOut, sIOTD.pfOut, kMicFilt[0], gBand.micFiltHist[0], kMicFilt[1],
                      gBand.micFiltHist[1], kBlock);
}

// ---- Band split ---------------------------------------------------------------------------

void qkmaec2BandDiv_init() {
    for (int s = 0; s <= kNearCh; ++s)
        for (int b = 0; b < kBands; ++b) Ring_init(&gBand.divRing[s][b], 256, gBand.divStore[s][b]);
}

void qkmaec2BandDiv() {
    if (gConf.AecMode != 0) {
        splitSignal(gBand.divRing[kNearCh], sIOTD.pfFe, gBuf.feBand);
    } else {
        for (int b = 0; b < kBands; ++b) std::memset(gBuf.feBand[b], 0, sizeof(float) * kBandLen[b]);
    }
    for (int c = 0; c < kNearCh; ++c) {
        float* out[kBands] = {gBand.neBand[c][0], gBand.neBand[c][1], gBand.neBand[c][2], gBand.neBand[c][3]};
        splitSignal(gBand.divRing[c], sIOTD.pfNe[c], out);
    }
}

// ---- Linear echo cancelling ---------------------------------------------------------------

namespace {
// The far-end spectra of LinEc's latest calls, for the adaptive filter's analysis: band 3's of
// the latest call, band 2's of the latest two (a partition each). `end` is where the window
// ends: the samples written to the ring since it was set up, less the window's delay.
struct FarSpectrum {
    float X[kFftFloats];
    uint32_t end;
    bool valid;
};
FarSpectrum gFarSpec3, gFarSpec2[2];
int gFarSpec2Next = 0;

// The end of the window `delay` samples back once the ring has taken `calls` calls' blocks.
uint32_t windowEnd(int b, uint32_t calls, int delay) {
    return calls * static_cast<uint32_t>(kBandLen[b]) - static_cast<uint32_t>(delay);
}
}  // namespace

const float* qkmaec2LinEc_farSpectrum(int b, int delay) {
    const uint32_t end = windowEnd(b, gBand.nCallCnt, delay);
    if (b == 3) return gFarSpec3.valid && gFarSpec3.end == end ? gFarSpec3.X : nullptr;
    if (b == 2)
        for (const FarSpectrum& s : gFarSpec2)
            if (s.valid && s.end == end) return s.X;
    return nullptr;
}

void qkmaec2LinEc_init(float fullScale) {
    for (int b = 0; b < kBands; ++b) {
        Ring_init(&gBand.farRing[b], kFarRingLen[b], farStore(b));
        for (int c = 0; c < kNearCh; ++c) {
            Ring_init(&gBand.micRing[b][c], kBandRingLen, gBand.micStore[b][c]);
            Ring_init(&gBand.estRing[b][c], kBandRingLen, gBand.estStore[b][c]);
            Ring_init(&gBand.errRing[b][c], kBandRingLen, gBand.errStore[b][c]);
        }
        gBand.fClipRange[b] = fullScale;
        gBand.nFrameCnt[b] = 0;
        gBand.iFrameFlg[b] = 1;
    }
    gBand.nCallCnt = 0;
    gFarSpec3.valid = gFarSpec2[0].valid = gFarSpec2[1].valid = false;
    gFarSpec2Next = 0;
}

void qkmaec2LinEc() {
    // Frame counters: bands 1 and 2 complete a frame every second call.
    for (int b = 0; b < kBands; ++b) {
        if (kBandCallsPerFrame[b] > 1) gBand.nFrameCnt[b] = gBand.nFrameCnt[b] ? 0 : 1;
        else gBand.nFrameCnt[b] = 0;
        gBand.iFrameFlg[b] = gBand.nFrameCnt[b] == 0;
    }

    static float histCopy[1024 + 16 + 8];
    static float err[2 * 48];
    qkmaec2Share_EnterCs();
    for (int b = 0; b < kBands; ++b) {
        const int n = kBandLen[b];
        Ring_writeBlk(&gBand.farRing[b], gBuf.feBand[b], n);
        for (int c = 0; c < kNearCh; ++c) Ring_writeBlk(&gBand.micRing[b][c], gBand.neBand[c][b], n);

        if (!kBandFd[b]) {
            const int taps = kBandTaps[b];
            const float* hist = Ring_view(&gBand.farRing[b], histCopy, n + taps - 1, 0);
            // The estimate and error go straight into this call's band blocks (no latency).
            for (int c = 0; c < kNearCh; ++c) {
                const float* h = b == 0 ? gAdf.tdRev0[c] : gAdf.tdRev1[c];
                const int zero = gAdf.nTdZero[b][c];
                float* est = gBuf.est[c][b];
                float* res = gBuf.res[c][b];
                Fir_run(hist + zero, h + zero, est, taps - zero, n);
                clampBlock(est, n, gBand.fClipRange[b]);
                for (int i = 0; i < n; ++i) res[i] = gBand.neBand[c][b][i] - est[i];
                Ring_writeBlk(&gBand.estRing[b][c], est, n);
                Ring_writeBlk(&gBand.errRing[b][c], res, n);
            }
        } else if (b == 3) {
            static float x[1024 + 8], work[1024 + 8];
            Ring_peekBlk(&gBand.farRing[3], x, 1024, gAdf.iFeDly[3]);
            FarSpectrum& fs = gFarSpec3;
            Dsp_rfft(x, fs.X, 1024, work);
            fs.end = windowEnd(3, gBand.nCallCnt + 1u, gAdf.iFeDly[3]);
            fs.valid = true;
            const float* X = fs.X;
            // The estimate is accumulated in this call's band block, the error written beside
            // it (no latency).
            for (int c = 0; c < kNearCh; ++c) {
                float* acc = gBuf.est[c][3];
                float* res = gBuf.res[c][3];
                std::memset(acc, 0, sizeof(float) * kBlock);
                fdPartition(1024, gAdf.spec3[c], acc, kBlock, X);
                clampBlock(acc, kBlock, gBand.fClipRange[3]);
                for (int i = 0; i < kBlock; ++i) res[i] = gBand.neBand[c][3][i] - acc[i];
                Ring_writeBlk(&gBand.estRing[3][c], acc, kBlock);
                Ring_writeBlk(&gBand.errRing[3][c], res, kBlock);
            }
        } else {
            // Band 2: two partitions over a frame of two calls. The older partition is computed
            // on the frame's first call (its far end is already there), the newer one on the second.
            const int frame = 2 * n;
            const bool flag = gBand.iFrameFlg[2] != 0;
            const int part = flag ? 0 : 1;
            const int delay = gAdf.iFeDly[2] + part * 256 - (flag ? 0 : n);
            static float x[512 + 8], work[512 + 8];
            Ring_peekBlk(&gBand.farRing[2], x, 512, delay);
            FarSpectrum& fs = gFarSpec2[gFarSpec2Next];
            gFarSpec2Next ^= 1;
            Dsp_rfft(x, fs.X, 512, work);
            fs.end = windowEnd(2, gBand.nCallCnt + 1u, delay);
            fs.valid = true;
            const float* X = fs.X;
            for (int c = 0; c < kNearCh; ++c) {
                float* acc = gBand.estAcc[c];
                if (!flag) std::memset(acc, 0, sizeof(float) * frame);
                fdPartition(512, gAdf.spec2[c][part], acc, frame, X);
                if (flag) {
                    clampBlock(acc, frame, gBand.fClipRange[2]);
                    static float near[2 * 48];
                    Ring_peekBlk(&gBand.micRing[2][c], near, frame, 0);
                    for (int i = 0; i < frame; ++i) err[i] = near[i] - acc[i];
                    Ring_writeBlk(&gBand.estRing[2][c], acc, frame);
                    Ring_writeBlk(&gBand.errRing[2][c], err, frame);
                }
            }
        }

        // Band 2's blocks of this call, read back with its filter's latency (a frame of two
        // calls); the other bands have written theirs already.
        static_assert(kBandCallsPerFrame[3] == 1, "band 3 completes a frame every call");
        if (b == 2) {
            const int lat = (gBand.iFrameFlg[2] ? kBandCallsPerFrame[2] : gBand.nFrameCnt[2]) - 1;
            for (int c = 0; c < kNearCh; ++c) {
                Ring_peekBlk(&gBand.estRing[2][c], gBuf.est[c][2], n, lat * n);
                Ring_peekBlk(&gBand.errRing[2][c], gBuf.res[c][2], n, lat * n);
            }
        }
    }
    ++gBand.nCallCnt;
    qkmaec2Share_LeaveCs();
}

// ---- Band rebuild -------------------------------------------------------------------------

void qkmaec2BandComb_init() {
    for (int b = 0; b < kBands; ++b) {
        gBand.fRebuildGain[b] = 1.0f;
        gBand.fConvGain[b] = 1.0f;
        Ring_init(&gBand.upRing[b], 128, gBand.upStore[b]);
        Ring_init(&gBand.hpRing[b], 1024, gBand.hpStore[b]);
    }
    gBand.iRemakeCo = 1;
}

namespace {
// Rebuilds a full-rate signal from its four band blocks (procBandComb).
void rebuild(float* const* band, float* full) {
    float y[kBlock + 8];
    float lower[kBlock + 8];
    for (int i = 0; i < kBandLen[0]; ++i) lower[i] = band[0][i] * gBand.fRebuildGain[0];
    for (int b = 1; b < kBands; ++b) {
        const int n = kBandLen[b], nLow = kBandLen[b - 1], D = kRateFactor[b];
        float up[64 + kFirPad * 4];
        Ring_writeBlk(&gBand.upRing[b], lower, nLow);
        Ring_peekBlk(&gBand.upRing[b], up, kUpLen[b], 0);
        for (int i = kUpLen[b]; i < kUpLen[b] + kFirPad; ++i) up[i] = 0.0f;
        if (D == 4) Fir_interp4(up, y, lpFor(b), nLow, 36);
        else Fir_interp3(up, y, lpFor(b), nLow, 36);
        float histCopy[kBlock + 72 + 8];
        Ring_writeBlk(&gBand.hpRing[b], band[b], n);
        const float* hist = Ring_view(&gBand.hpRing[b], histCopy, n + 71, kRebuildDelay[b]);
        float hp[kBlock];
        Fir_run(hist, hpFor(b), hp, 72, n);
        for (int i = 0; i < n; ++i) lower[i] = gBand.fRebuildGain[b] * hp[i] + y[i];
    }
    DSPF_sp_blk_copy(lower, full, kBlock);
}
}  // namespace

void qkmaec2BandComb() {
    float* est[kBands] = {gBuf.est[0][0], gBuf.est[0][1], gBuf.est[0][2], gBuf.est[0][3]};
    rebuild(est, gBand.estFull);
    // The full-rate near end is taken from its history, delayed like every band path.
    float nearCopy[kBlock];
    std::memset(gBand.nearFull, 0, sizeof gBand.nearFull);
    for (int c = 0; c < kNearCh; ++c) {
        const float w = gTail.fChWeight[c];
        if (w == 0.0f) continue;
        const float* near = Ring_view(&gBand.micRing[3][c], nearCopy, kBlock, kNearHistDelay);
        for (int i = 0; i < kBlock; ++i) gBand.nearFull[i] += w * near[i];
    }
    for (int i = 0; i < kBlock; ++i) gBand.errFull[i] = gBand.nearFull[i] - gBand.estFull[i];
}

// ---- Frequency-domain conversion ----------------------------------------------------------

void qkmaec2ConvFd_init() {
    Ring_init(&gBand.cfErrRing, kWin, gBand.cfErrStore);
    Ring_init(&gBand.cfEstRing, kWin, gBand.cfEstStore);
}

namespace {
// 1024-point frame: 256 zeros, then the last 768 samples of the ring windowed.
void windowedSpectrum(const RingBuf* ring, int delay, float* X) {
    static float frame[1024 + 8], work[1024 + 8];
    std::memset(frame, 0, sizeof(float) * 256);
    Ring_peekMul(ring, Aec_window(), frame + 256, kWin, delay);
    Dsp_rfft(frame, X, 1024, work);
}

void magnitude(const float* X, float* mag) {
    DSPF_sp_cplx_mag2(X, mag, kBins);
    DSPF_sp_vec_sqrt(mag, mag, kBins);
}
}  // namespace

void qkmaec2ConvFd() {
    static float X[kFftFloats];
    Ring_writeBlk(&gBand.cfErrRing, gBand.errFull, kBlock);
    Ring_writeBlk(&gBand.cfEstRing, gBand.estFull, kBlock);
    windowedSpectrum(&gBand.cfErrRing, 0, gBuf.resSpec);
    magnitude(gBuf.resSpec, gBuf.resMag);
    windowedSpectrum(&gBand.cfEstRing, 0, X);
    magnitude(X, gBuf.estMag);
    windowedSpectrum(&gBand.farRing[3], kNearHistDelay + gAdf.iFeDly[3], X);
    magnitude(X, gBuf.feMag);
}

void qkmaec2ConvTd_init() { std::memset(gBand.overlap, 0, sizeof gBand.overlap); }

void qkmaec2ConvTd() {
    static float x[1024 + 8], work[1024 + 8];
    Dsp_rifft(gBuf.resSpec, x, 1024, work);
    const float* w = Aec_window();
    const float g = (2.0f / 3.0f) * gBand.fConvGain[3];
    float* ov = gBand.overlap;
    for (int i = 576; i < kWin; ++i) ov[i] = 0.0f;
    for (int i = 0; i < kWin; ++i) ov[i] += x[256 + i] * w[i] * g;
    DSPF_sp_blk_copy(ov, sIOTD.pfOut, kBlock);
    DSPF_sp_blk_move(ov + kBlock, ov, 576);
}

}  // namespace aec
