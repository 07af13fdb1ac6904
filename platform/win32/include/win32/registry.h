// The registry of the simulated machine: HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER persisted
// under the machine root's registry/ folder, HKEY_CLASSES_ROOT as the merged view of
// HKLM\SOFTWARE\Classes and HKCU\Software\Classes, with change notification across processes.
//
// Design
// ------
// Hives. One store file per hive: registry/HKLM.hive and registry/HKCU.<user>.hive (the user is
// win32::machine_user()), each an LMDB environment (a copy-on-write B+tree mapped into every
// process that opens it; its lock table is the file's "-lock" companion). Its records: the
// store's state (generation, next key id, change log bounds), one per key (id, parent, last-write
// time, name), one per subkey link (parent and upper-case name to id, so that subkeys sort by
// name ignoring case), one per value (key and creation number: type, name, data), one per value
// name (to its creation number), and the change records of the log. Every record carries a
// CRC-32 of itself, checked whenever it is read.
//
// Writes. Every change is one LMDB write transaction (one writer at a time across processes):
// it reads the records it needs, writes the ones it changes with the state and its change
// records, and commits, writing only the pages it touched. A reader in any process sees the
// last committed transaction, never part of one; a writer killed at any point leaves the last
// commit in place (its lock is recovered by the next writer). Commits are not fsynced: the
// simulated machine loses processes, not power.
//
// Reads take no lock: each call looks its records up in the mapping in a read transaction.
//
// Earlier stores. A hive file of the earlier whole-file format (magic "SNDRYREG") is converted
// on the first open, under an exclusive flock() on registry/<hive>.lock: the new store is
// written beside it and renamed over it, so other processes find the old file or the whole new
// store. A store that does not exist yet is made the same way.
//
// Damage. A store that fails its checks (size, header pages, the last page within the file,
// every record's structure and CRC when a process opens it; each record's CRC on every read)
// and a damaged file of the earlier format are never read as garbage and never overwritten:
// every open, create or write on that hive fails with ERROR_REGISTRY_CORRUPT and a line naming
// the file and the fault goes to stderr once. The other hives are unaffected; removing the
// damaged file gives a fresh empty hive.
//
// Notification. Each committed transaction appends change records (generation, kind, key path)
// to a bounded log kept in the store: "names changed below key K", "values of K changed",
// "K was deleted". A watch armed by RegNotifyChangeKeyValue remembers the hive's generation at
// the time of arming and fires, once, for the first later record that matches its key, subtree
// flag and filter (a deleted key signals every watch on it or below it). The writing process
// matches its own records at once; every other process learns of the commit through inotify on
// the registry folder (a committed writer touches the store file's times afterwards), which a
// watcher thread (started by the first armed watch) follows.
// When more transactions happened than the log holds, every watch of that hive fires (a spare
// signal, never a lost one).
//
// Handles. An HKEY opened here names a key by hive file and path and remembers the key's id;
// when the key has been deleted (or deleted and created again) since, calls on the handle fail
// with ERROR_KEY_DELETED. Names compare ignoring case and keep the case they were created with.
// Access masks are accepted as given (KEY_WOW64_64KEY and friends change nothing here).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "win32/error.h"
#include "win32/types.h"

struct HKEY__ {
    int unused;
};
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;
using LSTATUS = LONG;
using ACCESS_MASK = DWORD;

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000002u)))

// Value types.
#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_DWORD_LITTLE_ENDIAN 4u
#define REG_DWORD_BIG_ENDIAN 5u
#define REG_LINK 6u
#define REG_MULTI_SZ 7u
#define REG_QWORD 11u
#define REG_QWORD_LITTLE_ENDIAN 11u

// Access rights (accepted, not enforced).
#define DELETE 0x00010000u
#define READ_CONTROL 0x00020000u
#define WRITE_DAC 0x00040000u
#define WRITE_OWNER 0x00080000u
#define SYNCHRONIZE 0x00100000u
#define STANDARD_RIGHTS_READ READ_CONTROL
#define STANDARD_RIGHTS_WRITE READ_CONTROL
#define STANDARD_RIGHTS_ALL 0x001F0000u
#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_CREATE_LINK 0x0020u
#define KEY_WOW64_32KEY 0x0200u
#define KEY_WOW64_64KEY 0x0100u
#define KEY_WOW64_RES 0x0300u
#define KEY_READ 0x20019u
#define KEY_WRITE 0x20006u
#define KEY_EXECUTE 0x20019u
#define KEY_ALL_ACCESS 0xF003Fu

// Options and dispositions.
#define REG_OPTION_RESERVED 0x00000000u
#define REG_OPTION_NON_VOLATILE 0x00000000u
#define REG_OPTION_VOLATILE 0x00000001u
#define REG_OPTION_CREATE_LINK 0x00000002u
#define REG_OPTION_BACKUP_RESTORE 0x00000004u
#define REG_OPTION_OPEN_LINK 0x00000008u
#define REG_CREATED_NEW_KEY 0x00000001u
#define REG_OPENED_EXISTING_KEY 0x00000002u

// Change-notification filters.
#define REG_NOTIFY_CHANGE_NAME 0x00000001u
#define REG_NOTIFY_CHANGE_ATTRIBUTES 0x00000002u
#define REG_NOTIFY_CHANGE_LAST_SET 0x00000004u
#define REG_NOTIFY_CHANGE_SECURITY 0x00000008u
#define REG_NOTIFY_THREAD_AGNOSTIC 0x10000000u
#define REG_LEGAL_CHANGE_FILTER 0x1000000Fu

// RegGetValueW flags.
#define RRF_RT_REG_NONE 0x00000001u
#define RRF_RT_REG_SZ 0x00000002u
#define RRF_RT_REG_EXPAND_SZ 0x00000004u
#define RRF_RT_REG_BINARY 0x00000008u
#define RRF_RT_REG_DWORD 0x00000010u
#define RRF_RT_REG_MULTI_SZ 0x00000020u
#define RRF_RT_REG_QWORD 0x00000040u
#define RRF_RT_DWORD (RRF_RT_REG_BINARY | RRF_RT_REG_DWORD)
#define RRF_RT_QWORD (RRF_RT_REG_BINARY | RRF_RT_REG_QWORD)
#define RRF_RT_ANY 0x0000FFFFu
#define RRF_SUBKEY_WOW6464KEY 0x00010000u
#define RRF_SUBKEY_WOW6432KEY 0x00020000u
#define RRF_WOW64_MASK 0x00030000u
#define RRF_NOEXPAND 0x10000000u
#define RRF_ZEROONFAILURE 0x20000000u

#ifndef ERROR_DATATYPE_MISMATCH
#define ERROR_DATATYPE_MISMATCH 1629L
#endif
#ifndef ERROR_UNSUPPORTED_TYPE
#define ERROR_UNSUPPORTED_TYPE 1630L
#endif

LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                             PHKEY phkResult);
LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass,
                               DWORD dwOptions, REGSAM samDesired,
                               const SECURITY_ATTRIBUTES* lpSecurityAttributes,
                               PHKEY phkResult, LPDWORD lpdwDisposition);
LSTATUS WINAPI RegCloseKey(HKEY hKey);
LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved,
                                LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                              const BYTE* lpData, DWORD cbData);
LSTATUS WINAPI RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags,
                            LPDWORD pdwType, PVOID pvData, LPDWORD pcbData);
LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);
LSTATUS WINAPI RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);
LSTATUS WINAPI RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, DWORD Reserved);
LSTATUS WINAPI RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey);
LSTATUS WINAPI RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName,
                             LPDWORD lpReserved, LPWSTR lpClass, LPDWORD lpcchClass,
                             FILETIME* lpftLastWriteTime);
LSTATUS WINAPI RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName,
                             LPDWORD lpcchValueName, LPDWORD lpReserved, LPDWORD lpType,
                             LPBYTE lpData, LPDWORD lpcbData);
LSTATUS WINAPI RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass,
                                LPDWORD lpReserved, LPDWORD lpcSubKeys,
                                LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                                LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen,
                                LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                                FILETIME* lpftLastWriteTime);
LSTATUS WINAPI RegNotifyChangeKeyValue(HKEY hKey, BOOL bWatchSubtree, DWORD dwNotifyFilter,
                                       HANDLE hEvent, BOOL fAsynchronous);

namespace win32::registry {

// The hive files of the current machine root.
std::filesystem::path machine_hive_path();
std::filesystem::path user_hive_path();

// A batch: every registry change this process commits from its start to its end (or commit())
// is one transaction per hive. The hive's write transaction begins at the batch's first change
// of it and commits at the end: other processes see none of the changes before that and all of
// them after (their writes wait), while this process sees each change at once. Builders of
// simulated machines and records written to several stores at once use it. Batches nest; the
// outermost one commits. Changes made by other threads of the process while a batch is open
// join it.
class Batch {
public:
    Batch();
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    // Ends the batch now: ERROR_SUCCESS, or the first hive that could not be stored (its
    // changes are lost and the hive reads as its file again).
    LONG commit();

private:
    bool committed_ = false;
};

namespace testing {
// Called by a writer inside its transaction, after its change is made and before the commit
// (tests use it to kill a writer in the middle of a write). Null clears it.
void set_mid_write_hook(std::function<void()> hook);
}  // namespace testing

}  // namespace win32::registry
