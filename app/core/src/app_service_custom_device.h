// The control-request tunnel: a custom device whose requests travel as app-service messages to
// the bridge, which sends them to the control driver.
#pragma once

#include <cstdint>
#include <memory>

#include "winrt/app_service.h"
#include "winrt/values.h"

namespace MarlowSyStore {

enum class DeviceIOControlStatus : std::int32_t { Success = 0, InsufficientBuffer = 1, UnspecifiedError = 2 };

// The outcome of one tunnelled request.
class DeviceIOControlResult {
public:
    explicit DeviceIOControlResult(DeviceIOControlStatus status) : Status(status) {}
    explicit DeviceIOControlResult(std::uint32_t bytesTransferred)
        : BytesTransferred(bytesTransferred), Status(DeviceIOControlStatus::Success) {}

    std::uint32_t BytesTransferred = 0;
    DeviceIOControlStatus Status;
};

class AppServiceCustomDevice {
public:
    using AppServiceConnection = winrt::Windows::ApplicationModel::AppService::AppServiceConnection;
    using IBuffer = winrt::Windows::Storage::Streams::IBuffer;
    using IIOControlCode = winrt::Windows::Devices::Custom::IIOControlCode;

    explicit AppServiceCustomDevice(AppServiceConnection connection) : m_AppServiceConnection(std::move(connection)) {}
    // Drops this object's reference only: the connection is shared and stays open.
    ~AppServiceCustomDevice() = default;

    // An already completed result holding a device bound to the connection; nothing is sent.
    static winrt::Windows::Foundation::IAsyncOperation<std::shared_ptr<AppServiceCustomDevice>> FromIdAsync(
        AppServiceConnection connection);

    // Completes once the reply is in `outputBuffer`; fails with "Device I/O control failed."
    // unless the request succeeded, and with the underlying error when sending fails.
    winrt::Windows::Foundation::IAsyncAction SendIOControlAsync(IIOControlCode const& controlCode, IBuffer const& inputBuffer,
                                                                IBuffer const& outputBuffer) const;
    // True when the request succeeded; false otherwise, errors included.
    winrt::Windows::Foundation::IAsyncOperation<bool> TrySendIOControlAsync(IIOControlCode const& controlCode,
                                                                            IBuffer const& inputBuffer,
                                                                            IBuffer const& outputBuffer) const;
    // Disposes the held connection, if there is one.
    void Dispose();

    AppServiceConnection const& Connection() const noexcept { return m_AppServiceConnection; }

private:
    AppServiceConnection m_AppServiceConnection;
};

}  // namespace MarlowSyStore
