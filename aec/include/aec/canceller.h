// The echo canceller: a multi-band acoustic echo canceller with noise reduction on mono blocks
// of 192 samples at 48 kHz, three near-end inputs and one far end. One instance per process.
//
// Calling order: qkmaec2Init once, then per 192-sample block qkmaec2Proc on the audio thread,
// and qkmaec2SlowProc (or qkmaec2SlowProcSplit) on the same thread every 4th call (and once right
// after init). The mode setters and qkmaec2ForceModeChange may run on another thread; their
// effect is taken over by the next slow-path run (Conf), never in the middle of a call.
#pragma once

#include <cstdint>

namespace aec {

constexpr int kBlock = 192;
constexpr int kNearCh = 3;
constexpr int kParamCount = 84;

using LockFn = int (*)();
using SysLogFn = int (*)(unsigned char level, const char* text);

// Initialisation: lock enter/leave callbacks, system-log callback, full-scale value.
int qkmaec2Init(LockFn enter, LockFn leave, SysLogFn log, float fullScale);
// Per-call pipeline: far-end block, three near-end blocks, output block (192 floats each).
int qkmaec2Proc(const float* fe, const float* const* ne, float* out);
// Slow path: adaptive filter, voice activity, noise estimation, mode change.
int qkmaec2SlowProc();
// The same slow path in two halves, so that no call carries all of it: the adaptive filter's
// analysis, the adaptation of its lower bands and the takeover of the setters' tables now, the
// rest at the start of the next
// qkmaec2Proc (before any stage reads what it computes). The outputs are exactly those of
// qkmaec2SlowProc; the state it leaves is complete only once the next qkmaec2Proc has begun
// (or another slow-path call, which first finishes the pending half).
int qkmaec2SlowProcSplit();

// Parameter setters: each takes the 84-float parameter block and writes the current mode's
// entry of its table (staged; Conf takes the staged tables over at its next run).
int SoundrySetKwtMode(const float* params);
int SoundrySetAecMode(const float* params);
int SoundrySetNrMode(const float* params);
int SoundrySetTailMode(const float* params);
int SoundrySetEcvMode(const float* params);
// The parameter block (84 floats) that holds the canceller's own settings of its start-up modes
// (AEC, NR, tail and ECV mode 1), not bypassed (element 1 = 0) and applied once (element 0 = 1):
// the block an audio driver ships with the canceller on.
void SoundryDefaultParameters(float* params);
// Makes the next Conf apply all four current modes again.
void qkmaec2ForceModeChange();

void qkmaec2Share_EnterCs();
void qkmaec2Share_LeaveCs();
void qkmaec2SysLog(unsigned char level, const char* text);

}  // namespace aec
