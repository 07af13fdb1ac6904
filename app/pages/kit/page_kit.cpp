#include "page_kit.h"

#include <algorithm>
#include <map>
#include <mutex>

using namespace winrt;
using namespace winrt::Windows::Foundation;

namespace MarlowSyStore::kit {

void LoadMarkup(xaml::FrameworkElement& page, bool& contentLoaded, const char16_t* uri) {
    if (contentLoaded) return;
    contentLoaded = true;
    xaml::LoadComponent(std::static_pointer_cast<xaml::FrameworkElement>(page.shared_from_this()), Uri(uri),
                        xaml::ComponentResourceLocation::Nested);
}

fire_and_forget StartBody(std::shared_ptr<void> keep, std::function<IAsyncAction()> body) {
    auto held = std::move(keep);
    co_await body();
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
    const hstring name = entry.typeName;
    p.entries.insert_or_assign(name, std::move(entry));
}

const PageEntry* FindPage(hstring const& typeName) {
    auto& p = pages();
    std::lock_guard guard(p.lock);
    auto it = p.entries.find(typeName);
    return it == p.entries.end() ? nullptr : &it->second;
}

}  // namespace MarlowSyStore::kit
