// WinMM as system code includes it.
#pragma once

#include "audio/mmsystem.h"
