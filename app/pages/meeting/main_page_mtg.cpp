/*
 * Runs the meeting page: it asks the driver for its meeting settings, keeps the answers in members
 * and draws buttons, switches and illustrations from them. Entering the page resets those members,
 * and the poll then fills them. PollReads awaits its getters one after another, because later
 * steps use what earlier ones stored, and ends with the AI step and any pending microphone change.
 * Setters send one word or identifier each. TickEnter and TickLeave bracket work under
 * m_SemaphoreUI, and leaving the page stops its timers, hooks and microphone test.
 */
#include "main_page_mtg.h"

#include "endpoint_keys.h"
#include "winrt/media.h"

#include <algorithm>
#include <cstring>

using namespace winrt;
using namespace winrt::Windows::Foundation;
using winrt::Windows::Storage::Streams::Buffer;
namespace xaml = soundry::xaml;

namespace MarlowSyStore {

using UIElementPtr = std::shared_ptr<xaml::UIElement>;

namespace {


// An element the code needs; a markup without it is a failure of the caller, not a crash.
template <class T>
T& El(std::shared_ptr<T> const& element) {
    if (!element) throw hresult_error(E_POINTER, u"The page has no such element.");
    return *element;
}

using kit::Show;

using kit::IsVisible;

// The little-endian word at `offset` of an answer; an answer too short to hold it fails.
std::uint32_t Decode(Buffer const& answer, std::uint32_t offset) {
    // The whole word must lie inside the answer: offset 64 needs at least 68 bytes, which is just
    // what GetAllParametersSP asks for.
    if (!answer || answer.Length() < offset + 4) throw hresult_error(E_BOUNDS, u"The answer is too short.");
    const std::uint8_t* b = answer.data() + offset;
    return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
}

// An endpoint identifier as the driver keeps it: its UTF-16 units, zero-filled to 520 bytes.
Buffer IdBuffer(std::u16string_view id) {
    // An empty identifier gives 520 zero bytes, the driver's "follow the Windows default". The
    // explicit Length matters because a new Buffer has capacity but a length of 0, so without it
    // the receiver would see no bytes.
    Buffer buffer(kEndpointIdBytes);
    if (!EncodeEndpointField(id, std::span<std::uint8_t, kEndpointIdBytes>(buffer.data(), kEndpointIdBytes)))
        throw hresult_invalid_argument(u"The endpoint identifier does not fit the driver's field.");
    buffer.Length(kEndpointIdBytes);
    return buffer;
}

// The text of a 520-byte answer, up to its first zero unit.
std::u16string IdText(Buffer const& answer) {
    // Fewer than two bytes cannot hold even one UTF-16 unit, so this counts as a failed read and
    // not as an empty identifier, which would mean the Windows default.
    if (!answer || answer.Length() < 2) throw hresult_error(E_BOUNDS, u"The answer is too short.");
    return EndpointFieldText({answer.data(), answer.Length()});
}

}  // namespace

// ---- Construction and markup ---------------------------------------------------------------------

MainPage_MTG::MainPage_MTG() : SettingsPage(ConnectionSlot::MainPage_MTG) {}

// Creation has two steps because shared_from_this does not work inside a constructor: the page
// must already be owned by a shared pointer before markup loading connects its elements and
// handlers.
std::shared_ptr<MainPage_MTG> MainPage_MTG::Create() {
    auto page = std::make_shared<MainPage_MTG>();
    page->InitializeComponent();
    return page;
}

void MainPage_MTG::Register() {
    kit::RegisterPage(kit::EntryOf<MainPage_MTG>(), [] { return Create(); });
}

// Gives null when the slot is empty or holds a page of another class, so callers must test the
// result.
std::shared_ptr<MainPage_MTG> MainPage_MTG::Current() {
    return std::dynamic_pointer_cast<MainPage_MTG>(MeetingPageCurrent::Get(MeetingPageClass::MainPage_MTG));
}

void MainPage_MTG::InitializeComponent() { kit::LoadMarkup(*this, _contentLoaded, kMarkupUri); }

void MainPage_MTG::Connect(std::int32_t connectionId, IInspectable const& target) {
    // The rows are generated by including the element list with MARLOW_ELEMENT set to the row
    // form, so an element is added in that list and not here. The table is static and built once.
    // Id 1 is the page root and bypasses it.
    static const kit::ConnectRow<MainPage_MTG> kRows[] = {
#define MARLOW_ELEMENT MARLOW_ELEMENT_ROW
#include "main_page_mtg_elements.def"
    };
    if (connectionId == 1) ConnectRoot();
    else kit::ConnectByTable<MainPage_MTG>(kRows, *this, connectionId, target);
    _contentLoaded = true;
}

// ---- Navigation ----------------------------------------------------------------------------------

void MainPage_MTG::ResetOnNavigation() {
    // These values make a new visit behave like a first one. m_bIsSecondCall lets the one-time
    // microphone block of PollReads run again, and m_uTempMode gets a value that none of AiStep's
    // mode branches names, so the first AI step in a known mode finds a difference and draws.
    m_bIsMeetingMode = m_bIsSurroundModeOverMeetingTab = m_bRC = m_snap = m_bAdv = m_bMute = false;
    m_bAispeechenhance = m_bAispeechenhanceModel = m_bAispeechenhanceSetAIModel = false;
    m_bAispeechenhanceUI = m_bAispeechenhanceSetAiModelUI = false;
    MicDeviceControl = FeedbackPointerEntered = MicDeviceControl_enhance = false;
    RegSpeechbtnIsActive = regSpeechbtnPointerEntered = false;
    m_bIsSecondCall = FeedbackIsEnabled = m_IsEffectSp = m_IsEffectHp = RegSpeechbtnIsEnabled = true;
    OutDeviceCount = RecCount = RecTime = PlayCount = PlayTime = 0;
    m_uTempHeadphone = 0;
    m_uTempMode = eMeetingModeEnd;
    RecState = eRecStateEnd;
    if (Text_record) Text_record->Text(u"--:--");
    if (Text_play) Text_play->Text(u"--:--");
}

void MainPage_MTG::OnNavigatedTo(xaml::NavigationEventArgs const& e) {
    // A parameter of another type leaves m_uiHeadphonesMode as it was. The value is set before the
    // base hook, which already starts Initialize, so that work sees the mode of this visit.
    if (const auto* param = try_unbox<NavigateParam<MainPage_MTG>>(e.Parameter()))
        m_uiHeadphonesMode = param->bHeadphonesMode ? 0 : 1;
    // Resets, the base hook, the copies, the generation, Initialize started.
    SettingsPage::OnNavigatedTo(e);
    InitializeUI();
    // The hooks capture a raw pointer and do not keep the page alive, so Page_Unloaded must detach
    // them before the page can go away.
    auto* self = this;
    m_LifetimeHooks.Attach([self](IInspectable const& s, Windows::ApplicationModel::SuspendingEventArgs const& a) { self->App_Suspending(s, a); },
                           [self](IInspectable const& s, IInspectable const& a) { self->App_Resuming(s, a); });
}

void MainPage_MTG::OnOtherParameter(IInspectable const&) { ApplyDrvGeneration(); }

// Generation 9 and later turn on the surround look, in which the meeting tab layers and the mode
// buttons' layers are hidden; with 8 they are drawn as usual. A missing element ends in disabled
// controls and not in an exception to the caller.
void MainPage_MTG::ApplyDrvGeneration() {
    try {
        m_bIsSurroundModeOverMeetingTab = m_DrvGen >= 9;
        ChanegeSurroundModeUI();
    } catch (...) {
        SetAllControlState(false);
    }
}

// The mode buttons are drawn with force because SwitchImages otherwise returns early while
// m_bIsFirstCall is set. Room correction needs its capability bit and, in the surround look, also
// a microphone generation of at least 0.
void MainPage_MTG::ChanegeSurroundModeUI() {
    SwitchImages(ePersonalBtn, Highlighted(ePersonalBtn) ? eOffHl : eOff, true);
    SwitchImages(eMultiBtn, Highlighted(eMultiBtn) ? eOffHl : eOff, true);
    setVisibilityTabBtnMeeting(m_bIsMeetingMode, false, false, !m_bIsMeetingMode, false, false);
    const bool rc = (m_uFunction & ENABLE_REN_RC) && (!m_bIsSurroundModeOverMeetingTab || m_MicGen >= 0);
    Show(mtg_RoomCorrection_switch, rc);
    for (auto const& e : std::initializer_list<UIElementPtr>{mtg_ADV_switch, btn_mtg_Headphone, img_name_mtg_Headphone, HeadphoneRbtn})
        Show(e, IsAdvCapable());
    for (auto const& e : std::initializer_list<UIElementPtr>{TextSpeaker, comboBoxSpeaker, TextMic, comboBoxMic}) Show(e, IsDeviceCapable());
}

void MainPage_MTG::InitializeUI() {
    El(comboBoxMic).ItemsSource(resultCollectionMic);
    El(comboBoxSpeaker).ItemsSource(resultCollectionSpeaker);
    SpkillustrationChange(eOffBtn);
    SwitchImages(ePersonalBtn, eOff, false);
    SwitchImages(eMultiBtn, eOff, false);
    SwitchImages(eHeadphoneBtn, eOff, false);
    // Both switches start checked but disabled, since nothing has been read yet. PollReads later
    // sets the room correction switch from the driver's mode and enables the pair once meeting
    // mode is on and a speaker is listed. El has proved the pointer, so the second line can use it
    // directly.
    for (auto const& s : {mtg_ADV_switch, mtg_RoomCorrection_switch}) {
        El(s).IsChecked(true);
        s->IsEnabled(false);
    }
    Show(btn_mtg_Headphone_on, false);
    Show(btn_mtg_Headphone_hilight, false);
    Show(btn_mtg_Headphone_off, false);
    Show(btn_mtg_Headphone_disable, true);
    if (IsAiCapable()) BtnActionRecOn();
}

void MainPage_MTG::Page_SizeChanged(IInspectable const&, xaml::SizeChangedEventArgs const& e) {
    xaml::VisualStateManager::GoToState(std::static_pointer_cast<xaml::FrameworkElement>(shared_from_this()), u"HalfScreen", false);
    const double w = e.NewSize().Width, h = e.NewSize().Height;
    // Cleared before ChangeDisplayMode runs, so a page without the device choice never enters it
    // with m_snap set.
    if (!IsDeviceCapable()) m_snap = false;
    kit::FitCentering(CenteringVB.get(), BackgroundGrid.get(), w, h, IsDeviceCapable() ? kDeviceLayoutHeight : kit::kDesignHeight);
    ChangeDisplayMode();
    // Visibility is set last, so the capability decides whether the device controls show, whatever
    // the visual state and ChangeDisplayMode did to them.
    for (auto const& el : std::initializer_list<UIElementPtr>{TextSpeaker, comboBoxSpeaker, TextMic, comboBoxMic})
        Show(el, IsDeviceCapable());
}

void MainPage_MTG::ChangeDisplayMode() {
    meeting::ChangeDisplayMode(*this);
}

void MainPage_MTG::Page_Unloaded(IInspectable const&, RoutedEventArgs const&) {
    // The timers stop first, so no further tick starts work while the hooks, the microphone test
    // and the access watchers are taken down.
    if (m_RegWatchTimer && m_RegWatchTimer.IsEnabled()) m_RegWatchTimer.Stop();
    if (m_RecAndPlayTimer && m_RecAndPlayTimer.IsEnabled()) m_RecAndPlayTimer.Stop();
    m_LifetimeHooks.Detach();
    MicTestCancel(true);
    DropAccessWatchers();
}

// Ends the microphone test and the watchers as unloading does, but keeps the lifetime hooks
// attached, because App_Resuming has to arrive through them to probe the microphone again.
void MainPage_MTG::App_Suspending(IInspectable const&, Windows::ApplicationModel::SuspendingEventArgs const&) {
    MicTestCancel(true);
    DropAccessWatchers();
}

void MainPage_MTG::App_Resuming(IInspectable const&, IInspectable const&) {
    try {
        setMicrophoneAccess();
    } catch (...) {
        // the probe's failures are not reported
    }
}

void MainPage_MTG::OnDefaultSpeakerDevice() {
    El(mtg_RoomCorrection_switch).IsEnabled(true);
    El(mtg_ADV_switch).IsEnabled(true);
}

// ---- Start-up ----------------------------------------------------------------------------------------

void MainPage_MTG::InitArrangeCtrls() {
    // Personal is the starting value that GetAllSpMtg compares with: it touches the mode buttons
    // only when the driver's mode differs from the stored one.
    m_LockedRegAllParams(MtgRegAllParameters{ePersonal});
    // A visit starts with the mode buttons usable: the latch was cleared on entry, so a
    // disabling left from the last visit would otherwise never be undone.
    for (auto const& button : InputControls())
        if (button) button->IsEnabled(true);
    ChangePowerButtonEnabled(m_bIsMeetingMode);
    // The off button is lit when meeting mode is not running, so its layers are the inverse of
    // m_bIsMeetingMode. The pointer may already be over it, hence the highlighted variants.
    if (!m_bIsMeetingMode) SwitchImages(eOffBtn, Highlighted(eOffBtn) ? eOnHl : eOn, false);
    else SwitchImages(eOffBtn, Highlighted(eOffBtn) ? eOffHl : eOff, false);
    SwitchImages(ePersonalBtn, eOff, false);
    SwitchImages(eMultiBtn, eOff, false);
}

// Publishes the page in the slot that Current reads, ahead of the device work, so code running
// during that work can already find it.
IAsyncAction MainPage_MTG::BeforeDeviceAccess() {
    MeetingPageCurrent::Set(MeetingPageClass::MainPage_MTG, std::dynamic_pointer_cast<MainPage_MTG>(shared_from_this()));
    co_return;
}

IAsyncAction MainPage_MTG::AfterDeviceAccess() {
    // The local shared pointer keeps the page alive while the coroutine is suspended, as `this`
    // alone would not; the other coroutines here do the same. Both lists must exist before
    // PollReads runs its one-time microphone block.
    auto self = shared_from_this();
    co_await PopulateOutputDeviceList();
    co_await PopulateInputDeviceList();
}

// ---- Request operations --------------------------------------------------------------------------
// Each returns at once without the tunnel (the two parameter reads disable the controls then).
// A get sends a fresh zeroed output buffer and decodes what came back; a failure anywhere (the
// tunnel failing, an answer too short) ends it quietly or, where marked, disables the controls.

IAsyncAction MainPage_MTG::GetLaunchedMtg() {
    auto self = shared_from_this();
    if (!m_CustomDevice()) co_return;
    try {
        co_await Request(UmdfDriverAccess::MSY_GET_LAUNCHED_MTG, nullptr, 4, nullptr, &m_IBufferOutputLaunchedMtg);
        // Only the word 1 means that meeting mode runs. When the request or the decoding fails,
        // the value of the last good read stays and the controls are left alone.
        m_bIsMeetingMode = Decode(m_IBufferOutputLaunchedMtg, 0) == 1;
    } catch (...) {
    }
}

IAsyncAction MainPage_MTG::SetLaunchedMtg(std::uint32_t value) {
    co_await kit::SendSetting(*this, UmdfDriverAccess::MSY_SET_LAUNCHED_MTG, WordBuffer(value),
                              &m_IBufferInputLaunchedMtg);
}

IAsyncAction MainPage_MTG::SetModeMeeting(std::uint32_t value) {
    co_await kit::SendSetting(*this, UmdfDriverAccess::MSY_SET_MODE_MTG, WordBuffer(value), &m_IBufferInputModeMtg);
}

IAsyncAction MainPage_MTG::GetAllSpMtg() {
    auto self = shared_from_this();
    if (!m_CustomDevice()) co_return;
    try {
        co_await Request(UmdfDriverAccess::MSY_GET_ALL_SP_MTG, nullptr, 4, nullptr, &m_IBufferOutputSpMtg);
        const std::uint32_t mode = Decode(m_IBufferOutputSpMtg, 0);
        // An unchanged mode leaves the radio buttons alone, so a poll does not keep checking them.
        // The new mode is stored before a button is checked, so code that reacts to the button
        // already finds it. The variants with and without room correction share one button.
        if (mode != m_LockedRegAllParams().Mode) {
            // A mode outside 0 to 3 is kept as it came; no button shows it.
            m_LockedRegAllParams(MtgRegAllParameters{mode});
            if (mode == ePersonal || mode == eSingleRC) El(PersonalRbtn).IsChecked(true);
            else if (mode == eMulti || mode == eMultiRC) El(MultiRbtn).IsChecked(true);
        }
    } catch (...) {
        SetAllControlState(false);
    }
}

IAsyncAction MainPage_MTG::SetAllSpMtg() {
    // Room correction travels in the mode's low byte; the stored mode stays as it is.
    const std::uint32_t mode = meeting::FoldRoomCorrection(m_LockedRegAllParams().Mode, m_bRC);
    co_await kit::SendSetting(*this, UmdfDriverAccess::MSY_SET_ALL_SP_MTG, WordBuffer(mode), &m_IBufferInputSpMtg);
}

IAsyncAction MainPage_MTG::SetAllHpMtg() {
    co_await kit::SendSetting(*this, UmdfDriverAccess::MSY_SET_ALL_HP_MTG, WordBuffer(0), &m_IBufferOutputHpMtg);
}

IAsyncAction MainPage_MTG::GetAllParametersSP() {
    auto self = shared_from_this();
    // Unlike the quieter reads, this one disables the controls when the tunnel is missing as well
    // as when the request fails.
    if (!m_CustomDevice()) {
        SetAllControlState(false);
        co_return;
    }
    try {
        co_await Request(UmdfDriverAccess::MSY_GET_ALL_SP, nullptr, 68, nullptr, &m_IBufferOutputSP);
        // The first request that succeeds after a failure enables the controls again, so a passing
        // fault heals at a later poll. This comes before decoding, so a too short answer still
        // disables them again in the catch.
        if (m_bIsFailed) RecoverControls();
        // The power word is the last of the 68 bytes, at offset 64. The speaker counts as on only
        // if m_IsEffectSp also allows it, a flag that GetHeadphoneMtg refreshes and that otherwise
        // stays true from the navigation reset.
        m_bIsSpOn = m_IsEffectSp && Decode(m_IBufferOutputSP, 64) == 1;
    } catch (...) {
        SetAllControlState(false);
    }
}

IAsyncAction MainPage_MTG::GetAllParametersHP() {
    auto self = shared_from_this();
    if (!m_CustomDevice()) {
        SetAllControlState(false);
        co_return;
    }
    try {
        co_await Request(UmdfDriverAccess::MSY_GET_ALL_HP, nullptr, 72, nullptr, &m_IBufferOutputHP);
        const std::uint32_t hpPower = Decode(m_IBufferOutputHP, 68);
        co_await Request(UmdfDriverAccess::MSY_GET_HP_MODE, nullptr, 4, nullptr, &m_IBufferOutputHPMode);
        // The headphone mode decides which power word counts. Mode 0 uses the word at offset 68 of
        // the 72-byte answer read above; any other mode needs a third request, whose word sits at
        // offset 20 of 24 bytes. A failure on the way leaves m_bIsHpOn unchanged and disables the
        // controls.
        if (Decode(m_IBufferOutputHPMode, 0) == 0) {
            m_bIsHpOn = m_IsEffectHp && hpPower == 1;
        } else {
            co_await Request(UmdfDriverAccess::MSY_GET_ALL_ISP, nullptr, 24, nullptr, &m_IBufferOutputIsp);
            m_bIsHpOn = m_IsEffectHp && Decode(m_IBufferOutputIsp, 20) == 1;
        }
    } catch (...) {
        SetAllControlState(false);
    }
}

IAsyncAction MainPage_MTG::GetHeadphoneMtg() {
    auto self = shared_from_this();
    if (!m_CustomDevice()) co_return;
    try {
        // The same request is sent twice, with the word 0 for the speaker flags and 1 for the
        // headphone flags. Despite its name, m_IBufferInputRLTKinfoMtg holds the answer: the
        // headphone state at offset 0 and an "effects off" word at 4, so 0 there means the effect
        // is allowed.
        co_await Request(UmdfDriverAccess::MSY_GET_RLTK_INFO, WordBuffer(0), 8, &m_IBufferOutputRLTKinfoMtg, &m_IBufferInputRLTKinfoMtg);
        const std::uint32_t headphone = Decode(m_IBufferInputRLTKinfoMtg, 0);
        const std::uint32_t effectsOff = Decode(m_IBufferInputRLTKinfoMtg, 4);
        // The comparison has to come before m_uHeadphone is overwritten. A changed headphone state
        // drops the remembered highlight, which belonged to the earlier look.
        if (headphone != m_uHeadphone) m_HighlightControl = eNon;
        m_uHeadphone = headphone == 1 ? HEADPHONE_ON : HEADPHONE_OFF;
        m_IsEffectSp = effectsOff == 0;
        co_await Request(UmdfDriverAccess::MSY_GET_RLTK_INFO, WordBuffer(1), 8, &m_IBufferOutputRLTKinfoMtg, &m_IBufferInputRLTKinfoMtg);
        m_IsEffectHp = Decode(m_IBufferInputRLTKinfoMtg, 4) == 0;
    } catch (...) {
        SetAllControlState(false);
    }
}

IAsyncAction MainPage_MTG::GetAdvMtg() {
    auto self = shared_from_this();
    if (!m_CustomDevice()) co_return;
    try {
        co_await Request(UmdfDriverAccess::MSY_GET_VOL_UNIFORM_MTG, nullptr, 4, nullptr, &m_IBufferOutputAutoExitMtg);
        // Any non-zero word checks the switch. m_bAdv is then taken from the switch itself, so
        // SetAdvMtg later sends what the page shows; a null check state would count as off.
        El(mtg_ADV_switch).IsChecked(Decode(m_IBufferOutputAutoExitMtg, 0) != 0);
        m_bAdv = mtg_ADV_switch->IsChecked() == true;
    } catch (...) {
        SetAllControlState(false);
    }
}

IAsyncAction MainPage_MTG::SetAdvMtg() {
    co_await kit::SendSetting(*this, UmdfDriverAccess::MSY_SET_VOL_UNIFORM_MTG, WordBuffer(m_bAdv ? 1 : 0),
                              &m_IBufferInputAdvMtg);
}

IAsyncAction MainPage_MTG::GetDriverSpeakerMtg() {
    auto self = shared_from_this();
    if (!m_CustomDevice() || !(m_uFunction & ENABLE_DEVSEL)) co_return;
    try {
        // The speaker and microphone transfers share one buffer field, so the text is taken out
        // right after the answer and ReadCapabilities awaits one read before starting the other.
        // An empty text means that the driver follows the Windows default.
        co_await Request(UmdfDriverAccess::MSY_GET_DEV_SPK_MTG, nullptr, kEndpointIdBytes, nullptr, &m_IBufferInputDriverMtg);
        ShowDriverDevice(true, IdText(m_IBufferInputDriverMtg));
    } catch (...) {
    }
}

IAsyncAction MainPage_MTG::GetDriverMicMtg() {
    auto self = shared_from_this();
    if (!m_CustomDevice() || !(m_uFunction & ENABLE_DEVSEL)) co_return;
    try {
        co_await Request(UmdfDriverAccess::MSY_GET_DEV_MIC_MTG, nullptr, kEndpointIdBytes, nullptr, &m_IBufferInputDriverMtg);
        ShowDriverDevice(false, IdText(m_IBufferInputDriverMtg));
    } catch (...) {
    }
}

IAsyncAction MainPage_MTG::SetDriverSpeakerMtg(std::u16string_view id) {
    // An identifier longer than the driver's field is not cut into another device's: not sent.
    if (id.size() > kEndpointIdUnits) co_return;
    co_await kit::SendSetting(*this, UmdfDriverAccess::MSY_SET_DEV_SPK_MTG, IdBuffer(id), &m_IBufferInputDriverMtg);
}

IAsyncAction MainPage_MTG::SetDriverMicMtg(std::u16string_view id) {
    // The field holds 260 units, so an identifier of 261 is dropped here. Without this test
    // IdBuffer would throw for it and the failure would reach the caller.
    if (id.size() > kEndpointIdUnits) co_return;
    co_await kit::SendSetting(*this, UmdfDriverAccess::MSY_SET_DEV_MIC_MTG, IdBuffer(id), &m_IBufferInputDriverMtg);
}

using winrt::Windows::Media::MediaProperties::AudioEncodingQuality;
using winrt::Windows::Media::MediaProperties::MediaEncodingProfile;

MediaEncodingProfile MainPage_MTG::CreateMediaEncodingProfile(winrt::Windows::Storage::StorageFile const& file) {
    hstring type = file.FileType();
    // Lower-cases ASCII letters only, so ".WAV" matches ".wav" whatever the system language. A
    // file without an extension, or with another one, ends in the exception below.
    std::transform(type.begin(), type.end(), type.begin(),
                   [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; });
    if (type == u".wma") return MediaEncodingProfile::CreateWma(AudioEncodingQuality::High);
    if (type == u".mp3") return MediaEncodingProfile::CreateMp3(AudioEncodingQuality::High);
    if (type == u".wav") return MediaEncodingProfile::CreateWav(AudioEncodingQuality::High);
    throw hresult_invalid_argument(u"The recording file's type has no encoding profile.");
}

// ---- The poll --------------------------------------------------------------------------------------

IAsyncAction MainPage_MTG::TickEnter() {
    auto self = shared_from_this();
    // The flag is set only after the wait has succeeded, so a tick that fails while waiting leaves
    // nothing for TickLeave to release.
    co_await m_SemaphoreUI.WaitAsync();
    m_TickHoldsSemaphore = true;
}

void MainPage_MTG::TickLeave() {
    // A second call, or one without a successful TickEnter, does nothing, which keeps the
    // semaphore's count right. The flag is cleared before the release: a waiting tick may go on at
    // once and set it for itself, and clearing it afterwards would lose that tick's release.
    if (!m_TickHoldsSemaphore) return;
    m_TickHoldsSemaphore = false;
    m_SemaphoreUI.Release();
}

// The first tick's one-time reads (the frame has cleared m_bIsFirstCall).
IAsyncAction MainPage_MTG::ReadCapabilities() {
    auto self = shared_from_this();
    if (IsAdvCapable()) co_await GetAdvMtg();
    if (IsDeviceCapable()) {
        co_await GetDriverSpeakerMtg();
        co_await GetDriverMicMtg();
    }
    if (IsAdvCapable()) {
        co_await GetHeadphoneMtg();
        // The headphone state just read becomes the one AiStep compares with, so on the first step
        // the still unset m_uTempMode, not the headphones, triggers the drawing.
        m_uTempHeadphone = m_uHeadphone;
    }
    if (IsAiCapable()) {
        // The test button stays off until the one-time block in PollReads has confirmed access to
        // the microphone.
        BtnActionRecOff();
        Show(icon_rec, false);
        Show(icon_play, false);
        co_await GetAISpeechEnhanceUI();
        El(mtg_ai_noize_switch).IsChecked(m_bAispeechenhanceUI);
    }
}

IAsyncAction MainPage_MTG::PollReads() {
    auto self = shared_from_this();
    // Once both endpoint lists exist.
    if (IsAiCapable() && m_bIsSecondCall && outputDevices && inputDevices) {
        co_await CheckMicrophoneAccess();
        if (MicDeviceControl) BtnActionRecOn();
        co_await CheckMicrophoneAccess_enhance();
        if (MicDeviceControl_enhance) {
            co_await SetAISpeechEnhanceWav();
            co_await SetAISpeechEnhanceWavFolder();
        }
        m_bIsSecondCall = false;
        // Marks both devices as changed, so the microphone part at the end of this same tick sets
        // up its controls without waiting for a real change.
        m_bMicDeviceChange = m_bSpeakerDeviceChange = true;
    }

    // The headphone read comes first because the two parameter reads below combine their power
    // words with the effect flags it stores. The meeting state and mode follow, as everything
    // after the reads depends on them.
    if (IsAdvCapable()) co_await GetHeadphoneMtg();
    co_await GetAllParametersSP();
    co_await GetAllParametersHP();
    co_await GetLaunchedMtg();
    co_await GetAllSpMtg();
    // From here on SwitchImages also draws when it is called without force.
    m_bIsFirstCall = false;

    const bool noSpeakers = El(comboBoxSpeaker).current_items().empty();
    // With meeting mode off, the AI and registration switches are disabled on every tick, and room
    // correction and ADV as well when speakers are listed. An empty speaker list goes through
    // NonDefaultSpeakerDevice in either state.
    if (!m_bIsMeetingMode) {
        if (noSpeakers) NonDefaultSpeakerDevice();
        else {
            El(mtg_RoomCorrection_switch).IsEnabled(false);
            El(mtg_ADV_switch).IsEnabled(false);
        }
        El(mtg_ai_noize_switch).IsEnabled(false);
        El(mtg_reg_speech_switch).IsEnabled(false);
        RegSpeechVisible(eOff);
    } else if (noSpeakers) {
        NonDefaultSpeakerDevice();
    } else {
        OnDefaultSpeakerDevice();
    }

    // Room correction has no word of its own: it is read back from the mode, the reverse of the
    // folding in SetAllSpMtg. With eMultiRC the Multi button is checked and so is this switch.
    const std::uint32_t mode = m_LockedRegAllParams().Mode;
    m_bRC = mode == eSingleRC || mode == eMultiRC;
    El(mtg_RoomCorrection_switch).IsChecked(m_bRC);

    ChangePowerButtonEnabled(m_bIsMeetingMode);

    if (IsAiCapable()) co_await AiStep();
    else SpeakerIllustrationWithoutAi();

    // While MicDeviceControl_enhance is false the change stays pending, so it is handled at a
    // later tick once access is granted and is not lost. An empty microphone list also closes an
    // open dialog, which would have nothing to record from.
    if (m_bMicDeviceChange && MicDeviceControl_enhance) {
        if (El(comboBoxMic).current_items().empty()) {
            NonDefaultMicDevice();
            if (activeDialog) CloseActiveDialog();
        } else {
            // Without the device choice the driver follows the Windows default microphone, and
            // so does the hidden list's selection, which the registration dialog records from.
            if (!(m_uFunction & ENABLE_DEVSEL)) ShowDefaultMicrophone();
            OnDefaultMicDevice();
            if (MicDeviceControl) {
                FeedbackIsEnabled = true;
                BtnActionRecOn();
            }
        }
        m_bMicDeviceChange = false;
    }
}

// Without the AI words the tick has no AI step, which alone draws the illustrations, and the
// speaker's would keep its starting "off" look whatever the driver holds: it follows the setting
// read now instead (the microphone's keeps its off look, as no AI runs there).
void MainPage_MTG::SpeakerIllustrationWithoutAi() {
    const std::uint32_t mode = m_LockedRegAllParams().Mode;
    const bool multi = mode == eMulti || mode == eMultiRC, personal = mode == ePersonal || mode == eSingleRC;
    // Meeting off outranks headphones, and headphones outrank the mode. A mode outside the four
    // known ones leaves the picture as it was.
    if (!m_bIsMeetingMode) SpkillustrationChange(eOffBtn);
    else if (m_uHeadphone == HEADPHONE_ON) SpkillustrationChange(eHeadphoneBtn);
    else if (multi || personal) SpkillustrationChange(multi ? eMultiBtn : ePersonalBtn);
}

// The tick's AI step: the registration switch, then the illustrations for the mode read now.
IAsyncAction MainPage_MTG::AiStep() {
    auto self = shared_from_this();
    // A read that a switch press's write overtook holds the word from before the press; following
    // it would undo the press (and write the undone position back). The next tick reads again.
    // Nor is a read sent while a write is in flight: the bridge answers requests side by side, so
    // the read can be answered before the write lands.
    const std::uint32_t writes = m_uSetAiModelUIWrites;
    // Both values are taken before the await. If a press raises the write count from 4 to 5 during
    // the read, the counts differ and the answer is dropped; if a write was already running at
    // this point, the answer is dropped even with equal counts.
    const bool writing = m_uSetAiModelUIWritesInFlight != 0;
    co_await GetAISpeechEnhanceSetAiModelUI();
    if (!writing && writes == m_uSetAiModelUIWrites &&
        El(mtg_reg_speech_switch).IsChecked() != xaml::NullableBool(m_bAispeechenhanceSetAiModelUI)) {
        // The switch is set first, then the controls and the driver settings that depend on it,
        // and the illustrations last, because they show the result of those settings.
        mtg_reg_speech_switch->IsChecked(m_bAispeechenhanceSetAiModelUI);
        RegSwichControl();
        co_await CheckDeviceAndAISpeechEnhanceSet();
        co_await illustAndTextChange(m_bIsMeetingMode, m_uHeadphone, m_LockedRegAllParams().Mode);
    }
    if (!m_bIsMeetingMode) {
        // The enhancement and its model are switched off only if they were on, so an idle page
        // does not send the same two settings at every tick.
        if (m_bAispeechenhance) {
            co_await SetAISpeechEnhance(false);
            co_await SetAISpeechEnhanceSetAiModel(false);
        }
        // Forgetting the last drawn mode makes the first step after meeting mode returns draw
        // again, even if the driver still holds the same mode.
        m_uTempMode = eMeetingModeEnd;
        RegSpeechbtnIsEnabled = false;
        RegSpeechVisible(eOff);
        ModeTextChange(eOffBtn);
        MicillustrationChange(eOffBtn);
        SpkillustrationChange(eOffBtn);
        co_return;
    }
    // The mode is fetched again after the awaits above, as it may have changed meanwhile. When
    // neither it nor the headphone state differs from the last drawn pair, the step ends without
    // further requests.
    const std::uint32_t mode = m_LockedRegAllParams().Mode;
    if (m_uTempHeadphone == m_uHeadphone && m_uTempMode == mode) co_return;
    bool draw = true;
    if (m_uHeadphone == HEADPHONE_ON) {
        // Headphones use the Personal variant whatever the driver's mode. The local `mode` keeps
        // the value as read and is what gets remembered below: with eMulti read, m_uTempMode
        // becomes eMulti, so the next poll that reads eMulti again sees no change and does not
        // redraw.
        m_LockedRegAllParams(MtgRegAllParameters{m_bRC ? std::uint32_t{eSingleRC} : std::uint32_t{ePersonal}});
        RegSwichControl();
        co_await CheckDeviceAndAISpeechEnhanceSet();
    } else if (mode == eMulti || mode == eMultiRC) {
        // In Multi the personal voice model is not used, so registration is disabled and hidden
        // while noise reduction stays available.
        co_await CheckDeviceAndAISpeechEnhanceSet();
        RegSpeechbtnIsEnabled = false;
        El(mtg_ai_noize_switch).IsEnabled(true);
        El(mtg_reg_speech_switch).IsEnabled(false);
        RegSpeechVisible(eOff);
    } else if (mode == ePersonal || mode == eSingleRC) {
        RegSwichControl();
        co_await CheckDeviceAndAISpeechEnhanceSet();
    } else {
        // An unknown mode draws nothing but is still remembered below, so it is not examined again
        // at each tick.
        draw = false;
    }
    if (draw) co_await illustAndTextChange(m_bIsMeetingMode, m_uHeadphone, mode);
    m_uTempHeadphone = m_uHeadphone;
    // The mode is not remembered until the one-time block of PollReads has finished. Each tick
    // before that draws again, so the illustrations pick up settings that could not be made
    // earlier.
    if (!m_bIsSecondCall) m_uTempMode = mode;
}

// ---- Drawing ---------------------------------------------------------------------------------------

std::string MainPage_MTG::TabPrefix(std::int32_t tab) const {
    // The headphone tab's elements are named differently on this page; the other tabs keep the
    // base class's names.
    return tab == eHeadphonesBtn ? "btn_tab_headphone" : SettingsPage::TabPrefix(tab);
}

bool MainPage_MTG::TabEffectRunning(std::int32_t tab) const {
    return meeting::TabEffectRunning(*this, tab);
}

void MainPage_MTG::SwitchImages(std::int32_t control, eCtrlState state, bool force) {
    // Unforced drawing waits for the first reads, so the page does not flash states it has not yet
    // learned. Tab buttons are passed to the base with force, as this test has already been made
    // for them.
    if (m_bIsFirstCall && !force) return;
    const bool on = state == eOn, off = state == eOff, hl = state == eOnHl || state == eOffHl, poff = state == ePOff;
    switch (control) {
        case eSpeakerBtn:
        case eHeadphonesBtn:
        case eMeetingBtn: SettingsPage::SwitchImages(control, state, true); break;
        case eOffBtn:
            Show(btn_mtg_off_on, on);
            Show(btn_mtg_off_off, off);
            Show(btn_mtg_off_hilight, hl);
            break;
        // The last two arguments are opposites, so one of the two name images shows in each state:
        // the dimmed one for ePOff and the normal one otherwise.
        case ePersonalBtn: setVisibilityRadioBtnPersonal(on, off, hl, poff, !poff, poff); break;
        case eMultiBtn: setVisibilityRadioBtnMulti(on, off, hl, poff, !poff, poff); break;
        case eHeadphoneBtn: setVisibilityRadioBtnHeadphone(on, off, hl); break;
        default: break;
    }
}

void MainPage_MTG::setVisibilityTabBtnMeeting(bool a, bool b, bool c, bool d, bool e, bool f) {
    // The base is still called with everything false, so layers drawn earlier are hidden and do
    // not linger.
    if (m_bIsSurroundModeOverMeetingTab) a = b = c = d = e = f = false;
    SettingsPage::setVisibilityTabBtnMeeting(a, b, c, d, e, f);
}

namespace {

// The image layers of one mode button, gathered so that Personal and Multi share the drawing rules
// below.
struct ModeLayers {
    UIElementPtr on, off, hl, poff, disable, nameOn, namePoff;
};

void SetModeLayers(ModeLayers const& l, bool surround, bool headphoneLook, bool on, bool off, bool hl, bool poff, bool nameOn,
                   bool namePoff) {
    if (surround) {
        for (auto const& e : {l.on, l.off, l.hl, l.poff, l.nameOn, l.namePoff}) Show(e, false);
        return;
    }
    Show(l.on, on);
    // With headphones on an ADV page, the button looks unavailable.
    Show(l.off, headphoneLook ? false : off);
    Show(l.disable, headphoneLook ? off : false);
    Show(l.hl, hl);
    Show(l.poff, poff);
    Show(l.nameOn, nameOn);
    Show(l.namePoff, namePoff);
}

}  // namespace

// The unavailable look needs both the ADV capability and a non-zero headphone state; on other
// pages a connected headphone does not change this button.
void MainPage_MTG::setVisibilityRadioBtnPersonal(bool on, bool off, bool hl, bool poff, bool nameOn, bool namePoff) {
    SetModeLayers({btn_mtg_personal_on, btn_mtg_personal_off, btn_mtg_personal_hilight, btn_mtg_personal_poff,
                   btn_mtg_personal_disable, img_name_mtg_parsonal_on, img_name_mtg_parsonal_poff},
                  m_bIsSurroundModeOverMeetingTab, IsAdvCapable() && m_uHeadphone != 0, on, off, hl, poff, nameOn, namePoff);
}

void MainPage_MTG::setVisibilityRadioBtnMulti(bool on, bool off, bool hl, bool poff, bool nameOn, bool namePoff) {
    SetModeLayers({btn_mtg_multi_on, btn_mtg_multi_off, btn_mtg_multi_hilight, btn_mtg_multi_poff, btn_mtg_multi_disable,
                   img_name_mtg_multi_on, img_name_mtg_multi_poff},
                  m_bIsSurroundModeOverMeetingTab, IsAdvCapable() && m_uHeadphone != 0, on, off, hl, poff, nameOn, namePoff);
}

void MainPage_MTG::setVisibilityRadioBtnHeadphone(bool on, bool off, bool hl) {
    meeting::DrawHeadphoneLayers(*this, on, off, hl);
}

void MainPage_MTG::ChangePowerButtonEnabled(bool enabled) {
    meeting::ChangePowerButtonEnabled(*this, enabled);
}

void MainPage_MTG::ActivateMode(std::uint32_t mode, bool enabled) {
    meeting::ActivateMode(*this, mode, enabled);
}

void MainPage_MTG::DeactivateMode(std::uint32_t mode, bool enabled) {
    meeting::DeactivateMode(*this, mode, enabled);
}

IAsyncAction MainPage_MTG::illustAndTextChange(bool meeting, std::uint32_t headphone, std::uint32_t mode) {
    auto self = shared_from_this();
    if (!meeting) {
        ModeTextChange(eOffBtn);
        MicillustrationChange(eOffBtn);
        SpkillustrationChange(eOffBtn);
        co_return;
    }
    const bool multi = mode == eMulti || mode == eMultiRC, personal = mode == ePersonal || mode == eSingleRC;
    // With headphones the mode does not matter. Otherwise an unknown mode returns before anything
    // is drawn, so text and pictures keep matching each other.
    if (headphone != HEADPHONE_ON && !multi && !personal) co_return;
    ModeTextChange(headphone == HEADPHONE_ON ? eHeadphoneBtn : multi ? eMultiBtn : ePersonalBtn);
    // Both AI words are read afresh, because the microphone picture below must show what the
    // driver holds and not what a switch was last set to.
    co_await GetAISpeechEnhance();
    co_await GetAISpeechEnhanceSetAiModel();
    // The personal model is not used in Multi.
    if (!multi || headphone == HEADPHONE_ON) {
        // A model in use shows the speech enhancement picture, plain enhancement the noise
        // reduction one and neither the off one. The control values serve here only as keys that
        // MicillustrationChange maps to pictures.
        MicillustrationChange(m_bAispeechenhanceSetAIModel ? ePersonalBtn : m_bAispeechenhance ? eMultiBtn : eOffBtn);
    } else {
        MicillustrationChange(m_bAispeechenhance ? eMultiBtn : eOffBtn);
    }
    SpkillustrationChange(headphone == HEADPHONE_ON ? eHeadphoneBtn : multi ? eMultiBtn : ePersonalBtn);
}

// One picture shows for each of the four listed controls, and any other value hides them all.
// MicillustrationChange and ModeTextChange work the same way.
void MainPage_MTG::SpkillustrationChange(std::int32_t ctrl) {
    Show(spk_illustration_off, ctrl == eOffBtn);
    Show(spk_illustration_personal, ctrl == ePersonalBtn);
    Show(spk_illustration_multi, ctrl == eMultiBtn);
    Show(spk_illustration_headphone, ctrl == eHeadphoneBtn);
}

void MainPage_MTG::MicillustrationChange(std::int32_t ctrl) {
    Show(mic_illustration_off, ctrl == eOffBtn);
    // Personal and headphones share this picture, since both can use the personal voice model.
    Show(mic_illustration_SpeechEnhancement, ctrl == ePersonalBtn || ctrl == eHeadphoneBtn);
    Show(mic_illustration_AiNoize, ctrl == eMultiBtn);
}

void MainPage_MTG::ModeTextChange(std::int32_t ctrl) {
    Show(off_text, ctrl == eOffBtn);
    Show(personal_text, ctrl == ePersonalBtn);
    Show(multi_text, ctrl == eMultiBtn);
    Show(headphone_text, ctrl == eHeadphoneBtn);
}

// Goes through the automation peer, so the button's own Click handlers run as they would for a
// user's press and no handler has to be called directly.
void ButtonExtensions::PerformClick(std::shared_ptr<xaml::ButtonBase> const& button) {
    if (!button) throw hresult_argument_null(u"button");
    xaml::ButtonAutomationPeer(button).Invoke();
}

// ---- Hover -----------------------------------------------------------------------------------------

void MainPage_MTG::PowerOffRbtn_PointerEntered(IInspectable const&, PointerRoutedEventArgs const&) {
    // The hover handlers from here through the tab buttons differ only in the control they name
    // and in the last argument, true on entry and false on exit. The drawing rules sit in the
    // shared meeting helpers.
    meeting::HoverOff(*this, true);
}

void MainPage_MTG::PowerOffRbtn_PointerExited(IInspectable const&, PointerRoutedEventArgs const&) {
    meeting::HoverOff(*this, false);
}

void MainPage_MTG::PersonalRbtn_PointerEntered(IInspectable const&, PointerRoutedEventArgs const&) {
    meeting::HoverMode(*this, ePersonalBtn, true);
}

void MainPage_MTG::PersonalRbtn_PointerExited(IInspectable const&, PointerRoutedEventArgs const&) {
    meeting::HoverMode(*this, ePersonalBtn, false);
}

void MainPage_MTG::MultiRbtn_PointerEntered(IInspectable const&, PointerRoutedEventArgs const&) {
    meeting::HoverMode(*this, eMultiBtn, true);
}

void MainPage_MTG::MultiRbtn_PointerExited(IInspectable const&, PointerRoutedEventArgs const&) {
    meeting::HoverMode(*this, eMultiBtn, false);
}

void MainPage_MTG::HeadphoneRbtn_PointerEntered(IInspectable const&, PointerRoutedEventArgs const&) {
    meeting::HoverHeadphone(*this, true);
}

void MainPage_MTG::HeadphoneRbtn_PointerExited(IInspectable const&, PointerRoutedEventArgs const&) {
    meeting::HoverHeadphone(*this, false);
}

void MainPage_MTG::ToSpBtn_PointerEntered(IInspectable const&, PointerRoutedEventArgs const&) {
    meeting::HoverTab(*this, eSpeakerBtn, true);
}

void MainPage_MTG::ToSpBtn_PointerExited(IInspectable const&, PointerRoutedEventArgs const&) {
    meeting::HoverTab(*this, eSpeakerBtn, false);
}

void MainPage_MTG::ToHpBtn_PointerEntered(IInspectable const&, PointerRoutedEventArgs const&) {
    meeting::HoverTab(*this, eHeadphonesBtn, true);
}

void MainPage_MTG::ToHpBtn_PointerExited(IInspectable const&, PointerRoutedEventArgs const&) {
    meeting::HoverTab(*this, eHeadphonesBtn, false);
}

void MainPage_MTG::ToMtgBtn_PointerEntered(IInspectable const&, PointerRoutedEventArgs const&) {
    meeting::HoverTab(*this, eMeetingBtn, true);
}

void MainPage_MTG::ToMtgBtn_PointerExited(IInspectable const&, PointerRoutedEventArgs const&) {
    meeting::HoverTab(*this, eMeetingBtn, false);
}

namespace {

// One of the record, play and stop looks of the test button. `view` is the container whose
// visibility tells whether that look is in use.
struct TestGroup {
    UIElementPtr view, on, off, hl;
};

}  // namespace

void MainPage_MTG::Feedbackbtn_PointerEntered(IInspectable const&, PointerRoutedEventArgs const&) {
    // Until PollReads has finished its one-time microphone block the button is not ready, so the
    // pointer changes neither the images nor the remembered flag.
    if (m_bIsSecondCall) return;
    FeedbackPointerEntered = true;
    for (auto const& g : {TestGroup{btn_rec_view, btn_rec_on, btn_rec_off, btn_rec_hilight},
                          TestGroup{btn_play_view, btn_play_on, btn_play_off, btn_play_hilight},
                          TestGroup{btn_stop_view, btn_stop_on, btn_stop_off, btn_stop_hilight}}) {
        // Hidden looks are skipped, so hovering changes the one in use without touching the
        // others. A disabled button gets its off image instead of the highlight.
        if (!IsVisible(g.view)) continue;
        Show(g.on, false);
        Show(FeedbackIsEnabled ? g.hl : g.off, true);
    }
}

void MainPage_MTG::Feedbackbtn_PointerExited(IInspectable const&, PointerRoutedEventArgs const&) {
    if (m_bIsSecondCall) return;
    FeedbackPointerEntered = false;
    for (auto const& g : {TestGroup{btn_rec_view, btn_rec_on, btn_rec_off, btn_rec_hilight},
                          TestGroup{btn_play_view, btn_play_on, btn_play_off, btn_play_hilight},
                          TestGroup{btn_stop_view, btn_stop_on, btn_stop_off, btn_stop_hilight}}) {
        if (!IsVisible(g.view)) continue;
        // Restores the image by the enabled state now, not the one at entry: a button disabled
        // while the pointer was over it goes to its off image.
        Show(FeedbackIsEnabled ? g.on : g.off, true);
        Show(g.hl, false);
    }
}

// ---- Handlers whose bodies are in the files beside ------------------------------------------------------

void MainPage_MTG::Canvas_PointerPressed(IInspectable const& sender, PointerRoutedEventArgs const& e) {
    // The sender and the arguments are captured by copy, because the body can outlast this handler
    // and references would then dangle. `this` is captured raw, so the page's shared pointer is
    // handed over beside it.
    kit::StartBody(shared_from_this(), [this, sender, e] { return Canvas_PointerPressed_Body(sender, e); });
}


}  // namespace MarlowSyStore
