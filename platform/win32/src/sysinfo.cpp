/*
 * Answers what the machine and its user are called. The full machine name comes from a file under
 * the machine root, then from the system's host name, then from "localhost", and is read afresh
 * for each request rather than cached. computer_name splits it at the first dot to give the form
 * asked for, and is_local_computer compares a given name with those forms. The exported calls
 * first ask the fault check whether to fail, then pass their text to one helper that applies the
 * buffer rules; they differ in the error for a short buffer and in whether the reported length
 * counts the terminator.
 */
#include "win32/sysinfo.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "win32/error.h"
#include "win32/fault.h"
#include "win32/machine_root.h"
#include "win32/unicode.h"

namespace win32 {
namespace {

std::string dns_full_name() {
    std::ifstream file(machine_root() / "system" / "computername");
    std::string name;
    if (file) std::getline(file, name);
    // '\r' is included so that a file with Windows line ends gives the same name; getline has
    // already removed the '\n'.
    const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!name.empty() && is_space(name.back())) name.pop_back();
    name.erase(name.begin(), std::find_if_not(name.begin(), name.end(), is_space));
    if (name.empty()) {
        // The array is zeroed and its last byte withheld from gethostname, so the name stays
        // terminated even when it is cut short.
        char host[256] = {};
        if (::gethostname(host, sizeof host - 1) == 0) name = host;
    }
    return name.empty() ? "localhost" : name;
}

// Sizes are in characters. For "PC", `needed` is 3: a size of 2 fails and is set to 3, while
// success reports 2, or 3 with `count_nul`.
bool deliver(const std::u16string& text, LPWSTR buffer, LPDWORD size, DWORD too_small_error, bool count_nul) {
    if (!size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const auto needed = static_cast<DWORD>(text.size() + 1);
    // A null buffer takes the same path as a short one, so a caller can ask for the length first
    // and allocate afterwards.
    if (!buffer || *size < needed) {
        *size = needed;
        SetLastError(too_small_error);
        return false;
    }
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = 0;
    *size = count_nul ? needed : static_cast<DWORD>(text.size());
    return true;
}

}  // namespace

std::u16string computer_name(COMPUTER_NAME_FORMAT format) {
    const std::u16string full = utf8_to_utf16(dns_full_name());
    const auto dot = full.find(u'.');
    // "alpha.lab.test" gives host "alpha" and domain "lab.test". Without a dot, `dot` is npos, so
    // substr takes the whole name and the domain is empty.
    const std::u16string host = full.substr(0, dot);
    const std::u16string domain = dot == std::u16string::npos ? u"" : full.substr(dot + 1);
    switch (format) {
    case ComputerNameNetBIOS:
    case ComputerNamePhysicalNetBIOS: return to_upper(host.substr(0, MAX_COMPUTERNAME_LENGTH));
    case ComputerNameDnsHostname:
    case ComputerNamePhysicalDnsHostname: return host;
    case ComputerNameDnsDomain:
    case ComputerNamePhysicalDnsDomain: return domain;
    case ComputerNameDnsFullyQualified:
    case ComputerNamePhysicalDnsFullyQualified: return full;
    default: return {};
    }
}

// Leading backslashes are dropped, so \\PC is compared as PC; an empty name, or one made of
// backslashes alone, counts as this machine.
bool is_local_computer(std::u16string_view machine) {
    while (!machine.empty() && machine[0] == u'\\') machine.remove_prefix(1);
    return machine.empty() || equals_ignore_case(machine, computer_name(ComputerNameNetBIOS)) ||
           equals_ignore_case(machine, computer_name(ComputerNameDnsHostname)) ||
           equals_ignore_case(machine, computer_name(ComputerNameDnsFullyQualified));
}

}  // namespace win32

BOOL WINAPI GetComputerNameExW(COMPUTER_NAME_FORMAT NameType, LPWSTR lpBuffer, LPDWORD nSize) {
    if (auto e = win32::fault::check("GetComputerNameExW")) {
        SetLastError(*e);
        return FALSE;
    }
    // computer_name answers an unknown format with an empty string, which would be delivered as a
    // success, so the range is checked here.
    if (NameType < ComputerNameNetBIOS || NameType >= ComputerNameMax) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return win32::deliver(win32::computer_name(NameType), lpBuffer, nSize, ERROR_MORE_DATA, false);
}

BOOL WINAPI GetComputerNameW(LPWSTR lpBuffer, LPDWORD nSize) {
    if (auto e = win32::fault::check("GetComputerNameW")) {
        SetLastError(*e);
        return FALSE;
    }
    return win32::deliver(win32::netbios_computer_name(), lpBuffer, nSize, ERROR_BUFFER_OVERFLOW, false);
}

BOOL WINAPI GetUserNameW(LPWSTR lpBuffer, LPDWORD pcbBuffer) {
    if (auto e = win32::fault::check("GetUserNameW")) {
        SetLastError(*e);
        return FALSE;
    }
    return win32::deliver(win32::utf8_to_utf16(win32::machine_user()), lpBuffer, pcbBuffer,
                          ERROR_INSUFFICIENT_BUFFER, true);
}
