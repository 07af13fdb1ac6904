// Adaptive filter: coefficient publishing, reset and the values the frame sets. The per-band
// adaptation on the slow path runs from here.
#include <cstring>

#include "aec/state.h"
#include "aec/trace.h"

namespace aec {

void qkmaec2Adf_publish(int b, int c) {
    static float pad[1024 + 8], work[1024 + 8], spec[kFftFloats];
    const float* coef = gAdf.coefMem + c * kCoefPerCh + kBandCoefOfs[b];
    if (b == 0 || b == 1) {
        const int taps = kBandTaps[b];
        float* dst = b == 0 ? gAdf.tdRev0[c] : gAdf.tdRev1[c];
        qkmaec2Share_EnterCs();
        for (int i = 0; i < taps; ++i) dst[i] = coef[taps - 1 - i];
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
    gAdf.iDelayBase = 0;
    for (int b = 0; b < kBands; ++b)
        gAdf.iFeDly[b] = kBandFd[b] ? ((12 * gAdf.iDelayBase / kBandDec[b] + 1) & ~1) : 0;
    AEC_TRACE("qkmaec2Adf_tmconstinit END\n");
}

void qkmaec2Adf_init() {
    AEC_TRACE("qkmaec2Adf_init 係数初期化\n");
    gAdf.iFeDlyLim = 24;
    gAdf.fErleNlpOfst = 1.0f;
    AEC_TRACE("call qkmaec2Adf_tmconstinit\n");
    qkmaec2Adf_tmconstinit();
    for (int b = 0; b < kBands; ++b)
        for (int c = 0; c < kNearCh; ++c) qkmaec2Adf_publish(b, c);
}

void qkmaec2Adf_reset() {
    qkmaec2Share_EnterCs();
    std::memset(gAdf.coefMem, 0, sizeof gAdf.coefMem);
    std::memset(gAdf.tdRev0, 0, sizeof gAdf.tdRev0);
    std::memset(gAdf.tdRev1, 0, sizeof gAdf.tdRev1);
    std::memset(gAdf.spec2, 0, sizeof gAdf.spec2);
    std::memset(gAdf.spec3, 0, sizeof gAdf.spec3);
    qkmaec2Share_LeaveCs();
    qkmaec2Adf_tmconstinit();
    qkmaec2Share_EnterCs();
    gAdf.iEchoPathChg = 0;
    qkmaec2Share_LeaveCs();
}

void qkmaec2Adf() {}

}  // namespace aec
