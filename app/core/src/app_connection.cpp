/*
 * Keeps the bridge's connection in a table behind one mutex and builds the start-up wait and the
 * exit request on it. Readers copy the handle under the lock and use it after release, so the
 * mutex is never held across a message or a dialog. The wait polls the table, so a connection
 * stored through SetAll from another thread is noticed at the next poll. The caller check stands
 * apart from the table and has to be made by whoever accepts a connection.
 */
#include "app_connection.h"

#include <mutex>

#include "common/ioctl.h"
#include "winrt/dialogs.h"
#include "winrt/package.h"
#include "winrt/timing.h"

using namespace winrt;
using namespace winrt::Windows::ApplicationModel::AppService;
using namespace winrt::Windows::Foundation;
using namespace winrt::Windows::Foundation::Collections;

namespace MarlowSyStore {

namespace {

struct Slots {
    std::mutex lock;
    // Null each (a default-made connection would be a new, unopened one).
    std::array<AppServiceConnection, kConnectionSlots> connections{nullptr, nullptr, nullptr, nullptr, nullptr,
                                                                   nullptr, nullptr, nullptr, nullptr};
};

// Built on the first call, which C++ makes thread-safe.
Slots& slots() {
    static Slots s;
    return s;
}

}  // namespace

AppServiceConnection App_Connection::Get(ConnectionSlot slot) {
    auto& s = slots();
    std::lock_guard guard(s.lock);
    // at() throws for a value outside the nine slots instead of reading past the table.
    return s.connections.at(static_cast<std::size_t>(slot));
}

void App_Connection::SetAll(AppServiceConnection const& connection) {
    auto& s = slots();
    std::lock_guard guard(s.lock);
    s.connections.fill(connection);
}

bool IsOwnPackageCaller(AppServiceTriggerDetails const& details) {
    try {
        const hstring own = winrt::Windows::ApplicationModel::Package::Current().Id().FamilyName();
        // An empty own name is refused first, so it can't match a caller whose name is empty too.
        return !own.empty() && details.CallerPackageFamilyName() == own;
    } catch (hresult_error const&) {
        return false;  // no package: no caller is ours
    }
}

namespace BridgeConnection {

void SetApp_Connection(AppServiceConnection const& connection) { App_Connection::SetAll(connection); }

IAsyncAction ConnectionErrorMessageDialog() {
    Windows::UI::Popups::MessageDialog dialog(kTimeoutContent, kTimeoutTitle);
    co_await dialog.ShowAsync();
}

IAsyncAction WaitForConnectionAsync() {
    const auto stopwatch = winrt::System::Diagnostics::Stopwatch::StartNew();
    // The slot is tested before the clock, so a connection already present returns with no delay;
    // otherwise 10000 / 200 gives about 50 polls.
    while (!App_Connection::Get(ConnectionSlot::MainPage_SP)) {
        if (stopwatch.ElapsedMilliseconds() >= kWaitTimeoutMs) {
            // Read again because another thread may have stored the connection since the loop's
            // test; the dialog is then skipped.
            if (!App_Connection::Get(ConnectionSlot::MainPage_SP)) co_await ConnectionErrorMessageDialog();
            break;
        }
        co_await winrt::System::Threading::Tasks::Task::Delay(std::chrono::milliseconds(kWaitPollMs));
    }
}

IAsyncAction AppBridge_Exit() {
    const AppServiceConnection connection = App_Connection::Get(ConnectionSlot::MainPage_SP);
    if (!connection) co_return;
    ValueSet request;
    request.Insert(u"request", box_value(std::uint32_t{::MSY_SET_APP_EXIT}));
    try {
        const AppServiceResponse response = co_await connection.SendMessageAsync(request);
        if (response.Status() == AppServiceResponseStatus::Success) {
            // Whatever the answer, the app neither waits for the bridge nor asks again.
            if (const auto* answer = try_unbox<hstring>(response.Message().TryLookup(u"response"))) (void)(*answer == u"exit");
        }
    } catch (hresult_error const&) {
    }
}

}  // namespace BridgeConnection

}  // namespace MarlowSyStore
