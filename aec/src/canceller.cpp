// The canceller's frame: module records, initialisation, the per-call pipeline, the slow path,
// the I/O module, the configuration record with its mode tables, the parameter setters and the
// mode change.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <iterator>

#include "state.h"
#include "trace.h"
#include "numeric.h"

namespace aec {

// Runs audio through an echo-cancelling pipeline in blocks of kBlock samples, with a slower path
// beside it that adapts the filter and loads settings. The stages take no audio arguments: they
// meet in the global records defined here, so a process holds one canceller, and qkmaec2Init must
// run before any processing. Setters write a staged copy of the mode tables. The slow path copies
// it into gConf, then loads a table entry into the working records when a mode number differs from
// its previous value. New values for the mode already in use therefore wait for a mode change or
// qkmaec2ForceModeChange.
ShareState gShare;
IoRecord sIOTD;
Buffers gBuf;
Qkmsec2ConfRegcoef gConf;
StagedTables gStaged;
BandState gBand;
AdfState gAdf;
EstNoiseState gNoise;
HvadState gHvad;
NlpState gNlp;
BtState gBt;
TailState gTail;
IsDecState gIsDec;
DebugToneState gDbg;

// ---- Buffer memory ------------------------------------------------------------------------

void qkmaec2Mem_init() {
    // The module-state areas first, then the I/O, band-block and frequency-domain buffers.
    std::memset(static_cast<void*>(&gBand), 0, sizeof gBand);
    std::memset(static_cast<void*>(&gAdf), 0, sizeof gAdf);
    std::memset(static_cast<void*>(&gNlp), 0, sizeof gNlp);
    std::memset(static_cast<void*>(&gConf), 0, sizeof gConf);
    std::memset(static_cast<void*>(&gNoise), 0, sizeof gNoise);
    std::memset(static_cast<void*>(&gHvad), 0, sizeof gHvad);
    std::memset(static_cast<void*>(&gBt), 0, sizeof gBt);
    std::memset(static_cast<void*>(&gTail), 0, sizeof gTail);
    std::memset(static_cast<void*>(&gIsDec), 0, sizeof gIsDec);
    std::memset(static_cast<void*>(&gDbg), 0, sizeof gDbg);
    std::memset(static_cast<void*>(&sIOTD), 0, sizeof sIOTD);
    std::memset(static_cast<void*>(&gBuf), 0, sizeof gBuf);

    // These pointers live inside the records just zeroed, so they have to be set after the
    // clearing. gBuf.feBand points back into gBuf itself, which means that clearing or copying
    // gBuf elsewhere would need the same repair.
    sIOTD.pfFe = gBuf.fe;
    for (int i = 0; i < kNearCh; ++i) {
        AEC_TRACE("qkmaec2Mem_init sIOTD.fNe[%d] 0x%08x\n", i, static_cast<unsigned>(reinterpret_cast<uintptr_t>(gBuf.ne[i])));
        sIOTD.pfNe[i] = gBuf.ne[i];
    }
    AEC_TRACE("qkmaec2Mem_init sIOTD.pfNe 0x%08x\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(sIOTD.pfNe)));
    sIOTD.pfOut = gBuf.out;
    gBuf.feBand[0] = gBuf.feBand0;
    gBuf.feBand[1] = gBuf.feBand1;
    gBuf.feBand[2] = gBuf.feBand2;
    gBuf.feBand[3] = gBuf.feBand3;
}

// ---- Host callbacks -----------------------------------------------------------------------

void qkmaec2Share_init(LockFn enter, LockFn leave) {
    // Either callback may be null; qkmaec2Share_EnterCs and qkmaec2Share_LeaveCs then do nothing.
    // gShare is not among the records cleared by qkmaec2Mem_init, so old callbacks stay in place
    // until this assignment.
    gShare.enter = enter;
    gShare.leave = leave;
    for (int c = 0; c < kNearCh; ++c) {
        // The share records hold pointers into gNoise and gAdf, not copies, so a reader sees the
        // current spectra. Both this and the coefficient copy below must follow qkmaec2Mem_init,
        // which would wipe them.
        gNoise.share[c].pfNoiseSpec = gNoise.ch[c].noiseSpec;
        gNoise.share[c].pfErlSpec = gAdf.fErl[c];
        gNoise.share[c].pfExtra = nullptr;
    }
    // Coefficient memory: each band's area starts with its initial table in its first half.
    for (int c = 0; c < kNearCh; ++c)
        for (int b = 0; b < kBands; ++b)
            std::memcpy(gAdf.coefMem + c * kCoefPerCh + kBandCoefOfs[b], Aec_initCoef(b),
                        sizeof(float) * static_cast<size_t>(Aec_initCoefLen(b)));
}

void qkmaec2Share_EnterCs() {
    if (gShare.enter) gShare.enter();
}

void qkmaec2Share_LeaveCs() {
    if (gShare.leave) gShare.leave();
}

// The logger is optional: with a null pointer here, qkmaec2SysLog drops the message.
void qkmaec2SysLog_init(SysLogFn log) { gShare.log = log; }

void qkmaec2SysLog(unsigned char level, const char* text) {
    if (gShare.log) gShare.log(level, text);
}

// ---- I/O ----------------------------------------------------------------------------------

void qkmaec2Io_init() {
    // Selects the canceller output alone. The record was zeroed before, and a selection of 0 would
    // make qkmaec2Io_get deliver silence.
    sIOTD.ucThruMixSel = 1;
    sIOTD.iCoefPos = 0;
    sIOTD.iCoefLen = kCoefMem;
}

// Takes kBlock samples from fe and from each of the kNearCh pointers in ne. The stages work on
// these copies, so the caller's input stays unchanged and may be reused as soon as the call
// returns.
void qkmaec2Io_put(const float* fe, const float* const* ne) {
    DSPF_sp_blk_copy(fe, sIOTD.pfFe, kBlock);
    for (int c = 0; c < kNearCh; ++c) DSPF_sp_blk_copy(ne[c], sIOTD.pfNe[c], kBlock);
}

// Builds the output as a sum chosen by bits: 1 is the canceller output, 2 the far-end buffer, 4, 8
// and 16 the near channels 0, 1 and 2, and 32 the coefficient memory. A value of 3 gives output
// plus far end, and 0 gives silence. The buffers are read as they stand at the end of the
// pipeline, not as the caller passed them in.
void qkmaec2Io_get(float* out) {
    const uint8_t sel = sIOTD.ucThruMixSel;
    if (sel & 1) DSPF_sp_blk_copy(sIOTD.pfOut, out, kBlock);
    else std::memset(out, 0, sizeof(float) * kBlock);
    // Shortcut for the usual selection, which has nothing to mix in.
    if (sel == 1) return;
    if (sel & 2)
        for (int i = 0; i < kBlock; ++i) out[i] += sIOTD.pfFe[i];
    for (int c = 0; c < kNearCh; ++c)
        if (sel & (4 << c))
            for (int i = 0; i < kBlock; ++i) out[i] += sIOTD.pfNe[c][i];
    if (sel & 32) {
        // Steps through the coefficient memory one block per call, moving on before reading, so
        // the first block played after qkmaec2Io_init starts at kBlock and offset 0 comes up after
        // the wrap.
        sIOTD.iCoefPos += kBlock;
        if (sIOTD.iCoefPos + kBlock > sIOTD.iCoefLen) sIOTD.iCoefPos -= sIOTD.iCoefLen;
        // When the length is not a whole number of blocks, the subtraction above leaves a negative
        // position. With a length of 10 and a block of 4, position 4 moves to 8, then to -2, and
        // is set to 0 here. The check also keeps the read inside iCoefLen if the position or
        // length was changed elsewhere.
        if (sIOTD.iCoefPos < 0 || sIOTD.iCoefPos + kBlock > sIOTD.iCoefLen) sIOTD.iCoefPos = 0;
        const float* src = gAdf.coefMem + sIOTD.iCoefPos;
        for (int i = 0; i < kBlock; ++i) out[i] += src[i];
    }
}

// ---- Configuration ------------------------------------------------------------------------

namespace {

// Base entry from which the other echo modes are derived, so a change here spreads to them except
// where they override the field. The arrays below are indexed by band, from 0 to 3.
AecModeEntry aecMode1() {
    AecModeEntry e{};
    e.iFeDlyLim = 24;
    e.fReserved = 0.0f;
    e.fEsLev = 1.0f;
    e.fWiLev = 0.0f;
    e.fEsVadLev = p10(0.75);
    e.fVadEsOfst = p10(-0.35);
    e.fEsFeLev = 1.0f;
    e.fEsErleMin = p10(-0.3);
    e.fErleNlpOfst = 1.0f;
    e.fEsSmooth = 0.85f;
    e.fEsDcyLev = 1.0f;
    e.fEchoDcy = 0.9f;
    const float smooth[4] = {0.0f, 0.4f, 0.75f, 0.85f};
    const float vadOfs[4] = {p10(-1.5), p10(-1.0), p10(-0.5), p10(-0.5)};
    const float curLev[4] = {p10(-0.85), p10(-0.85), p10(1.3), p10(1.3)};
    const float dcyLev[4] = {p10(-3.65), p10(-3.65), p10(0.15), p10(0.15)};
    const float holdDcy[4] = {0.5f, 0.98f, 0.995f, 0.995f};
    const int32_t holdCnt[4] = {0, 0, 50, 75};
    for (int b = 0; b < kBands; ++b) {
        AecBandEntry& r = e.band[b];
        r.fEsErleMin = p10(-0.3);
        r.fEsSmooth = smooth[b];
        r.fEsLev = p10(0.15);
        r.fWiLev = 1.0f;
        r.fVadEsOfst = vadOfs[b];
        r.fEsCurLev = curLev[b];
        r.fEsDcyLev = dcyLev[b];
        r.fEchoDcy = 0.98f;
        r.fEchoHoldDcy = holdDcy[b];
        r.nEchoHoldCntTh = holdCnt[b];
    }
    return e;
}

// Starts from mode 1 and zeroes the echo levels and the band entries. The remaining top-level
// fields, such as the delay limit of 24 and fErleNlpOfst, keep their mode 1 values. The band
// offset is the one thing callers choose: 0 for mode 0, and 1 for modes 3 and 7.
AecModeEntry aecModeOff(float bandVadOfst) {
    AecModeEntry e = aecMode1();
    e.fEsLev = 0.0f;
    e.fEsVadLev = 0.0f;
    e.fVadEsOfst = 1.0f;
    for (AecBandEntry& r : e.band) {
        r = AecBandEntry{};
        r.fVadEsOfst = bandVadOfst;
    }
    return e;
}

// Writes the built-in values for the modes in use: 8 echo, 4 noise, 16 tail and 4 ecv entries.
// Both qkmaec2Conf_init and SoundryDefaultParameters call it, so the reported defaults and the
// starting tables cannot drift apart.
void fillTables(ModeTables& t) {
    const AecModeEntry m1 = aecMode1();
    AecModeEntry m2 = m1;
    const float cur2[4] = {p10(0.55), p10(0.7), p10(0.7), p10(0.9)};
    for (int b = 0; b < kBands; ++b) m2.band[b].fEsCurLev = cur2[b];
    m2.band[0].fEsDcyLev = p10(-0.3);
    m2.band[1].fEsDcyLev = p10(-0.3);
    AecModeEntry m4 = m1;
    m4.iFeDlyLim = 1024;
    for (AecBandEntry& r : m4.band) r.fWiLev = p10(0.15);
    AecModeEntry m5 = m1;
    m5.fEsLev = p10(0.3);
    // Copied from m2 after its band changes, so mode 6 is mode 2 with a higher fEsLev. Moving this
    // line above those changes would alter mode 6.
    AecModeEntry m6 = m2;
    m6.fEsLev = p10(0.6);
    t.aec[0] = aecModeOff(0.0f);
    t.aec[1] = m1;
    t.aec[2] = m2;
    t.aec[3] = aecModeOff(1.0f);
    t.aec[4] = m4;
    t.aec[5] = m5;
    t.aec[6] = m6;
    t.aec[7] = aecModeOff(1.0f);

    const float maxRms[4] = {0.0f, -65.0f, -70.0f, -60.0f};
    const float levOfs[4] = {p10(-0.05), 1.0f, p10(-0.05), p10(-0.05)};
    const float nrLev[4] = {0.0f, p10(0.3), p10(0.3), p10(0.3)};
    const float ngThr[4] = {p10(0.15), p10(0.3), p10(0.5), p10(0.3)};
    for (int m = 0; m < 4; ++m) {
        NrModeEntry& e = t.nr[m];
        // Noise mode 0 takes its own values for several fields, among them a zero fNrLev and zero
        // fNrAgcIgnoreVad values; modes 1 to 3 differ from each other only in the arrays above.
        const bool m0 = m == 0;
        e.fNiMaxRmsDb = maxRms[m];
        e.fNiLevOfst = levOfs[m];
        e.fNrLev = nrLev[m];
        e.fNrVadLev = p10(0.75);
        e.fNgThresh = ngThr[m];
        e.fNgLevOfst = m0 ? 1.0f : p10(-0.15);
        e.fNgDcy = m0 ? 0.9f : 0.92f;
        e.fNrAgcIgnoreVadOn = m0 ? 0.0f : 0.45f;
        e.fNrAgcIgnoreVadOff = m0 ? 0.0f : 1.0f;
        e.fVadNrOfst = 1.0f;
        e.fVadNgOfst = m0 ? 1.0f : p10(-0.1);
        e.fSsAtkLin = p10(-1.0);
        e.fSsAtkdB = p10(0.05);
        e.fSsDcyLin = p10(-1.0);
        e.fSsDcydB = p10(-0.05);
    }

    // Rows 2 to 4 fix microphone 0, 1 or 2 and flag just that one as active. Rows 5 to 7 turn
    // tracking on and drop one microphone from fSel: 2, 1 and 0 in that order.
    const TailModeEntry tail[8] = {
        {0.0f, 0, {1, 1, 1}, {1, 1, 1}}, {1.0f, 0, {0, 0, 0}, {1, 1, 1}}, {0.0f, 0, {1, 0, 0}, {1, 1, 1}},
        {0.0f, 1, {0, 1, 0}, {1, 1, 1}}, {0.0f, 2, {0, 0, 1}, {1, 1, 1}}, {1.0f, 0, {0, 0, 0}, {1, 1, 0}},
        {1.0f, 0, {0, 0, 0}, {1, 0, 1}}, {1.0f, 0, {0, 0, 0}, {0, 1, 1}},
    };
    // The 16 tail modes repeat the 8 rows, so mode 9 starts out equal to mode 1. They are separate
    // entries, though, and a setter that changes one leaves its twin alone.
    for (int m = 0; m < 16; ++m) t.tail[m] = tail[m & 7];

    t.ecv[0] = {0.0f, 0.5f, 0.5f, 1.0f};
    t.ecv[1] = {3.0f, 0.995f, 0.95f, p10(1.2)};
    t.ecv[2] = {3.0f, 0.995f, 0.95f, p10(0.9)};
    t.ecv[3] = {3.0f, 0.995f, 0.95f, p10(0.6)};
}

// Takes the staged tables over when a setter has finished writing them since the last run.
// Returns false while a setter is in the middle of a write (the takeover waits for next time).
bool takeStagedTables() {
    // Static storage holds the tables between the copy and the check, which makes this function
    // usable from one thread at a time.
    static ModeTables scratch;
    const uint32_t s1 = gStaged.seq.load(std::memory_order_acquire);
    // An unchanged sequence means there is nothing new, which counts as success so that the caller
    // still looks at force requests.
    if (s1 == gStaged.takenSeq) return true;
    if (s1 & 1u) return false;
    std::memcpy(static_cast<void*>(&scratch), &gStaged.tables, sizeof scratch);
    std::atomic_thread_fence(std::memory_order_acquire);
    // A setter that began during the copy has moved the sequence on, so the scratch copy may mix
    // old and new values and is dropped. gConf.tables is untouched until this test passes, and
    // takenSeq keeps its old value, so the next run tries again. The fence above keeps the table
    // reads from sliding past this second load.
    if (gStaged.seq.load(std::memory_order_relaxed) != s1) return false;
    std::memcpy(static_cast<void*>(&gConf.tables), &scratch, sizeof scratch);
    gStaged.takenSeq = s1;
    return true;
}

// Spreads one table entry over the records the stages read: the delay limit and fErleNlpOfst go to
// gAdf, the rest to gNlp. A field added to the entry has no effect until it is copied here as
// well.
void applyAecMode(const AecModeEntry& e) {
    gAdf.iFeDlyLim = e.iFeDlyLim;
    gAdf.fErleNlpOfst = e.fErleNlpOfst;
    gNlp.fEsLev = e.fEsLev;
    gNlp.fWiLev = e.fWiLev;
    gNlp.fEsVadLev = e.fEsVadLev;
    gNlp.fVadEsOfst = e.fVadEsOfst;
    gNlp.fEsFeLev = e.fEsFeLev;
    gNlp.fEsErleMin = e.fEsErleMin;
    gNlp.fEsSmooth = e.fEsSmooth;
    gNlp.fEsDcyLev = e.fEsDcyLev;
    gNlp.fEchoDcy = e.fEchoDcy;
    for (int b = 0; b < kBands; ++b) {
        const AecBandEntry& s = e.band[b];
        NlpBand& d = gNlp.band[b];
        d.fEsErleMin = s.fEsErleMin;
        d.fEsSmooth = s.fEsSmooth;
        d.fEsLev = s.fEsLev;
        d.fWiLev = s.fWiLev;
        d.fVadEsOfst = s.fVadEsOfst;
        d.fEsCurLev = s.fEsCurLev;
        d.fEsDcyLev = s.fEsDcyLev;
        d.fEchoDcy = s.fEchoDcy;
        d.fEchoHoldDcy = s.fEchoHoldDcy;
        d.nEchoHoldCntTh = s.nEchoHoldCntTh;
    }
}

}  // namespace

void qkmaec2Conf_init() {
    gConf.enable = 1;
    gConf.ucSwitch = 0;
    gConf.ucNrOpt = 0;
    gConf.AecMode = gConf.NrMode = gConf.TailMode = gConf.EcvMode = 1;
    // The previous values differ from the starting modes, so the first qkmaec2Conf_apply sees four
    // changes and loads the mode 1 entries. Equal values here would leave the working records with
    // whatever the module initialisers put there.
    gConf.ucAecModePre = gConf.ucNrModePre = gConf.ucTailModePre = gConf.ucEcvModePre = 0;
    fillTables(gConf.tables);
    // Both copies start out identical and the sequence matches takenSeq, so the first run has
    // nothing to take over. The plain copy bypasses the sequence protocol, so no setter may run
    // during initialisation.
    std::memcpy(static_cast<void*>(&gStaged.tables), &gConf.tables, sizeof gConf.tables);
    gStaged.seq.store(0, std::memory_order_relaxed);
    gStaged.forceReq.store(0, std::memory_order_relaxed);
    gStaged.takenSeq = 0;
    gStaged.forceTaken = 0;
    gStaged.iKwtCoreThru = 0;
}

void qkmaec2Conf_take() {
    // Force requests are looked at only after the tables are settled. If a setter is in the middle
    // of a write, the request stays pending, so the forced reload does not use up its turn on the
    // old tables.
    if (takeStagedTables()) {
        const uint32_t req = gStaged.forceReq.load(std::memory_order_acquire);
        // Unsigned subtraction gives the right count even after the counter wraps. Several
        // requests since the last run merge into one reload: a counter of 5 with 3 already taken
        // gives 2, and a previous mode of 1 becomes 3, which no longer matches the current mode 1.
        const uint32_t pending = req - gStaged.forceTaken;
        if (pending != 0) {
            gStaged.forceTaken = req;
            gConf.ucAecModePre = static_cast<uint8_t>(gConf.ucAecModePre + pending);
            gConf.ucNrModePre = static_cast<uint8_t>(gConf.ucNrModePre + pending);
            gConf.ucTailModePre = static_cast<uint8_t>(gConf.ucTailModePre + pending);
            gConf.ucEcvModePre = static_cast<uint8_t>(gConf.ucEcvModePre + pending);
            AEC_TRACE("ucAecModePre : 0x%x\n", gConf.ucAecModePre);
            AEC_TRACE("ucNrModePre : 0x%x\n", gConf.ucNrModePre);
            AEC_TRACE("ucTailModePre : 0x%x\n", gConf.ucTailModePre);
            AEC_TRACE("ucEcvModePre : 0x%x\n", gConf.ucEcvModePre);
        }
    }
}

void qkmaec2Conf_apply() {
    if (gConf.enable != 0) {
        // The switch bits are copied on each enabled run, without waiting for a mode change. A
        // ucSwitch of 5 sets sw[0] and sw[2] and clears the other two.
        for (int i = 0; i < 4; ++i) gAdf.sw[i] = (gConf.ucSwitch >> i) & 1u;
        const ModeTables& t = gConf.tables;
        if (gConf.AecMode != gConf.ucAecModePre) {
            AEC_TRACE("Change AecMode %X,%X\n", gConf.AecMode, gConf.ucAecModePre);
            if (gConf.AecMode <= 7) {
                applyAecMode(t.aec[gConf.AecMode]);
                // Mode 4 also resets the adaptive filter, after its new delay limit is in gAdf. A
                // forced reload while mode 4 is active therefore resets the filter too.
                if (gConf.AecMode == 4) qkmaec2Adf_reset();
            }
        }
        // A mode number outside the table loads nothing, and the settings of the earlier mode stay
        // in force. The same holds for the tail and ecv modes below.
        if (gConf.NrMode != gConf.ucNrModePre && gConf.NrMode < 4) {
            AEC_TRACE("Change NrMode\n");
            // The renew flag is refreshed from bit 0 of ucNrOpt only along with a noise mode load,
            // so changing ucNrOpt alone has no effect here.
            gNoise.ucNoiseRenew = gConf.ucNrOpt & 1u;
            gNlp.nr = t.nr[gConf.NrMode];
        }
        if (gConf.TailMode != gConf.ucTailModePre && gConf.TailMode < 16) {
            AEC_TRACE("Change TailMode\n");
            const TailModeEntry& e = t.tail[gConf.TailMode];
            gTail.fModeTrkFlg = e.fModeTrkFlg;
            gTail.iModeFixId = e.iModeFixId;
            for (int c = 0; c < kNearCh; ++c) {
                gTail.fModeActMic[c] = e.fModeActMic[c];
                gTail.fSel[c] = e.fSel[c];
            }
        }
        if (gConf.EcvMode != gConf.ucEcvModePre && gConf.EcvMode < 4) {
            AEC_TRACE("Change EcvMode\n");
            gNlp.ecv = t.ecv[gConf.EcvMode];
        }
    }
    // Runs even when enable is 0, so a mode change made while disabled counts as seen and is not
    // loaded merely by enabling again.
    gConf.ucAecModePre = gConf.AecMode;
    gConf.ucNrModePre = gConf.NrMode;
    gConf.ucTailModePre = gConf.TailMode;
    gConf.ucEcvModePre = gConf.EcvMode;
}

void qkmaec2Conf() {
    qkmaec2Conf_take();
    qkmaec2Conf_apply();
}

// Only counts the request; the reload happens in the slow path. Call it after the setters: a
// request consumed before their tables are taken over reloads the old values, and the new ones
// then wait for another change.
void qkmaec2ForceModeChange() { gStaged.forceReq.fetch_add(1, std::memory_order_acq_rel); }

// ---- Parameter setters --------------------------------------------------------------------

namespace {

// Brackets a setter's write of the staged tables (sequence odd while writing).
struct StagedWrite {
    StagedWrite() {
        gStaged.seq.fetch_add(1, std::memory_order_acq_rel);
        // Keeps the table writes that follow from becoming visible before the odd sequence number.
        // The release in the destructor does the same at the other end, so a reader that sees the
        // new even number also sees the finished tables.
        std::atomic_thread_fence(std::memory_order_release);
    }
    ~StagedWrite() { gStaged.seq.fetch_add(1, std::memory_order_release); }
};

void setFloat(float& dst, float v, const char* name) {
    // A NaN or infinite parameter is skipped and the old value kept, so one bad element does not
    // stop the rest of the array from being applied.
    if (!std::isfinite(v)) return;
    if (dst != v) AEC_TRACE("Paremeters_AEC param:reg %s : % f % f \n", name, dst, v);
    dst = v;
}

void setInt(int32_t& dst, float v, int32_t lo, int32_t hi, const char* name) {
    if (!std::isfinite(v)) return;
    // Limits the value while it is still a float, because converting an out-of-range float to an
    // integer is undefined in C++. The conversion then cuts off the fraction: with limits 0 and 2,
    // an input of 1.9 gives 1, 7 gives 2 and -5 gives 0.
    const float c = v < static_cast<float>(lo) ? static_cast<float>(lo) : v > static_cast<float>(hi) ? static_cast<float>(hi) : v;
    const int32_t iv = static_cast<int32_t>(c);
    if (dst != iv) AEC_TRACE("Paremeters_AEC param:reg %s : % X % f \n", name, dst, v);
    dst = iv;
}

}  // namespace

// Fills the flat array the setters read, using the built-in mode 1 entries, so earlier setter
// calls do not show up in it. p must hold kParamCount floats. The indices are a contract with the
// setters: 5 and 7 to 56 echo, 57 to 71 noise, 72 to 79 tail and 80 to 83 ecv. Slots without a
// value stay 0.
void SoundryDefaultParameters(float* p) {
    ModeTables t{};
    fillTables(t);
    std::fill(p, p + kParamCount, 0.0f);
    p[0] = 1.0f;  // applied once, with a mode change
    p[1] = 0.0f;  // not bypassed
    const AecModeEntry& a = t.aec[1];
    p[5] = static_cast<float>(a.iFeDlyLim);
    const float head[10] = {a.fEsLev, a.fWiLev, a.fEsVadLev, a.fVadEsOfst, a.fEsFeLev,
                            a.fEsErleMin, a.fErleNlpOfst, a.fEsSmooth, a.fEsDcyLev, a.fEchoDcy};
    std::copy(std::begin(head), std::end(head), p + 7);
    for (int b = 0; b < kBands; ++b) {
        const AecBandEntry& r = a.band[b];
        const float band[10] = {r.fEsErleMin, r.fEsSmooth,  r.fEsLev,       r.fWiLev,    r.fVadEsOfst,
                                r.fEsCurLev,  r.fEsDcyLev, r.fEchoDcy, r.fEchoHoldDcy, static_cast<float>(r.nEchoHoldCntTh)};
        // Ten values per band from index 17: band 0 takes 17 to 26 and band 3 takes 47 to 56,
        // right up to the noise block at 57. The order inside band[] must match q[0] to q[9] in
        // SoundrySetAecMode.
        std::copy(std::begin(band), std::end(band), p + 17 + 10 * b);
    }
    // Walks the noise entry as 15 floats in a row starting at fNiMaxRmsDb. Reordering, inserting
    // or retyping a field there would shift the meaning of p[57] to p[71], here and in
    // SoundrySetNrMode.
    const float* nr = &t.nr[1].fNiMaxRmsDb;
    std::copy(nr, nr + 15, p + 57);
    const TailModeEntry& tail = t.tail[1];
    p[72] = tail.fModeTrkFlg;
    p[73] = static_cast<float>(tail.iModeFixId);
    for (int c = 0; c < kNearCh; ++c) {
        p[74 + c] = tail.fModeActMic[c];
        p[77 + c] = tail.fSel[c];
    }
    const EcvModeEntry& e = t.ecv[1];
    p[80] = e.fECVEn;
    p[81] = e.fLongDcy;
    p[82] = e.fShortDcy;
    p[83] = e.fOffset;
}

int SoundrySetKwtMode(const float* p) {
    AEC_TRACE("SoundrySetKwtMode start.\n");
    AEC_TRACE("Paremeters_AEC param KwtOn : % f\n", p[0]);
    // The bound keeps the conversion within the int32_t range, and a value that fails the test
    // leaves the old setting. This field is outside the tables, so it is written without
    // StagedWrite and is not carried over by takeStagedTables.
    if (std::isfinite(p[1]) && std::fabs(p[1]) < 2.0e9f) gStaged.iKwtCoreThru = static_cast<int32_t>(p[1]);
    AEC_TRACE("SoundrySetKwtMode end.\n");
    return 0;
}

// Edits the staged entry of the current echo mode and leaves the other modes alone, so the mode
// has to be selected before the call. With a mode above 7 nothing is written, yet the result is
// still 0. The other table setters follow the same pattern.
int SoundrySetAecMode(const float* p) {
    AEC_TRACE("SoundrySetAecMode start.\n");
    const uint8_t m = gConf.AecMode;
    if (m <= 7) {
        // The inner scope matters: its end runs the destructor, which makes the sequence even
        // again and releases the tables to the slow path.
        StagedWrite w;
        AecModeEntry& e = gStaged.tables.aec[m];
        setInt(e.iFeDlyLim, p[5], 0, kFeDlyMax, "iFeDlyLim");
        setFloat(e.fEsLev, p[7], "fEsLev");
        setFloat(e.fWiLev, p[8], "fWiLev");
        setFloat(e.fEsVadLev, p[9], "fEsVadLev");
        setFloat(e.fVadEsOfst, p[10], "fVadEsOfst");
        setFloat(e.fEsFeLev, p[11], "fEsFeLev");
        setFloat(e.fEsErleMin, p[12], "fEsErleMin");
        setFloat(e.fErleNlpOfst, p[13], "fErleNlpOfst");
        setFloat(e.fEsSmooth, p[14], "fEsSmooth");
        setFloat(e.fEsDcyLev, p[15], "fEsDcyLev");
        setFloat(e.fEchoDcy, p[16], "fEchoDcy");
        for (int b = 0; b < kBands; ++b) {
            const float* q = p + 17 + 10 * b;
            AecBandEntry& r = e.band[b];
            setFloat(r.fEsErleMin, q[0], "fEsErleMin");
            setFloat(r.fEsSmooth, q[1], "fEsSmooth");
            setFloat(r.fEsLev, q[2], "fEsLev");
            setFloat(r.fWiLev, q[3], "fWiLev");
            setFloat(r.fVadEsOfst, q[4], "fVadEsOfst");
            setFloat(r.fEsCurLev, q[5], "fEsCurLev");
            setFloat(r.fEsDcyLev, q[6], "fEsDcyLev");
            setFloat(r.fEchoDcy, q[7], "fEchoDcy");
            setFloat(r.fEchoHoldDcy, q[8], "fEchoHoldDcy");
            setInt(r.nEchoHoldCntTh, q[9], 0, 1 << 30, "nEchoHoldCntTh");
        }
    }
    AEC_TRACE("SoundrySetAecMode end.\n");
    return 0;
}

int SoundrySetNrMode(const float* p) {
    AEC_TRACE("SoundrySetNrMode start.\n");
    const uint8_t m = gConf.NrMode;
    if (m < 4) {
        StagedWrite w;
        float* f = &gStaged.tables.nr[m].fNiMaxRmsDb;
        static const char* const names[15] = {"fNiMaxRmsDb", "fNiLevOfst", "fNrLev", "fNrVadLev", "fNgThresh",
                                              "fNgLevOfst", "fNgDcy", "fNrAgcIgnoreVadOn", "fNrAgcIgnoreVadOff",
                                              "fVadNrOfst", "fVadNgOfst", "fSsAtkLin", "fSsAtkdB", "fSsDcyLin",
                                              "fSsDcydB"};
        for (int i = 0; i < 15; ++i) setFloat(f[i], p[57 + i], names[i]);
    }
    AEC_TRACE("SoundrySetNrMode end.\n");
    return 0;
}

int SoundrySetTailMode(const float* p) {
    AEC_TRACE("SoundrySetTailMode start.\n");
    const uint8_t m = gConf.TailMode;
    if (m < 16) {
        StagedWrite w;
        TailModeEntry& e = gStaged.tables.tail[m];
        setFloat(e.fModeTrkFlg, p[72], "fModeTrkFlg");
        // The limit keeps the identifier a valid microphone index, 0 to kNearCh - 1.
        setInt(e.iModeFixId, p[73], 0, kNearCh - 1, "iModeFixId");
        for (int c = 0; c < kNearCh; ++c) setFloat(e.fModeActMic[c], p[74 + c], "fModeActMic");
        for (int c = 0; c < kNearCh; ++c) setFloat(e.fSel[c], p[77 + c], "fSel");
    }
    AEC_TRACE("SoundrySetTailMode end.\n");
    return 0;
}

int SoundrySetEcvMode(const float* p) {
    AEC_TRACE("SoundrySetEcvMode start.\n");
    const uint8_t m = gConf.EcvMode;
    if (m < 4) {
        StagedWrite w;
        EcvModeEntry& e = gStaged.tables.ecv[m];
        setFloat(e.fECVEn, p[80], "fECVEn");
        setFloat(e.fLongDcy, p[81], "fLongDcy");
        setFloat(e.fShortDcy, p[82], "fShortDcy");
        setFloat(e.fOffset, p[83], "fOffset");
    }
    AEC_TRACE("SoundrySetEcvMode end.\n");
    return 0;
}

// ---- Initialisation, pipeline, slow path --------------------------------------------------

namespace {

// Set by qkmaec2SlowProcSplit: the second half of its slow-path run is still to come, with the
// adaptive filter's adaptation when its analysis ran.
bool gSlowRestDue = false;
// Meaningful only while gSlowRestDue is set. Both are plain variables without a lock, so
// qkmaec2Proc and the slow-path calls must not run at the same time as each other.
bool gSlowAdaptDue = false;

// The first half also adapts the bands below this one (band 0), which evens out the halves.
constexpr int kSplitBand = 1;

// The slow path after the adaptation of the lower bands: a processor form of its own, so that the
// per-call pipeline does not take its stages in.
AEC_PIPELINE_FORMS __attribute__((noinline)) void slowRest(bool adapt) {
    if (adapt) qkmaec2Adf_adaptBands(kSplitBand, kBands);
    qkmaec2Hvad_calc();
    qkmaec2EstNoise();
    qkmaec2Conf_apply();
}

// Runs the second half of a split slow-path run that is still due.
void finishSplitRun() {
    if (!gSlowRestDue) return;
    // Cleared before the work so that the half runs once, whichever of the three callers gets here
    // first.
    gSlowRestDue = false;
    slowRest(gSlowAdaptDue);
}

}  // namespace

int qkmaec2Init(LockFn enter, LockFn leave, SysLogFn log, float fullScale) {
    // Drops a second half left over from earlier use; it would otherwise run on freshly
    // initialised state at the next call.
    gSlowRestDue = false;
    AEC_TRACE("call qkmaec2Mem_init\n");
    // Has to come first, since it zeroes the records that the later initialisers fill, including
    // the coefficient memory written by qkmaec2Share_init.
    qkmaec2Mem_init();
    AEC_TRACE("call qkmaec2Share_init\n");
    qkmaec2Share_init(enter, leave);
    AEC_TRACE("call qkmaec2SysLog_init\n");
    qkmaec2SysLog_init(log);
    AEC_TRACE("call qkmaec2Adf_init\n");
    qkmaec2Adf_init();
    AEC_TRACE("call qkmaec2EstNoise_init\n");
    qkmaec2EstNoise_init();
    AEC_TRACE("call qkmaec2Hvad_init\n");
    qkmaec2Hvad_init();
    AEC_TRACE("call qkmaec2ClipDet_init\n");
    qkmaec2ClipDet_init(fullScale);
    AEC_TRACE("call qkmaec2MicFilt_init\n");
    qkmaec2MicFilt_init();
    AEC_TRACE("call qkmaec2BandDiv_init\n");
    qkmaec2BandDiv_init();
    AEC_TRACE("call qkmaec2LinEc_init\n");
    qkmaec2LinEc_init(fullScale);
    AEC_TRACE("call qkmaec2Tail_init\n");
    qkmaec2Tail_init();
    AEC_TRACE("call qkmaec2ConvFd_init\n");
    qkmaec2ConvFd_init();
    AEC_TRACE("call qkmaec2BtNoiseFilt_init\n");
    qkmaec2BtNoiseFilt_init();
    AEC_TRACE("call qkmaec2Nlp_init\n");
    qkmaec2Nlp_init();
    AEC_TRACE("call qkmaec2IsDec_init\n");
    qkmaec2IsDec_init();
    AEC_TRACE("call qkmaec2ConvTd_init\n");
    qkmaec2ConvTd_init();
    AEC_TRACE("call qkmaec2BandComb_init\n");
    qkmaec2BandComb_init();
    AEC_TRACE("call qkmaec2DebugTone_init\n");
    qkmaec2DebugTone_init();
    AEC_TRACE("call qkmaec2Io_init\n");
    qkmaec2Io_init();
    AEC_TRACE("call qkmaec2Conf_init\n");
    qkmaec2Conf_init();
    return 0;
}

AEC_PIPELINE_FORMS int qkmaec2Proc(const float* fe, const float* const* ne, float* out) {
    // Finishes the pending slow half before qkmaec2Io_put overwrites the block buffers, so that
    // work still sees the state left by the previous calls.
    finishSplitRun();
    AEC_TRACE("call qkmaec2Io_put\n");
    // From here to qkmaec2Io_get the stages hand data on through the shared records, so their
    // order is part of the algorithm: moving one makes it read what an earlier stage, or the
    // previous block, left behind.
    qkmaec2Io_put(fe, ne);
    AEC_TRACE("call qkmaec2DcCutFilt\n");
    qkmaec2DcCutFilt();
    AEC_TRACE("call qkmaec2ClipDet\n");
    qkmaec2ClipDet();
    AEC_TRACE("call qkmaec2BtNoiseFilt\n");
    qkmaec2BtNoiseFilt();
    AEC_TRACE("call qkmaec2BandDiv\n");
    qkmaec2BandDiv();
    AEC_TRACE("call qkmaec2LinEc\n");
    qkmaec2LinEc();
    AEC_TRACE("call qkmaec2Hvad\n");
    qkmaec2Hvad();
    AEC_TRACE("call qkmaec2Tail\n");
    qkmaec2Tail();
    AEC_TRACE("call qkmaec2BandComb\n");
    qkmaec2BandComb();
    AEC_TRACE("call qkmaec2ConvFd\n");
    qkmaec2ConvFd();
    AEC_TRACE("call qkmaec2Nlp\n");
    qkmaec2Nlp();
    AEC_TRACE("call qkmaec2ConvTd\n");
    qkmaec2ConvTd();
    AEC_TRACE("call qkmaec2MicFilt\n");
    qkmaec2MicFilt();
    AEC_TRACE("call qkmaec2DebugTone\n");
    qkmaec2DebugTone();
    AEC_TRACE("call qkmaec2Io_get\n");
    qkmaec2Io_get(out);
    return 0;
}

AEC_PIPELINE_FORMS int qkmaec2SlowProc() {
    finishSplitRun();
    qkmaec2Adf();
    qkmaec2Hvad_calc();
    qkmaec2EstNoise();
    qkmaec2Conf();
    return 0;
}

// The steps of qkmaec2SlowProc in the same order, split after the adaptation of the adaptive
// filter's lower bands; nothing of the canceller runs between the halves. The setters' tables are taken over in the
// first half (no step of the second half reads them before the mode change applies them), so a
// setter that runs between the halves counts for the next run, as it does after qkmaec2SlowProc.
AEC_PIPELINE_FORMS int qkmaec2SlowProcSplit() {
    finishSplitRun();
    // The result is kept for the second half: when the analysis did not run, neither half adapts
    // any band, while the remaining steps still take place.
    gSlowAdaptDue = qkmaec2Adf_analyse();
    if (gSlowAdaptDue) qkmaec2Adf_adaptBands(0, kSplitBand);
    qkmaec2Conf_take();
    // The rest now runs at the start of whichever comes next: qkmaec2Proc, qkmaec2SlowProc or
    // another split call. Without a further call it stays undone, and with it any mode change.
    gSlowRestDue = true;
    return 0;
}

}  // namespace aec
