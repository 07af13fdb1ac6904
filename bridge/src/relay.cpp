// The request handler: one app-service message in, at most one driver call, at most one reply.
#include <cstring>
#include <vector>

#include "bridge.h"
#include "relay.h"

using namespace winrt;
using namespace winrt::Windows::ApplicationModel::AppService;
using namespace winrt::Windows::Foundation;
using namespace winrt::Windows::Foundation::Collections;

namespace {

// The payload bytes of a request whose kind needs them, or null when it has none or another type.
const std::vector<std::uint8_t>* Payload(ValueSet const& message) {
    return try_unbox<std::vector<std::uint8_t>>(message.TryLookup(u"payload"));
}

DWORD Call(DWORD code, const std::vector<std::uint8_t>* input, std::vector<BYTE>* output) {
    DWORD bytes = 0;
    // The driver's own result is not reported: a failed set still counts as done, and a
    // failed or short read answers its zero-filled buffer.
    DeviceIoControl(g_DriverAccess.m_hDriverSync, code,
                    input && !input->empty() ? const_cast<std::uint8_t*>(input->data()) : nullptr,
                    input ? static_cast<DWORD>(input->size()) : 0, output && !output->empty() ? output->data() : nullptr,
                    output ? static_cast<DWORD>(output->size()) : 0, &bytes, nullptr);
    return bytes;
}

hstring TextOf(const std::vector<BYTE>& buffer) {
    std::u16string text(buffer.size() / sizeof(char16_t), u'\0');
    std::memcpy(text.data(), buffer.data(), text.size() * sizeof(char16_t));
    const auto end = text.find(u'\0');
    if (end != std::u16string::npos) text.resize(end);
    return text;
}

// Fills the reply for a relayed code; the device is open and the lock is held.
void Relay(const RelayEntry& entry, ValueSet const& message, ValueSet const& reply) {
    switch (entry.kind) {
        case RelayKind::Set:
            if (const auto* payload = Payload(message)) {
                Call(entry.code, payload, nullptr);
                reply.Insert(u"bin", box_value(std::uint32_t{0}));
            }
            break;
        case RelayKind::Read:
        case RelayKind::ReadWithInput: {
            const std::vector<std::uint8_t>* payload = nullptr;
            if (entry.kind == RelayKind::ReadWithInput && !(payload = Payload(message))) break;
            std::vector<BYTE> output(entry.output, 0);
            Call(entry.code, payload, &output);
            reply.Insert(u"bin", box_value(output));
            break;
        }
        case RelayKind::TextRead:
        case RelayKind::TextReadWithInput: {
            const std::vector<std::uint8_t>* payload = nullptr;
            if (entry.kind == RelayKind::TextReadWithInput && !(payload = Payload(message))) break;
            std::vector<BYTE> output(entry.output, 0);
            Call(entry.code, payload, &output);
            reply.Insert(u"WCHAR", box_value(TextOf(output)));
            break;
        }
        case RelayKind::NoCall:
            break;
        case RelayKind::NotRelayed:
            reply.Insert(u"bin", box_value(std::uint32_t{1}));
            break;
        case RelayKind::Exit:
            break;
    }
}

void PostQuit() {
    if (const DWORD thread = g_MainThreadId.load()) PostThreadMessageW(thread, WM_QUIT, 0, 0);
}

}  // namespace

void OnRequestReceived(AppServiceConnection const&, AppServiceRequestReceivedEventArgs const& args) {
    AppServiceDeferral deferral = args.GetDeferral();
    bool exit = false;
    try {
        const AppServiceRequest request = args.Request();
        const ValueSet message = request.Message();
        const IInspectable value = message.TryLookup(u"request");
        const std::optional<DWORD> code = value ? ParseRequestCode(value.ToString()) : std::nullopt;
        if (!code) {
            // Not a request: no reply, nothing touched.
            deferral.Complete();
            return;
        }
        const RelayEntry entry = FindRelay(*code);
        ValueSet reply;
        {
            std::lock_guard lock(g_DeviceLock);
            if (entry.kind == RelayKind::Exit) {
                SyDriverCloseHandle();
                reply.Insert(u"response", box_value(u"exit"));
                exit = true;
            } else {
                InitDriverInfo();
                if (g_DriverAccess.m_hDriverSync == INVALID_HANDLE_VALUE) reply.Insert(u"status", box_value(u"error"));
                else Relay(entry, message, reply);
            }
        }
        request.SendResponseAsync(reply).Completed([deferral, exit](auto const&, AsyncStatus) mutable {
            deferral.Complete();
            if (exit) PostQuit();
        });
    } catch (...) {
        // An app-service error ends the request without a reply.
        deferral.Complete();
        if (exit) PostQuit();
    }
}
