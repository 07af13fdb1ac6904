// Module-level state of the echo canceller. Every module keeps its state in one of these
// records; the frame clears them all at initialisation (qkmaec2Mem_init) and the modules read
// and write each other's records directly. Everything is fixed-size: nothing is allocated.
#pragma once

#include <atomic>
#include <cstdint>

#include "aec/canceller.h"
#include "dsp.h"

namespace aec {

// ---- Band configuration -------------------------------------------------------------------
constexpr int kBands = 4;
constexpr int kBandLen[kBands] = {4, 16, 48, 192};           // samples per call
constexpr int kBandDec[kBands] = {48, 12, 4, 1};             // decimation from 48 kHz
constexpr int kBandFft[kBands] = {1024, 1024, 512, 1024};    // FFT size of the band's filter
constexpr int kBandParts[kBands] = {1, 1, 2, 1};             // filter partitions
constexpr int kBandCallsPerFrame[kBands] = {1, 2, 2, 1};
constexpr int kBandCoefMem[kBands] = {512, 1024, 1024, 512}; // coefficient memory per channel
constexpr int kBandCoefOfs[kBands] = {0, 512, 1536, 2560};
constexpr int kBandTaps[kBands] = {512, 1024, 512, 512};     // taps the filter applies
constexpr bool kBandFd[kBands] = {false, false, true, true}; // filtered in the frequency domain
constexpr int kBandRate[kBands] = {1000, 4000, 12000, 48000};
constexpr int kRateFactor[kBands] = {0, 4, 3, 4};            // to the band below
constexpr int kRebuildDelay[kBands] = {0, 0, 54, 544};       // band path delay in the rebuild
constexpr int kCoefPerCh = 3072;
constexpr int kCoefMem = kCoefPerCh * kNearCh;               // 9216
constexpr int kNearHistDelay = 578;  // full-rate near end against the rebuilt echo estimate
constexpr int kFeDlyMax = 1024;      // largest far-end delay limit, band-1 samples
constexpr int kBins = 516;           // 513 bins of the 1024-point frame, padded
constexpr int kFftFloats = 1032;     // N + 8 floats of a 1024-point real FFT
constexpr int kWin = 768;

// Ring capacities: each is sized for the largest reader (see bands.cpp).
constexpr int kFarRingLen[kBands] = {4096, 4096, 8192, 16384};
constexpr int kBandRingLen = 2048;   // near-end, estimate and error histories per band/channel

// ---- Host callbacks and I/O ---------------------------------------------------------------
struct ShareState {
    LockFn enter;
    LockFn leave;
    SysLogFn log;
};

struct IoRecord {
    float* pfFe;
    float* pfNe[kNearCh];
    float* pfOut;
    uint8_t ucThruMixSel;
    int iCoefPos;   // coefficient write-out position
    int iCoefLen;   // 9216
};

// Buffers bound by Mem_init.
struct Buffers {
    float fe[kBlock];
    float ne[kNearCh][kBlock];
    float out[kBlock];
    float feBand0[4], feBand1[16], feBand2[48], feBand3[192];
    float* feBand[kBands];
    float res[kNearCh][kBands][kBlock];  // residual band blocks (first kBandLen[b] used)
    float est[kNearCh][kBands][kBlock];  // echo-estimate band blocks
    float resSpec[kFftFloats];           // residual complex spectrum (516 complex)
    float resMag[kBins];
    float estMag[kBins];
    float feMag[kBins];
};

// ---- Configuration ------------------------------------------------------------------------
struct AecBandEntry {
    float fEsErleMin, fEsSmooth, fEsLev, fWiLev, fVadEsOfst, fEsCurLev, fEsDcyLev, fEchoDcy, fEchoHoldDcy;
    int32_t nEchoHoldCntTh;
};

struct AecModeEntry {
    int32_t iFeDlyLim;
    float fReserved;
    float fEsLev, fWiLev, fEsVadLev, fVadEsOfst, fEsFeLev, fEsErleMin, fErleNlpOfst, fEsSmooth, fEsDcyLev,
        fEchoDcy;
    AecBandEntry band[kBands];
};

struct NrModeEntry {
    float fNiMaxRmsDb, fNiLevOfst, fNrLev, fNrVadLev, fNgThresh, fNgLevOfst, fNgDcy, fNrAgcIgnoreVadOn,
        fNrAgcIgnoreVadOff, fVadNrOfst, fVadNgOfst, fSsAtkLin, fSsAtkdB, fSsDcyLin, fSsDcydB;
};

struct TailModeEntry {
    float fModeTrkFlg;
    int32_t iModeFixId;
    float fModeActMic[kNearCh];
    float fSel[kNearCh];
};

struct EcvModeEntry {
    float fECVEn, fLongDcy, fShortDcy, fOffset;
};

struct ModeTables {
    AecModeEntry aec[8];
    NrModeEntry nr[4];
    TailModeEntry tail[16];
    EcvModeEntry ecv[4];
};

// Bits of the configuration's switch byte, copied into the adaptive filter's switches by every
// Conf run (all off at start).
constexpr uint8_t kSwNoAdapt = 1u << 0;  // the coefficients are not updated
// Band 1's double-talk gate compares each near end's spectrum with the far end's over the newest
// half window (512 samples), as the gate was first built, in place of the channel's echo
// estimate over the whole window. In a reverberant room that form takes the room's tail for a
// second talker: with no one talking in a 250 ms room it stops adaptation in 99 of 375
// slow-path runs (the whole-window form in none).
constexpr uint8_t kSwDtFarEnd = 1u << 1;

struct Qkmsec2ConfRegcoef {
    uint32_t enable;
    uint8_t ucSwitch;  // kSw... bits
    uint8_t ucNrOpt;
    uint8_t AecMode, NrMode, TailMode, EcvMode;
    uint8_t ucAecModePre, ucNrModePre, ucTailModePre, ucEcvModePre;
    ModeTables tables;
};

// Tables written by the setters (another thread) and taken over by Conf (a sequence lock:
// odd while a setter writes).
struct StagedTables {
    ModeTables tables;
    std::atomic<uint32_t> seq;
    std::atomic<uint32_t> forceReq;
    uint32_t takenSeq;
    uint32_t forceTaken;
    int32_t iKwtCoreThru;
};

// ---- Band split, echo path filtering, block filters ---------------------------------------
struct BandState {
    float fFullScale;
    float dcHist[kNearCh][4];
    int32_t iClipFlg[kNearCh];
    int32_t nClipCnt[kNearCh];
    float fPeakMax[kNearCh];
    int32_t nClipHold;
    float fClipRange[kBands];

    float neBand[kNearCh][kBands][kBlock];  // near-end band signals before cancellation

    // BandDiv histories (far end and three near ends) for bands 3, 2, 1.
    RingBuf divRing[kNearCh + 1][kBands];
    float divStore[kNearCh + 1][kBands][256];

    // LinEc histories.
    RingBuf farRing[kBands];
    float farStore0[4096], farStore1[4096], farStore2[8192], farStore3[16384];
    RingBuf micRing[kBands][kNearCh];
    RingBuf estRing[kBands][kNearCh];
    RingBuf errRing[kBands][kNearCh];
    float micStore[kBands][kNearCh][kBandRingLen];
    float estStore[kBands][kNearCh][kBandRingLen];
    float errStore[kBands][kNearCh][kBandRingLen];
    int32_t nFrameCnt[kBands];
    int32_t iFrameFlg[kBands];
    uint32_t nCallCnt;                       // shared LinEc call counter (frame counter)
    float estAcc[kNearCh][2 * 48];           // band 2 accumulator (one frame)

    // BandComb.
    float fRebuildGain[kBands];
    float fConvGain[kBands];
    int32_t iRemakeCo;
    RingBuf upRing[kBands];                  // lower band's rebuilt signal
    float upStore[kBands][128];
    RingBuf hpRing[kBands];                  // band's own signal for the high-pass path
    float hpStore[kBands][1024];
    float estFull[kBlock];                   // rebuilt full-rate echo estimate
    float nearFull[kBlock];                  // weighted full-rate near end, 578 samples back
    float errFull[kBlock];                   // full-rate error

    // ConvFd / ConvTd.
    RingBuf cfErrRing, cfEstRing;
    float cfErrStore[kWin], cfEstStore[kWin];
    float overlap[kWin];

    // MicFilt.
    float micFiltHist[2][8];
};

// ---- Adaptive filter ----------------------------------------------------------------------
constexpr int kAdfBins = 513;  // bins of the largest band FFT (1024)

// Adaptation record of one band and channel.
struct AdfChan {
    float fStepGain[2];
    float Sxx[kAdfBins], See[kAdfBins], Sdd[kAdfBins], Syy[kAdfBins];
    float Sex[2 * kAdfBins], Sdx[2 * kAdfBins];
    float A[kAdfBins];           // echo path power gain per band bin
    float B[kAdfBins];           // residual echo over echo estimate per band bin
    float E[kFftFloats];         // error spectrum (latest half frame, zero-padded)
    float D[kFftFloats];         // near-end spectrum (same window)
    float fErrPow, fNearPow;     // powers of the latest window
    float fEstPow;               // echo estimate power of the latest window
    int32_t iLoudDt;             // double talk raised by the energy check (held)
    float fErleFast, fErleRef;   // echo return loss enhancement: fast and converged level
    float fErleFastDb;
    int32_t nEpcCnt;
    float fCoh;                  // residual-echo share of the error
    float fDtDist;               // smoothed double-talk distance
    int32_t nDtHold;
    int32_t iDtFlg;
    int32_t iHoldFlg;            // other hold flag
    int32_t nDivTime;
    int32_t iDivFlg;
    int32_t iEpcFlg;
    int32_t iCoefChg;
    int32_t iResetFlg;
    int32_t iStart;
    int32_t nAdaptCnt;
    float fEnergyRatio;
    float fDist[8];              // energy distribution over time
};

struct AdfBand {
    float X[2][kFftFloats];       // far-end spectra of the partitions
    float Pfar[kAdfBins];         // power spectrum of the current partition
    float peakHold[kAdfBins];
    float fFeMeanPow;
    float fPartPow[2];
    int32_t iPartAct[2];
    int32_t iCurPart;
    int32_t iPeaky;
    float param[37];
};

struct AdfState {
    float coefMem[kCoefMem];                          // time-domain coefficients, 3 x 3072
    float tdRev0[kNearCh][512];                       // band 0 published, reversed
    float tdRev1[kNearCh][1024];                      // band 1 published, reversed
    int32_t nTdZero[2][kNearCh];                      // leading zero taps of tdRev0/1 (a multiple of 8)
    float spec2[kNearCh][2][520];                     // band 2 partition spectra (512-point)
    float spec3[kNearCh][kFftFloats];                 // band 3 spectrum (1024-point)
    int32_t iFeDly[kBands];                           // far-end delay per band (band samples)
    int32_t iDelayBase;                               // band-1 samples
    int32_t iDelayCur, iDelayCand;                    // 1024 = none
    int32_t nDelayStable;
    int32_t nDelayMisc;
    float fDelayGain;
    int32_t iFeDlyLim;
    float fErleNlpOfst;
    uint8_t sw[4];                                    // switch byte's bits 0..3 (kSw...)
    int32_t iHoldSw;                                  // hold switch
    int32_t iHoldWait, nHoldWaitCnt;
    uint32_t nCallPrev, nCallNow;
    int32_t iEchoPathChg;
    int32_t nEpcRuns[kNearCh];
    int32_t iResetDone;
    int32_t nResetCool;                               // -1: not running
    float fErl[kNearCh][kBins];                       // per-bin echo-return-loss hand-off
    AdfBand band[kBands];
    AdfChan ch[kBands][kNearCh];
    // Values the debug tones can sound (kept up to date by the slow path).
    int32_t iPartAct[kBands];
    int32_t iPeaky[kBands];
    float fFePow[kBands];
    int32_t iDtFlg[kBands][kNearCh];
    float fDtDist[kBands];
    int32_t iDivFlg[kBands][kNearCh];
    int32_t iCoefChg[kBands][kNearCh];
    float fEnergyRatio[kBands][kNearCh];
    float fStepGain[kBands][kNearCh][2];
};

// ---- Noise estimation, voice activity (values other modules read) -------------------------
struct sNoiseShare {
    int32_t iUpdated;
    float fNoisePow;
    float* pfNoiseSpec;
    float* pfErlSpec;
    float* pfExtra;
};

struct EstNoiseSlot {
    float accSpec[kBins], smSpec[kBins], noiseSpec[kBins], minSpec[kBins], minSmSpec[kBins];
    int32_t nAcc, nAccFrm, nFrm, nFft, nMin, nMinFrm;
    float fBandNoisePow;
};

struct EstNoiseChan {
    uint32_t nStampNow, nStampPrev;
    float prevSpec[kBins], sumSpec[kBins];
    int32_t iStableFlg, iRenewFlg, iResetReq;
    float fWinPowMax, fWinPowMin, fWinPowRatio, fPowStable;
    int32_t nStableCnt;
    float fWinPow, fBinRatioMax, fBinDiffMax;
    float fLevel;
    int32_t iLoudFlg;
    int32_t iRaiseFlg, nMinWndCnt;
    float fMinPowRef, fMinPow, fSmoothPow;
    float noiseSpec[kBins];      // slot 0 noise magnitude spectrum (shared with the suppressor)
    EstNoiseSlot slot[5];
};

struct EstNoiseState {
    sNoiseShare share[kNearCh];
    EstNoiseChan ch[kNearCh];
    int32_t iNoiseAdapted;
    float fVoicePeakPow;
    uint8_t ucNoiseRenew;
    int32_t iEstEnable;
    float fBinRatioThr;
    float fBinDiffThr;
};

struct HvadChan {
    float power[256 + 4];
    float S[41];
    float fVoiceLev, fHarmPeak, fHeldLev;
    int32_t nHoldCnt;
    float fLowWeight;
};

struct HvadState {
    uint32_t nStampNow, nStampPrev;
    float refPow[260];
    float R[41];
    HvadChan ch[kNearCh];
    int32_t iVoiceFlg;
};

// ---- Residual echo suppressor and Bluetooth filter ----------------------------------------
struct NlpBand {
    float fEsErleMin, fEsSmooth, fEsCurLev, fEsDcyLev, fEchoDcy, fEsCurLevFe, fEsDcyLevFe, fEchoDcyFe,
        fEchoHoldDcy;
    int32_t nEchoHoldCntTh;
    float fEsLev, fWiLev, fVadEsOfst;
};

struct NlpState {
    NlpBand band[kBands];
    // AEC header working values.
    float fEsLev, fWiLev, fEsVadLev, fVadEsOfst, fEsFeLev, fEsErleMin, fEsSmooth, fEsDcyLev, fEchoDcy;
    NrModeEntry nr;
    EcvModeEntry ecv;
    int32_t piBandTbl[kBins];
    float wt[kBins];
    float pfResMag[kBins], pfEchoEst[kBins], pfEchoHold[kBins];
    int32_t piHoldCnt[kBins];
    float pfNoiseFloor[kBins], pfClean[kBins], pfSmHold[kBins], pfGainPrev[kBins], pfEcvShort[kBins],
        pfEcvLong[kBins];
    RingBuf cnRing;
    float cnStore[kWin];
    uint32_t nNoiseSeed;
    float fSpeechWgt;
    int32_t iSpeechFlg, iNoiseVadFlg;
    float fPeakEchoSnr, fPeakNoiseSnr;
    float fNoiseWPow, fNoiseGain, fFloorPow, fGainMs, fGainFrac, fMuteThrMs, fMuteThrFrac;
    int32_t iMuteMsFlg, iMuteFracFlg;
    float fFeAct;
};

struct BtState {
    int32_t iBtStateForceEn;
    int32_t iBtStateForce;
    int32_t iBtStateDet;
    int32_t iBtStateFlg;
    RingBuf ring[kNearCh];
    float store[kNearCh][672];
    int32_t iBtFlg[kNearCh];
    int32_t nBtDelay[kNearCh];
    float fBtGain[kNearCh];
    int32_t iWriteBack[kNearCh];
    float fBtLevel[kNearCh];
    float fBtRef;
};

// ---- Microphone selection, acoustic data receiver -----------------------------------------
struct TailState {
    float fChWeight[kNearCh];
    int32_t nMicSel, nMicSelPrev, nMicBest;
    float fSwitchAcc;
    float fModeTrkFlg;
    int32_t iModeFixId;
    float fModeActMic[kNearCh];
    float fSel[kNearCh];
    int32_t iChHold[kNearCh], nChHoldCnt[kNearCh], nSelCnt[kNearCh];
    int32_t iChActive[kNearCh];
    float fChLevel[kNearCh];
    int32_t nLevHoldCnt[kNearCh];
    float fChSigPow[kNearCh], fChEchoPow[kNearCh], fChNoisePow[kNearCh], fChNoiseRef[kNearCh],
        fChSpeechPow[kNearCh], fChRatio[kNearCh];
    float histRes[kNearCh][8], histResNoise[kNearCh][8], histEcho[kNearCh][8];
    float coefs[15];
    int32_t nNoiseWaitCnt;
};

struct IsDecState {
    RingBuf ring;
    float store[kWin];
    int8_t sym[3][135];
    int32_t nIdx;
    int32_t nHoldOff;
    float fDec[3];
    int32_t iSigPresent;
    uint8_t ucDecData;
    int32_t iDecFlg;
};

// Decoding table of the acoustic data receiver: a 9-bit word to a byte, 999 when invalid.
int IsDec_decodeWord(int word);
// The check byte of a data byte: data * x^8 in GF(2^8) reduced by x^8 + x^7 + x^3 + x^2 + 1.
int IsDec_checkByte(int data);
void qkmaec2IsDec();
// Stores this call's three pair decisions as symbols and tries to decode a frame.
void IsDec_decode();
void Dsp_median5(const float* src, float* dst, int n);

// ---- Debug tones --------------------------------------------------------------------------
struct DebugToneState {
    int32_t iDbgMode;
    float fDbgAmp;
    int32_t iDbgCh;
    int32_t iDbgBand;
    float phase[6];
    float tone[6][kBlock];
};

// The module records (one canceller per process).
extern ShareState gShare;
extern IoRecord sIOTD;
extern Buffers gBuf;
extern Qkmsec2ConfRegcoef gConf;
extern StagedTables gStaged;
extern BandState gBand;
extern AdfState gAdf;
extern EstNoiseState gNoise;
extern HvadState gHvad;
extern NlpState gNlp;
extern BtState gBt;
extern TailState gTail;
extern IsDecState gIsDec;
extern DebugToneState gDbg;

// Fixed tables (generated once at start-up; see tables.cpp for the design rules).
const float* Aec_window();          // 768-point analysis/synthesis window
const float* Aec_lp4();             // 36-slot low-pass of the factor-4 stages (bands 1 and 3), padded to 40
const float* Aec_hp4();             // 72-slot complementary high-pass of bands 1 and 3
const float* Aec_lp3();             // 36-slot low-pass of the factor-3 stage (band 2), padded to 40
const float* Aec_hp3();             // 72-slot complementary high-pass of band 2
const float* Aec_initCoef(int band);  // initial coefficient table (256, 512, 512, 256 values)
int Aec_initCoefLen(int band);

// Module entry points (pipeline stages and their init steps).
void qkmaec2Mem_init();
void qkmaec2Share_init(LockFn enter, LockFn leave);
void qkmaec2SysLog_init(SysLogFn log);
void qkmaec2Io_init();
void qkmaec2Io_put(const float* fe, const float* const* ne);
void qkmaec2Io_get(float* out);
void qkmaec2Conf_init();
void qkmaec2Conf();
// The two steps of qkmaec2Conf: taking over what the setters staged, then applying the modes.
void qkmaec2Conf_take();
void qkmaec2Conf_apply();

void qkmaec2ClipDet_init(float fullScale);
void qkmaec2MicFilt_init();
void qkmaec2BandDiv_init();
void qkmaec2LinEc_init(float fullScale);
void qkmaec2ConvFd_init();
void qkmaec2ConvTd_init();
void qkmaec2BandComb_init();
void qkmaec2DcCutFilt();
void qkmaec2ClipDet();
void qkmaec2BandDiv();
void qkmaec2LinEc();
void qkmaec2BandComb();
void qkmaec2ConvFd();
void qkmaec2ConvTd();
void qkmaec2MicFilt();

void qkmaec2Adf_init();
void qkmaec2Adf_tmconstinit();
void qkmaec2Adf();
// The steps of qkmaec2Adf: the analysis (far end, double talk, statistics, the hand-off to the
// suppressor, echo-path change), then, when it returns true, the adaptation (update,
// divergence, delay tracking, publishing) of the bands from .. to - 1, in band order until
// every band has had its turn (the last turn also takes the spectra the voice activity reads).
// Nothing but these may touch the canceller between them.
bool qkmaec2Adf_analyse();
void qkmaec2Adf_adaptBands(int from, int to);
void qkmaec2Adf_publish(int band, int ch);
// The spectrum (as Dsp_rfft gives it, 1024 points) of the latest 512 samples of band `band`'s
// microphone ring of channel `ch` after 512 zeros, when this slow-path run's analysis has
// already transformed it (band 3, and band 1 under switch kSwDtFarEnd) and no call has moved
// the rings since; else nullptr.
const float* qkmaec2Adf_micSpectrum(int band, int ch);
// The spectrum (as Dsp_rfft gives it) that LinEc took of band `band`'s far-end ring (bands 2
// and 3: one FFT size of samples) when one of its latest calls took the window that ends
// `delay` samples before the ring's write position now; else nullptr.
const float* qkmaec2LinEc_farSpectrum(int band, int delay);
void qkmaec2Adf_reset();
void qkmaec2Adf_delayTrack();
void qkmaec2EstNoise_init();
void qkmaec2EstNoise();
void qkmaec2Hvad_init();
void qkmaec2Hvad_calc();
void qkmaec2Hvad();
void qkmaec2Tail_init();
void qkmaec2Tail();
void qkmaec2BtNoiseFilt_init();
void qkmaec2BtNoiseFilt();
void qkmaec2Nlp_init();
void qkmaec2Nlp();
void qkmaec2IsDec_init();
void qkmaec2DebugTone_init();
void qkmaec2DebugTone();

}  // namespace aec
