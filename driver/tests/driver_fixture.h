// The control driver running in-process under the framework, with a client handle on its
// interface.
#pragma once

#include <gtest/gtest.h>

#include <objbase.h>
#include <windows.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/protocol.h"
#include "driver.h"
#include "events.h"
#include "sim/devices.h"
#include "testing.h"
#include "umdf/host.h"
#include "win32/device.h"
#include "win32/file.h"
#include "win32/test_support.h"

namespace driver_test {

// One request sent on the overlapped handle.
struct Pending {
    Pending() { ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    ~Pending() { CloseHandle(ov.hEvent); }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    bool done() const { return WaitForSingleObject(ov.hEvent, 0) == WAIT_OBJECT_0; }
    OVERLAPPED ov{};
    std::vector<BYTE> out;
};

struct Reply {
    DWORD error = 0;  // Win32 error, 0 on success
    DWORD bytes = 0;
    std::vector<BYTE> out;
    DWORD word(std::size_t index = 0) const {
        DWORD value = 0;
        if ((index + 1) * 4 <= out.size()) std::memcpy(&value, out.data() + index * 4, 4);
        return value;
    }
};

inline std::vector<BYTE> Word(DWORD value) {
    std::vector<BYTE> bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
}

class DriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        // As in MarlowSyDriverHost, whose main thread stays in the multithreaded apartment for
        // the life of the process, the driver's callbacks find COM up on every thread.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        driver_testing::TakePendingCounts();
        // Nothing is stored on this machine, and the bring-up's retries would reset the
        // capability words a test sets: its initialisation finds nothing and changes nothing.
        driver_testing::SetInitOverride([](PDEVICE_CONTEXT) -> DWORD { return ERROR_NOT_READY; });
        host = std::make_unique<umdf::Host>(DriverEntry);
        ASSERT_EQ(host->start(), STATUS_SUCCESS);
        handle = Open();
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    }
    void TearDown() override {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
        host.reset();
        driver_testing::SetInitOverride(nullptr);
        driver_testing::SetSavedGeneration(0);
        CoUninitialize();
    }

    HANDLE Open() {
        const auto path = sim::first_interface(GUID_DEVINTERFACE_MSY);
        if (!path) return INVALID_HANDLE_VALUE;
        return CreateFileW(path->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    }

    // Sends a request without waiting; false when it completed at once with an error other than
    // pending (the Pending then holds the completion).
    void Start(Pending& p, DWORD code, std::size_t out_size, const std::vector<BYTE>& in = {}) {
        p.out.assign(out_size, 0xEE);
        DeviceIoControl(handle, code, in.empty() ? nullptr : const_cast<BYTE*>(in.data()), static_cast<DWORD>(in.size()),
                        p.out.empty() ? nullptr : p.out.data(), static_cast<DWORD>(p.out.size()), nullptr, &p.ov);
    }
    Reply Finish(Pending& p) {
        Reply r;
        r.error = GetOverlappedResult(handle, &p.ov, &r.bytes, TRUE) ? ERROR_SUCCESS : GetLastError();
        r.out.assign(p.out.begin(), p.out.begin() + std::min<std::size_t>(r.bytes, p.out.size()));
        return r;
    }
    Reply Send(DWORD code, const std::vector<BYTE>& in = {}, std::size_t out_size = 0) {
        Pending p;
        Start(p, code, out_size, in);
        return Finish(p);
    }
    // Holds a SERVICE or NET event request with an output buffer of `out_size` bytes.
    void Hold(Pending& p, DWORD code, std::size_t out_size = MSY_SERVICE_EVENT_BYTES) {
        Start(p, code, out_size);
        ASSERT_FALSE(p.done());
    }

    static void Capabilities(DWORD generation, DWORD mic_generation, DWORD function, DWORD function_mic) {
        driver_testing::SetCapabilities({generation, mic_generation, function, function_mic});
    }

    static void QueueCommand(EventSlot slot, DWORD command, std::size_t length = 4) {
        std::vector<BYTE> payload(length);
        std::memcpy(payload.data(), &command, 4);
        ASSERT_TRUE(QueueEventRecord(slot, payload));
    }

    win32::testing::TempMachineRoot root;
    std::unique_ptr<umdf::Host> host;
    HANDLE handle = INVALID_HANDLE_VALUE;
};

}  // namespace driver_test
