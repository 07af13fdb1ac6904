// Debugger output. The text goes to standard error while SOUNDRY_DEBUG_OUTPUT is set (to any
// value), else nowhere, as it goes nowhere on Windows when no debugger listens.
#pragma once

#include "win32/types.h"

void WINAPI OutputDebugStringA(LPCSTR lpOutputString);
void WINAPI OutputDebugStringW(LPCWSTR lpOutputString);
