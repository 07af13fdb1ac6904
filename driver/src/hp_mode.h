// Building blocks of the output switch that the meeting writers share.
#pragma once

#include "device_context.h"

// Fades the internal-speaker effect out (2.0, then at least 22 ms) and puts its power word back
// (1.0 or 0.0, then at least 1 ms). The power word is written even when the fade-out write
// failed; the first failure is the result.
DWORD FadeIspOutAndBack(PDEVICE_CONTEXT context);
