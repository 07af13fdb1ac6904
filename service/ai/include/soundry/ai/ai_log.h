// The AI front end's own log file and its small profiling facility.
//
// The log is off unless AI_SPEECH_ENHANCE_LOG_LEVEL holds a level above 0 when AiLogOpen runs
// (every construction of a front-end object runs it); AI_SPEECH_ENHANCE_LOG_DIR names the
// folder (a Windows path), else the current folder. A writer writes when the configured level
// is at least its threshold; each line is "[yyyy/mm/dd hh:mm:ss.mmm] [LABEL] " and the
// caller's message (at most 511 characters), written whole under one lock and flushed.
#pragma once

#include <cstdint>

namespace soundry::ai {

// Thresholds of the seven writers.
inline constexpr int kAiLogLevelInfo0 = 999;
inline constexpr int kAiLogLevelError = 1000;
inline constexpr int kAiLogLevelWarn = 2000;
inline constexpr int kAiLogLevelInfo1 = 3000;
inline constexpr int kAiLogLevelInfo2 = 3100;
inline constexpr int kAiLogLevelInfo3 = 3200;
inline constexpr int kAiLogLevelDebug = 4000;

// Longest message of one line; longer ones are cut.
inline constexpr int kAiLogMessageMax = 511;

// Starts the log afresh (a file left open by an earlier call is closed first). 0, or 1 when
// the log file cannot be opened (logging then stays off).
int AiLogOpen();
// Ends logging for the whole process until the next AiLogOpen.
void AiLogClose();

// True when a writer of this threshold would write now (one test of the flag and the level).
bool AiLogEnabled(int threshold);

void AiLogInfo0(const char* format, ...) __attribute__((format(printf, 1, 2)));
void AiLogError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void AiLogWarn(const char* format, ...) __attribute__((format(printf, 1, 2)));
void AiLogInfo1(const char* format, ...) __attribute__((format(printf, 1, 2)));
void AiLogInfo2(const char* format, ...) __attribute__((format(printf, 1, 2)));
void AiLogInfo3(const char* format, ...) __attribute__((format(printf, 1, 2)));
void AiLogDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Writes like the writer whose threshold is `level`. A level between the named ones carries
// the label of the highest named threshold below it ("INFO0" below 999).
void AiLogLevel(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Profiling laps on the performance counter; they print to standard output, and only while
// the log is on.
void AiProfStart();
void AiProfLap(const char* format, ...) __attribute__((format(printf, 1, 2)));
void AiProfSummary(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace soundry::ai
