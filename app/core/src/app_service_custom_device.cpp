/*
 * Packs a control code and an optional input buffer into an app-service message and unpacks the
 * reply into the caller's output buffer. Both public senders share SendIOControlInternalAsync and
 * differ only in how they report failure: SendChecked throws, TrySend returns false. The reply's
 * keys are tested in a fixed order, "status", "bin", then "WCHAR", and the first that fits decides
 * the result. The output buffer is written only after the reply arrives, so it must not be read
 * before the operation completes.
 */
#include "app_service_custom_device.h"

#include <algorithm>
#include <cstring>

using namespace winrt;
using namespace winrt::Windows::ApplicationModel::AppService;
using namespace winrt::Windows::Foundation;
using namespace winrt::Windows::Foundation::Collections;

namespace MarlowSyStore {

namespace {

// Copies at most the buffer's capacity and sets Length to what was copied: 10 bytes into a
// capacity of 4 leave Length 4. A null output means that the caller wants no data.
void CopyOut(Windows::Storage::Streams::IBuffer const& output, const std::uint8_t* bytes, std::size_t count) {
    if (!output) return;
    const std::size_t n = std::min<std::size_t>(output.Capacity(), count);
    if (n) std::memcpy(output.data(), bytes, n);
    output.Length(static_cast<std::uint32_t>(n));
}

// One request and its reply. Takes the connection by value: a call in flight outlives the
// device object that started it.
IAsyncOperation<DeviceIOControlResult> SendIOControlInternalAsync(AppServiceConnection connection, std::uint32_t code,
                                                                  Windows::Storage::Streams::IBuffer input,
                                                                  Windows::Storage::Streams::IBuffer output) {
    ValueSet request;
    request.Insert(u"request", box_value(code));
    // With a null input the message has no "payload" key at all.
    if (input) request.Insert(u"payload", box_value(input.ToArray()));
    const AppServiceResponse response = co_await connection.SendMessageAsync(request);
    // The message itself failed; the output buffer keeps its old content and Length, unlike in the
    // "error" branch below, which sets Length to 0.
    if (response.Status() != AppServiceResponseStatus::Success)
        co_return DeviceIOControlResult(DeviceIOControlStatus::UnspecifiedError);
    ValueSet const& message = response.Message();
    // Only the exact text "error" fails the request; another status falls through to the data
    // keys.
    if (const auto* status = try_unbox<hstring>(message.TryLookup(u"status")); status && *status == u"error") {
        if (output) output.Length(0);
        co_return DeviceIOControlResult(DeviceIOControlStatus::UnspecifiedError);
    }
    if (const auto* bin = try_unbox<std::vector<std::uint8_t>>(message.TryLookup(u"bin"))) {
        CopyOut(output, bin->data(), bin->size());
        // The uint32_t argument selects the byte-count constructor, which sets Success. The count
        // stays 0 even when data came back; the size is in the output's Length.
        co_return DeviceIOControlResult(std::uint32_t{0});
    }
    if (const auto* text = try_unbox<hstring>(message.TryLookup(u"WCHAR"))) {
        // Empty text still yields one UTF-16 zero, two bytes, while other text is copied without a
        // terminator: "ab" gives 4 bytes.
        static constexpr std::uint8_t kEmpty[2] = {0, 0};
        // UTF-16 little-endian, as the platform stores it.
        if (text->empty()) CopyOut(output, kEmpty, sizeof kEmpty);
        else CopyOut(output, reinterpret_cast<const std::uint8_t*>(text->data()), text->size() * sizeof(char16_t));
        co_return DeviceIOControlResult(std::uint32_t{0});
    }
    // An empty reply, an acknowledgement ("bin" as a number) or "response".
    co_return DeviceIOControlResult(std::uint32_t{0});
}

// Buffers are taken by value so that the coroutine holds them until the reply, after the public
// method's reference parameters may be gone.
IAsyncAction SendChecked(AppServiceConnection connection, std::uint32_t code, Windows::Storage::Streams::IBuffer input,
                         Windows::Storage::Streams::IBuffer output) {
    const DeviceIOControlResult result = co_await SendIOControlInternalAsync(std::move(connection), code, std::move(input),
                                                                            std::move(output));
    if (result.Status != DeviceIOControlStatus::Success) throw hresult_error(E_FAIL, u"Device I/O control failed.");
}

IAsyncOperation<bool> TrySend(AppServiceConnection connection, std::uint32_t code, Windows::Storage::Streams::IBuffer input,
                              Windows::Storage::Streams::IBuffer output) {
    try {
        const DeviceIOControlResult result = co_await SendIOControlInternalAsync(std::move(connection), code,
                                                                                std::move(input), std::move(output));
        co_return result.Status == DeviceIOControlStatus::Success;
    } catch (...) {
        co_return false;
    }
}

}  // namespace

IAsyncOperation<std::shared_ptr<AppServiceCustomDevice>> AppServiceCustomDevice::FromIdAsync(AppServiceConnection connection) {
    impl::async_source<std::shared_ptr<AppServiceCustomDevice>> done;
    done.complete(std::make_shared<AppServiceCustomDevice>(std::move(connection)));
    return done.operation();
}

IAsyncAction AppServiceCustomDevice::SendIOControlAsync(IIOControlCode const& controlCode, IBuffer const& inputBuffer,
                                                        IBuffer const& outputBuffer) const {
    // The control code is read before the coroutine starts, so the controlCode object need not
    // outlive this call.
    return SendChecked(m_AppServiceConnection, controlCode.ControlCode(), inputBuffer, outputBuffer);
}

IAsyncOperation<bool> AppServiceCustomDevice::TrySendIOControlAsync(IIOControlCode const& controlCode, IBuffer const& inputBuffer,
                                                                    IBuffer const& outputBuffer) const {
    return TrySend(m_AppServiceConnection, controlCode.ControlCode(), inputBuffer, outputBuffer);
}

// Close acts on the shared connection and so ends it for its other holders too. The handle is not
// cleared here.
void AppServiceCustomDevice::Dispose() {
    if (m_AppServiceConnection) m_AppServiceConnection.Close();
}

}  // namespace MarlowSyStore
