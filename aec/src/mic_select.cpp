// Microphone selection (which near-end channel carries the talker, the channel weights and the
// mix of the per-band channel signals) and the acoustic data receiver.
//
// The tail filter keeps a separate history for each of its two uses (noise tracking and the
// speech powers), so neither use advances the other's history.
#include <cmath>
#include <cstring>

#include "state.h"
#include "trace.h"
#include "numeric.h"

namespace aec {
namespace {

// The Sec values are turned into call counts with a factor of 250 calls per second, so 0.5 becomes
// 125 calls. The smoothing factors apply once per call and would need retuning if that rate
// changed.
constexpr float kLevDecay = 0.99f, kLevHoldSec = 0.5f, kActRatio = -0.25f, kSpeechSmooth = 0.95f,
                kRatioSmooth = 0.95f, kNoiseWaitSec = 1.0f, kNoiseSmooth = 0.995f, kRampSec = 0.1f,
                kWeightMax = 1.0f, kSwitchDelaySec = 2.0f, kWeightHoldSec = 1.0f;

float blockPow(const float* x, int n) { return DSPF_sp_vec_sumsq(x, n) / static_cast<float>(n); }

// Tracks a level per channel, learns the noise power in pauses, and estimates the speech power of
// each channel to choose nMicSel. It reads band 2 of res and est, so it has to run before mix()
// overwrites channels 0 and 1.
void select() {
    TailState& t = gTail;
    const int H = static_cast<int>(kLevHoldSec * 250.0f);
    float lmax = 0.0f;
    int quiet = 0;
    for (int c = 0; c < kNearCh; ++c) {
        const float x = gHvad.ch[c].fHeldLev;
        float lev = t.fChLevel[c];
        // Peak hold: a louder input is taken at once, the level then stays for 125 calls and only
        // after that falls by 1 percent per call.
        if (x > lev) {
            lev = x;
            t.nLevHoldCnt[c] = 0;
        } else if (t.nLevHoldCnt[c] < H) {
            ++t.nLevHoldCnt[c];
        } else {
            lev *= kLevDecay;
        }
        // A zero fSel removes the channel here and again in the speech power below.
        t.fChLevel[c] = lev * t.fSel[c];
        lmax = fmaxq(lmax, t.fChLevel[c]);
        // The strict comparison keeps the lower index when levels are equal.
        if (t.fChLevel[c] < t.fChLevel[quiet]) quiet = c;
    }
    const bool decide = lmax >= p10(3.0);
    if (!decide)
        for (int c = 0; c < kNearCh; ++c) t.iChActive[c] = 0;

    const int wait = static_cast<int>(kNoiseWaitSec * 250.0f);
    if (gNlp.iNoiseVadFlg) {
        t.nNoiseWaitCnt = 0;
    } else {
        // The counter stops at wait + 1, so it cannot overflow in a long pause. Noise is learned
        // from the 251st consecutive call without the noise flag, which keeps the tail of speech
        // out of the estimate.
        if (t.nNoiseWaitCnt <= wait) ++t.nNoiseWaitCnt;
        if (t.nNoiseWaitCnt > wait) {
            float ys[kNearCh][48];
            const float* src[kNearCh] = {gBuf.res[0][2], gBuf.res[1][2], gBuf.res[2][2]};
            float* dst[kNearCh] = {ys[0], ys[1], ys[2]};
            float* hist[kNearCh] = {t.histResNoise[0], t.histResNoise[1], t.histResNoise[2]};
            Biquad_run3Channels(src, dst, t.coefs, hist, 48);
            for (int c = 0; c < kNearCh; ++c) {
                // The cap limits how far one loud block can raise the noise power; each update
                // then moves it by only 0.5 percent of the difference.
                const float p = fminq(blockPow(ys[c], 48), p10(-4.0));
                t.fChNoisePow[c] = (1.0f - kNoiseSmooth) * p + kNoiseSmooth * t.fChNoisePow[c];
            }
        }
    }

    int candidate = t.nMicSel;
    if (decide) {
        // A channel counts as active when it is loud enough both absolutely and relative to the
        // loudest one; kFltMin keeps the divisor above zero.
        for (int c = 0; c < kNearCh; ++c)
            t.iChActive[c] = t.fChLevel[c] > p10(3.0) && t.fChLevel[c] / (lmax + kFltMin) > p10(kActRatio);
        // The quietest channel is never active, even when it passes both tests.
        t.iChActive[quiet] = 0;
        const float kappa = sq(p10(-200.0 / 20.0 / 250.0));
        float smax = 0.0f;
        int best = 0;
        float ys[kNearCh][48], es[kNearCh][48];
        {
            const float* res[kNearCh] = {gBuf.res[0][2], gBuf.res[1][2], gBuf.res[2][2]};
            const float* est[kNearCh] = {gBuf.est[0][2], gBuf.est[1][2], gBuf.est[2][2]};
            float* yo[kNearCh] = {ys[0], ys[1], ys[2]};
            float* eo[kNearCh] = {es[0], es[1], es[2]};
            float* hr[kNearCh] = {t.histRes[0], t.histRes[1], t.histRes[2]};
            float* he[kNearCh] = {t.histEcho[0], t.histEcho[1], t.histEcho[2]};
            Biquad_run3Channels(res, yo, t.coefs, hr, 48);
            Biquad_run3Channels(est, eo, t.coefs, he, 48);
        }
        for (int c = 0; c < kNearCh; ++c) {
            t.fChSigPow[c] = blockPow(ys[c], 48);
            t.fChEchoPow[c] = blockPow(es[c], 48) * 1.0f * (1.0f - kappa) + kappa * t.fChEchoPow[c];
            t.fChNoiseRef[c] = sq(p10(0.25)) * t.fChNoisePow[c];
            // Speech power is what remains after the echo and noise estimates are taken off. The
            // floor keeps the remainder positive when those estimates exceed the signal.
            t.fChSpeechPow[c] =
                (fmaxq(t.fChSigPow[c] - t.fChEchoPow[c] - t.fChNoiseRef[c], kFltMin) * (1.0f - kSpeechSmooth) +
                 kSpeechSmooth * t.fChSpeechPow[c]) * t.fSel[c];
            if (t.fChSpeechPow[c] > smax) {
                smax = t.fChSpeechPow[c];
                best = c;
            }
        }
        // The ratio is the channel's smoothed share of the strongest speech power, near 1 for a
        // channel that stays the strongest.
        for (int c = 0; c < kNearCh; ++c)
            t.fChRatio[c] += (t.fChSpeechPow[c] / (smax + kFltMin) - t.fChRatio[c]) * (1.0f - kRatioSmooth);
        // An index out of range falls back to channel 0 before it is used on the ratios.
        const int mb = t.nMicBest < 0 || t.nMicBest >= kNearCh ? 0 : t.nMicBest;
        // Evidence for a change builds up while the current best channel lags behind the
        // strongest, weighted by smax so that clear speech counts more. The term turns negative
        // when the ratio is near 1, and the floor at 0 stops a long good spell from delaying a
        // later switch.
        t.fSwitchAcc = fmaxq((1.0f - t.fChRatio[mb] - p10(-1.25)) * smax + t.fSwitchAcc, 0.0f);
        if (t.fSwitchAcc > sq(p10(-1.75))) {
            t.nMicBest = best;
            // Starting again from zero makes the next switch gather its own evidence.
            t.fSwitchAcc = 0.0f;
        }
        candidate = t.nMicBest;
        // An inactive winner is not followed; the present selection stays.
        if (!t.iChActive[candidate]) candidate = t.nMicSel;
    }
    t.nMicSelPrev = t.nMicSel;
    // With fModeTrkFlg 1 and iModeFixId 0, as set at init, the candidate is followed. With 0 and 2
    // the result is fixed at channel 2. The fraction is dropped, so 0.9 acts as 0, and the clamp
    // below keeps the index valid.
    int sel = static_cast<int>(std::trunc(t.fModeTrkFlg)) * candidate + t.iModeFixId;
    t.nMicSel = sel < 0 ? 0 : (sel >= kNearCh ? kNearCh - 1 : sel);
}

// Turns the selection into fades: a full ramp takes 25 calls. A channel selected for more than 500
// calls in a row earns a hold, and after losing the selection it keeps its weight until more than
// 250 further calls have passed. A briefly selected channel fades at once.
void weights() {
    TailState& t = gTail;
    const float step = (kWeightMax - p10(-4.0)) / (kRampSec * 250.0f);
    const int D = static_cast<int>(kSwitchDelaySec * 250.0f), K = static_cast<int>(kWeightHoldSec * 250.0f);
    const float wmin = p10(-4.0);
    for (int c = 0; c < kNearCh; ++c) {
        if (c == t.nMicSel) {
            t.nChHoldCnt[c] = 0;
            if (t.iChHold[c]) {
                t.nSelCnt[c] = 0;
            } else if (++t.nSelCnt[c] > D) {
                t.iChHold[c] = 1;
                t.nSelCnt[c] = 0;
            }
            t.fChWeight[c] = fminq(t.fChWeight[c] + step, kWeightMax);
        } else {
            t.nSelCnt[c] = 0;
            if (t.iChHold[c] && ++t.nChHoldCnt[c] > K) {
                t.iChHold[c] = 0;
                t.nChHoldCnt[c] = 0;
            }
            // The guard leaves a weight of 0 untouched; fmaxq would otherwise raise it to wmin.
            if (!t.iChHold[c] && t.fChWeight[c] > wmin) t.fChWeight[c] = fmaxq(t.fChWeight[c] - step, wmin);
        }
    }
    // TailMode 0 or 8 overrides the ramps with unity weights, so the mix becomes a plain sum.
    if ((gConf.TailMode & ~8u) == 0)
        for (float& w : t.fChWeight) w = 1.0f;
}

// Works in place: all channels of a sample are summed before any result is stored. Afterwards
// res[0] and est[0] hold the weighted mixes and res[1] the unweighted sum, which detect() reads in
// band 3.
void mix() {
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

// Decoding digits: low nibble (A) and high five bits (B); -1 undefined.
constexpr int kDigitA[16] = {-1, -1, 0, 2, 1, 3, 4, -1, -1, 5, 6, 8, 7, 9, -1, -1};
constexpr int kDigitB[32] = {-1, -1, 0, 3, 1, 4, 5, 13, 2, 6, 7, 14, 8, 15, 16, -1,
                             -1, 9, 10, 17, 11, 18, 19, 23, 12, 20, 21, 24, 22, 25, -1, -1};
// In each pair, more excess power in the first bin reads as symbol 1, more in the second as 0.
constexpr int kPairBins[3][2] = {{383, 390}, {397, 404}, {412, 419}};

}  // namespace

// The clearing must come first because it also wipes the weights and coefficients set below. The
// filter has three sections of five coefficients, and its histories start at zero.
void qkmaec2Tail_init() {
    TailState& t = gTail;
    std::memset(static_cast<void*>(&t), 0, sizeof t);
    t.fChWeight[0] = 1.0f;
    t.fModeTrkFlg = 1.0f;
    t.iModeFixId = 0;
    for (int c = 0; c < kNearCh; ++c) t.fSel[c] = 1.0f;
    Biquad_design(t.coefs, 2000.0f, 0.0f, 0.707f, 0.0f, 12000.0f, 6);
    Biquad_design(t.coefs + 5, 3000.0f, 0.0f, 0.707f, 10.0f, 12000.0f, 11);
    Biquad_design(t.coefs + 10, 4000.0f, 0.0f, 0.707f, 10.0f, 12000.0f, 9);
}

void qkmaec2Tail() {
    select();
    weights();
    mix();
}

// ---- Acoustic data receiver ---------------------------------------------------------------

int IsDec_decodeWord(int x) {
    // The range check keeps x >> 4 within the 32 entries of kDigitB. For x = 67 the digits are 1
    // and 2, giving 1 + 26 * 2 = 53; digit pairs can reach 259, so values above 255 are refused
    // too.
    if (x < 0 || x > 511) return 999;
    const int b = kDigitB[x >> 4], a = kDigitA[x & 15];
    if (a < 0 || b < 0) return 999;
    const int v = b + 26 * a;
    return v < 256 ? v : 999;
}

// Bitwise CRC-8 step with feedback 0x8D, high bit first and no initial value. Data 1 shifts up to
// 0x80, and the eighth shift carries out and leaves 0x8D.
int IsDec_checkByte(int data) {
    int v = data & 0xFF;
    for (int i = 0; i < 8; ++i) {
        const bool carry = (v & 0x80) != 0;
        v = (v << 1) & 0xFF;
        if (carry) v ^= 0x8D;
    }
    return v;
}

void qkmaec2IsDec_init() {
    // Clear first: the ring's pointer and length lie inside gIsDec and would be lost if Ring_init
    // came before this.
    std::memset(static_cast<void*>(&gIsDec), 0, sizeof gIsDec);
    Ring_init(&gIsDec.ring, kWin, gIsDec.store);
}

namespace {

// The static buffers are shared by all calls, so two calls must not overlap. The newest kWin
// samples are windowed behind 256 zeros before the transform.
void detect() {
    static float frame[1024 + 8], P[516 + 8], work[1024 + 8];
    Ring_writeBlk(&gIsDec.ring, gBuf.res[1][3], kBlock);
    std::memset(frame, 0, sizeof(float) * 256);
    Ring_peekBlk(&gIsDec.ring, frame + 256, kWin, 0);
    DSPF_sp_vec_mul(frame + 256, Aec_window(), frame + 256, kWin);
    Dsp_rfft_pow(frame, P, 1024, work);
    const float we = sq(p10(-0.15)), wa = sq(p10(0.3));
    auto ref = [&](int k) {
        return we * sq(gNlp.pfEchoEst[k]) + wa * (sq(gAdf.fErl[0][k]) + sq(gAdf.fErl[1][k]) + sq(gAdf.fErl[2][k]));
    };
    bool any = false;
    for (int p = 0; p < 3; ++p) {
        const int lo = kPairBins[p][0], hi = kPairBins[p][1];
        // Each bin counts only the power above its expected echo. If neither exceeds it, the
        // difference is exactly 0 and the symbol is undecided.
        gIsDec.fDec[p] = fmaxq(P[lo] - ref(lo), 0.0f) - fmaxq(P[hi] - ref(hi), 0.0f);
        any = any || gIsDec.fDec[p] != 0.0f;
    }
    gIsDec.iSigPresent = any;
}

// Word of `row` (0..2) for pair p. The 27 symbols of a frame lie 5 slots apart; the reading
// starts at the slot just written and steps 5 slots forward (modulo 135) before each symbol, so
// it meets them oldest first and its 27th step lands on the slot just written again. Each row is
// nine consecutive symbols, most significant bit first; -1 when a symbol is undecided.
int word(int row, int p, int last) {
    int w = 0;
    for (int bit = 0; bit < 9; ++bit) {
        const int step = row * 9 + bit + 1;
        const int s = gIsDec.sym[p][(last + 5 * step) % 135];
        if (s < 0) return -1;
        w = (w << 1) | s;
    }
    return w;
}

}  // namespace

void IsDec_decode() {
    const int last = gIsDec.nIdx;
    for (int p = 0; p < 3; ++p) {
        const float d = gIsDec.fDec[p];
        gIsDec.sym[p][last] = static_cast<int8_t>(d > 0.0f ? 1 : (d < 0.0f ? 0 : -1));
    }
    // The slot advances before the hold-off test, so symbols keep their spacing while decoding is
    // paused.
    gIsDec.nIdx = (gIsDec.nIdx + 1) % 135;
    if (gIsDec.nHoldOff > 0) {
        --gIsDec.nHoldOff;
        return;
    }
    int W[3][3];
    for (int r = 0; r < 3; ++r)
        for (int p = 0; p < 3; ++p) W[r][p] = word(r, p, last);
    int data = -1, check = -1, hold = 0;
    // The marker 254 has no defined digits, so it cannot pass as a data word. Its position tells
    // which words carry the data and the check. The hold-offs 95, 50 and 5 differ by 45 slots, the
    // length of one row of nine symbols.
    if (W[2][0] == 254 && W[2][1] >= 0 && W[2][2] >= 0) {
        data = W[2][1], check = W[2][2], hold = 95;
    } else if (W[2][2] == 254 && W[1][1] >= 0 && W[1][2] >= 0) {
        data = W[1][1], check = W[1][2], hold = 50;
    } else if (W[2][1] == 254 && W[0][1] >= 0 && W[1][1] >= 0) {
        data = W[0][1], check = W[1][1], hold = 5;
    } else {
        return;
    }
    const int dv = IsDec_decodeWord(data), cv = IsDec_decodeWord(check);
    // A failed check starts no hold-off, so the next call tries again.
    if (dv == 999 || cv == 999 || cv != IsDec_checkByte(dv)) return;
    gIsDec.nHoldOff = hold;
    gIsDec.ucDecData = static_cast<uint8_t>(dv);
    gIsDec.iDecFlg = 1;
}

void qkmaec2IsDec() {
    // Decoding stores the fDec values that detect() has just computed, so the order matters.
    detect();
    IsDec_decode();
}

}  // namespace aec
