// The bridge's app-service connection on the app side: the one table of the App_Connection
// slots that every request-sending class reads, and the speaker page's three operations on it
// (handing it over, waiting for it at start-up, asking the bridge to exit).
#pragma once

#include <array>
#include <cstddef>

#include "winrt/app_service.h"

namespace MarlowSyStore {

// The classes that send control requests, each with its App_Connection slot.
enum class ConnectionSlot : std::size_t {
    MainPage_SP,
    MainPage_HP,
    MainPage_MTG,
    MainPage_MTGOld,
    MainPage_MTGAPO18,
    MainPage_MTGAPO20,
    MainPage_MTGAPO22,
    ContentDialogMtg,
    CCustomDeviceAccess,
};
inline constexpr std::size_t kConnectionSlots = 9;

// The App_Connection of every class. All slots always hold the same connection: they are set
// and cleared together, under one lock, from any thread.
class App_Connection {
public:
    using AppServiceConnection = winrt::Windows::ApplicationModel::AppService::AppServiceConnection;
    static AppServiceConnection Get(ConnectionSlot slot);
    // Stores the connection (null clears) into all slots at once.
    static void SetAll(AppServiceConnection const& connection);
};

// True only when the connection's caller is a process that this app's own package launched (its
// full-trust bridge): any other caller could take every control request and forge the answers.
bool IsOwnPackageCaller(winrt::Windows::ApplicationModel::AppService::AppServiceTriggerDetails const& details);

// What the speaker page's statics do with the connection (they move to the page when it lands).
namespace BridgeConnection {

inline constexpr std::int64_t kWaitTimeoutMs = 10000;
inline constexpr std::int64_t kWaitPollMs = 200;

// The time-out dialog.
inline constexpr const char16_t* kTimeoutTitle = u"起動に時間がかかっています";
inline constexpr const char16_t* kTimeoutContent =
    u"ただいま処理に時間がかかっている状態です。\nお手数ですが、しばらくしてから再度起動しください。";

// Hands the bridge's connection to every class (MainPage_SP::SetApp_Connection).
void SetApp_Connection(winrt::Windows::ApplicationModel::AppService::AppServiceConnection const& connection);
// Returns once the speaker page's slot is set, or after 10000 ms and the time-out dialog
// (tested every 200 ms of platform time; on the UI thread).
winrt::Windows::Foundation::IAsyncAction WaitForConnectionAsync();
// Shows the time-out dialog until the user closes it.
winrt::Windows::Foundation::IAsyncAction ConnectionErrorMessageDialog();
// Sends the bridge its exit request over the speaker page's connection, taken before the
// first await; a missing connection or a failed send is accepted silently. Callers need not
// wait for it.
winrt::Windows::Foundation::IAsyncAction AppBridge_Exit();

}  // namespace BridgeConnection

}  // namespace MarlowSyStore
