// What every settings page and the registration dialog share in their wiring, beside the page
// frame (settings_page.h): the markup load, the Connect table (connection id -> field, cast,
// events), the entry stub of an awaiting handler, the hover patterns, the size handling of the
// 850 x 678 design, the once-only application Suspending/Resuming subscriptions, and the page
// registry entries that `soundry-sim app navigate` uses.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "settings_page.h"
#include "winrt/application.h"
#include "xaml/markup.h"

namespace MarlowSyStore::kit {

namespace xaml = soundry::xaml;

// The design size of every page's content.
inline constexpr double kDesignWidth = 850, kDesignHeight = 678;

// ---- Markup ----------------------------------------------------------------------------
// InitializeComponent: loads the page's markup once (the "nested" location) into the page.
// Loading calls the page's Connect for every connection id; a failed cast propagates.
void LoadMarkup(xaml::FrameworkElement& page, bool& contentLoaded, const char16_t* uri);

// A page's Connect table: row k binds connection id k + 2 (id 1 is the root, which the page
// handles itself). Each row stores the target, cast to the field's class (an invalid cast when
// the markup has another class there), into the field and subscribes the row's events in order.
template <class Page>
struct ConnectRow {
    std::string_view name;
    void (*bind)(Page& page, winrt::Windows::Foundation::IInspectable const& target);
};

template <class Page>
void ConnectByTable(std::span<const ConnectRow<Page>> rows, Page& page, std::int32_t connectionId,
                    winrt::Windows::Foundation::IInspectable const& target) {
    const std::int64_t index = std::int64_t{connectionId} - 2;
    if (index < 0 || index >= static_cast<std::int64_t>(rows.size())) return;  // not ours: nothing
    rows[static_cast<std::size_t>(index)].bind(page, target);
}

// A row for the field `name` of the page (events subscribed by the statements that follow,
// with `p` the page and `e` the stored element).
#define MARLOW_FIELD(name)                                                                         \
    {#name, [](auto& p, ::winrt::Windows::Foundation::IInspectable const& t) {                     \
         p.name = ::soundry::xaml::as<typename std::decay_t<decltype(p.name)>::element_type>(t); \
     }}
#define MARLOW_FIELD_EVENTS(name, ...)                                                             \
    {#name, [](auto& p, ::winrt::Windows::Foundation::IInspectable const& t) {                     \
         p.name = ::soundry::xaml::as<typename std::decay_t<decltype(p.name)>::element_type>(t); \
         auto& e = *p.name;                                                                        \
         __VA_ARGS__;                                                                              \
     }}

// A page's elements are stated once, in its `<page>_elements.def` table of
//   MARLOW_ELEMENT(class, name[, MARLOW_ON(event, handler)...])
// entries, and expanded twice: into the class's fields and into its Connect table.
//   #define MARLOW_ELEMENT MARLOW_ELEMENT_FIELD      (in the class body)
//   #define MARLOW_ELEMENT MARLOW_ELEMENT_ROW        (in the ConnectRow array)
//   #include "<page>_elements.def"                   (undefines MARLOW_ELEMENT)
#define MARLOW_ELEMENT_FIELD(cls, name, ...) std::shared_ptr<::soundry::xaml::cls> name;
#define MARLOW_ELEMENT_ROW(cls, name, ...)                                                         \
    {#name, [](auto& p, ::winrt::Windows::Foundation::IInspectable const& t) {                     \
         p.name = ::soundry::xaml::as<typename std::decay_t<decltype(p.name)>::element_type>(t); \
         __VA_OPT__(auto& e = *p.name; auto* pp = &p; __VA_ARGS__)                                 \
     }},
// One event of the element `e` of a row, handled by the page's `handler(sender, args)`.
#define MARLOW_ON(event, handler) \
    e.event([pp](::winrt::Windows::Foundation::IInspectable const& s, auto const& a) { pp->handler(s, a); });

// ---- Elements ------------------------------------------------------------------------------
// Shows or collapses an element; a missing one (an older markup) is left alone.
inline void Show(std::shared_ptr<xaml::UIElement> const& element, bool visible) {
    if (element) element->Visibility(visible ? xaml::Visibility::Visible : xaml::Visibility::Collapsed);
}
inline bool IsVisible(std::shared_ptr<xaml::UIElement> const& element) {
    return element && element->Visibility() == xaml::Visibility::Visible;
}

// Starts a handler body at once on the calling (UI) thread; returns at its first pending await.
// The page is kept alive by `keep` while the body runs; what escapes the body is raised on the
// UI thread as the application's unhandled error (the app's error dialog).
winrt::fire_and_forget StartBody(std::shared_ptr<void> keep, std::function<winrt::Windows::Foundation::IAsyncAction()> body);

// ---- Requests -------------------------------------------------------------------------------
// A setting sent to the driver (`input` kept in `inputField`, no answer), the page kept alive
// while it runs: nothing is sent without the device; a failure of the request is dropped.
// True when the request went through, so that the caller's steps that follow it run only then.
winrt::Windows::Foundation::IAsyncOperation<bool> SendSetting(SettingsPageBase& page,
                                                              winrt::Windows::Devices::Custom::IOControlCode code,
                                                              winrt::Windows::Storage::Streams::Buffer input,
                                                              winrt::Windows::Storage::Streams::Buffer* inputField);

// A setting that the poll reads back and a click writes: an answer to a read sent before or
// while the page wrote it is older than the click and must not undo what the click drew.
// `WriteCount` counts the setting's writes twice each (odd while one runs); a read takes
// `Mark()` before it is sent and applies its answer only when `UnchangedSince(mark)`.
class WriteCount {
public:
    // Held for the length of one write (however it ends).
    class Writing {
    public:
        explicit Writing(std::uint32_t& count) : count_(count) { ++count_; }
        Writing(Writing const&) = delete;
        Writing& operator=(Writing const&) = delete;
        ~Writing() { ++count_; }

    private:
        std::uint32_t& count_;
    };
    [[nodiscard]] Writing Begin() { return Writing(count_); }
    std::uint32_t Mark() const { return count_; }
    bool UnchangedSince(std::uint32_t mark) const { return mark == count_ && mark % 2 == 0; }

private:
    std::uint32_t count_ = 0;
};

// ---- Hover patterns ---------------------------------------------------------------------
// 1. Entered/exited: the frame's HighlightEntered/HighlightExited (selected or not).
// 2. A tab that leads away: pressed draws eOnHl, released draws as entering does (eOffHl).
void TabPressed(SettingsPageBase& page, std::int32_t tab);
void TabReleased(SettingsPageBase& page, std::int32_t tab);
// 3. A reset button: on while pressed.
void ResetPressed(SettingsPageBase& page, std::int32_t button);
void ResetReleased(SettingsPageBase& page, std::int32_t button);
void ResetEntered(SettingsPageBase& page, std::int32_t button, bool pressed);
void ResetExited(SettingsPageBase& page, std::int32_t button);

// ---- Size ---------------------------------------------------------------------------------
// CenteringVB at most 850 x 678; BackgroundGrid w x h, then its height min(w * H / 850, H).
void FitCentering(xaml::FrameworkElement* centering, xaml::FrameworkElement* background, double w, double h,
                  double fullHeight = kDesignHeight);
// The generic Page_SizeChanged: the fit, then the visual state without transition.
void SizeChanged(SettingsPageBase& page, xaml::FrameworkElement* centering, xaml::FrameworkElement* background,
                 xaml::SizeChangedEventArgs const& args, winrt::hstring const& state);

// ---- Suspend and resume -------------------------------------------------------------------
// The application's Suspending/Resuming handlers of one page: Attach removes what it added
// before and adds again (one subscription however often the page is entered); Detach removes.
class AppLifetimeHooks {
public:
    using SuspendingHandler =
        std::function<void(winrt::Windows::Foundation::IInspectable const&, winrt::Windows::ApplicationModel::SuspendingEventArgs const&)>;
    using ResumingHandler = std::function<void(winrt::Windows::Foundation::IInspectable const&, winrt::Windows::Foundation::IInspectable const&)>;
    ~AppLifetimeHooks() { Detach(); }
    void Attach(SuspendingHandler suspending, ResumingHandler resuming = nullptr);
    void Detach();

private:
    std::weak_ptr<winrt::Windows::UI::Xaml::Application> app_;
    winrt::event_token suspending_{}, resuming_{};
};

// ---- Pages for navigation -------------------------------------------------------------------
// A page class the app can show, with how to box its NavigateParam from the shared fields.
struct PageEntry {
    winrt::hstring typeName;
    std::function<winrt::Windows::Foundation::IInspectable(NavigateFields const&, bool beamforming)> boxParam;
};
// Registers the page's factory with the frame registry and keeps its entry.
void RegisterPage(PageEntry entry, xaml::PageRegistry::Factory factory);
// The entry of a registered page, or null.
const PageEntry* FindPage(winrt::hstring const& typeName);
// Forgets every page registered here, in the frame registry too (a test's pages end with it).
void ForgetPages();

template <class Page>
PageEntry EntryOf() {
    return {winrt::hstring(Page::kTypeName), [](NavigateFields const& fields, bool beamforming) {
                NavigateParam<Page> param;
                static_cast<NavigateFields&>(param) = fields;
                if constexpr (Page::kNavigateBeamforming) param.bBeamforming = beamforming;
                return winrt::box_value(param);
            }};
}

// ---- What the speaker page's meeting tab hands on ---------------------------------------------
// The endpoints of one side (render: speakers, else microphones) as the shell's watchers list
// them, the relay device left out.
winrt::Windows::Foundation::IAsyncOperation<DeviceCollection> ListEndpoints(bool render);
// The shared NavigateParam fields the meeting tab builds: the four capability words asked
// through the tunnel over `connection` (a word that cannot be read stays 0) and both endpoint
// lists.
winrt::Windows::Foundation::IAsyncOperation<NavigateFields> MeetingTabFields(
    winrt::Windows::ApplicationModel::AppService::AppServiceConnection connection);

// The sound-preset page's parameter: only the speaker page that hosts it.
struct SsoNavigateParam {
    std::shared_ptr<xaml::Page> mainPageSP;
};

}  // namespace MarlowSyStore::kit
