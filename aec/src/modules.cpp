// Noise estimation, voice activity, microphone selection, residual echo suppression, the
// Bluetooth noise filter and the acoustic data receiver.
#include <cmath>
#include <cstring>

#include "aec/state.h"
#include "aec/trace.h"

namespace aec {

void qkmaec2EstNoise_init() {
    gNoise.iNoiseAdapted = 0;
    gNoise.fVoicePeakPow = 0.0f;
}
void qkmaec2EstNoise() {}

void qkmaec2Hvad_init() {}
void qkmaec2Hvad_calc() {}

// Holds each channel's peak for 125 calls, then lowers it by 1 percent per call; a level equal to
// the held one does not restart the hold. If a peak of 1700 is followed by silence, the flag
// clears on the 132nd call, when seven decays have brought it below 1600.
void qkmaec2Hvad() {
    const int hold = static_cast<int>(0.5f * 250.0f);
    float mx = 0.0f;
    for (HvadChan& h : gHvad.ch) {
        if (h.fVoiceLev > h.fHeldLev) {
            h.fHeldLev = h.fVoiceLev;
            h.nHoldCnt = 0;
        } else if (h.nHoldCnt < hold) {
            ++h.nHoldCnt;
        } else {
            h.fHeldLev *= 0.99f;
        }
        mx = std::fmax(mx, h.fHeldLev);
    }
    gHvad.iVoiceFlg = mx > 40.0f * 40.0f;
}

// These weights pass channel 0 alone into the mix until something changes them.
void qkmaec2Tail_init() {
    gTail.fChWeight[0] = 1.0f;
    gTail.fChWeight[1] = 0.0f;
    gTail.fChWeight[2] = 0.0f;
    gTail.nMicSel = 0;
    gTail.fModeTrkFlg = 1.0f;
    gTail.iModeFixId = 0;
    for (int c = 0; c < kNearCh; ++c) gTail.fSel[c] = 1.0f;
}

// Sums all channels of a sample before storing, because the results replace inputs in channels 0
// and 1.
void qkmaec2Tail() {
    const float* w = gTail.fChWeight;
    for (int b = 0; b < kBands; ++b) {
        const int n = kBandLen[b];
        for (int i = 0; i < n; ++i) {
            float o = 0.0f, ms = 0.0f, eo = 0.0f;
            for (int c = 0; c < kNearCh; ++c) {
                o += w[c] * gBuf.res[c][b][i];
                ms += gBuf.res[c][b][i];
                eo += w[c] * gBuf.est[c][b][i];
            }
            gBuf.res[0][b][i] = o;
            gBuf.res[1][b][i] = ms;
            gBuf.est[0][b][i] = eo;
        }
    }
}

void qkmaec2BtNoiseFilt_init() {
    gBt.iBtStateForceEn = 0;
    gBt.iBtStateForce = 0;
    gBt.iBtStateDet = 0;
    gBt.fBtRef = 4.0f;
    for (int c = 0; c < kNearCh; ++c) {
        Ring_init(&gBt.ring[c], 672, gBt.store[c]);
        gBt.iBtFlg[c] = 0;
        gBt.nBtDelay[c] = 360;
        gBt.fBtGain[c] = static_cast<float>(std::pow(10.0, -0.45));
        gBt.iWriteBack[c] = 1;
    }
}

void qkmaec2BtNoiseFilt() {
    // The forced state replaces the detected one only while forcing is enabled.
    gBt.iBtStateFlg = gBt.iBtStateForceEn ? gBt.iBtStateForce : gBt.iBtStateDet;
    AEC_TRACE("iBtStateForceEn = %d\n", gBt.iBtStateForceEn);
    AEC_TRACE("iBtStateFlg = %d\n", gBt.iBtStateFlg);
    // The rings are not fed in this state; they keep their earlier samples for when the filter
    // resumes.
    if (gBt.iBtStateFlg == 0) {
        for (int c = 0; c < kNearCh; ++c) gBt.iBtFlg[c] = 0;
        return;
    }
    float d[kBlock];
    for (int c = 0; c < kNearCh; ++c) {
        float* x = sIOTD.pfNe[c];
        // Writing before the subtraction keeps the history unfiltered, so the output never feeds
        // back into it. It also makes delay 0 mean the current block.
        Ring_writeBlk(&gBt.ring[c], x, kBlock);
        // Beyond 672 - kBlock the requested block would no longer be wholly in the ring.
        const int dly = gBt.nBtDelay[c] < 0 ? 0 : (gBt.nBtDelay[c] > 672 - kBlock ? 672 - kBlock : gBt.nBtDelay[c]);
        Ring_peekBlk(&gBt.ring[c], d, kBlock, dly);
        gBt.iBtFlg[c] = 1;
        if (gBt.iWriteBack[c])
            for (int i = 0; i < kBlock; ++i) x[i] -= gBt.fBtGain[c] * d[i];
    }
}

void qkmaec2Nlp_init() { gNlp.fNoiseGain = 1.0f; }
void qkmaec2Nlp() {}

void qkmaec2IsDec_init() {}

}  // namespace aec
