// The driver's entries in the Windows event log, under the source "MarlowSyDriver".
#pragma once

#include <windows.h>

// Reports one string as an event of category 0; skipped when the source cannot be registered.
void ReportDriverEvent(WORD type, DWORD event_id, const WCHAR* text);

// When `enable` is non-zero: formats the arguments into 256 characters, appends a line feed and
// reports the text as an information event.
void WriteEventLog(DWORD enable, DWORD event_id, const WCHAR* format, ...);
