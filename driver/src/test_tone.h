// The measurement sweep of the test tone.
#pragma once

#include <windows.h>

inline constexpr DWORD kTestToneSampleCount = 8192;
extern const SHORT TestToneSamples[kTestToneSampleCount];
