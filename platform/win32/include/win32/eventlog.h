// The event log. Each source writes to <root>/eventlog/<source>.log, one record per line:
//
//   <local time>\t<type>\t<category>\t<event ID>\t<string 1>[\t<string 2>...]\n
//
//   local time  YYYY-MM-DD hh:mm:ss.mmm (GetLocalTime)
//   type        Success, Error, Warning, Information, AuditSuccess or AuditFailure
//   category    decimal
//   event ID    decimal, the full 32-bit value
//   strings     UTF-8, each escaped: "\" as \\, line feed as \n, carriage return as \r,
//               tab as \t, any other control character as \xHH
//
// so a record never spans lines and its fields split at tabs. Raw data is not kept. Each
// record is appended with one write to a file opened for appending, so records of several
// processes never interleave within a line.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win32/types.h"

#define EVENTLOG_SUCCESS 0x0000
#define EVENTLOG_ERROR_TYPE 0x0001
#define EVENTLOG_WARNING_TYPE 0x0002
#define EVENTLOG_INFORMATION_TYPE 0x0004
#define EVENTLOG_AUDIT_SUCCESS 0x0008
#define EVENTLOG_AUDIT_FAILURE 0x0010
#ifndef RPC_S_SERVER_UNAVAILABLE
#define RPC_S_SERVER_UNAVAILABLE 1722L
#endif

using PSID = void*;

namespace win32 {

// One record line (with its line feed) in the layout above; empty for an unknown type.
std::string format_event_record(const SYSTEMTIME& time, WORD type, WORD category, DWORD event_id,
                                const std::vector<std::u16string>& strings);

// A string of a record, escaped as above.
std::string escape_event_text(std::u16string_view text);

// The log file of a source; nullopt for a name that cannot be a source (empty, or holding a
// path separator or a control character, or "." / "..", see is_single_name).
std::optional<std::filesystem::path> event_log_path(std::u16string_view source);

}  // namespace win32

// The server must be null, empty or this computer's name.
HANDLE WINAPI RegisterEventSourceW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName);
BOOL WINAPI DeregisterEventSource(HANDLE hEventLog);
BOOL WINAPI ReportEventW(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID lpUserSid,
                         WORD wNumStrings, DWORD dwDataSize, LPCWSTR* lpStrings, LPVOID lpRawData);
