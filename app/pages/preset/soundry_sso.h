// The sound-preset page Soundry_SSO, shown in the speaker page's preset frame: the driver's
// sound-setting presets in a drop-down list and the DEQ effect's toggle. Its 200 ms poll
// rebuilds the list when the driver's presets change and writes the user's choices back (the
// handlers only record them).
#pragma once

#include <string_view>

#include "custom_device_access.h"
#include "page_kit.h"

namespace MarlowSyStore {

class MainPage_SP;

class Soundry_SSO final : public soundry::xaml::Page, public soundry::xaml::IComponentConnector {
public:
    using IInspectable = winrt::Windows::Foundation::IInspectable;
    using IAsyncAction = winrt::Windows::Foundation::IAsyncAction;
    using RoutedEventArgs = soundry::xaml::RoutedEventArgs;
    static constexpr const char16_t* kTypeName = u"MarlowSyStore.Soundry_SSO";
    static constexpr const char16_t* kMarkupUri = u"ms-appx:///MarlowSyStore/Soundry_SSO.xaml";

    enum eCtrls : std::int32_t { eNon = 0, ePowerBtn = 1, eControlsEnd = 2 };

    Soundry_SSO();
    ~Soundry_SSO() override;
    static std::shared_ptr<Soundry_SSO> Create();
    static void Register();

    winrt::hstring runtime_class_name() const override { return kTypeName; }
    void InitializeComponent();
    void Connect(std::int32_t connectionId, IInspectable const& target) override;
    IInspectable GetBindingConnector(std::int32_t, IInspectable const&) override { return nullptr; }

    void OnNavigatedTo(soundry::xaml::NavigationEventArgs const& e) override;
    void Initialize();
    void Page_Loaded(IInspectable const& sender, RoutedEventArgs const& e);
    IAsyncAction Page_Loaded_Body();
    void Page_Unloaded(IInspectable const& sender, RoutedEventArgs const& e);
    void Page_SizeChanged(IInspectable const& sender, soundry::xaml::SizeChangedEventArgs const& e);
    void SetTimer();
    IAsyncAction CreateDeviceAccessInstance();
    winrt::fire_and_forget m_RegWatchTimer_Tick(IInspectable sender, IInspectable args);
    IAsyncAction Tick();

    // ---- Handlers -------------------------------------------------------------------------------
    template <class Args> void location_list_SelectionChanged(IInspectable const&, Args const&) {
        m_CurrentSSOSettingNo = location_list ? location_list->SelectedIndex() : -1;
    }
    template <class Args> void PowerChkbx_Click(IInspectable const&, Args const&) { PowerClicked(); }
    template <class Args> void PowerChkbx_PointerEntered(IInspectable const&, Args const&) { PowerHover(true); }
    template <class Args> void PowerChkbx_PointerExited(IInspectable const&, Args const&) { PowerHover(false); }

    // ---- Called by the speaker page -------------------------------------------------------------
    void ChangePowerState(bool on);
    void ChangeVisualState(bool full);

    // ---- Drawing --------------------------------------------------------------------------------
    // Draws at any time (no first-poll guard).
    void SwitchImages(std::int32_t control, eCtrlState state, bool force = false);
    void ChangePowerButtonEnabled(bool on);
    void SetAllControlState(bool enabled);

    // ---- State ------------------------------------------------------------------------------------
    winrt::Windows::UI::Xaml::DispatcherTimer m_RegWatchTimer{nullptr};
    bool m_IsTimerCalled = false, m_bIsFailed = false, m_bIsInitialized = false;
    std::int32_t m_SSOSettingCount = -1, m_SSOSettingNo = -1, m_CurrentSSOSettingNo = -1, m_DEQEffectOn = -1,
                 m_CurrentDEQEffectOn = -1;
    bool m_IsSyPowerSPOn = false;
    std::int32_t m_HighlightControl = eNon;
    std::weak_ptr<MainPage_SP> m_SoundrySP;

    // ---- Markup elements, in markup order -------------------------------------------------------
#define MARLOW_ELEMENT MARLOW_ELEMENT_FIELD
#include "soundry_sso_elements.def"

private:
    void PowerClicked();
    void PowerHover(bool entered);
    eCtrlState ToggleLook(bool on) const;
    bool HasItems() const { return location_list && location_list->Items().Size() > 0; }
    void EnableControls(bool toggle, bool list);
    // The speaker page's function bit 3: the page is shown but never polls.
    bool Inert() const;
    bool _contentLoaded = false;
    bool m_TickRunning = false;
    winrt::event_token m_TickToken{};
};

}  // namespace MarlowSyStore

// The preset page's parameter, boxed under the page's own type name.
template <>
struct winrt::impl::record_name<MarlowSyStore::kit::SsoNavigateParam> {
    static constexpr std::u16string_view value = u"MarlowSyStore.Soundry_SSO+NavigateParam";
};
