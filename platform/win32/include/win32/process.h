// Processes of the simulated machine: the machine's process table, process handles, process
// creation with Windows' command-line and search rules, and the command line of this process.
//
// The process table. Every platform process enters the table under <root>/processes/ once it
// first reaches the machine root (in practice at start), with
//   - its process id and start time (a reused process id is never taken for an earlier one),
//   - its image name: $SOUNDRY_IMAGE_NAME, else the file name of its image with ".exe" added
//     when it has no such ending,
//   - its session: $SOUNDRY_SESSION, else the session of its parent when the parent is in the
//     table, else the active console session,
//   - its image path (a Windows path), its parent and the show setting it was started with.
// A process leaves the table when it ends, also when it is killed: readers skip every entry
// whose process no longer runs, and every entry that is damaged. A process started by
// CreateProcessW is in the table when CreateProcessW returns.
//
// Process handles are waitable (win32/synch.h): they are signalled when the process has ended,
// and waits on them follow the platform clock. The exit code is the one TerminateProcess gave,
// else the code a child returned (for the processes this process created), else the code its
// wWinMain returned (soundry::winmain), else 0.
//
// CreateProcessW takes the program from lpApplicationName or, when that is null, from the first
// token of the command line (quoted, or up to the first white space; an unquoted name with
// spaces is tried at each space, shortest first). A name without a folder is searched for, in
// this order: the folder of this process's image, the current folder, the system folder
// (C:\Windows\System32), the Windows folder (C:\Windows) and the folders of the machine's Path
// (the REG_EXPAND_SZ value "Path" of HKLM\SYSTEM\CurrentControlSet\Control\Session
// Manager\Environment, ';'-separated); ".exe" is added to a name without an extension. Paths are
// the machine's mapped Windows paths (win32/file.h). The child shares the machine root, runs in
// the caller's session, gets the command line whole (GetCommandLineW) and, as its host
// arguments, that line split by CommandLineToArgvW. lpCurrentDirectory is its working folder.
// Handles of the handle table are never inherited (each process has its own); the child shares
// the caller's standard input, output and error, except with CREATE_NO_WINDOW (a console
// program without a console: they lead nowhere). What bInheritHandles and the creation flags
// asked for is recorded in the child's table entry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "win32/synch.h"
#include "win32/types.h"

#ifndef ERROR_BAD_EXE_FORMAT
#define ERROR_BAD_EXE_FORMAT 193L
#endif
#ifndef ERROR_DIRECTORY
#define ERROR_DIRECTORY 267L
#endif

#define PROCESS_TERMINATE 0x0001u
#define PROCESS_CREATE_THREAD 0x0002u
#define PROCESS_VM_READ 0x0010u
#define PROCESS_DUP_HANDLE 0x0040u
#define PROCESS_CREATE_PROCESS 0x0080u
#define PROCESS_SET_INFORMATION 0x0200u
#define PROCESS_QUERY_INFORMATION 0x0400u
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000u
#define PROCESS_ALL_ACCESS 0x001FFFFFu

#define CREATE_NEW_CONSOLE 0x00000010u
#define CREATE_NEW_PROCESS_GROUP 0x00000200u
#define CREATE_UNICODE_ENVIRONMENT 0x00000400u
#define DETACHED_PROCESS 0x00000008u
#define CREATE_NO_WINDOW 0x08000000u
#define NORMAL_PRIORITY_CLASS 0x00000020u

#define STARTF_USESHOWWINDOW 0x00000001u
#define STARTF_USESTDHANDLES 0x00000100u
#define SW_SHOWDEFAULT 10

struct STARTUPINFOW {
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
};
using LPSTARTUPINFOW = STARTUPINFOW*;

struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION*;

namespace win32 {

// One entry of the process table.
struct ProcessEntry {
    DWORD pid = 0;
    DWORD parent = 0;
    DWORD session = 0;
    int show = SW_SHOWDEFAULT;
    std::uint64_t start = 0;  // the process's start time (clock ticks since boot)
    std::u16string image;     // "MarlowVelPlayer.exe"
    std::u16string path;      // its Windows path
    std::string user;
    DWORD creation_flags = 0;     // as CreateProcessW was given them
    bool inherit_handles = false;  // bInheritHandles of CreateProcessW
};

// The processes that run now, by process id.
std::vector<ProcessEntry> process_table();
// The entry of a running process, or nullopt.
std::optional<ProcessEntry> find_process(DWORD pid);

// How start_process starts a program.
struct StartOptions {
    std::u16string command_line;          // the whole line; empty: the quoted program path
    std::optional<DWORD> session;         // default: the caller's session
    std::u16string image_name;            // default: from the program's file name
    std::u16string image_path;            // default: the Windows path of `program`
    int show = SW_SHOWDEFAULT;
    DWORD creation_flags = 0;  // recorded; CREATE_NO_WINDOW also leaves the child without standard handles
    bool inherit_handles = false;  // recorded only
    std::optional<std::filesystem::path> folder;  // current folder; default: the caller's
    // The child's environment, "NAME=value" each; nullopt: the caller's.
    std::optional<std::vector<std::string>> environment;
};

// Starts a host program as a process of the machine and enters it in the table. Returns a
// process handle (PROCESS_ALL_ACCESS) and sets `pid`, or null with the last error set.
HANDLE start_process(const std::filesystem::path& program, const StartOptions& options, DWORD* pid = nullptr);

// The arguments of a command line by CommandLineToArgvW's rules, and a command line whose
// split gives `args` back.
std::vector<std::u16string> split_command_line(std::u16string_view line);
std::u16string join_command_line(const std::vector<std::u16string>& args);
// The part of a command line after the program name and the white space that follows it
// (what wWinMain receives).
std::u16string_view command_line_tail(std::u16string_view line);

// Records the exit code of this process for those who wait on it (soundry::winmain calls it).
void record_exit_code(DWORD code);

}  // namespace win32

DWORD WINAPI GetCurrentProcessId();
// A pseudo handle ((HANDLE)-1) that names the calling process.
HANDLE WINAPI GetCurrentProcess();
// ERROR_INVALID_PARAMETER for a process id that is not in the table.
HANDLE WINAPI OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId);
// Only a process of the table, of the same user, through a handle with PROCESS_TERMINATE
// (ERROR_ACCESS_DENIED otherwise). The process is ended at once; its handle is signalled and its
// exit code is uExitCode.
BOOL WINAPI TerminateProcess(HANDLE hProcess, UINT uExitCode);
// STILL_ACTIVE while the process runs.
BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);
DWORD WINAPI GetProcessId(HANDLE Process);
// FALSE with ERROR_INVALID_PARAMETER for a process id that is not in the table.
BOOL WINAPI ProcessIdToSessionId(DWORD dwProcessId, DWORD* pSessionId);

BOOL WINAPI CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                           LPSECURITY_ATTRIBUTES lpProcessAttributes, LPSECURITY_ATTRIBUTES lpThreadAttributes,
                           BOOL bInheritHandles, DWORD dwCreationFlags, LPVOID lpEnvironment,
                           LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
                           LPPROCESS_INFORMATION lpProcessInformation);

// The command line this process was started with (stable for the life of the process).
LPWSTR WINAPI GetCommandLineW();
// One LocalAlloc block holding the argument pointers and the texts; free it with LocalFree.
// An empty line gives the path of this process's image as its one argument.
LPWSTR* WINAPI CommandLineToArgvW(LPCWSTR lpCmdLine, int* pNumArgs);

using HLOCAL = void*;
#define LMEM_FIXED 0x0000u
#define LMEM_ZEROINIT 0x0040u
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)
HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes);
// Null on success.
HLOCAL WINAPI LocalFree(HLOCAL hMem);

// ---- The toolhelp snapshot (processes only) -----------------------------------------------------
#define TH32CS_SNAPHEAPLIST 0x00000001u
#define TH32CS_SNAPPROCESS 0x00000002u
#define TH32CS_SNAPTHREAD 0x00000004u
#define TH32CS_SNAPMODULE 0x00000008u

struct PROCESSENTRY32W {
    DWORD dwSize;
    DWORD cntUsage;
    DWORD th32ProcessID;
    ULONG_PTR th32DefaultHeapID;
    DWORD th32ModuleID;
    DWORD cntThreads;
    DWORD th32ParentProcessID;
    LONG pcPriClassBase;
    DWORD dwFlags;
    WCHAR szExeFile[MAX_PATH];
};
using LPPROCESSENTRY32W = PROCESSENTRY32W*;

// TH32CS_SNAPPROCESS only (ERROR_NOT_SUPPORTED for the other kinds); the table at this moment.
HANDLE WINAPI CreateToolhelp32Snapshot(DWORD dwFlags, DWORD th32ProcessID);
// ERROR_BAD_LENGTH when dwSize is smaller than the structure; ERROR_NO_MORE_FILES at the end.
BOOL WINAPI Process32FirstW(HANDLE hSnapshot, LPPROCESSENTRY32W lppe);
BOOL WINAPI Process32NextW(HANDLE hSnapshot, LPPROCESSENTRY32W lppe);

// ---- Terminal services: the processes of the machine --------------------------------------------
using HANDLE_WTS = HANDLE;
#define WTS_CURRENT_SERVER_HANDLE (static_cast<HANDLE>(nullptr))
#define WTS_CURRENT_SESSION (static_cast<DWORD>(-1))
using PSID = void*;

struct WTS_PROCESS_INFOW {
    DWORD SessionId;
    DWORD ProcessId;
    LPWSTR pProcessName;
    PSID pUserSid;  // null: the machine keeps no security identifiers
};
using PWTS_PROCESS_INFOW = WTS_PROCESS_INFOW*;

// The local server only (hServer WTS_CURRENT_SERVER_HANDLE), Reserved 0 and Version 1. One block
// for WTSFreeMemory.
BOOL WINAPI WTSEnumerateProcessesW(HANDLE hServer, DWORD Reserved, DWORD Version, PWTS_PROCESS_INFOW* ppProcessInfo,
                                   DWORD* pCount);
void WINAPI WTSFreeMemory(PVOID pMemory);
