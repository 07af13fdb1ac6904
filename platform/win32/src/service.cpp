/*
 * Answers the service control manager calls from a machine-wide set of small text files, one per
 * service, backed by a short built-in table. OpenServiceW needs a handle from OpenSCManagerW and
 * stores the service name and the requested access in a kernel object. QueryServiceStatus looks
 * the state up again by that name, so a change made through set_service_state shows on handles
 * that are already open. CloseServiceHandle releases both kinds of handle.
 */
#include "win32/service.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>

#include "win32/error.h"
#include "win32/fault.h"
#include "win32/file.h"
#include "win32/handle.h"
#include "win32/machine_root.h"
#include "win32/sysinfo.h"
#include "win32/unicode.h"

namespace fs = std::filesystem;

namespace win32 {
namespace {

// Indexed by state minus one, so the order must follow the numeric values from SERVICE_STOPPED (1)
// to SERVICE_PAUSED (7). The words are also what the entry files contain, so renaming one makes
// existing entries unreadable.
constexpr std::array<std::string_view, 7> kStateNames = {"STOPPED",          "START_PENDING", "STOP_PENDING",
                                                         "RUNNING",          "CONTINUE_PENDING",
                                                         "PAUSE_PENDING",    "PAUSED"};

struct BuiltIn {
    std::u16string_view name;
    DWORD state;
};
// Used only when no entry file opens; a file for the same service overrides the state given here.
constexpr BuiltIn kBuiltIn[] = {{u"rpcss", SERVICE_RUNNING}, {u"upnphost", SERVICE_RUNNING}};

// The name becomes a path component, so one that is not a single name is refused first.
// Lower-casing sends every spelling of a service to the same file.
std::optional<fs::path> entry_path(std::u16string_view name) {
    if (!is_single_name(name)) return std::nullopt;
    return machine_dir("system") / "services" / utf16_to_utf8(to_lower(name));
}

// Carries no data: its type alone is what OpenServiceW tests.
class ScManager final : public KernelObject {};

// Both fields are const, so a query can read them without a lock. The state is left out on purpose
// of lookup: it comes from service_state each time.
class Service final : public KernelObject {
public:
    Service(std::u16string name, DWORD access) : name(std::move(name)), access(access) {}
    const std::u16string name;
    const DWORD access;
};

SC_HANDLE to_sc(HANDLE h) { return static_cast<SC_HANDLE>(h); }
HANDLE to_handle(SC_HANDLE h) { return static_cast<HANDLE>(h); }

}  // namespace

std::string_view service_state_name(DWORD state) {
    // Checked before the subtraction, since state 0 would wrap to a huge index. State 4 reads
    // element 3, RUNNING.
    if (state < SERVICE_STOPPED || state > SERVICE_PAUSED) return "UNKNOWN";
    return kStateNames[state - 1];
}

std::optional<DWORD> service_state_from_name(std::string_view word) {
    // The match is exact, including case; RUNNING is found at index 3 and gives 4.
    for (std::size_t i = 0; i < kStateNames.size(); ++i)
        if (kStateNames[i] == word) return static_cast<DWORD>(i + 1);
    return std::nullopt;
}

// An empty result means that the service does not exist, which differs from a service that exists
// and is stopped.
std::optional<DWORD> service_state(std::u16string_view name) {
    const auto path = entry_path(name);
    if (!path) return std::nullopt;
    std::ifstream file(*path);
    if (file) {
        std::string word;
        file >> word;
        // An entry whose word cannot be read reports the service as stopped.
        return service_state_from_name(word).value_or(SERVICE_STOPPED);
    }
    for (const auto& b : kBuiltIn)
        if (equals_ignore_case(b.name, name)) return b.state;
    return std::nullopt;
}

bool set_service_state(std::u16string_view name, DWORD state) {
    const auto path = entry_path(name);
    // An out-of-range state would be written as UNKNOWN, a word service_state_from_name cannot
    // turn back into a state.
    if (!path || state < SERVICE_STOPPED || state > SERVICE_PAUSED) return false;
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    // Written beside the entry and renamed over it, so a reader sees the old or the new state.
    const fs::path temp = temporary_sibling(*path);
    {
        // The inner block closes the stream before the rename.
        std::ofstream file(temp, std::ios::trunc);
        file << service_state_name(state) << '\n';
        // Stream errors persist, so this one test also catches a failed open or write, including
        // one caused by a directory that could not be created.
        if (!file.flush()) return false;
    }
    fs::rename(temp, *path, ec);
    if (ec) fs::remove(temp, ec);
    return !ec;
}

}  // namespace win32

SC_HANDLE WINAPI OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR lpDatabaseName, DWORD) {
    if (auto e = win32::fault::check("OpenSCManagerW")) {
        SetLastError(*e);
        return nullptr;
    }
    if (!win32::is_local_computer(win32::wide_view(lpMachineName))) {
        SetLastError(RPC_S_SERVER_UNAVAILABLE);
        return nullptr;
    }
    const auto database = win32::wide_view(lpDatabaseName);
    // An empty database name is accepted as the active database.
    if (!database.empty() && !win32::equals_ignore_case(database, SERVICES_ACTIVE_DATABASEW)) {
        SetLastError(ERROR_DATABASE_DOES_NOT_EXIST);
        return nullptr;
    }
    return win32::to_sc(win32::insert_handle(std::make_shared<win32::ScManager>()));
}

SC_HANDLE WINAPI OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, DWORD dwDesiredAccess) {
    if (auto e = win32::fault::check("OpenServiceW")) {
        SetLastError(*e);
        return nullptr;
    }
    // The lookup is by type, so a service handle passed here is refused as well.
    if (!win32::lookup_handle_as<win32::ScManager>(win32::to_handle(hSCManager))) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!lpServiceName) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return nullptr;
    }
    const auto name = win32::wide_view(lpServiceName);
    // Tests presence, not value: a stopped service still opens.
    if (!win32::service_state(name)) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    // The access mask is stored as asked for and is first tested when the handle is used.
    return win32::to_sc(win32::insert_handle(std::make_shared<win32::Service>(std::u16string(name), dwDesiredAccess)));
}

BOOL WINAPI QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus) {
    if (auto e = win32::fault::check("QueryServiceStatus")) {
        SetLastError(*e);
        return FALSE;
    }
    auto service = win32::lookup_handle_as<win32::Service>(win32::to_handle(hService));
    if (!service) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // One of these bits is enough; a handle opened with SERVICE_START alone is denied.
    if (!(service->access & (SERVICE_QUERY_STATUS | GENERIC_READ | GENERIC_ALL))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (!lpServiceStatus) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    // A service removed from the table after it was opened reads as stopped.
    const DWORD state = win32::service_state(service->name).value_or(SERVICE_STOPPED);
    *lpServiceStatus = SERVICE_STATUS{};
    lpServiceStatus->dwServiceType = SERVICE_WIN32_SHARE_PROCESS;
    lpServiceStatus->dwCurrentState = state;
    // Stop is the one control reported, and only while running; pending and paused states report
    // none.
    lpServiceStatus->dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
    return TRUE;
}

BOOL WINAPI CloseServiceHandle(SC_HANDLE hSCObject) {
    const HANDLE h = win32::to_handle(hSCObject);
    const auto object = win32::lookup_handle(h);
    const bool ours = std::dynamic_pointer_cast<win32::ScManager>(object) || std::dynamic_pointer_cast<win32::Service>(object);
    // The type test comes first, so a handle to another kind of kernel object stays in the table.
    if (!ours || !win32::remove_handle(h)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
