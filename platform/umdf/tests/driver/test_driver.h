// A small driver for the framework tests, shaped like the control driver: a sequential default
// queue that answers requests or forwards notify requests to a holder queue, which keeps one.
#pragma once

#include <wdf.h>

#include <string>
#include <vector>

namespace test_driver {

// {8E2B6C1D-3F4A-4B5C-9D6E-7F8091A2B3C4}
inline constexpr GUID kInterface = {0x8e2b6c1d, 0x3f4a, 0x4b5c, {0x9d, 0x6e, 0x7f, 0x80, 0x91, 0xa2, 0xb3, 0xc4}};

#define TEST_DRIVER_CODE(n) CTL_CODE(0x8000, 0x900 + (n), METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
inline constexpr DWORD kEcho = TEST_DRIVER_CODE(0);    // output = input (at least 1 byte)
inline constexpr DWORD kNotify = TEST_DRIVER_CODE(1);  // held until an event completes it
inline constexpr DWORD kRelease = TEST_DRIVER_CODE(2); // completes the held request with no data
inline constexpr DWORD kNeeds8 = TEST_DRIVER_CODE(3);  // needs 8 input bytes
inline constexpr DWORD kTwice = TEST_DRIVER_CODE(4);   // the driver completes it twice
inline constexpr DWORD kLog = TEST_DRIVER_CODE(5);     // output = the callback log, '\n'-separated
// Output = the HRESULT of creating an object of an unregistered class on the dispatch thread:
// REGDB_E_CLASSNOTREG inside a multithreaded apartment, CO_E_NOTINITIALIZED outside any.
inline constexpr DWORD kCreateObject = TEST_DRIVER_CODE(6);

enum class StopMode { AcknowledgeAndComplete, Acknowledge, Ignore };

// In-process helpers (the driver's state lives in the process that runs it).
std::vector<std::string> take_log();
void set_stop_mode(StopMode mode);
// Waits (bounded) for a stop that StopMode::Ignore left unanswered; null when none came.
WDFREQUEST wait_for_ignored_stop();

}  // namespace test_driver
