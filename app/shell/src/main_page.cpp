/*
 * Shows the speaker page in the inner frame and starts the bridge process, as two coroutines that
 * do not wait for each other. Create loads the markup, which hands the named elements to Connect,
 * so MarlowUI is set before OnNavigatedTo queues the inner navigation. The Loaded event starts the
 * delayed launch on its own path.
 */
#include "main_page.h"

#include "app.h"
#include "logger.h"
#include "winrt/package.h"
#include "winrt/timing.h"

using namespace winrt;
using namespace winrt::Windows::Foundation;
using CorvelShellExtension::Logger;
namespace xaml = soundry::xaml;

namespace MarlowApp {

MainPage::MainPage() {
    Logger::Info("MainPage!!");
    loadedToken = Loaded([this](IInspectable const& sender, xaml::RoutedEventArgs const& args) { OnMainPageLoaded(sender, args); });
}

// Two steps, because InitializeComponent calls shared_from_this, which throws until a shared_ptr
// owns the page; the constructor could not do it.
std::shared_ptr<MainPage> MainPage::Create() {
    auto page = std::make_shared<MainPage>();
    page->InitializeComponent();
    return page;
}

void MainPage::InitializeComponent() {
    if (_contentLoaded) return;
    _contentLoaded = true;
    xaml::LoadComponent(std::static_pointer_cast<xaml::FrameworkElement>(shared_from_this()), Uri(u"ms-appx:///MainPage.xaml"),
                        xaml::ComponentResourceLocation::Application);
}

void MainPage::Connect(std::int32_t, IInspectable const& target) {
    auto* object = target.as_object<xaml::DependencyObject>();
    if (!object) return;
    const std::string& name = object->markup_name;
    // Matched by markup name, not by connection id: an element renamed in MainPage.xaml would
    // leave its member null.
    if (name == "ContentGrid") ContentGrid = xaml::as<xaml::Grid>(target);
    else if (name == "frameScrollContainer") frameScrollContainer = xaml::as<xaml::ScrollViewer>(target);
    else if (name == "GridContent") GridContent = xaml::as<xaml::Grid>(target);
    else if (name == "MarlowUI") {
        MarlowUI = xaml::as<xaml::Frame>(target);
        // The settings pages' navigation failures take the app's failure path.
        MarlowUI->NavigationFailed(&App::OnNavigationFailed);
    }
}

fire_and_forget MainPage::OnMainPageLoaded(IInspectable, xaml::RoutedEventArgs) {
    // Keeps the page alive across the delay and the launch.
    auto self = shared_from_this();
    try {
        Logger::Info("MainPage Loaded");
        co_await System::Threading::Tasks::Task::Delay(kLaunchDelay);
        Logger::Info("LaunchFullTrustProcessForCurrentAppAsync");
        co_await Windows::ApplicationModel::FullTrustProcessLauncher::LaunchFullTrustProcessForCurrentAppAsync();
    } catch (...) {
        // No retry: the speaker page's wait for the connection times out with its dialog.
        Logger::Info("OnMainPageLoaded Exception:" + winrt::to_string(to_hresult_error(std::current_exception()).message()));
    }
}

void MainPage::OnNavigatedTo(xaml::NavigationEventArgs const& e) {
    Page::OnNavigatedTo(e);
    NavigateToSpeakerPage();
}

fire_and_forget MainPage::NavigateToSpeakerPage() {
    auto self = shared_from_this();
    // Queued on the dispatcher, so the navigation runs after the current UI work. If it throws,
    // the log line after the await is skipped.
    co_await xaml::Window::Current()->Dispatcher().RunAsync(Windows::UI::Core::CoreDispatcherPriority::Normal, [this] {
        Logger::Info("Navigate To MainPage_SP");
        MarlowUI->Navigate({kSpeakerPage}, box_value(true));
    });
    Logger::Info("OnNavigatedTo");
}

void MainPage::OnNavigatedFrom(xaml::NavigationEventArgs const& e) {
    Page::OnNavigatedFrom(e);
    // Passing the token unsubscribes the handler, so loading this page again would not launch the
    // bridge a second time.
    Loaded(loadedToken);
    Logger::Info("OnNavigatedFrom");
}

}  // namespace MarlowApp
