/*
 * Runs the app from Program::Main to shutdown. Constructing App sets up logging, registers the
 * pages and hooks the suspension and unhandled-error events; a launch and an activation then both
 * go through InitializeWindow, which leaves a root frame showing MainPage. The bridge's connection
 * comes in separately through OnBackgroundActivated: the deferral is taken first, then the cancel
 * handler is hooked, then the connection is published. OnTaskCanceled undoes this, sending the
 * exit request while the connection still stands and completing the deferral last. The connection
 * and the deferral each have their own mutex, and the two are not held together.
 */
#include "app.h"

#include <cstdio>

#include "app_connection.h"
#include "logger.h"
#include "main_page.h"
#include "main_page_mtg.h"
#include "main_page_mtg_apo18.h"
#include "main_page_mtg_apo20.h"
#include "main_page_mtg_apo22.h"
#include "winrt/app_control.h"
#include "winrt/dialogs.h"

using namespace winrt;
using namespace winrt::Windows::ApplicationModel;
using namespace winrt::Windows::ApplicationModel::Activation;
using namespace winrt::Windows::ApplicationModel::AppService;
using namespace winrt::Windows::ApplicationModel::Background;
using namespace winrt::Windows::Foundation;
using CorvelShellExtension::Logger;
namespace xaml = soundry::xaml;

namespace MarlowApp {

namespace {

// At namespace scope because the Connection accessors are static and work without an App object.
// Read and write the handle through them only, since the activation and its cancellation set it on
// platform threads.
std::mutex g_connectionLock;
AppServiceConnection g_connection{nullptr};

std::string Bool(bool value) { return value ? "True" : "False"; }

std::string StateName(ApplicationExecutionState state) {
    switch (state) {
        case ApplicationExecutionState::NotRunning: return "NotRunning";
        case ApplicationExecutionState::Running: return "Running";
        case ApplicationExecutionState::Suspended: return "Suspended";
        case ApplicationExecutionState::Terminated: return "Terminated";
        case ApplicationExecutionState::ClosedByUser: return "ClosedByUser";
    }
    // A value without a case is logged as its number instead of being lost.
    return std::to_string(static_cast<int>(state));
}

std::string KindName(ActivationKind kind) {
    switch (kind) {
        case ActivationKind::Launch: return "Launch";
        case ActivationKind::AppService: return "AppService";
    }
    // Only two kinds have names here; a kind with the value 4, say, is logged as "4".
    return std::to_string(static_cast<int>(kind));
}

std::string ReasonName(BackgroundTaskCancellationReason reason) {
    switch (reason) {
        case BackgroundTaskCancellationReason::Abort: return "Abort";
        case BackgroundTaskCancellationReason::Terminating: return "Terminating";
        case BackgroundTaskCancellationReason::LoggingOff: return "LoggingOff";
        case BackgroundTaskCancellationReason::ServicingUpdate: return "ServicingUpdate";
        case BackgroundTaskCancellationReason::IdleTask: return "IdleTask";
        case BackgroundTaskCancellationReason::Uninstall: return "Uninstall";
        case BackgroundTaskCancellationReason::ConditionLoss: return "ConditionLoss";
        case BackgroundTaskCancellationReason::SystemPolicy: return "SystemPolicy";
        case BackgroundTaskCancellationReason::ExecutionTimeExceeded: return "ExecutionTimeExceeded";
        case BackgroundTaskCancellationReason::ResourceRevocation: return "ResourceRevocation";
    }
    return std::to_string(static_cast<int>(reason));
}

// Needs a live exception: the callers pass std::current_exception() from inside a catch block.
std::string ErrorText(std::exception_ptr error) { return to_string(to_hresult_error(error).message()); }

// soundry-sim app navigate PAGE: shows a settings page in MarlowUI with the parameter the speaker
// page's meeting tab gives it (the capability words asked through the tunnel, the endpoint lists).
IAsyncOperation<impl::ControlResult> NavigateCommand(std::vector<std::string> args) {
    // The arguments are taken by value, so they live in the coroutine's frame and args[1] can
    // still be read after the co_await below.
    impl::ControlResult result;
    // Fills the shared result and returns a copy of it, so a failure is one co_return. Exit code 1
    // means the page could not be shown; 2 is kept for a wrong argument count.
    const auto failed = [&result](std::string text) {
        result.exit_code = 1;
        result.err = std::move(text) + "\n";
        return result;
    };
    if (args.size() != 2) {
        result.exit_code = 2;
        result.err = "usage: navigate PAGE\n";
        co_return result;
    }
    const auto* entry = MarlowSyStore::kit::FindPage(to_hstring(args[1]));
    if (!entry) co_return failed("no page " + args[1]);
    const auto frame = std::dynamic_pointer_cast<xaml::Frame>(xaml::Window::Current()->Content());
    // A window without a Frame, a frame showing another page and a MainPage whose markup has not
    // set MarlowUI all end in the same message below.
    const auto main = frame ? xaml::try_as<MainPage>(frame->Content()) : nullptr;
    if (!main || !main->MarlowUI) co_return failed("the settings frame is not shown");
    // Covers the tunnel query and the navigation alike: an exception from either becomes exit code
    // 1 with its message, and does not leave the coroutine.
    try {
        const auto fields = co_await MarlowSyStore::kit::MeetingTabFields(
            MarlowSyStore::App_Connection::Get(MarlowSyStore::ConnectionSlot::MainPage_SP));
        if (!main->MarlowUI->Navigate({entry->typeName}, entry->boxParam(fields, false)))
            co_return failed("could not show " + args[1]);
    } catch (...) {
        co_return failed(ErrorText(std::current_exception()));
    }
    result.out = "navigated to " + args[1] + "\n";
    co_return result;
}

// The static flag makes this once per process, however many App objects are constructed, so the
// constructor can call it unconditionally.
void RegisterPages() {
    static std::once_flag once;
    std::call_once(once, [] {
        MarlowSyStore::MainPage_MTG::Register();
        MarlowSyStore::MainPage_MTGAPO20::Register();
        MarlowSyStore::MainPage_MTGAPO18::Register();
        MarlowSyStore::MainPage_MTGAPO22::Register();
        impl::register_app_command("navigate", &NavigateCommand);
    });
}

}  // namespace

// MainPage has to be registered here, before InitializeWindow navigates to it by its type name.
// The event handlers capture this, and the token of the unhandled-error event is kept for the
// destructor.
App::App() {
    _contentLoaded = true;
    Logger::Setup(kLoggerName);
    xaml::PageRegistry::Register(MainPage::kTypeName, [] { return MainPage::Create(); });
    RegisterPages();
    Suspending([this](IInspectable const& sender, SuspendingEventArgs const& args) { OnSuspending(sender, args); });
    unhandledToken = Core::CoreApplication::UnhandledErrorDetected(
        [this](IInspectable const& sender, Core::UnhandledErrorDetectedEventArgs const& args) {
            CoreApplication_UnhandledErrorDetected(sender, args);
        });
}

// The event belongs to the static CoreApplication and outlives this object; left subscribed, its
// handler would use a dangling this.
App::~App() { Core::CoreApplication::UnhandledErrorDetected(unhandledToken); }

// Returned by value and copied under the lock, so the caller keeps its own handle even if a
// cancellation sets the shared one to null right afterwards.
AppServiceConnection App::Connection() {
    std::lock_guard guard(g_connectionLock);
    return g_connection;
}

void App::Connection(AppServiceConnection const& connection) {
    std::lock_guard guard(g_connectionLock);
    g_connection = connection;
}

// The previous state is only logged; nothing is restored from it. The window gets its content
// before it is activated.
void App::OnLaunched(LaunchActivatedEventArgs const& args) {
    Logger::Info("OnLaunched begin - PreviousState: " + StateName(args.PreviousExecutionState()));
    InitializeWindow();
    Logger::Info("OnLaunched rootFrame.Content:" + Bool(rootFrame && rootFrame->Content()));
    xaml::Window::Current()->Activate();
    Logger::Info("OnLaunched end");
}

void App::OnActivated(IActivatedEventArgs const& args) {
    Logger::Info("App.OnActivated begin - Kind: " + KindName(args.Kind()));
    Application::OnActivated(args);
    InitializeWindow();
    xaml::Window::Current()->Activate();
    Logger::Info("App.OnActivated end");
}

// Can be called repeatedly: an existing frame is kept, and one that already has content is not
// navigated again, so a second activation leaves the user's page in place.
void App::InitializeWindow() {
    auto window = xaml::Window::Current();
    // The cast gives null both for an empty window and for content that is not a Frame; in either
    // case a new frame becomes the window's content below.
    if (!rootFrame) rootFrame = std::dynamic_pointer_cast<xaml::Frame>(window->Content());
    Logger::Info("InitializeWindow rootFrame:" + Bool(rootFrame != nullptr));
    if (!rootFrame) {
        rootFrame = std::make_shared<xaml::Frame>();
        // Attached before the first Navigate, so that a failure to load MainPage itself is
        // reported too.
        rootFrame->NavigationFailed(&App::OnNavigationFailed);
        window->Content(rootFrame);
    }
    if (!rootFrame->Content()) {
        Logger::Info("InitializeWindow: Navigate to MainPage");
        rootFrame->Navigate({MainPage::kTypeName});
    }
}

void App::OnNavigationFailed(IInspectable const&, xaml::NavigationFailedEventArgs const& args) {
    const hstring name = args.SourcePageType().Name;
    Logger::Error("OnNavigationFailed: " + to_string(name));
    // Throwing is what makes the failure visible: when nothing catches it, it arrives at
    // CoreApplication_UnhandledErrorDetected, which shows this text in its dialog.
    throw hresult_error(E_FAIL, u"Failed to load Page " + name);
}

void App::OnSuspending(IInspectable const&, SuspendingEventArgs const& args) {
    Logger::Info("OnSuspending");
    auto deferral = args.SuspendingOperation().GetDeferral();
    deferral.Complete();  // nothing is saved
    Logger::Info("OnSuspending: End");
}

void App::OnBackgroundActivated(BackgroundActivatedEventArgs const& args) {
    Logger::Info("OnBackgroundActivated. If On UI thread:" + Bool(IsOnUIThread()));
    try {
        Application::OnBackgroundActivated(args);
        auto task = args.TaskInstance();
        const auto details = task.AppServiceTriggerDetails();
        // A trigger other than an app service has no details. Returning without a deferral lets
        // the task end as soon as this method does.
        if (!details) return;
        // Only this package's own bridge is served: another caller gets no deferral, and its
        // connection is closed.
        if (!MarlowSyStore::IsOwnPackageCaller(*details)) {
            Logger::Warn("OnBackgroundActivated: refused caller:" + to_string(details->CallerPackageFamilyName()));
            if (auto connection = details->AppServiceConnection()) connection.Close();
            return;
        }
        {
            // Without the deferral the task would end when this method returns, and the connection
            // with it. The lock covers only the store, because CleanupDeferral takes the same
            // non-recursive mutex.
            std::lock_guard guard(deferralLock);
            appServiceDeferral = task.GetDeferral();
        }
        Logger::Info("OnBackgroundActivated: Get deferral");
        // Hooked before the connection is published, so the code that clears it is in place first.
        task.Canceled([this](IBackgroundTaskInstance const& sender, BackgroundTaskCancellationReason reason) {
            OnTaskCanceled(sender, reason);
        });
        const AppServiceConnection connection = details->AppServiceConnection();
        // Stored twice: here for App::Connection, and below for the slots that App_Connection::Get
        // reads.
        Connection(connection);
        Logger::Info("OnBackgroundActivated Connection:" + Bool(static_cast<bool>(connection)));
        MarlowSyStore::BridgeConnection::SetApp_Connection(connection);
    } catch (...) {
        Logger::Error("OnBackgroundActivated Exception: " + ErrorText(std::current_exception()));
        // A failed activation must not keep the task alive; if no deferral is held, this does
        // nothing.
        CleanupDeferral();
    }
}

void App::OnTaskCanceled(IBackgroundTaskInstance const&, BackgroundTaskCancellationReason reason) {
    Logger::Info("OnTaskCanceled - Reason: " + ReasonName(reason));
    // Not awaited: the exit request is written before it first waits, over the connection
    // that is still set.
    MarlowSyStore::BridgeConnection::AppBridge_Exit();
    Logger::Info("OnTaskCanceled AppBridge_Exit");
    MarlowSyStore::App_Connection::SetAll(nullptr);
    Connection(nullptr);
    // Last, because completing the deferral tells the platform that the task's work is over.
    CleanupDeferral();
}

void App::CleanupDeferral() {
    std::optional<BackgroundTaskDeferral> deferral;
    {
        std::lock_guard guard(deferralLock);
        // Swapping the deferral out under the lock means that, of two concurrent callers, one gets
        // it and the other finds it empty, so it is completed once. Complete then runs outside the
        // lock.
        deferral.swap(appServiceDeferral);
    }
    if (!deferral) return;
    deferral->Complete();
    Logger::Info("CleanupDeferral: deferral End");
}

bool App::HoldsDeferral() const {
    std::lock_guard guard(deferralLock);
    return appServiceDeferral.has_value();
}

fire_and_forget App::CoreApplication_UnhandledErrorDetected(IInspectable, Core::UnhandledErrorDetectedEventArgs args) {
    hstring message;
    try {
        // Propagate rethrows the stored error, which is how its message is obtained for the
        // dialog.
        args.UnhandledError().Propagate();
    } catch (...) {
        // Caught here, the error does not end the app.
        message = to_hresult_error(std::current_exception()).message();
    }
    Windows::UI::Popups::MessageDialog dialog(message, kErrorTitle);
    try {
        co_await dialog.ShowAsync();
    } catch (hresult_error const&) {
        // The app closed with the dialog open.
    }
}

bool App::IsOnUIThread() {
    const auto window = Windows::UI::Core::CoreWindow::GetForCurrentThread();
    // A thread without a CoreWindow gives null, and the test stops there with false before
    // touching the dispatcher.
    return window && window.Dispatcher().HasThreadAccess();
}

// Start returns when the app has ended, so the logger is shut down after the app's closing
// messages. An hresult_error that leaves Start gives exit code 1, a normal end 0.
int Program::Main(int, char**) {
    try {
        winrt::Windows::UI::Xaml::Application::Start([] { return std::make_shared<App>(); });
    } catch (hresult_error const& e) {
        std::fprintf(stderr, "MarlowApp: %s\n", to_string(e.message()).c_str());
        Logger::Shutdown();
        return 1;
    }
    Logger::Shutdown();
    return 0;
}

}  // namespace MarlowApp
