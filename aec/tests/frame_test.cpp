/*
 * Drives the canceller through its per-call and slow-path entry points and checks what surrounds
 * the echo filter: mode loading, parameter setters, output selection, clipping hold, locking and
 * debug tones. State lives in globals such as gConf, gAdf, gNlp and gBuf, which the tests write
 * and read directly, so each one starts by initialising the canceller again. Parameters travel in
 * two steps: a slow-path run brings setter values into gConf.tables, and a mode change, real or
 * forced, loads them from there into the running state.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "aec_test_support.h"

namespace aec {
namespace {

using testing::Noise;

// One call's input and output, silent until a test fills it. nep points into this object's own ne,
// so a copy would still read the microphones of the original.
struct Blocks {
    float fe[kBlock] = {};
    float ne[kNearCh][kBlock] = {};
    float out[kBlock] = {};
    const float* nep[kNearCh] = {ne[0], ne[1], ne[2]};
    void run() { qkmaec2Proc(fe, nep, out); }
};

class Frame : public ::testing::Test {
protected:
    void SetUp() override { testing::initCanceller(); }
};

TEST_F(Frame, InitialisesModesAndSelector) {
    EXPECT_EQ(sIOTD.ucThruMixSel, 1);
    EXPECT_EQ(gConf.enable, 1u);
    EXPECT_EQ(gConf.AecMode, 1);
    EXPECT_EQ(gConf.ucAecModePre, 1);
    EXPECT_EQ(gAdf.iFeDlyLim, 24);
    EXPECT_FLOAT_EQ(gNlp.band[3].fEsSmooth, 0.85f);
    EXPECT_EQ(gNlp.band[2].nEchoHoldCntTh, 50);
    EXPECT_FLOAT_EQ(gNlp.nr.fNiMaxRmsDb, -65.0f);
    EXPECT_FLOAT_EQ(gNlp.ecv.fECVEn, 3.0f);
    EXPECT_FLOAT_EQ(gTail.fChWeight[0], 1.0f);
    EXPECT_FLOAT_EQ(gTail.fChWeight[1], 0.0f);
}

// The output selector: which blocks the output holds.
struct MixCase {
    // A bit mask: 1 is the processed block, 2 the far end, and 4, 8 and 16 are microphones 0 to 2.
    // Selector 9 = 8 + 1 therefore gives processed plus microphone 1.
    uint8_t sel;
    float proc, fe, ne0, ne1, ne2;
};

class ThruMix : public ::testing::TestWithParam<MixCase> {};

TEST_P(ThruMix, BuildsTheOutputFromTheSelectedBlocks) {
    testing::initCanceller();
    const MixCase c = GetParam();
    sIOTD.ucThruMixSel = c.sel;
    for (int i = 0; i < kBlock; ++i) {
        // Each source has its own power of ten, so the sum shows which blocks were added: selector
        // 9 must give 1 + 1000 = 1001.
        gBuf.out[i] = 1.0f;
        gBuf.fe[i] = 10.0f;
        gBuf.ne[0][i] = 100.0f;
        gBuf.ne[1][i] = 1000.0f;
        gBuf.ne[2][i] = 10000.0f;
    }
    // Not initialised, so for selector 0 the expected zeros have to be written by the call.
    float out[kBlock];
    qkmaec2Io_get(out);
    const float want = c.proc + 10 * c.fe + 100 * c.ne0 + 1000 * c.ne1 + 10000 * c.ne2;
    for (float v : out) ASSERT_FLOAT_EQ(v, want);
}

INSTANTIATE_TEST_SUITE_P(Selectors, ThruMix,
                         ::testing::Values(MixCase{0, 0, 0, 0, 0, 0}, MixCase{1, 1, 0, 0, 0, 0},
                                           MixCase{2, 0, 1, 0, 0, 0}, MixCase{3, 1, 1, 0, 0, 0},
                                           MixCase{4, 0, 0, 1, 0, 0}, MixCase{9, 1, 0, 0, 1, 0},
                                           MixCase{16, 0, 0, 0, 0, 1}, MixCase{31, 1, 1, 1, 1, 1}));

TEST_F(Frame, CoefficientWriteOutWrapsAfter48Calls) {
    // Each coefficient holds its own index, so out[0] reveals the read position. The first call is
    // expected to start at kBlock, not 0; position 0 comes up when the count wraps.
    for (int i = 0; i < kCoefMem; ++i) gAdf.coefMem[i] = float(i);
    sIOTD.ucThruMixSel = 32;
    float out[kBlock];
    for (int call = 1; call <= 48; ++call) {
        qkmaec2Io_get(out);
        ASSERT_FLOAT_EQ(out[0], float((call * kBlock) % kCoefMem)) << call;
    }
}

std::vector<float> defaultBlock() { return std::vector<float>(kParamCount, 0.0f); }

TEST_F(Frame, SettersChangeTablesButNotTheRunningModesUntilAForcedChange) {
    std::vector<float> p = defaultBlock();
    // Fill the block with the current mode-1 values, then change a few of them.
    const AecModeEntry m1 = gConf.tables.aec[1];
    p[5] = float(m1.iFeDlyLim);
    // Copies ten consecutive floats starting at fEsLev into p[7] to p[16], so it depends on the
    // field order of AecModeEntry.
    std::memcpy(&p[7], &m1.fEsLev, sizeof(float) * 10);
    // Ten slots per band: nine floats, then the hold count, converted because the block holds only
    // floats. Band 3 fills p[47] to p[55], with its count in p[56].
    for (int b = 0; b < 4; ++b) {
        std::memcpy(&p[17 + 10 * b], &m1.band[b], sizeof(float) * 9);
        p[26 + 10 * b] = float(m1.band[b].nEchoHoldCntTh);
    }
    std::memcpy(&p[57], &gConf.tables.nr[1], sizeof(float) * 15);
    const TailModeEntry t1 = gConf.tables.tail[1];
    p[72] = t1.fModeTrkFlg;
    p[73] = float(t1.iModeFixId);
    for (int c = 0; c < 3; ++c) p[74 + c] = t1.fModeActMic[c], p[77 + c] = t1.fSel[c];
    std::memcpy(&p[80], &gConf.tables.ecv[1], sizeof(float) * 4);

    p[7] = 2.5f;                // fEsLev
    p[5] = 5000.0f;             // iFeDlyLim beyond what the rings hold: clamped
    p[26 + 10 * 3] = -7.0f;     // nEchoHoldCntTh of band 3: clamped to 0
    p[17] = std::nanf("");      // non-finite: ignored
    p[59] = 0.5f;               // fNrLev
    p[73] = 9.0f;               // iModeFixId: clamped to the last microphone
    p[83] = 3.0f;               // fOffset
    // The setters share one block, so it must be complete before the first of them runs.
    SoundrySetKwtMode(p.data());
    SoundrySetAecMode(p.data());
    SoundrySetNrMode(p.data());
    SoundrySetTailMode(p.data());
    SoundrySetEcvMode(p.data());

    qkmaec2SlowProc();
    EXPECT_FLOAT_EQ(gConf.tables.aec[1].fEsLev, 2.5f);   // taken over by Conf
    EXPECT_EQ(gConf.tables.aec[1].iFeDlyLim, 1024);
    EXPECT_EQ(gConf.tables.aec[1].band[3].nEchoHoldCntTh, 0);
    // p[17] is the first float of band 0; the NaN sent there must leave the value saved in m1.
    EXPECT_FLOAT_EQ(gConf.tables.aec[1].band[0].fEsErleMin, m1.band[0].fEsErleMin);
    EXPECT_EQ(gConf.tables.tail[1].iModeFixId, 2);
    EXPECT_FLOAT_EQ(gNlp.fEsLev, 1.0f);                  // running modes unchanged
    EXPECT_EQ(gAdf.iFeDlyLim, 24);

    // The selected mode is still 1, so without the forced change the slow path would go on leaving
    // the running values alone.
    qkmaec2ForceModeChange();
    qkmaec2SlowProc();
    EXPECT_FLOAT_EQ(gNlp.fEsLev, 2.5f);
    EXPECT_EQ(gAdf.iFeDlyLim, 1024);
    EXPECT_EQ(gNlp.band[3].nEchoHoldCntTh, 0);
    EXPECT_FLOAT_EQ(gNlp.nr.fNrLev, 0.5f);
    EXPECT_EQ(gTail.iModeFixId, 2);
    EXPECT_FLOAT_EQ(gNlp.ecv.fOffset, 3.0f);
    EXPECT_EQ(gConf.ucAecModePre, 1);
}

TEST_F(Frame, ForcedChangeInModeOneKeepsTheFilterModeFourResetsIt) {
    gAdf.coefMem[5] = 0.25f;
    qkmaec2ForceModeChange();
    qkmaec2SlowProc();
    EXPECT_FLOAT_EQ(gAdf.coefMem[5], 0.25f);
    // A real change of mode, unlike the forced reload of mode 1 above, clears the coefficients.
    gConf.AecMode = 4;
    qkmaec2SlowProc();
    EXPECT_FLOAT_EQ(gAdf.coefMem[5], 0.0f);
    EXPECT_EQ(gAdf.iFeDlyLim, 1024);
    EXPECT_FLOAT_EQ(gNlp.band[0].fWiLev, std::pow(10.0f, 0.15f));
}

TEST_F(Frame, OutOfRangeSelectorsAreIgnored) {
    gConf.AecMode = 8;
    gConf.NrMode = 4;
    gConf.TailMode = 16;
    gConf.EcvMode = 4;
    const float esLev = gNlp.fEsLev, nr = gNlp.nr.fNrLev, off = gNlp.ecv.fOffset;
    qkmaec2SlowProc();
    EXPECT_EQ(gNlp.fEsLev, esLev);
    EXPECT_EQ(gNlp.nr.fNrLev, nr);
    EXPECT_EQ(gNlp.ecv.fOffset, off);
    // The record of the previous mode follows the selector even when nothing was loaded for it.
    EXPECT_EQ(gConf.ucAecModePre, 8);
    // A setter for an out-of-range mode writes nothing.
    std::vector<float> p(kParamCount, 3.0f);
    // The setters take no mode argument: they write to the mode selected in gConf, here still 8
    // and 4, and return 0 when they refuse.
    EXPECT_EQ(SoundrySetAecMode(p.data()), 0);
    EXPECT_EQ(SoundrySetNrMode(p.data()), 0);
}

TEST_F(Frame, DisabledConfOnlyCopiesSelectors) {
    gConf.enable = 0;
    gConf.NrMode = 2;
    const float nr = gNlp.nr.fNiMaxRmsDb;
    qkmaec2SlowProc();
    EXPECT_EQ(gNlp.nr.fNiMaxRmsDb, nr);
    // The selector is recorded as 2 although the noise values of mode 2 were not loaded.
    EXPECT_EQ(gConf.ucNrModePre, 2);
}

TEST_F(Frame, AecModeZeroClearsTheFarEndBands) {
    Blocks io;
    Noise rnd(5);
    for (float& v : io.fe) v = rnd.next(0.3f);
    io.run();
    EXPECT_GT(testing::energy(gBuf.feBand3, kBlock), 0.0);
    gConf.AecMode = 0;
    qkmaec2SlowProc();
    // io.fe still holds the noise of the first run, so the zero bands come from mode 0 and not
    // from a silent input.
    io.run();
    for (int b = 0; b < kBands; ++b) EXPECT_EQ(testing::energy(gBuf.feBand[b], kBandLen[b]), 0.0) << b;
}

TEST_F(Frame, DcCutBlocksAConstant) {
    Blocks io;
    for (auto& ch : io.ne)
        for (float& v : ch) v = 0.5f;
    // The step from silence to 0.5 passes through the filter at first; only the last block, after
    // it has settled, is checked.
    for (int call = 0; call < 100; ++call) io.run();
    for (int c = 0; c < kNearCh; ++c)
        for (int i = 0; i < kBlock; ++i) ASSERT_NEAR(gBuf.ne[c][i], 0.0f, 1e-5f);
}

TEST_F(Frame, OneClippedBlockHoldsTheFlagFor37Calls) {
    Blocks io;
    float ph = 0.0f;
    Tone_sine(io.ne[0], 1000.0f, kBlock, &ph);
    io.run();
    // Silence from here on, so only the hold can keep the flag up.
    std::memset(io.ne[0], 0, sizeof io.ne[0]);
    // Starts at 1 to count the clipped call. Ending at 38 means the flag was up after calls 1 to
    // 37; the limit of 100 ends the loop if it never clears.
    int calls = 1;
    while (gBand.iClipFlg[0] && calls < 100) {
        EXPECT_EQ(gBand.iClipFlg[1], 0);
        io.run();
        ++calls;
    }
    EXPECT_EQ(calls, 38);  // raised on the clipped call, cleared on the 38th
    EXPECT_GT(gBand.fPeakMax[0], 0.99f);
    EXPECT_EQ(gBand.fPeakMax[1], 0.0f);
}

TEST_F(Frame, PerCallPathAllocatesNothing) {
    Blocks io;
    Noise rnd(11);
    for (int call = 0; call < 8; ++call) {
        for (float& v : io.fe) v = rnd.next(0.2f);
        for (auto& ch : io.ne)
            for (float& v : ch) v = rnd.next(0.2f);
        // Read after the input is generated, so only allocations made by the processing count.
        const long before = testing::gNewCalls.load();
        io.run();
        // Calls 3 and 7 include the slow path, so it is covered twice.
        if (call % 4 == 3) qkmaec2SlowProc();
        EXPECT_EQ(testing::gNewCalls.load(), before);
    }
}

TEST_F(Frame, LinEcTakesTheHostLockOncePerCall) {
    Blocks io;
    // The counters are static and keep running across tests, so only differences from here are
    // meaningful.
    const int e0 = testing::LockCounter::enters, l0 = testing::LockCounter::leaves;
    io.run();
    EXPECT_EQ(testing::LockCounter::enters - e0, 1);
    EXPECT_EQ(testing::LockCounter::leaves - l0, 1);
}

// Debug tones.
class DebugTones : public Frame {
protected:
    // Fills the output with a constant 0.25, so that a kept, halved or replaced signal can be told
    // apart afterwards.
    void toneRun(int mode) {
        gDbg.iDbgMode = mode;
        for (int i = 0; i < kBlock; ++i) gBuf.out[i] = 0.25f;
        qkmaec2DebugTone();
    }
};

TEST_F(DebugTones, ModeZeroLeavesTheOutput) {
    toneRun(0);
    for (float v : gBuf.out) EXPECT_EQ(v, 0.25f);
}

TEST_F(DebugTones, ModeOneIsAPureC4) {
    toneRun(1);
    // The tone's first sample is already one step into the period: at i = 0 the angle is about
    // 0.034 rad and the value about -0.9994.
    for (int i = 0; i < kBlock; ++i) ASSERT_NEAR(gBuf.out[i], -std::cos(2 * M_PI * 261.62558 * (i + 1) / 48000), 3e-3);
}

TEST_F(DebugTones, Mode24KeepsHalfTheSignalUnderTheModeTones) {
    toneRun(24);
    float c4[kBlock], e4[kBlock], p1 = 0, p2 = 0;
    Tone_sine(c4, 261.62558f, kBlock, &p1);
    Tone_sine(e4, 329.62756f, kBlock, &p2);
    for (int i = 0; i < kBlock; ++i)
        ASSERT_NEAR(gBuf.out[i], 0.125f + std::pow(10.0f, -1.25f) * c4[i] + 0.01f * e4[i], 1e-6f);
}

TEST_F(DebugTones, ModesAbove34LeaveTheOutputButAdvanceThePhases) {
    toneRun(35);
    for (float v : gBuf.out) EXPECT_EQ(v, 0.25f);
    // The oscillators run even when their tones are not mixed in.
    EXPECT_NE(gDbg.phase[0], 0.0f);
}

}  // namespace
}  // namespace aec
