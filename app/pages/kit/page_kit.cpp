/*
 * Gives settings pages their common behaviour: a one-time markup load, the looks of tab and reset
 * buttons, the fit to the design size, application lifetime subscriptions and a registry of page
 * classes. The button helpers keep no state of their own; they write the page's highlighted
 * control and redraw its image, so the look after a release depends on what the last enter or exit
 * left there. The registry is a mutex-guarded map that RegisterPage fills, FindPage reads and
 * ForgetPages empties, in step with the frame's registry. The coroutines collect driver words and
 * endpoint lists into the fields that a navigation carries.
 */
#include "page_kit.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

using namespace winrt;
using namespace winrt::Windows::Foundation;

namespace MarlowSyStore::kit {

void LoadMarkup(xaml::FrameworkElement& page, bool& contentLoaded, const char16_t* uri) {
    if (contentLoaded) return;
    // Set before the load, so a call that comes in while the markup is still loading returns at
    // once.
    contentLoaded = true;
    xaml::LoadComponent(std::static_pointer_cast<xaml::FrameworkElement>(page.shared_from_this()), Uri(uri),
                        xaml::ComponentResourceLocation::Nested);
}

fire_and_forget StartBody(std::shared_ptr<void> keep, std::function<IAsyncAction()> body) {
    // The body is taken by value too, so the lambda and its captures live in this coroutine's
    // frame until the awaited action ends; a captured raw `this` relies on the owner held here.
    auto held = std::move(keep);
    co_await body();
}

IAsyncOperation<bool> SendSetting(SettingsPageBase& page, Windows::Devices::Custom::IOControlCode code,
                                  Windows::Storage::Streams::Buffer input, Windows::Storage::Streams::Buffer* inputField) {
    auto self = page.shared_from_this();
    if (!page.m_CustomDevice()) co_return false;
    try {
        co_await page.Request(code, input, 0, inputField, nullptr);
        co_return true;
    } catch (...) {
        co_return false;
    }
}

void TabPressed(SettingsPageBase& page, std::int32_t tab) {
    page.m_HighlightControl = tab;
    page.SwitchImages(tab, eOnHl, false);
}

void TabReleased(SettingsPageBase& page, std::int32_t tab) {
    page.m_HighlightControl = tab;
    page.SwitchImages(tab, eOffHl, false);
}

void ResetPressed(SettingsPageBase& page, std::int32_t button) {
    page.m_HighlightControl = button;
    page.SwitchImages(button, eOn, false);
}

void ResetReleased(SettingsPageBase& page, std::int32_t button) {
    // Pressing marks the button as highlighted and leaving clears the mark. A release over the
    // button therefore draws eOffHl, while a release after the pointer has left draws eOff.
    page.SwitchImages(button, page.m_HighlightControl == button ? eOffHl : eOff, false);
}

void ResetEntered(SettingsPageBase& page, std::int32_t button, bool pressed) {
    page.m_HighlightControl = button;
    page.SwitchImages(button, pressed ? eOn : eOffHl, false);
}

void ResetExited(SettingsPageBase& page, std::int32_t button) {
    page.m_HighlightControl = eNon;
    page.SwitchImages(button, eOff, false);
}

void FitCentering(xaml::FrameworkElement* centering, xaml::FrameworkElement* background, double w, double h,
                  double fullHeight) {
    if (centering) {
        centering->Width(std::min(w, kDesignWidth));
        centering->Height(std::min(h, kDesignHeight));
    }
    if (background) {
        background->Width(w);
        background->Height(h);
        // Replaces the height set just above. With fullHeight 678, a width of 425 gives 425 * 678
        // / 850 = 339, and a width of 1700 gives 1356, cut to 678.
        background->Height(std::min(w * fullHeight / kDesignWidth, fullHeight));
    }
}

void SizeChanged(SettingsPageBase& page, xaml::FrameworkElement* centering, xaml::FrameworkElement* background,
                 xaml::SizeChangedEventArgs const& args, hstring const& state) {
    FitCentering(centering, background, args.NewSize().Width, args.NewSize().Height);
    xaml::VisualStateManager::GoToState(std::static_pointer_cast<xaml::FrameworkElement>(page.shared_from_this()), state, false);
}

void AppLifetimeHooks::Attach(SuspendingHandler suspending, ResumingHandler resuming) {
    Detach();
    auto app = Windows::UI::Xaml::Application::Current();
    if (!app) return;
    app_ = app;
    if (suspending) suspending_ = app->Suspending(std::move(suspending));
    if (resuming) resuming_ = app->Resuming(std::move(resuming));
}

void AppLifetimeHooks::Detach() {
    auto app = app_.lock();
    if (app) {
        // A zero token marks a handler that was not added. The tokens are cleared below, so a
        // second Detach, such as the destructor's, removes nothing twice.
        if (suspending_.value) app->Suspending(suspending_);
        if (resuming_.value) app->Resuming(resuming_);
    }
    suspending_ = {};
    resuming_ = {};
    app_.reset();
}

namespace {

struct Pages {
    std::mutex lock;
    std::map<hstring, PageEntry> entries;
};

Pages& pages() {
    static Pages p;
    return p;
}

}  // namespace

void RegisterPage(PageEntry entry, xaml::PageRegistry::Factory factory) {
    xaml::PageRegistry::Register(entry.typeName, std::move(factory));
    auto& p = pages();
    std::lock_guard guard(p.lock);
    // The key is copied out so that it does not depend on the entry, which the same call moves
    // from. A second registration of a name replaces the first.
    const hstring name = entry.typeName;
    p.entries.insert_or_assign(name, std::move(entry));
}

const PageEntry* FindPage(hstring const& typeName) {
    auto& p = pages();
    std::lock_guard guard(p.lock);
    auto it = p.entries.find(typeName);
    // Points into a map node, so it stays valid after the lock is released and while other pages
    // are added, until ForgetPages clears the map.
    return it == p.entries.end() ? nullptr : &it->second;
}

void ForgetPages() {
    auto& p = pages();
    std::lock_guard guard(p.lock);
    // A name without a factory is one the frame cannot make.
    for (auto const& [name, entry] : p.entries) xaml::PageRegistry::Register(name, nullptr);
    p.entries.clear();
}

IAsyncOperation<DeviceCollection> ListEndpoints(bool render) {
    using Windows::Devices::Enumeration::DeviceInformation;
    using Windows::Media::Devices::MediaDevice;
    DeviceCollection list = single_threaded_observable_vector<IInspectable>();
    // A local, not a temporary inside the co_await (which GCC 12 destroys twice).
    const hstring selector = render ? MediaDevice::GetAudioRenderSelector() : MediaDevice::GetAudioCaptureSelector();
    const auto found = co_await DeviceInformation::FindAllAsync(selector);
    for (auto const& info : found)
        if (!DeviceWatcherHelper::IsRelay(info.Name())) list.Append(IInspectable(std::make_shared<DeviceInformationDisplay>(info)));
    co_return list;
}

IAsyncOperation<NavigateFields> MeetingTabFields(Windows::ApplicationModel::AppService::AppServiceConnection connection) {
    NavigateFields fields;
    // Without a connection the four words keep their defaults, and the endpoint lists below are
    // still collected.
    if (connection) {
        const AppServiceCustomDevice device(connection);
        const auto word = [&device](Windows::Devices::Custom::IOControlCode const& code) -> IAsyncOperation<std::uint32_t> {
            Windows::Storage::Streams::Buffer output(4);
            // Cleared first, so bytes the driver does not write read as 0. A result of 0 can mean
            // either a failed request or a real zero.
            std::memset(output.data(), 0, 4);
            co_return co_await device.TrySendIOControlAsync(code, nullptr, output) ? ReadWord(output) : 0u;
        };
        fields.iDrvGen = static_cast<std::int32_t>(co_await word(UmdfDriverAccess::MSY_GET_SYDRV_GENERATION));
        fields.uiFunction = co_await word(UmdfDriverAccess::MSY_GET_FUNCTION);
        fields.iMicGen = static_cast<std::int32_t>(co_await word(UmdfDriverAccess::MSY_GET_GENERATION_MIC));
        fields.uiFunctionMic = co_await word(UmdfDriverAccess::MSY_GET_FUNCTION_MIC);
    }
    fields.resultCollectionMic = co_await ListEndpoints(false);
    fields.resultCollectionSpeaker = co_await ListEndpoints(true);
    co_return fields;
}

}  // namespace MarlowSyStore::kit
