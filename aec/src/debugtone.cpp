// Listening aid for tuning: in a debug mode the processed output is replaced or mixed with up
// to six sine tones whose loudness follows chosen internal values of the canceller.
#include <algorithm>
#include <cmath>

#include "state.h"
#include "numeric.h"

namespace aec {
namespace {

// Turns selected internal values of the canceller into the loudness of six sine tones on the
// output block. Each pass with a non-zero debug mode renders all six tones, lets the switch fill
// one amplitude per tone and the share of the original output to keep, then rewrites the output in
// place. It therefore has to run after the block has been computed and before it is passed on.
// Mode, amplitude, channel, band and tone phases live in gDbg; the init call puts them at a
// defined start with the tones off.
constexpr float kFreq[6] = {261.62558f, 329.62756f, 391.99542f, 493.8833f, 587.3295f, 698.4565f};

inline float p10f(float x) { return std::pow(10.0f, x); }

int clampIndex(int v, int n) { return v < 0 ? 0 : (v >= n ? n - 1 : v); }

}  // namespace

// Mode 0 makes qkmaec2DebugTone return at once. The tone buffers need no clearing, since they are
// filled again before each use.
void qkmaec2DebugTone_init() {
    gDbg.iDbgMode = 0;
    gDbg.fDbgAmp = 1.0f;
    gDbg.iDbgCh = 0;
    gDbg.iDbgBand = 0;
    for (float& p : gDbg.phase) p = 0.0f;
}

void qkmaec2DebugTone() {
    const int mode = gDbg.iDbgMode;
    if (mode == 0) return;
    // All six tones are rendered, even those that stay silent, so that every phase advances by one
    // block and a tone that becomes audible later continues without a phase jump.
    for (int t = 0; t < 6; ++t) Tone_sine(gDbg.tone[t], kFreq[t], kBlock, &gDbg.phase[t]);

    const float A = gDbg.fDbgAmp;
    // Channel and band are limited here because they index state arrays: with three channels, a
    // setting of 7 selects channel 2 and -1 selects channel 0.
    const int c = clampIndex(gDbg.iDbgCh, kNearCh);
    const int bd = clampIndex(gDbg.iDbgBand, kBands);
    // A set flag gives 0.1 A and a cleared one 0.01 A, so a cleared flag is still faintly audible
    // and differs from an unused tone.
    auto flag = [A](int f) { return A * p10f(static_cast<float>(f != 0) - 2.0f); };
    // With m at 0 the processed output is dropped; only mode 24 and the default case change it.
    float m = 0.0f;
    float a[6] = {0, 0, 0, 0, 0, 0};
    const EstNoiseChan* nc = gNoise.ch;
    switch (mode) {
    case 1: a[0] = A; break;
    case 2: a[0] = gIsDec.iSigPresent ? A : 0.0f; break;
    case 3: case 6: case 7: case 10: {
        // Modes 6 and 7 get 10^-0.6, about 0.25 A per unit.
        const float s = mode == 3 ? A * 0.1f : mode == 10 ? A * 0.01f : A * p10f(-0.6f);
        // One tone per band, so kBands must not exceed the six entries of a.
        for (int b = 0; b < kBands; ++b) {
            const int v = mode == 3 ? gAdf.iPartAct[b] : mode == 6 ? gAdf.iPeaky[b]
                          : mode == 7 ? gAdf.iDtFlg[b][0] : gAdf.iCoefChg[b][0];
            a[b] = static_cast<float>(v) * s;
        }
        break;
    }
    case 4:
        // The root turns a power into an amplitude; fmaxq maps negative and NaN powers to 0 before
        // it.
        for (int b = 0; b < kBands; ++b) a[b] = A * std::sqrt(fmaxq(gAdf.fFePow[b], 0.0f));
        break;
    case 5:
        for (int k = 0; k < kNearCh; ++k) a[k] = A * 0.1f * static_cast<float>(gAdf.iDtFlg[1][k]);
        break;
    case 8:
        a[0] = A * 0.1f * static_cast<float>(gAdf.iDivFlg[bd][0]);
        a[1] = A * 0.1f * static_cast<float>(gAdf.iEchoPathChg);
        a[3] = A * 0.1f * static_cast<float>(gAdf.iResetDone);
        break;
    case 9:
        for (int k = 0; k < kNearCh; ++k) {
            a[k] = A * 0.1f * static_cast<float>(gAdf.iCoefChg[bd][k]);
            a[3 + k] = A * 0.1f * static_cast<float>(gAdf.iDivFlg[bd][k]);
        }
        break;
    case 11:
        // Tones 0 and 1 are equally loud when the ratio sits at its threshold, and so are tones 4
        // and 5 for the difference.
        a[0] = 0.001f * A * nc[c].fBinRatioMax;
        a[1] = 0.001f * A * gNoise.fBinRatioThr;
        a[4] = 0.001f * A * nc[c].fBinDiffMax;
        a[5] = 0.001f * A * gNoise.fBinDiffThr;
        break;
    case 12:
        a[0] = flag(nc[0].iRenewFlg);
        a[1] = flag(nc[1].iRenewFlg);
        a[2] = flag(nc[0].iStableFlg);
        a[3] = flag(nc[0].iResetReq);
        a[4] = flag(nc[1].iStableFlg);
        a[5] = flag(nc[2].iStableFlg);
        break;
    case 13:
        a[0] = A * gNlp.fNoiseGain;
        a[1] = A * std::sqrt(fmaxq(gNlp.fNoiseWPow, 0.0f));
        for (int k = 0; k < kNearCh; ++k) a[2 + k] = 0.01f * A * std::sqrt(fmaxq(nc[k].fWinPowRatio, 0.0f));
        break;
    case 14: a[0] = A * gNlp.fSpeechWgt; break;
    case 15:
        a[0] = flag(gNlp.iMuteMsFlg);
        a[1] = flag(gNlp.iMuteFracFlg);
        a[5] = 0.01f * A * gNlp.fGainFrac;
        break;
    case 16:
        // The level is capped at 250 and divided by it, so 125 gives 0.05 A and 250 or more gives
        // 0.1 A.
        for (int k = 0; k < kNearCh; ++k) a[k] = 0.1f * A * fminq(gHvad.ch[k].fVoiceLev, 250.0f) / 250.0f;
        break;
    case 17:
        a[0] = flag(gNlp.iSpeechFlg);
        a[1] = flag(gNlp.iMuteMsFlg);
        a[2] = flag(gNlp.iNoiseVadFlg);
        a[3] = flag(gHvad.iVoiceFlg);
        break;
    case 18:
        for (int k = 0; k < kNearCh; ++k) a[k] = 0.1f * A * gTail.fChWeight[k];
        // One decade per step of nMicSel: 1 gives 0.01 A, 2 gives 0.1 A, 3 gives A.
        a[5] = A * p10f(static_cast<float>(gTail.nMicSel) - 3.0f);
        break;
    case 19:
        a[0] = 0.1f * A * fminq(nc[0].fLevel, 1000.0f) / 1000.0f;
        a[1] = 0.1f * A * fminq(nc[1].fLevel, 1000.0f) / 1000.0f;
        // Constant mark of 0.09 A, the loudness tones 0 and 1 have at a level of 900.
        a[2] = 0.1f * A * fminq(30.0f * 30.0f, 1000.0f) / 1000.0f;
        a[3] = 0.1f * A * static_cast<float>(nc[0].iLoudFlg);
        a[4] = 0.1f * A * static_cast<float>(nc[1].iLoudFlg);
        break;
    case 20:
        for (int k = 0; k < kNearCh; ++k) {
            a[k] = flag(nc[k].iLoudFlg);
            a[3 + k] = flag(nc[k].iRenewFlg);
        }
        break;
    case 21:
        for (int k = 0; k < kNearCh; ++k) a[k] = 0.1f * A * fminq(gHvad.ch[k].fHeldLev, 10000.0f) / 10000.0f;
        a[3] = flag(gHvad.iVoiceFlg);
        break;
    case 22: {
        const float v = gAdf.fDtDist[bd];
        // The caps are about 7.08 and 5.62: between them tone 1 has stopped growing while tone 0
        // still rises.
        a[0] = 0.1f * fminq(v, p10f(0.85f));
        a[1] = 0.1f * fminq(v, p10f(0.75f));
        // Tone 4 follows v and tone 5 its square, so tone 5 is the louder one once v exceeds 1.
        a[4] = p10f(-2.5f) * v;
        a[5] = p10f(-2.5f) * v * v;
        break;
    }
    case 23: {
        const float v = gAdf.fEnergyRatio[bd][c];
        a[0] = p10f(-1.5f) * std::sqrt(fmaxq(v, 0.0f));
        a[2] = p10f(-0.5f) * v;
        break;
    }
    case 24: {
        m = 0.5f;
        // Each mode step is a quarter decade: AecMode 0 gives 0.1 A, 4 gives 0.01 A; above 7 the
        // tone is silent.
        if (gConf.AecMode <= 7) a[0] = A * p10f(-1.0f - 0.25f * static_cast<float>(gConf.AecMode));
        if (gConf.NrMode <= 2) a[1] = A * p10f(-1.5f - 0.5f * static_cast<float>(gConf.NrMode));
        break;
    }
    case 25:
        a[0] = A * std::sqrt(fmaxq(gTail.fChSpeechPow[0], 0.0f) + kFltMin);
        a[1] = A * std::sqrt(fmaxq(gTail.fChSpeechPow[1], 0.0f) + kFltMin);
        a[2] = A * std::sqrt(fmaxq(gTail.fChSpeechPow[2], 0.0f)) + kFltMin;
        for (int k = 0; k < kNearCh; ++k) a[3 + k] = flag(gTail.iChActive[k]);
        break;
    case 26:
        for (int k = 0; k < kNearCh; ++k) a[k] = 0.1f * A * gTail.fChRatio[k];
        a[3] = A * p10f(static_cast<float>(gTail.nMicSel) - 3.0f);
        a[4] = A * p10f(-(static_cast<float>(gConf.TailMode) + 1.0f) / 4.0f);
        break;
    case 27: {
        const float v = gAdf.fStepGain[bd][c][0];
        a[0] = a[3] = 0.1f * A * v;
        break;
    }
    case 28: a[0] = a[2] = flag(gAdf.iDtFlg[bd][c]); break;
    case 29: {
        const float k5 = p10f(0.5f) * A;
        a[0] = k5 * std::sqrt(fmaxq(gTail.fChSigPow[c], 0.0f) + kFltMin);
        a[1] = k5 * std::sqrt(fmaxq(gTail.fChEchoPow[c], 0.0f) + kFltMin);
        a[2] = k5 * std::sqrt(fmaxq(gTail.fChNoiseRef[c], 0.0f) + kFltMin);
        for (int k = 0; k < kNearCh; ++k) a[3 + k] = k5 * std::sqrt(fmaxq(gTail.fChSpeechPow[k], 0.0f) + kFltMin);
        break;
    }
    case 30: {
        a[0] = flag(gTail.iChActive[0] || gTail.iChActive[1] || gTail.iChActive[2]);
        a[1] = flag(gNlp.iNoiseVadFlg);
        a[2] = 0.1f * A * static_cast<float>(gTail.nNoiseWaitCnt) / (1.0f * 250.0f);
        for (int k = 0; k < kNearCh; ++k)
            a[3 + k] = p10f(0.5f) * A * std::sqrt(fmaxq(gTail.fChNoisePow[k], 0.0f) + kFltMin);
        break;
    }
    case 31:
        a[0] = 0.1f * A * std::sqrt(fmaxq(nc[c].fSmoothPow, 0.0f));
        a[1] = 0.1f * A * std::sqrt(fmaxq(nc[c].fMinPow, 0.0f));
        a[2] = 0.1f * A * std::sqrt(fmaxq(nc[c].fMinPowRef, 0.0f));
        a[3] = 0.1f * A * std::sqrt(fmaxq(gNoise.share[c].fNoisePow, 0.0f));
        // A value of 0 gives 0.01 A and 1 gives 0.1 A, the same levels that flag uses.
        a[4] = A * p10f(nc[c].fPowStable - 2.0f);
        a[5] = flag(nc[c].iRenewFlg);
        break;
    case 32:
        a[0] = flag(nc[c].iRaiseFlg);
        a[1] = 0.1f * A * std::sqrt(fmaxq(nc[c].fSmoothPow, 0.0f));
        a[2] = 0.1f * A * std::sqrt(fmaxq(nc[c].fMinPow, 0.0f));
        a[3] = 0.1f * A * std::sqrt(fmaxq(nc[c].fMinPowRef, 0.0f));
        a[4] = 0.1f * A * std::sqrt(fmaxq(gNoise.share[c].fNoisePow, 0.0f));
        break;
    case 33: a[0] = nc[c].iRaiseFlg ? A * p10f(-1.0f) : A * p10f(-1.5f); break;
    case 34:
        a[0] = 0.01f * A * std::sqrt(fmaxq(gBt.fBtLevel[c], 0.0f));
        a[1] = 0.01f * A * gBt.fBtRef;
        a[2] = flag(gBt.iBtFlg[c]);
        break;
    default: m = 1.0f; break;  // outside 1..34: the output stays, the phases run on
    }
    float* out = sIOTD.pfOut;
    for (int n = 0; n < kBlock; ++n) {
        float v = m * out[n];
        for (int t = 0; t < 6; ++t) v += a[t] * gDbg.tone[t][n];
        out[n] = v;
    }
}

}  // namespace aec
