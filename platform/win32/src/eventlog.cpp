/*
 * Keeps event logs as text files, one per source, with one tab-separated line per event.
 * Registering a source turns its name into a log path and stores that path behind a handle. Each
 * report looks the path up through the handle, formats a complete line in memory, then opens the
 * file, appends and closes it. No descriptor stays open between reports, so the handle carries
 * nothing but the path.
 */
#include "win32/eventlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

#include "win32/clock.h"
#include "win32/error.h"
#include "win32/fault.h"
#include "win32/file.h"
#include "win32/handle.h"
#include "win32/machine_root.h"
#include "win32/sysinfo.h"
#include "win32/unicode.h"

namespace win32 {
namespace {

const char* type_name(WORD type) {
    switch (type) {
    case EVENTLOG_SUCCESS: return "Success";
    case EVENTLOG_ERROR_TYPE: return "Error";
    case EVENTLOG_WARNING_TYPE: return "Warning";
    case EVENTLOG_INFORMATION_TYPE: return "Information";
    case EVENTLOG_AUDIT_SUCCESS: return "AuditSuccess";
    case EVENTLOG_AUDIT_FAILURE: return "AuditFailure";
    // Null makes format_event_record return an empty line, which ReportEventW turns into
    // ERROR_INVALID_PARAMETER.
    default: return nullptr;
    }
}

class EventSource final : public KernelObject {
public:
    explicit EventSource(std::filesystem::path log) : log_(std::move(log)) {}
    const std::filesystem::path& log() const { return log_; }

private:
    std::filesystem::path log_;
};

}  // namespace

// Keeps tabs and newlines inside a string from being taken for field or record separators. The
// backslash is escaped too, so a literal backslash followed by n stays distinct from a real
// newline.
std::string escape_event_text(std::u16string_view text) {
    std::string out;
    for (char c : utf16_to_utf8(text)) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            // Without the cast, bytes of multi-byte UTF-8 characters would be negative where char
            // is signed and would count as control characters. They pass through unchanged, while
            // a byte of value 7 becomes \x07.
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(c));
                out += hex;
            } else {
                out += c;
            }
        }
    }
    return out;
}

std::string format_event_record(const SYSTEMTIME& t, WORD type, WORD category, DWORD event_id,
                                const std::vector<std::u16string>& strings) {
    const char* name = type_name(type);
    if (!name) return {};
    // With an ordinary date the longest head is 53 characters: 23 for the time, 12 for
    // AuditFailure, 5 for the category, 10 for the event id and 3 tabs.
    char head[96];
    std::snprintf(head, sizeof head, "%04u-%02u-%02u %02u:%02u:%02u.%03u\t%s\t%u\t%u", t.wYear, t.wMonth, t.wDay,
                  t.wHour, t.wMinute, t.wSecond, t.wMilliseconds, name, static_cast<unsigned>(category),
                  static_cast<unsigned>(event_id));
    std::string line = head;
    for (const auto& s : strings) {
        line += '\t';
        line += escape_event_text(s);
    }
    line += '\n';
    return line;
}

std::optional<std::filesystem::path> event_log_path(std::u16string_view source) {
    // 251 units plus the 4 of the suffix make a file name of 255.
    if (!is_single_name(source) || source.size() > 251) return std::nullopt;  // with ".log"
    // Source names ignore case: an existing log of the name in another case is that source's.
    std::u16string file(source);
    file += u".log";
    return resolve_name_ignoring_case(machine_dir("eventlog"), file);
}

}  // namespace win32

HANDLE WINAPI RegisterEventSourceW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName) {
    if (auto e = win32::fault::check("RegisterEventSourceW")) {
        SetLastError(*e);
        return nullptr;
    }
    if (!win32::is_local_computer(win32::wide_view(lpUNCServerName))) {
        SetLastError(RPC_S_SERVER_UNAVAILABLE);
        return nullptr;
    }
    auto log = win32::event_log_path(win32::wide_view(lpSourceName));
    if (!log) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The path is settled here for the life of the handle; the file itself is created, if need be,
    // by the open in ReportEventW.
    return win32::insert_handle(std::make_shared<win32::EventSource>(std::move(*log)));
}

BOOL WINAPI DeregisterEventSource(HANDLE hEventLog) {
    // The typed lookup comes first so that a handle to another kind of object is refused and not
    // removed.
    if (!win32::lookup_handle_as<win32::EventSource>(hEventLog) || !win32::remove_handle(hEventLog)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI ReportEventW(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID, WORD wNumStrings,
                         DWORD, LPCWSTR* lpStrings, LPVOID) {
    if (auto e = win32::fault::check("ReportEventW")) {
        SetLastError(*e);
        return FALSE;
    }
    auto source = win32::lookup_handle_as<win32::EventSource>(hEventLog);
    if (!source) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A null array is accepted when the count is zero; a null entry within the count rejects the
    // whole report before the file is touched.
    if (wNumStrings && !lpStrings) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<std::u16string> strings;
    for (WORD i = 0; i < wNumStrings; ++i) {
        if (!lpStrings[i]) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        strings.emplace_back(win32::wide_view(lpStrings[i]));
    }
    SYSTEMTIME now{};
    GetLocalTime(&now);
    const std::string line = win32::format_event_record(now, wType, wCategory, dwEventID, strings);
    if (line.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // O_APPEND places each write at the current end of the file, so reports through separate
    // descriptors do not overwrite each other.
    const int fd = ::open(source->log().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        SetLastError(win32::win32_error_from_errno(errno));
        return FALSE;
    }
    const ssize_t written = ::write(fd, line.data(), line.size());  // one write: one whole line
    // Saved before close, which may change errno.
    const int error = errno;
    ::close(fd);
    if (written != static_cast<ssize_t>(line.size())) {
        // A short write sets no errno, so it gets a fixed error code.
        SetLastError(written < 0 ? win32::win32_error_from_errno(error) : ERROR_WRITE_FAULT);
        return FALSE;
    }
    return TRUE;
}
