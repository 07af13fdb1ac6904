// The driver's trace lines (the framework's trace facility).
#pragma once

#include <wdf.h>

#define TRACE_DRIVER 0x1
#define TRACE_QUEUE 0x2

#define Trace(...) TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER, __VA_ARGS__)
#define TraceQueue(...) TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_QUEUE, __VA_ARGS__)
