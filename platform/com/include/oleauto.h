// COM as system code includes it: IUnknown, apartments, CoCreateInstance, task memory, BSTR.
#pragma once

#include "com/com.h"
