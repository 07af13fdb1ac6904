// The settings page frame: what every settings page shares. Its link to the control driver
// (found through the custom-device selector, then tunnelled over the bridge's connection), the
// 200 ms poll with its re-entry guard, the parameter record under its lock, the controls drawn
// as stacks of images, the failure latch that disables the page, and the tabs that move between
// pages with a NavigateParam. Everything runs on the page's UI thread.
#pragma once

#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "app_connection.h"
#include "app_service_custom_device.h"
#include "device_watcher_helper.h"
#include "umdf_driver_access.h"
#include "winrt/timing.h"
#include "xaml/xaml.h"

namespace MarlowSyStore {

// The looks of a control (shared by all pages).
enum eCtrlState : std::int32_t { eOn = 0, eOff = 1, eOnHl = 2, eOffHl = 3, ePOff = 4, eControlsStateStateEnd = 5 };

// The drawable controls every page begins with; each page continues the list with its own.
enum eFrameCtrls : std::int32_t { eNon = 0, eSpeakerBtn = 1, eHeadphonesBtn = 2, eMeetingBtn = 3 };

enum eHeadphonesMode : std::uint32_t { eSpeakerMode = 0, eHeadphonesModeOn = 1 };

// The fields of every page's NavigateParam, in their order.
struct NavigateFields {
    bool bHeadphonesMode = false;  // the move was made because headphones came or went
    std::int32_t iDrvGen = 0;
    DeviceCollection resultCollectionMic{nullptr};
    DeviceCollection resultCollectionSpeaker{nullptr};
    std::int32_t iMicGen = 0;
    std::uint32_t uiFunction = 0;
    std::uint32_t uiFunctionMic = 0;
    bool bKeyboard = false;
    bool bMute = false;
};

// The navigation parameter of the page type Page: every page declares its own through this
// template (Page::kNavigateParamName, its full type name; Page::kNavigateBeamforming, whether
// the record ends with bBeamforming).
template <class Page, bool Beamforming = Page::kNavigateBeamforming>
struct NavigateParam : NavigateFields {};
template <class Page>
struct NavigateParam<Page, true> : NavigateFields {
    bool bBeamforming = false;
};

// Takes a semaphore's slot for a scope: released however the scope ends.
class SemaphoreGuard {
public:
    explicit SemaphoreGuard(winrt::System::Threading::SemaphoreSlim semaphore) : semaphore_(std::move(semaphore)) {}
    ~SemaphoreGuard() {
        if (held_) semaphore_.Release();
    }
    SemaphoreGuard(const SemaphoreGuard&) = delete;
    SemaphoreGuard& operator=(const SemaphoreGuard&) = delete;
    // Call after the awaited WaitAsync has completed.
    void Held() { held_ = true; }

private:
    winrt::System::Threading::SemaphoreSlim semaphore_;
    bool held_ = false;
};

// The little-endian 32-bit word at `offset` of a buffer (0 when the buffer is shorter), and a
// buffer holding one word.
std::uint32_t ReadWord(winrt::Windows::Storage::Streams::Buffer const& buffer, std::uint32_t offset = 0);
winrt::Windows::Storage::Streams::Buffer WordBuffer(std::uint32_t value);

// The frame's part that does not depend on the page's record type.
class SettingsPageBase : public soundry::xaml::Page {
public:
    using IInspectable = winrt::Windows::Foundation::IInspectable;
    using IAsyncAction = winrt::Windows::Foundation::IAsyncAction;
    using Buffer = winrt::Windows::Storage::Streams::Buffer;
    using UIElementPtr = std::shared_ptr<soundry::xaml::UIElement>;
    using hstring = winrt::hstring;

    static constexpr std::chrono::milliseconds kPollInterval{200};

    // Navigation cache Required: a page that is shown again is the same instance.
    explicit SettingsPageBase(ConnectionSlot slot);
    ~SettingsPageBase() override;

    // ---- Device access -------------------------------------------------------------------
    // The page's tunnel (a static on the speaker page, the page's own on every other).
    virtual std::shared_ptr<AppServiceCustomDevice>& m_CustomDevice() = 0;
    AppServiceCustomDevice::AppServiceConnection App_Connection() const { return MarlowSyStore::App_Connection::Get(m_Slot); }
    IAsyncAction Initialize();
    IAsyncAction CreateDeviceAccessInstance();

    // ---- Timer and poll ------------------------------------------------------------------
    virtual void Page_Loaded(IInspectable const& sender, soundry::xaml::RoutedEventArgs const& args);
    virtual void Page_Unloaded(IInspectable const& sender, soundry::xaml::RoutedEventArgs const& args);
    virtual void Page_SizeChanged(IInspectable const& sender, soundry::xaml::SizeChangedEventArgs const& args) {}
    // The page root's three events (SizeChanged, Loaded, Unloaded, in that order), subscribed
    // once for the page's life: what Connect does for connection id 1.
    void ConnectRoot();
    void SetTimer();
    winrt::fire_and_forget m_RegWatchTimer_Tick(IInspectable sender, IInspectable args);

    // ---- Drawing ---------------------------------------------------------------------------
    // Shows the images of one control for one look; before the first tick only when forced.
    // A page with layers of its own draws them itself (the tabs stay the frame's).
    virtual void SwitchImages(std::int32_t control, eCtrlState state, bool force = false);
    void setVisibilityTabBtnSpeaker(bool ponOn, bool ponOff, bool ponHl, bool poffOn, bool poffOff, bool poffHl);
    void setVisibilityTabBtnHeadphones(bool ponOn, bool ponOff, bool ponHl, bool poffOn, bool poffOff, bool poffHl);
    virtual void setVisibilityTabBtnMeeting(bool ponOn, bool ponOff, bool ponHl, bool poffOn, bool poffOff, bool poffHl);

    // Highlight handling: the control under the pointer is drawn highlighted (selected or not).
    void HighlightEntered(std::int32_t control, bool selected);
    void HighlightExited(std::int32_t control, bool selected);
    // A button that acts on press is drawn on while pressed; its handlers also get the events
    // the button marks handled.
    void RegisterPressRelease(UIElementPtr const& element, std::int32_t control);

    // ---- Failure path ----------------------------------------------------------------------
    // Once per failure: disables (or enables) the page's input controls and redraws the power.
    void SetAllControlState(bool enabled);
    // After a successful read that follows a failure: the controls again, the latch clear.
    void RecoverControls();

    // ---- Requests --------------------------------------------------------------------------
    // One control request: new buffers of the request's sizes kept in the given fields; fails
    // as the tunnel does. Null without a device (nothing sent).
    winrt::Windows::Foundation::IAsyncOperation<bool> Request(winrt::Windows::Devices::Custom::IOControlCode code,
                                                              Buffer input, std::uint32_t outputSize, Buffer* inputField,
                                                              Buffer* outputField);

    // ---- State -----------------------------------------------------------------------------
    hstring m_CustomDeviceId;
    winrt::Windows::UI::Xaml::DispatcherTimer m_RegWatchTimer{nullptr};
    bool m_IsTimerCalled = false;
    bool m_bIsFailed = false;
    bool m_bIsFirstCall = true;
    bool m_CreatedDeviceAccessInstance = false;
    std::int32_t m_DrvGen = 0, m_MicGen = 0;
    std::uint32_t m_uFunction = 0, m_uFunctionMic = 0;
    bool m_bKeyboard = false, m_bMute = false, m_bBeamforming = false;
    winrt::System::Threading::SemaphoreSlim m_SemaphoreUI{1, 1};
    std::int32_t m_HighlightControl = eNon;
    DeviceCollection resultCollectionMic = winrt::single_threaded_observable_vector<IInspectable>();
    DeviceCollection resultCollectionSpeaker = winrt::single_threaded_observable_vector<IInspectable>();

protected:
    // ---- What each page gives the frame --------------------------------------------------
    // The page's own resets on arrival.
    virtual void ResetOnNavigation() {}
    // A parameter that is not the page's NavigateParam.
    virtual void OnOtherParameter(IInspectable const& parameter) {}
    // Put the controls into their start look.
    virtual void InitArrangeCtrls() {}
    // Awaited by Initialize between the controls and the device search (the speaker page's
    // wait for the connection).
    virtual IAsyncAction BeforeDeviceAccess();
    // Awaited by Initialize after the device search (a meeting page's endpoint listings).
    virtual IAsyncAction AfterDeviceAccess();
    // The device search itself failed (not: found nothing).
    virtual void OnDeviceAccessFailed() {}
    virtual void ApplyDrvGeneration() {}
    virtual void ChangePowerButtonEnabled(bool isOn) {}
    // The first tick's capability reads, then what it shows and fits.
    virtual IAsyncAction ReadCapabilities();
    // What the first tick does after its reads: by default shows the content, applies the
    // generation and fits the background.
    virtual void FirstTickShown();
    virtual void ShowPageContent() {}
    virtual void FitBackground() {}
    // The tick's reads, and what follows them (a move to another page).
    virtual IAsyncAction PollReads();
    virtual IAsyncAction AfterPollReads();
    // Around a tick's work: awaited once the guard has let it through, before m_IsTimerCalled
    // is set (a page's UI semaphore), and called when the work ends, however it ends.
    virtual IAsyncAction TickEnter();
    virtual void TickLeave() {}
    // The input controls that the failure path switches.
    virtual std::vector<UIElementPtr> InputControls() { return {}; }
    // The image name prefix of a control ("btn_music": btn_music_on, _off, _on_off_hilight,
    // _poff); empty for none.
    virtual std::string ImagePrefix(std::int32_t control) const { return {}; }
    // A tab's image prefix ("btn_tab_speaker": _pon_on ... _poff_hilight) and whether its
    // effect runs (its pon set is shown).
    virtual std::string TabPrefix(std::int32_t tab) const;
    virtual bool TabEffectRunning(std::int32_t tab) const { return false; }

    // The frame's part of OnNavigatedTo, around the page's NavigateParam (null when the
    // parameter is none).
    void NavigatedTo(soundry::xaml::NavigationEventArgs const& e, NavigateFields const* param, bool const* beamforming);
    // Fills a NavigateParam from the page's members.
    void FillNavigateFields(NavigateFields& param, bool bHeadphonesMode) const;
    // Navigates the page's frame and activates the window; false when the navigation failed.
    bool NavigateFrame(hstring const& pageType, IInspectable const& parameter);

    UIElementPtr Named(std::string const& name) const;

private:
    void SetTabImages(std::string const& prefix, bool ponOn, bool ponOff, bool ponHl, bool poffOn, bool poffOff, bool poffHl);
    winrt::fire_and_forget StartInitialize();
    ConnectionSlot m_Slot;
    winrt::event_token m_TickToken{};
    winrt::event_token m_LoadedToken{}, m_UnloadedToken{}, m_SizeChangedToken{};
    bool m_RootConnected = false;
};

// The frame for a page type: its record under lockObject, its NavigateParam, its tunnel.
template <class Derived, class RegAllParameters, bool StaticCustomDevice = false>
class SettingsPage : public SettingsPageBase {
public:
    using SettingsPageBase::SettingsPageBase;

    std::shared_ptr<AppServiceCustomDevice>& m_CustomDevice() override {
        if constexpr (StaticCustomDevice) return s_CustomDevice;
        else return m_OwnCustomDevice;
    }

    // A copy of the record taken under lockObject; a whole record stored under it.
    RegAllParameters m_LockedRegAllParams() const {
        std::lock_guard guard(lockObject);
        return m_RegAllParams;
    }
    void m_LockedRegAllParams(RegAllParameters const& value) {
        std::lock_guard guard(lockObject);
        m_RegAllParams = value;
    }

    void OnNavigatedTo(soundry::xaml::NavigationEventArgs const& e) override {
        const auto* param = winrt::try_unbox<NavigateParam<Derived>>(e.Parameter());
        const bool* beamforming = nullptr;
        if constexpr (Derived::kNavigateBeamforming)
            if (param) beamforming = &param->bBeamforming;
        NavigatedTo(e, param, beamforming);
    }

    // A tab's move: the target's NavigateParam from this page's members.
    template <class Target>
    bool NavigateToPage(bool bHeadphonesMode = false) {
        NavigateParam<Target> param;
        FillNavigateFields(param, bHeadphonesMode);
        if constexpr (Target::kNavigateBeamforming) param.bBeamforming = m_bBeamforming;
        return NavigateFrame(hstring(Target::kTypeName), winrt::box_value(param));
    }

protected:
    mutable std::mutex lockObject;
    RegAllParameters m_RegAllParams{};

private:
    static inline std::shared_ptr<AppServiceCustomDevice> s_CustomDevice;
    std::shared_ptr<AppServiceCustomDevice> m_OwnCustomDevice;
};

}  // namespace MarlowSyStore

// Every page's NavigateParam is boxed under the page's own full type name.
template <class Page, bool B>
struct winrt::impl::record_name<MarlowSyStore::NavigateParam<Page, B>> {
    static constexpr std::u16string_view value = Page::kNavigateParamName;
};
