// Computer and user names.
//
// The computer's DNS host name is the first line of <root>/system/computername when that file
// exists (it may be fully qualified: "notebook.example.local"), else the host's name. The
// NetBIOS name is its first label in upper case, at most 15 characters; the DNS domain is the
// rest after the first dot. The user name is the machine root's user (win32/machine_root.h).
#pragma once

#include <string>
#include <string_view>

#include "win32/types.h"

#define MAX_COMPUTERNAME_LENGTH 15
#define UNLEN 256

enum COMPUTER_NAME_FORMAT {
    ComputerNameNetBIOS,
    ComputerNameDnsHostname,
    ComputerNameDnsDomain,
    ComputerNameDnsFullyQualified,
    ComputerNamePhysicalNetBIOS,
    ComputerNamePhysicalDnsHostname,
    ComputerNamePhysicalDnsDomain,
    ComputerNamePhysicalDnsFullyQualified,
    ComputerNameMax
};

namespace win32 {

// The computer name in the given form ("" for a form with no value, e.g. no domain).
std::u16string computer_name(COMPUTER_NAME_FORMAT format);
inline std::u16string netbios_computer_name() { return computer_name(ComputerNameNetBIOS); }

// Whether a machine name given to a call ("", "\\NAME", "NAME", the DNS names) is this computer.
bool is_local_computer(std::u16string_view machine);

}  // namespace win32

// On success *nSize is the length without the NUL; when the buffer is too small it is the
// size needed with the NUL (ERROR_MORE_DATA; ERROR_BUFFER_OVERFLOW for GetComputerNameW).
BOOL WINAPI GetComputerNameExW(COMPUTER_NAME_FORMAT NameType, LPWSTR lpBuffer, LPDWORD nSize);
BOOL WINAPI GetComputerNameW(LPWSTR lpBuffer, LPDWORD nSize);
// *pcbBuffer counts the NUL on success as on failure (ERROR_INSUFFICIENT_BUFFER).
BOOL WINAPI GetUserNameW(LPWSTR lpBuffer, LPDWORD pcbBuffer);
