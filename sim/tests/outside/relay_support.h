// Test helpers for the relay: finding and opening its sides as the engine service does, and
// overlapped requests driven on the virtual clock.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/outside_devices.h"
#include "win32/clock.h"
#include "win32/device.h"
#include "win32/file.h"
#include "win32/unicode.h"

namespace relay_test {

// The "MaRelay" interfaces of KSCATEGORY_AUDIO, in enumeration order.
inline std::vector<std::u16string> relay_interfaces() {
    std::vector<std::u16string> paths;
    HDEVINFO set = SetupDiGetClassDevsW(&KSCATEGORY_AUDIO, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return paths;
    SP_DEVICE_INTERFACE_DATA itf{};
    itf.cbSize = sizeof itf;
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_AUDIO, i, &itf); ++i) {
        alignas(8) BYTE buffer[528] = {};
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer);
        detail->cbSize = sizeof *detail;
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        if (!SetupDiGetDeviceInterfaceDetailW(set, &itf, detail, sizeof buffer, nullptr, &device)) continue;
        WCHAR service[64] = {};
        if (!SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_SERVICE, nullptr, reinterpret_cast<BYTE*>(service),
                                               sizeof service - sizeof(WCHAR), nullptr) ||
            std::u16string_view(service) != kRelayServiceName)
            continue;
        paths.emplace_back(detail->DevicePath);
    }
    SetupDiDestroyDeviceInfoList(set);
    return paths;
}

// "<path up to the suffix>\VADrv<suffix>", as the service forms it; nullopt when no interface has it.
inline std::optional<std::u16string> relay_side_path(std::u16string_view suffix) {
    const std::u16string lower_suffix = win32::to_lower(suffix);
    for (const auto& path : relay_interfaces()) {
        const std::u16string lower = win32::to_lower(path);
        const auto at = lower.find(lower_suffix);
        if (at == std::u16string::npos) continue;
        return path.substr(0, at) + kRelayPathInfix + std::u16string(suffix);
    }
    return std::nullopt;
}

inline HANDLE open_side(std::u16string_view suffix) {
    const auto path = relay_side_path(suffix);
    if (!path) return INVALID_HANDLE_VALUE;
    return CreateFileW(path->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                       nullptr);
}

// One overlapped request with its own buffers.
struct Io {
    OVERLAPPED ov{};
    std::vector<BYTE> in, out;
    DWORD bytes = 0;
    DWORD error = ERROR_SUCCESS;  // of the send (ERROR_IO_PENDING while pending)

    Io() { ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    ~Io() { CloseHandle(ov.hEvent); }
    Io(const Io&) = delete;
    Io& operator=(const Io&) = delete;

    void send(HANDLE device, DWORD code) {
        ResetEvent(ov.hEvent);
        ov.Internal = 0;
        bytes = 0;
        const BOOL done = DeviceIoControl(device, code, in.empty() ? nullptr : in.data(), static_cast<DWORD>(in.size()),
                                          out.empty() ? nullptr : out.data(), static_cast<DWORD>(out.size()), &bytes, &ov);
        error = done ? ERROR_SUCCESS : GetLastError();
    }
    bool done() const { return HasOverlappedIoCompleted(&ov); }
    // The result once completed: ERROR_SUCCESS or the request's error.
    DWORD result(HANDLE device) {
        DWORD n = 0;
        if (GetOverlappedResult(device, &ov, &n, FALSE)) {
            bytes = n;
            return ERROR_SUCCESS;
        }
        return GetLastError();
    }
};

// A synchronous request on an overlapped handle: its error (the request must not pend).
inline DWORD request(HANDLE device, DWORD code, std::vector<BYTE> in, std::size_t out_size, DWORD* bytes = nullptr) {
    Io io;
    io.in = std::move(in);
    io.out.resize(out_size);
    io.send(device, code);
    if (io.error == ERROR_IO_PENDING) {
        CancelIoEx(device, &io.ov);
        DWORD n = 0;
        GetOverlappedResult(device, &io.ov, &n, TRUE);
        ADD_FAILURE() << "the request pended";
        return ERROR_IO_PENDING;
    }
    if (bytes) *bytes = io.bytes;
    return io.error;
}

inline std::vector<BYTE> feedback(std::int32_t value) {
    std::vector<BYTE> b(4);
    std::memcpy(b.data(), &value, 4);
    return b;
}

// Moves virtual time to the next deadline once `threads` threads wait on the clock, and
// returns once they wait again (so that everything due then has run).
inline void step(std::size_t threads) {
    win32::clock::wait_until_blocked(threads);
    win32::clock::advance_to_next_deadline();
    win32::clock::wait_until_blocked(threads);
}

}  // namespace relay_test
