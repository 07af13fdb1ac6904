/*
 * Formats a driver message into a fixed buffer, adds a line feed where one fits, and sends the
 * text to both the trace and the event log.
 */
#include "event_log.h"

#include <cstdarg>

#include "trace.h"
#include "win32/eventlog.h"
#include "win32/unicode.h"
#include "win32/wstring.h"

namespace {

constexpr std::size_t kEventTextChars = 256;

}  // namespace

void ReportDriverEvent(WORD type, DWORD event_id, const WCHAR* text) {
    // The source is opened and closed for each report, so no handle outlives the call.
    HANDLE source = RegisterEventSourceW(nullptr, u"MarlowSyDriver");
    if (!source) return;
    const WCHAR* strings[] = {text};
    ReportEventW(source, type, 0, event_id, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(source);
}

void WriteEventLog(DWORD enable, DWORD event_id, const WCHAR* format, ...) {
    if (!enable || !format) return;
    WCHAR text[kEventTextChars] = {};
    va_list args;
    va_start(args, format);
    // _TRUNCATE cuts a longer text to 255 characters plus the terminator and carries on.
    _vsnwprintf_s(text, kEventTextChars, _TRUNCATE, format, args);
    va_end(args);
    // A text that fills the buffer goes without its line feed (an append would empty it).
    if (wcsnlen(text, kEventTextChars) + 1 < kEventTextChars)
        wcscat_s(text, u"\n");
    else
        Trace("wcscat_s.");
    Trace("ReportEventW (%s).", win32::utf16_to_utf8(text).c_str());
    ReportDriverEvent(EVENTLOG_INFORMATION_TYPE, event_id, text);
}
