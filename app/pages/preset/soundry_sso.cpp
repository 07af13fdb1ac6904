/*
 * Keeps the preset list and the DEQ toggle in step with the driver by polling. Navigation resets
 * the state, loading the page opens the device and starts the timer, and unloading stops it. Each
 * tick compares the driver's values with the last ones seen (m_SSOSettingNo, m_DEQEffectOn) and
 * redraws on a change, then compares them with the user's choices (m_CurrentSSOSettingNo,
 * m_CurrentDEQEffectOn) and sends what differs. The speaker page's power state, given through
 * ChangePowerState, decides whether the controls can be used at all.
 */
#include "soundry_sso.h"

#include "common/records.h"
#include "main_page_sp.h"

using namespace winrt;
using namespace winrt::Windows::Foundation;
namespace xaml = soundry::xaml;

namespace MarlowSyStore {

using effect_page::Show;

// With Required caching the frame reuses one page instance, so OnNavigatedTo has to reset what an
// earlier visit left behind.
Soundry_SSO::Soundry_SSO() { NavigationCacheMode(xaml::NavigationCacheMode::Required); }

// The tick handler holds a bare this, so it must be removed before the page is gone.
Soundry_SSO::~Soundry_SSO() {
    if (m_RegWatchTimer) {
        m_RegWatchTimer.Stop();
        m_RegWatchTimer.Tick(m_TickToken);
    }
}

std::shared_ptr<Soundry_SSO> Soundry_SSO::Create() {
    auto page = std::make_shared<Soundry_SSO>();
    page->InitializeComponent();
    return page;
}

void Soundry_SSO::Register() { xaml::PageRegistry::Register(kTypeName, [] { return Create(); }); }

void Soundry_SSO::InitializeComponent() { kit::LoadMarkup(*this, _contentLoaded, kMarkupUri); }

void Soundry_SSO::Connect(std::int32_t connectionId, IInspectable const& target) {
    // The rows come from the same .def file that declares the element fields in the class, which
    // keeps the two in step.
    static const kit::ConnectRow<Soundry_SSO> kRows[] = {
#define MARLOW_ELEMENT MARLOW_ELEMENT_ROW
#include "soundry_sso_elements.def"
    };
    if (connectionId == 1) {
        SizeChanged([this](IInspectable const& s, xaml::SizeChangedEventArgs const& a) { Page_SizeChanged(s, a); });
        Loaded([this](IInspectable const& s, RoutedEventArgs const& a) { Page_Loaded(s, a); });
        Unloaded([this](IInspectable const& s, RoutedEventArgs const& a) { Page_Unloaded(s, a); });
    } else {
        kit::ConnectByTable<Soundry_SSO>(kRows, *this, connectionId, target);
    }
    _contentLoaded = true;
}

// ---- Navigation and life ----------------------------------------------------------------------------

void Soundry_SSO::OnNavigatedTo(xaml::NavigationEventArgs const& e) {
    // Clearing these two flags lets polling resume after a failed tick and lets SetAllControlState
    // act again.
    m_IsTimerCalled = false;
    m_bIsFailed = false;
    Page::OnNavigatedTo(e);
    try {
        if (const auto* param = try_unbox<kit::SsoNavigateParam>(e.Parameter())) {
            const auto host = std::dynamic_pointer_cast<MainPage_SP>(param->mainPageSP);
            m_SoundrySP = host;
            if (host) host->SSOFrame(as_inspectable());
        }
        Initialize();
    } catch (...) {
        // the page stays in its reset state
    }
}

// -1 means "not read yet". It differs from any valid driver value, so the first good tick fills
// the list and sets the toggle.
void Soundry_SSO::Initialize() {
    m_SSOSettingCount = m_SSOSettingNo = m_CurrentSSOSettingNo = m_DEQEffectOn = m_CurrentDEQEffectOn = -1;
    m_IsSyPowerSPOn = false;
    SwitchImages(ePowerBtn, ePOff, false);
    if (PowerChkbx) PowerChkbx->IsChecked(false);
}

// A host that is absent or already destroyed counts as not inert.
bool Soundry_SSO::Inert() const {
    const auto host = m_SoundrySP.lock();
    return host && (host->m_uFunction & 0x8);
}

void Soundry_SSO::Page_Loaded(IInspectable const&, RoutedEventArgs const&) {
    kit::StartBody(shared_from_this(), [this] { return Page_Loaded_Body(); });
}

IAsyncAction Soundry_SSO::Page_Loaded_Body() {
    auto self = shared_from_this();
    if (Inert()) co_return;
    co_await CreateDeviceAccessInstance();
    SetTimer();
}

IAsyncAction Soundry_SSO::CreateDeviceAccessInstance() {
    auto self = shared_from_this();
    try {
        // The answer is true even when no device was found; the ticks then run but stop early,
        // because each value reads as -1.
        if (co_await CCustomDeviceAccess::CreateDeviceAccessInstance()) m_bIsInitialized = true;
    } catch (...) {
        SetAllControlState(false);
    }
}

void Soundry_SSO::Page_Unloaded(IInspectable const&, RoutedEventArgs const&) {
    if (m_RegWatchTimer && m_RegWatchTimer.IsEnabled()) m_RegWatchTimer.Stop();
}

void Soundry_SSO::Page_SizeChanged(IInspectable const&, xaml::SizeChangedEventArgs const& e) {
    const double w = e.NewSize().Width, h = e.NewSize().Height;
    for (xaml::FrameworkElement* element : {static_cast<xaml::FrameworkElement*>(BackgroundGR.get()), static_cast<xaml::FrameworkElement*>(CenteringVB.get())}) {
        if (!element) continue;
        element->Width(w);
        element->Height(h);
    }
}

void Soundry_SSO::SetTimer() {
    if (!m_RegWatchTimer) {
        m_RegWatchTimer = Windows::UI::Xaml::DispatcherTimer();
        m_RegWatchTimer.Interval(std::chrono::duration_cast<TimeSpan>(std::chrono::milliseconds(200)));
        m_TickToken = m_RegWatchTimer.Tick([this](IInspectable const& s, IInspectable const& a) { m_RegWatchTimer_Tick(s, a); });
    }
    if (!m_RegWatchTimer.IsEnabled()) m_RegWatchTimer.Start();
}

void Soundry_SSO::ChangeVisualState(bool full) {
    xaml::VisualStateManager::GoToState(std::static_pointer_cast<xaml::FrameworkElement>(shared_from_this()), full ? u"HalfScreen" : u"Snap",
                                        false);
}

// ---- The poll -----------------------------------------------------------------------------------------

fire_and_forget Soundry_SSO::m_RegWatchTimer_Tick(IInspectable, IInspectable) {
    auto self = shared_from_this();
    // Showing the page again clears m_IsTimerCalled, also while a tick awaits the driver: the
    // running tick still keeps the next one out (two would fill the list twice).
    if (!m_bIsInitialized || m_IsTimerCalled || m_TickRunning) co_return;
    m_IsTimerCalled = m_TickRunning = true;
    try {
        co_await Tick();
        m_IsTimerCalled = false;
    } catch (...) {
        // The page stops polling until it is shown again.
        SetAllControlState(false);
    }
    m_TickRunning = false;
}

IAsyncAction Soundry_SSO::Tick() {
    auto self = shared_from_this();
    const std::int32_t count = co_await CCustomDeviceAccess::GetSSOSettingCount();
    const std::int32_t no = co_await CCustomDeviceAccess::GetSSOSettingNo();
    const std::int32_t on = co_await CCustomDeviceAccess::GetDEQEffect();
    // No data this tick (a count beyond the driver's slots is no data either).
    if (count < 0 || no < 0 || on < 0 || static_cast<std::size_t>(count) > msy::kSoundPresetSlots) co_return;
    if (count != m_SSOSettingCount || no != m_SSOSettingNo || on != m_DEQEffectOn) {
        // Rebuilding would pull the entries from under an open list. This tick only closes it and
        // leaves the stored values alone, so the next tick sees the same difference and does the
        // rebuild.
        if (location_list && location_list->IsDropDownOpen()) {
            EnableControls(false, false);
            location_list->IsDropDownOpen(false);
            co_return;
        }
        EnableControls(count >= 1 && m_IsSyPowerSPOn, on != 0 && HasItems() && m_IsSyPowerSPOn);
        if (count != m_SSOSettingCount || no != m_SSOSettingNo) {
            if (location_list) location_list->Items().Clear();
            for (std::int32_t i = 0; i < count; ++i) {
                const hstring name = co_await CCustomDeviceAccess::GetSSOSettingString(i);
                // Preset 0 is left out of the list, so preset i sits at index i - 1. A name that
                // could not be read is still appended as an empty entry, which keeps that mapping.
                // With a count of 1 the list stays empty and both controls are disabled.
                if (i != 0 && location_list) location_list->Items().Append(box_value(name));
            }
            if (!HasItems()) EnableControls(false, false);
            // With preset 0 active nothing is selected.
            if (location_list && no - 1 >= 0 && static_cast<std::uint32_t>(no - 1) < location_list->Items().Size())
                location_list->SelectedIndex(no - 1);
            m_SSOSettingCount = count;
            m_SSOSettingNo = no;
        }
        if (on != m_DEQEffectOn) {
            if (PowerChkbx) PowerChkbx->IsChecked(on != 0);
            ChangePowerButtonEnabled(m_IsSyPowerSPOn && on != 0);
            m_DEQEffectOn = m_CurrentDEQEffectOn = on;
        }
    }
    // m_CurrentSSOSettingNo is a list index, one less than the preset number. With preset 3 active
    // index 2 is selected and 3 == 2 + 1, so nothing is sent; choosing index 0 sends preset 1. The
    // controls stay disabled until a later tick reads the new number and enables them again. A
    // failed write leaves the difference standing, so the next tick repeats it.
    if (no != m_CurrentSSOSettingNo + 1) {
        EnableControls(false, false);
        co_await CCustomDeviceAccess::SetSSOSettingNo(m_CurrentSSOSettingNo + 1);
    }
    if (m_CurrentDEQEffectOn != on) {
        EnableControls(false, false);
        co_await CCustomDeviceAccess::SetDEQEffect(m_CurrentDEQEffectOn);
    }
}

// ---- Handlers and looks --------------------------------------------------------------------------------

void Soundry_SSO::EnableControls(bool toggle, bool list) {
    if (PowerChkbx) PowerChkbx->IsEnabled(toggle);
    if (location_list) location_list->IsEnabled(list);
}

// The speaker page's power comes first: while it is off, neither the toggle's value nor the
// pointer changes the look.
eCtrlState Soundry_SSO::ToggleLook(bool on) const {
    if (!m_IsSyPowerSPOn) return ePOff;
    const bool hl = m_HighlightControl == ePowerBtn;
    return on ? (hl ? eOnHl : eOn) : (hl ? eOffHl : eOff);
}

// Only records the wish. With the effect off, a click sets m_CurrentDEQEffectOn to 1; the next
// tick reads 0 and sends 1, and a later one reads 1 and adopts it as the driver's state.
void Soundry_SSO::PowerClicked() {
    const bool checked = PowerChkbx && PowerChkbx->IsChecked() == true;
    m_CurrentDEQEffectOn = checked ? 1 : 0;
    SwitchImages(ePowerBtn, ToggleLook(checked), false);
}

void Soundry_SSO::PowerHover(bool entered) {
    m_HighlightControl = entered ? ePowerBtn : eNon;
    SwitchImages(ePowerBtn, ToggleLook(PowerChkbx && PowerChkbx->IsChecked() == true), false);
}

// A call made before the first good tick is dropped, not remembered, so the speaker page has to
// call again once m_DEQEffectOn is known.
void Soundry_SSO::ChangePowerState(bool on) {
    if (on == m_IsSyPowerSPOn || m_DEQEffectOn < 0) return;
    m_IsSyPowerSPOn = on;
    const bool items = HasItems();
    EnableControls(on && items, items && on && m_DEQEffectOn > 0);
    if (Inert()) EnableControls(false, false);
    SwitchImages(ePowerBtn, ToggleLook(on && m_DEQEffectOn > 0), false);
}

void Soundry_SSO::ChangePowerButtonEnabled(bool on) { SwitchImages(ePowerBtn, ToggleLook(on), false); }

// Acts once per navigation: m_bIsFailed makes later calls return at once.
void Soundry_SSO::SetAllControlState(bool enabled) {
    if (m_bIsFailed) return;
    m_bIsFailed = true;
    const bool items = HasItems();
    EnableControls(enabled && items, enabled && items);
    ChangePowerButtonEnabled(enabled);
}

// Both highlighted states share btn_power_hi; only the name image tells them apart, so eOnHl shows
// btn_power_hi with img_name_sso_on.
void Soundry_SSO::SwitchImages(std::int32_t control, eCtrlState state, bool) {
    if (control != ePowerBtn) return;
    const bool poff = state == ePOff;
    Show(btn_power_on, state == eOn);
    Show(btn_power_off, state == eOff);
    Show(btn_power_hi, state == eOnHl || state == eOffHl);
    Show(btn_power_poff, poff);
    Show(img_name_sso_on, state == eOn || state == eOnHl);
    Show(img_name_sso_off, state == eOff || state == eOffHl);
    Show(img_name_sso_poff, poff);
    Show(location_text_on, !poff);
    Show(location_text_off, poff);
}

}  // namespace MarlowSyStore
