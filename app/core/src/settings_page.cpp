/*
 * Runs the common life of a settings page: it takes over the state passed in navigation, opens the
 * driver connection, polls on a timer and switches button images. NavigatedTo resets the flags and
 * starts Initialize, while Page_Loaded starts the timer; ticks do nothing until
 * CreateDeviceAccessInstance has finished. The first working tick reads the capabilities and shows
 * the content, and later ones only poll. An exception during a tick's reads disables the controls
 * and stops polling until the next navigation. Several steps are empty here and only mark their
 * place in the sequence.
 */
#include "settings_page.h"

#include "winrt/devices.h"

using namespace winrt;
using namespace winrt::Windows::Foundation;
using namespace winrt::Windows::Storage::Streams;
namespace xaml = soundry::xaml;

namespace MarlowSyStore {

std::uint32_t ReadWord(Buffer const& buffer, std::uint32_t offset) {
    // A missing or short buffer gives 0, which a caller cannot tell from a stored 0. Reading at
    // offset 4 needs a length of at least 8.
    if (!buffer || buffer.Length() < offset + 4) return 0;
    const std::uint8_t* b = buffer.data() + offset;
    // Lowest byte first: 01 02 00 00 gives 1 + 2 * 256 = 513. The bytes are widened before the
    // shift so that the top one does not shift into the sign bit of an int.
    return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
}

// The inverse of ReadWord at offset 0: 513 becomes 01 02 00 00.
Buffer WordBuffer(std::uint32_t value) {
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                   static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    return Buffer::FromArray(bytes);
}

// Required caching keeps one page instance across visits, so its fields keep their old values
// until NavigatedTo resets them.
SettingsPageBase::SettingsPageBase(ConnectionSlot slot) : m_Slot(slot) { NavigationCacheMode(xaml::NavigationCacheMode::Required); }

void SettingsPageBase::ConnectRoot() {
    // A second call would register the handlers twice and run each of them twice per event.
    if (m_RootConnected) return;
    m_RootConnected = true;
    m_SizeChangedToken = SizeChanged(
        [this](IInspectable const& sender, xaml::SizeChangedEventArgs const& args) { Page_SizeChanged(sender, args); });
    m_LoadedToken = Loaded([this](IInspectable const& sender, xaml::RoutedEventArgs const& args) { Page_Loaded(sender, args); });
    m_UnloadedToken = Unloaded([this](IInspectable const& sender, xaml::RoutedEventArgs const& args) { Page_Unloaded(sender, args); });
}

// The Tick handler holds a bare this, so it has to be gone before the page is. The timer is null
// if the page was never loaded.
SettingsPageBase::~SettingsPageBase() {
    if (m_RegWatchTimer) {
        m_RegWatchTimer.Stop();
        m_RegWatchTimer.Tick(m_TickToken);
    }
}

// ---- Navigation ------------------------------------------------------------------------------

void SettingsPageBase::NavigatedTo(xaml::NavigationEventArgs const& e, NavigateFields const* param, bool const* beamforming) {
    // Clearing this lets polling start again after a failure on an earlier visit.
    m_IsTimerCalled = false;
    m_bIsFailed = false;
    // Makes the next working tick read the capabilities again and, until then, holds back drawing
    // that is not forced.
    m_bIsFirstCall = true;
    // Holds the ticks back until Initialize has looked for the device again.
    m_CreatedDeviceAccessInstance = false;
    m_HighlightControl = eNon;
    ResetOnNavigation();
    Page::OnNavigatedTo(e);
    if (param) {
        m_DrvGen = param->iDrvGen;
        m_MicGen = param->iMicGen;
        m_uFunction = param->uiFunction;
        m_uFunctionMic = param->uiFunctionMic;
        // A null collection leaves the one from an earlier visit in place.
        if (param->resultCollectionMic) resultCollectionMic = param->resultCollectionMic;
        if (param->resultCollectionSpeaker) resultCollectionSpeaker = param->resultCollectionSpeaker;
        m_bKeyboard = param->bKeyboard;
        m_bMute = param->bMute;
        if (beamforming) m_bBeamforming = *beamforming;
        ApplyDrvGeneration();
    } else {
        OnOtherParameter(e.Parameter());
    }
    // Comes last, so the device steps find the flags reset and the new parameters stored.
    StartInitialize();
}

fire_and_forget SettingsPageBase::StartInitialize() {
    // Keeps the page alive while the coroutine is suspended, so the page must be owned by a
    // shared_ptr.
    auto self = shared_from_this();
    co_await Initialize();
}

// The counterpart of NavigatedTo: it packs the same fields for the next page. The headphones mode
// comes from the caller, and the beamforming flag is not among the fields.
void SettingsPageBase::FillNavigateFields(NavigateFields& param, bool bHeadphonesMode) const {
    param.bHeadphonesMode = bHeadphonesMode;
    param.iDrvGen = m_DrvGen;
    param.resultCollectionMic = resultCollectionMic;
    param.resultCollectionSpeaker = resultCollectionSpeaker;
    param.iMicGen = m_MicGen;
    param.uiFunction = m_uFunction;
    param.uiFunctionMic = m_uFunctionMic;
    param.bKeyboard = m_bKeyboard;
    param.bMute = m_bMute;
}

bool SettingsPageBase::NavigateFrame(hstring const& pageType, IInspectable const& parameter) {
    auto frame = Frame();
    // Without a frame nothing happens and the result is false. With one, the window is activated
    // even if the navigation was refused, and the result says whether it went through.
    if (!frame) return false;
    const bool moved = frame->Navigate({pageType}, parameter);
    xaml::Window::Current()->Activate();
    return moved;
}

// ---- Device access ---------------------------------------------------------------------------

IAsyncAction SettingsPageBase::BeforeDeviceAccess() { co_return; }
IAsyncAction SettingsPageBase::AfterDeviceAccess() { co_return; }

IAsyncAction SettingsPageBase::Initialize() {
    auto self = shared_from_this();
    // Runs before the first co_await, so the controls are arranged by the time NavigatedTo
    // returns.
    InitArrangeCtrls();
    co_await BeforeDeviceAccess();
    co_await CreateDeviceAccessInstance();
    co_await AfterDeviceAccess();
}

IAsyncAction SettingsPageBase::CreateDeviceAccessInstance() {
    auto self = shared_from_this();
    try {
        const hstring selector = Windows::Devices::Custom::CustomDevice::GetDeviceSelector(UmdfDriverAccess::DeviceInterfaceGuid);
        const auto devices = co_await Windows::Devices::Enumeration::DeviceInformation::FindAllAsync(selector);
        const auto connection = App_Connection();
        // The search only shows that the driver is present; the traffic itself goes over the app
        // connection. If either is missing, m_CustomDevice() stays as it was and no error is
        // raised.
        if (!devices.empty() && connection) {
            m_CustomDeviceId = devices.front().Id();
            // The identifier is not passed on: the tunnel goes over the connection.
            m_CustomDevice() = co_await AppServiceCustomDevice::FromIdAsync(connection);
        }
    } catch (...) {
        // No device: the ticks start all the same and take the failure path.
        OnDeviceAccessFailed();
    }
    // Set on success, on failure and when no device was found, because the ticks wait for it.
    // Setting it earlier would let a tick poll before the device is assigned.
    m_CreatedDeviceAccessInstance = true;
}

// ---- Timer and poll --------------------------------------------------------------------------

void SettingsPageBase::Page_Loaded(IInspectable const&, xaml::RoutedEventArgs const&) { SetTimer(); }

void SettingsPageBase::Page_Unloaded(IInspectable const&, xaml::RoutedEventArgs const&) {
    // The timer is stopped but kept, and SetTimer starts the same one when the page is loaded
    // again.
    if (m_RegWatchTimer && m_RegWatchTimer.IsEnabled()) m_RegWatchTimer.Stop();
}

void SettingsPageBase::SetTimer() {
    // The timer and its handler are made once per page; later loads only restart it.
    if (!m_RegWatchTimer) {
        m_RegWatchTimer = winrt::Windows::UI::Xaml::DispatcherTimer();
        m_RegWatchTimer.Interval(std::chrono::duration_cast<TimeSpan>(kPollInterval));
        m_RegWatchTimer.Tick(m_TickToken);
        m_TickToken = m_RegWatchTimer.Tick(
            [this](IInspectable const& sender, IInspectable const& args) { m_RegWatchTimer_Tick(sender, args); });
    }
    if (!m_RegWatchTimer.IsEnabled()) m_RegWatchTimer.Start();
}

IAsyncAction SettingsPageBase::ReadCapabilities() { co_return; }
IAsyncAction SettingsPageBase::PollReads() { co_return; }
IAsyncAction SettingsPageBase::AfterPollReads() { co_return; }
IAsyncAction SettingsPageBase::TickEnter() { co_return; }

// Called once the capabilities are read, so the content first appears with them known.
void SettingsPageBase::FirstTickShown() {
    ShowPageContent();
    ApplyDrvGeneration();
    FitBackground();
}

fire_and_forget SettingsPageBase::m_RegWatchTimer_Tick(IInspectable, IInspectable) {
    // Holds the page across the awaits below, during which it could otherwise be released.
    auto self = shared_from_this();
    // A tick that finds the previous one still running is lost, not queued.
    if (!m_CreatedDeviceAccessInstance || m_IsTimerCalled) co_return;
    co_await TickEnter();
    m_IsTimerCalled = true;
    bool failed = false;
    try {
        if (m_bIsFirstCall) {
            // Cleared before FirstTickShown because SwitchImages ignores unforced calls while it
            // is set. If ReadCapabilities throws, it is not tried again until the next navigation.
            m_bIsFirstCall = false;
            co_await ReadCapabilities();
            FirstTickShown();
        }
        co_await PollReads();
        co_await AfterPollReads();
    } catch (...) {
        // The failure is only noted here so that TickLeave runs on both paths before the controls
        // are disabled.
        failed = true;
    }
    TickLeave();
    // After a failure m_IsTimerCalled stays set: this page polls no more until it is shown again.
    if (failed) SetAllControlState(false);
    else m_IsTimerCalled = false;
}

// ---- Drawing ---------------------------------------------------------------------------------

SettingsPageBase::UIElementPtr SettingsPageBase::Named(std::string const& name) const {
    auto object = FindName(name);
    // Null when the page has no element of that name or the object is not a UIElement.
    return object ? std::dynamic_pointer_cast<xaml::UIElement>(object) : nullptr;
}

namespace {

void Show(SettingsPageBase::UIElementPtr const& element, bool visible) {
    // Null is accepted, so a page may leave out images that it does not use.
    if (element) element->Visibility(visible ? xaml::Visibility::Visible : xaml::Visibility::Collapsed);
}

}  // namespace

std::string SettingsPageBase::TabPrefix(std::int32_t tab) const {
    switch (tab) {
        case eSpeakerBtn: return "btn_tab_speaker";
        case eHeadphonesBtn: return "btn_tab_headphones";
        case eMeetingBtn: return "btn_tab_mtg";
        // The empty prefix makes SetTabImages return without touching an image.
        default: return {};
    }
}

// The first three flags drive the "_pon_" images and the last three the "_poff_" ones. For the
// meeting tab, ponOn alone shows "btn_tab_mtg_pon_on" and collapses the other five.
void SettingsPageBase::SetTabImages(std::string const& prefix, bool ponOn, bool ponOff, bool ponHl, bool poffOn, bool poffOff,
                                    bool poffHl) {
    if (prefix.empty()) return;
    Show(Named(prefix + "_pon_on"), ponOn);
    Show(Named(prefix + "_pon_off"), ponOff);
    Show(Named(prefix + "_pon_hilight"), ponHl);
    Show(Named(prefix + "_poff_on"), poffOn);
    Show(Named(prefix + "_poff_off"), poffOff);
    Show(Named(prefix + "_poff_hilight"), poffHl);
}

void SettingsPageBase::setVisibilityTabBtnSpeaker(bool a, bool b, bool c, bool d, bool e, bool f) {
    SetTabImages(TabPrefix(eSpeakerBtn), a, b, c, d, e, f);
}
void SettingsPageBase::setVisibilityTabBtnHeadphones(bool a, bool b, bool c, bool d, bool e, bool f) {
    SetTabImages(TabPrefix(eHeadphonesBtn), a, b, c, d, e, f);
}
void SettingsPageBase::setVisibilityTabBtnMeeting(bool a, bool b, bool c, bool d, bool e, bool f) {
    SetTabImages(TabPrefix(eMeetingBtn), a, b, c, d, e, f);
}

void SettingsPageBase::SwitchImages(std::int32_t control, eCtrlState state, bool force) {
    // The page does not draw before it knows the driver.
    if (m_bIsFirstCall && !force) return;
    // Both highlight states share one picture, so a highlighted control looks the same whether it
    // is selected or not.
    const bool on = state == eOn, off = state == eOff, hl = state == eOnHl || state == eOffHl, poff = state == ePOff;
    if (control == eSpeakerBtn || control == eHeadphonesBtn || control == eMeetingBtn) {
        const bool running = TabEffectRunning(control);
        // At most one entry is true. A running tab in state eOffHl sets only set[2], the
        // "_pon_hilight" image; if it is not running, set[5] is chosen instead. With ePOff all six
        // are false and the tab shows no image.
        const bool set[6] = {running && on, running && off, running && hl, !running && on, !running && off, !running && hl};
        if (control == eSpeakerBtn) setVisibilityTabBtnSpeaker(set[0], set[1], set[2], set[3], set[4], set[5]);
        else if (control == eHeadphonesBtn) setVisibilityTabBtnHeadphones(set[0], set[1], set[2], set[3], set[4], set[5]);
        else setVisibilityTabBtnMeeting(set[0], set[1], set[2], set[3], set[4], set[5]);
        return;
    }
    // Other controls have four images and do not depend on a running effect. An empty prefix means
    // that there is nothing to draw.
    const std::string prefix = ImagePrefix(control);
    if (prefix.empty()) return;
    Show(Named(prefix + "_on"), on);
    Show(Named(prefix + "_off"), off);
    Show(Named(prefix + "_on_off_hilight"), hl);
    Show(Named(prefix + "_poff"), poff);
}

void SettingsPageBase::HighlightEntered(std::int32_t control, bool selected) {
    // Remembered so that a later release can tell whether the pointer is still over this control.
    m_HighlightControl = control;
    SwitchImages(control, selected ? eOnHl : eOffHl, false);
}

void SettingsPageBase::HighlightExited(std::int32_t control, bool selected) {
    // Once this is cleared, a release outside the control draws eOff rather than the highlight.
    m_HighlightControl = eNon;
    SwitchImages(control, selected ? eOn : eOff, false);
}

void SettingsPageBase::RegisterPressRelease(UIElementPtr const& element, std::int32_t control) {
    if (!element) return;
    // The final true also delivers events already marked as handled. Buttons mark pointer presses
    // that way, so without it these handlers would not run for them.
    element->AddHandler(
        xaml::RoutedEvent::PointerPressed,
        [this, control](IInspectable const&, xaml::PointerRoutedEventArgs const&) {
            m_HighlightControl = control;
            SwitchImages(control, eOn, false);
        },
        true);
    element->AddHandler(
        xaml::RoutedEvent::PointerReleased,
        [this, control](IInspectable const&, xaml::PointerRoutedEventArgs const&) {
            // While the pointer is still on the control, the highlight image returns; after
            // HighlightExited the plain off image is drawn.
            SwitchImages(control, m_HighlightControl == control ? eOffHl : eOff, false);
        },
        true);
}

// ---- Failure path ----------------------------------------------------------------------------

void SettingsPageBase::SetAllControlState(bool enabled) {
    // The first call wins: once the flag is set, further calls change nothing until it is cleared.
    // The flag is set for both values of enabled, not only when disabling.
    if (m_bIsFailed) return;
    m_bIsFailed = true;
    for (auto const& control : InputControls())
        if (control) control->IsEnabled(enabled);
    ChangePowerButtonEnabled(enabled);
}

void SettingsPageBase::RecoverControls() {
    // Cleared first, or SetAllControlState would return at once, and again afterwards because that
    // call sets it. m_IsTimerCalled is left alone, so this does not resume polling that a failure
    // has stopped.
    m_bIsFailed = false;
    SetAllControlState(true);
    m_bIsFailed = false;
}

// ---- Requests --------------------------------------------------------------------------------

IAsyncOperation<bool> SettingsPageBase::Request(Windows::Devices::Custom::IOControlCode code, Buffer input,
                                                std::uint32_t outputSize, Buffer* inputField, Buffer* outputField) {
    auto self = shared_from_this();
    // A local copy, so the request keeps its device even if the slot gets another one during the
    // await.
    const auto device = m_CustomDevice();
    // False means only that there was no device, and the two out fields are then left untouched.
    // An error while sending reaches the awaiting caller as an exception.
    if (!device) co_return false;
    Buffer output = outputSize ? Buffer(outputSize) : Buffer(nullptr);
    // Zeroed so that bytes the driver does not fill read as 0 and not as leftover memory.
    if (output) std::memset(output.data(), 0, outputSize);
    // Both pointers are used before the first co_await, so they need not stay valid while the
    // request is pending.
    if (inputField) *inputField = input;
    if (outputField) *outputField = output;
    co_await device->SendIOControlAsync(code, input, output);
    co_return true;
}

}  // namespace MarlowSyStore
