// MainPage_MTGAPO22's bodies: the poll under the page semaphore with its one-time readings and
// the microphone test's preparation, every reader and writer, the stored devices, the mode
// buttons, the switches and the device choice, the tabs, the microphone test (its graphs, file,
// phases and timer are shared with MainPage_MTG through meeting_mictest.h) and the drawing of the
// mode buttons and tabs.
#include "endpoint_keys.h"
#include "main_page_mtg_apo22.h"
#include "meeting_apo_page.inl"
#include "meeting_mictest.h"

using namespace winrt;
using namespace winrt::Windows::Foundation;
namespace xaml = soundry::xaml;

namespace MarlowSyStore {

namespace main_page_mtg_apo22_body_detail {

using UIElementPtr = std::shared_ptr<xaml::UIElement>;
using kit::Show;
using meeting_apo_page_detail::Need;

constexpr const char16_t* kApo22AccessContent = u"マイクアクセス許可をオンにしてください。";
// The content after a recording could not start has no final "。".
constexpr const char16_t* kApo22AccessContentShort = u"マイクアクセス許可をオンにしてください";

bool Apo22Checked(std::shared_ptr<xaml::CheckBox> const& toggle) { return Need(toggle).IsChecked() == true; }

// The little-endian word at `offset` of an answer; an answer too short to hold it fails.
std::uint32_t AnswerWord(Buffer const& answer, std::uint32_t offset = 0) {
    if (!answer || answer.Length() < offset + 4) throw hresult_error(E_BOUNDS, u"The answer is too short.");
    const std::uint8_t* b = answer.data() + offset;
    return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
}

std::shared_ptr<SettingsPageBase> Apo22Page(SettingsPageBase& page) {
    return std::static_pointer_cast<SettingsPageBase>(page.shared_from_this());
}

bool IsPersonalFamily(std::uint32_t mode) { return mode == ePersonal || mode == eSingleRC; }
bool IsMultiFamily(std::uint32_t mode) { return mode == eMulti || mode == eMultiRC; }

struct Apo22Layers {
    UIElementPtr on, off, hl, poff, disable, nameOn, namePoff;
};

void HideApo22Layers(Apo22Layers const& l) {
    for (auto const& e : {l.on, l.off, l.hl, l.poff, l.disable, l.nameOn, l.namePoff}) Show(e, false);
}

// One button's layers for a look; `disabled` shows the disable layer in place of "off".
void DrawApo22Layers(Apo22Layers const& l, eCtrlState state, bool disabled) {
    const bool on = state == eOn, off = state == eOff, hl = state == eOnHl || state == eOffHl, poff = state == ePOff;
    Show(l.on, on);
    Show(l.off, off && !disabled);
    Show(l.disable, off && disabled);
    Show(l.hl, hl);
    Show(l.poff, poff);
    Show(l.nameOn, !poff);
    Show(l.namePoff, poff);
}

IAsyncOperation<bool> SendApo22Word(std::shared_ptr<SettingsPageBase> page, winrt::Windows::Devices::Custom::IOControlCode code,
                                    std::uint32_t value, Buffer* field) {
    try {
        const Buffer input = WordBuffer(value);
        co_return co_await TryRequest(page, code, input, 0, field, nullptr);
    } catch (...) {
        co_return false;
    }
}

IAsyncOperation<bool> SendApo22Bytes(std::shared_ptr<SettingsPageBase> page, winrt::Windows::Devices::Custom::IOControlCode code,
                                     Buffer buffer, Buffer* field) {
    try {
        co_return co_await TryRequest(page, code, buffer, 0, field, nullptr);
    } catch (...) {
        co_return false;
    }
}

}  // namespace main_page_mtg_apo22_body_detail

using namespace main_page_mtg_apo22_body_detail;

std::shared_ptr<MainPage_MTGAPO22> MainPage_MTGAPO22::Current() {
    return std::dynamic_pointer_cast<MainPage_MTGAPO22>(MeetingPageCurrent::Get(MeetingPageClass::MainPage_MTGAPO22));
}

// ---- Start-up --------------------------------------------------------------------------------------------

void MainPage_MTGAPO22::InitArrangeCtrls() {
    m_LockedRegAllParams(MtgRegAllParameters{ePersonal});
    // Asked for, not drawn: the visit's first tick has not run.
    ChangePowerButtonEnabled(m_bIsMeetingMode);
    SwitchImages(eOffBtn, m_bIsMeetingMode ? eOff : eOn, false);
    SwitchImages(ePersonalBtn, eOff, false);
    SwitchImages(eMultiBtn, eOff, false);
}

IAsyncAction MainPage_MTGAPO22::BeforeDeviceAccess() {
    MeetingPageCurrent::Set(MeetingPageClass::MainPage_MTGAPO22, mictest::Keep(*this));
    co_return;
}

IAsyncAction MainPage_MTGAPO22::AfterDeviceAccess() {
    auto self = shared_from_this();
    co_await PopulateOutputDeviceList();
    co_await PopulateInputDeviceList();
}

IAsyncAction MainPage_MTGAPO22::PopulateInputDeviceList() {
    return PopulateDevices(shared_from_this(), MeetingPageKind::Apo22, false, &inputDevices, nullptr);
}

IAsyncAction MainPage_MTGAPO22::PopulateOutputDeviceList() {
    return PopulateDevices(shared_from_this(), MeetingPageKind::Apo22, true, &outputDevices, &str);
}

// ---- The poll ------------------------------------------------------------------------------------------
// The frame runs the tick: the guard, TickEnter (the semaphore), the one-time readings, the
// reads of every tick, and TickLeave however the tick ended, so a failing step never keeps the
// semaphore from the mode buttons.

IAsyncAction MainPage_MTGAPO22::TickEnter() {
    auto self = Apo22Page(*this);
    co_await m_SemaphoreUI.WaitAsync();
    m_TickHoldsSemaphore = true;
}

void MainPage_MTGAPO22::TickLeave() {
    if (!m_TickHoldsSemaphore) return;
    m_TickHoldsSemaphore = false;
    m_SemaphoreUI.Release();
}

IAsyncAction MainPage_MTGAPO22::ReadCapabilities() {
    auto self = Apo22Page(*this);
    if (IsHeadphoneCapable()) co_await GetAdvMtg();
    if (IsDeviceLayout()) {
        co_await GetDriverSpeakerMtg();
        co_await GetDriverMicMtg();
    }
    if (IsKeyCancelCapable()) {
        co_await GetMuteChangeMtg();
        co_await GetAutoMuteTimeMtg();
        co_await GetKeyCancelMtg();
        co_await GetKeyCancel_UI_Mtg(true);
    }
    if (IsBeamformingPage()) co_await GetBeamformingMtg();
    if (IsHeadphoneCapable()) {
        co_await GetHeadphoneMtg();
        m_uTempHeadphone = m_uHeadphone;
    }
    if (IsMicTestCapable()) {
        BtnActionRecOff();
        Show(icon_rec, false);
        Show(icon_play, false);
        co_await GetNoiseSuppressorLevel();
    }
}

void MainPage_MTGAPO22::NsSliderLook(bool enabled) {
    Need(NsLevelSlider).IsEnabled(enabled);
    Show(img_NsLevel_slider_base_enable, enabled);
    Show(img_NsLevel_slider_base_disable, !enabled);
}

IAsyncAction MainPage_MTGAPO22::PollReads() {
    auto self = Apo22Page(*this);
    // The test is prepared once both endpoint collections are there (retried every tick).
    if (m_bIsSecondCall && IsMicTestCapable() && outputDevices && inputDevices) {
        co_await CheckMicrophoneAccess();
        if (MicDeviceControl) BtnActionRecOn();
        m_bIsSecondCall = false;
    }

    if (IsHeadphoneCapable()) co_await GetHeadphoneMtg();
    co_await GetAllParametersSP();
    co_await GetAllParametersHP();
    co_await GetLaunchedMtg();
    co_await GetAllSpMtg();
    co_await GetAutoExitMtg();
    m_bIsFirstCall = false;

    for (auto const& s : {mtg_RoomCorrection_switch, mtg_ADV_switch, mtg_KeyCancel_term_switch}) Need(s).IsEnabled(m_bIsMeetingMode);
    const std::uint32_t mode = m_LockedRegAllParams().Mode;
    m_bRC = mode == eSingleRC || mode == eMultiRC;
    Need(mtg_RoomCorrection_switch).IsChecked(m_bRC);

    co_await GetMuteChangeMtg();
    ChangePowerButtonEnabled(m_bIsMeetingMode);

    if (IsBeamformingPage()) {
        if (!m_bIsMeetingMode) {
            if (m_bBeamforming) co_await SetBeamformingMtg(false);
            m_uTempMode = eMeetingModeEnd;  // the next switch-on decides again
        } else {
            const std::uint32_t now = m_LockedRegAllParams().Mode;
            if (m_uHeadphone != m_uTempHeadphone || now != m_uTempMode) {
                if (m_uHeadphone == HEADPHONE_ON) CheckDeviceAndBeamformingSet();
                else if (IsMultiFamily(now)) co_await SetBeamformingMtg(false);
                else if (IsPersonalFamily(now)) CheckDeviceAndBeamformingSet();
                m_uTempHeadphone = m_uHeadphone;
                m_uTempMode = now;
            }
        }
    }

    if (IsNsLevelCapable()) NsSliderLook(m_bIsMeetingMode && Apo22Checked(mtg_KeyCancel_term_switch));
}

// ---- Readers -------------------------------------------------------------------------------------------
// "Latch" readers turn a failure (of the request or of its answer) into SetAllControlState(false);
// the silent ones end without an effect. A false answer of the reporting variant changes nothing.

IAsyncAction MainPage_MTGAPO22::GetAllParametersSP() {
    auto self = Apo22Page(*this);
    if (!m_CustomDevice()) {
        SetAllControlState(false);
        co_return;
    }
    try {
        co_await Request(UmdfDriverAccess::MSY_GET_ALL_SP, nullptr, 68, nullptr, &m_IBufferOutputSP);
        if (m_bIsFailed) RecoverControls();
        m_bIsSpOn = m_IsEffectSp && AnswerWord(m_IBufferOutputSP, 64) == 1;
    } catch (...) {
        SetAllControlState(false);
    }
}

IAsyncAction MainPage_MTGAPO22::GetAllParametersHP() {
    auto self = Apo22Page(*this);
    if (!m_CustomDevice()) {
        SetAllControlState(false);
        co_return;
    }
    try {
        co_await Request(UmdfDriverAccess::MSY_GET_ALL_HP, nullptr, 72, nullptr, &m_IBufferOutputHP);
        std::uint32_t power = AnswerWord(m_IBufferOutputHP, 68);
        if (!co_await TryRequest(self, UmdfDriverAccess::MSY_GET_HP_MODE, nullptr, 4, nullptr, &m_IBufferOutputHPMode)) co_return;
        if (AnswerWord(m_IBufferOutputHPMode) != 0) {
            if (!co_await TryRequest(self, UmdfDriverAccess::MSY_GET_ALL_ISP, nullptr, 24, nullptr, &m_IBufferOutputIsp)) co_return;
            power = AnswerWord(m_IBufferOutputIsp, 20);
        }
        m_bIsHpOn = m_IsEffectHp && power == 1;
    } catch (...) {
        SetAllControlState(false);
    }
}

IAsyncAction MainPage_MTGAPO22::GetHeadphoneMtg() {
    auto self = Apo22Page(*this);
    if (!m_CustomDevice()) co_return;
    try {
        // (The input buffers are named: temporaries inside awaited expressions are not safe here.)
        const Buffer first = WordBuffer(0), second = WordBuffer(1);
        if (!co_await TryRequest(self, UmdfDriverAccess::MSY_GET_RLTK_INFO, first, 8, &m_IBufferInputRLTKinfoMtg, &m_IBufferOutputRLTKinfoMtg))
            co_return;
        const std::uint32_t headphone = AnswerWord(m_IBufferOutputRLTKinfoMtg);
        const std::uint32_t spEffect = AnswerWord(m_IBufferOutputRLTKinfoMtg, 4);
        if (headphone != m_uHeadphone) m_HighlightControl = eNon;
        m_uHeadphone = headphone == 1 ? HEADPHONE_ON : HEADPHONE_OFF;
        m_IsEffectSp = spEffect == 0;
        if (!co_await TryRequest(self, UmdfDriverAccess::MSY_GET_RLTK_INFO, second, 8, &m_IBufferInputRLTKinfoMtg, &m_IBufferOutputRLTKinfoMtg))
            co_return;
        m_IsEffectHp = AnswerWord(m_IBufferOutputRLTKinfoMtg, 4) == 0;
    } catch (...) {
        SetAllControlState(false);
    }
}

IAsyncAction MainPage_MTGAPO22::GetLaunchedMtg() {
    auto self = Apo22Page(*this);
    if (!m_CustomDevice()) co_return;
    try {
        if (!co_await TryRequest(self, UmdfDriverAccess::MSY_GET_LAUNCHED_MTG, nullptr, 4, nullptr, &m_IBufferOutputLaunchedMtg)) co_return;
        m_bIsMeetingMode = AnswerWord(m_IBufferOutputLaunchedMtg) == 1;
    } catch (...) {
        // silent
    }
}

IAsyncAction MainPage_MTGAPO22::GetAllSpMtg() {
    auto self = Apo22Page(*this);
    if (!m_CustomDevice()) co_return;
    try {
        if (!co_await TryRequest(self, UmdfDriverAccess::MSY_GET_ALL_SP_MTG, nullptr, 4, nullptr, &m_IBufferOutputSpMtg)) co_return;
        const std::uint32_t mode = AnswerWord(m_IBufferOutputSpMtg);
        if (mode == m_LockedRegAllParams().Mode) co_return;
        // A mode of 4 or more is kept as it came; no button shows it.
        m_LockedRegAllParams(MtgRegAllParameters{mode});
        if (IsPersonalFamily(mode)) Need(PersonalRbtn).IsChecked(true);
        else if (IsMultiFamily(mode)) Need(MultiRbtn).IsChecked(true);
    } catch (...) {
        SetAllControlState(false);
    }
}

IAsyncAction MainPage_MTGAPO22::GetAutoExitMtg() {
    auto self = Apo22Page(*this);
    if (!m_CustomDevice()) co_return;
    try {
        if (!co_await TryRequest(self, UmdfDriverAccess::MSY_GET_AUTO_EXIT_MTG, nullptr, 4, nullptr, &m_IBufferOutputAutoExitMtg)) co_return;
        Need(mtg_auto_term_switch).IsChecked(AnswerWord(m_IBufferOutputAutoExitMtg) != 0);
    } catch (...) {
        SetAllControlState(false);
    }
}

IAsyncAction MainPage_MTGAPO22::GetAdvMtg() {
    auto self = Apo22Page(*this);
    if (!m_CustomDevice()) co_return;
    try {
        if (!co_await TryRequest(self, UmdfDriverAccess::MSY_GET_VOL_UNIFORM_MTG, nullptr, 4, nullptr, &m_IBufferOutputAdvMtg)) co_return;
        Need(mtg_ADV_switch).IsChecked(AnswerWord(m_IBufferOutputAdvMtg) != 0);
        m_bAdv = mtg_ADV_switch->IsChecked() == true;
    } catch (...) {
        SetAllControlState(false);
    }
}

IAsyncAction MainPage_MTGAPO22::GetMuteChangeMtg() {
    auto self = Apo22Page(*this);
    if (!m_CustomDevice()) co_return;
    try {
        // The answer is not used.
        co_await TryRequest(self, UmdfDriverAccess::MSY_GET_AUTO_MUTE_MTG, nullptr, 4, nullptr, &m_IBufferOutputMuteMtg);
    } catch (...) {
        SetAllControlState(false);
    }
}

IAsyncAction MainPage_MTGAPO22::GetAutoMuteTimeMtg() {
    auto self = Apo22Page(*this);
    if (!m_CustomDevice() || !IsKeyCancelCapable()) co_return;
    try {
        if (!co_await TryRequest(self, UmdfDriverAccess::MSY_GET_LEVDET_MTG, nullptr, LevDet::kBytes, nullptr, &m_IBufferLevDetMtg))
            co_return;
        const auto block = LevDet::FromBytes({m_IBufferLevDetMtg.data(), m_IBufferLevDetMtg.Length()}, Conv);
        if (!block) throw hresult_error(E_BOUNDS, u"The level-detector block is too short.");
        m_stLevDet = *block;
    } catch (...) {
        SetAllControlState(false);
    }
}

IAsyncAction MainPage_MTGAPO22::GetKeyCancelMtg() {
    auto self = Apo22Page(*this);
    if (!m_CustomDevice() || !IsKeyCancelCapable()) co_return;
    try {
        if (!co_await TryRequest(self, UmdfDriverAccess::MSY_GET_KEYCANSEL_MTG, nullptr, 4, nullptr, &m_IBufferOutputKeyCancelMtg)) co_return;
        m_bKeyboard = AnswerWord(m_IBufferOutputKeyCancelMtg) == 1;
    } catch (...) {
        SetAllControlState(false);
    }
}

IAsyncAction MainPage_MTGAPO22::GetKeyCancel_UI_Mtg(bool bFirst) {
    auto self = Apo22Page(*this);
    if (!m_CustomDevice() || !IsKeyCancelCapable()) co_return;
    try {
        if (!co_await TryRequest(self, UmdfDriverAccess::MSY_GET_KEYCANSEL_UI_MTG, nullptr, 4, nullptr, &m_IBufferOutputKeyCancelMtg))
            co_return;
        const std::uint32_t value = AnswerWord(m_IBufferOutputKeyCancelMtg);
        if (bFirst) Need(mtg_KeyCancel_term_switch).IsChecked(value != 0);
    } catch (...) {
        SetAllControlState(false);
    }
}

IAsyncAction MainPage_MTGAPO22::GetBeamformingMtg() {
    auto self = Apo22Page(*this);
    if (!m_CustomDevice() || !IsBeamformingPage()) co_return;
    try {
        if (!co_await TryRequest(self, UmdfDriverAccess::MSY_GET_BEAMFORMING_MTG, nullptr, 4, nullptr, &m_IBufferOutputBeamformingMtg))
            co_return;
        m_bBeamforming = AnswerWord(m_IBufferOutputBeamformingMtg) == 1;
    } catch (...) {
        SetAllControlState(false);
    }
}

IAsyncAction MainPage_MTGAPO22::GetBeamforming_UI_Mtg(bool bFirst) {
    auto self = Apo22Page(*this);
    if (!m_CustomDevice() || !IsBeamformingPage()) co_return;
    try {
        if (!co_await TryRequest(self, UmdfDriverAccess::MSY_GET_BEAMFORMING_UI_MTG, nullptr, 4, nullptr, &m_IBufferOutputBeamformingMtg))
            co_return;
        const std::uint32_t value = AnswerWord(m_IBufferOutputBeamformingMtg);
        if (bFirst) m_bBeamforming = value != 0;
    } catch (...) {
        SetAllControlState(false);
    }
}

IAsyncAction MainPage_MTGAPO22::GetNoiseSuppressorLevel() {
    auto self = Apo22Page(*this);
    if (!m_CustomDevice() || !IsNsLevelCapable()) co_return;
    try {
        if (!co_await TryRequest(self, UmdfDriverAccess::MSY_GET_NS_LEVEL_MTG, nullptr, 4, nullptr, &m_IBufferNsLevelMtg)) co_return;
        const std::uint32_t level = AnswerWord(m_IBufferNsLevelMtg);
        // The slider keeps the level within its range; neither value goes back to the driver.
        m_bDrawingNsLevel = true;
        try {
            Need(NsLevelSlider).Value(static_cast<double>(level));
        } catch (...) {
            m_bDrawingNsLevel = false;
            throw;
        }
        m_bDrawingNsLevel = false;
    } catch (...) {
        // silent
    }
}

void MainPage_MTGAPO22::ShowStoredDevice(bool speaker, std::u16string const& stored) {
    auto& combo = Need(speaker ? comboBoxSpeaker : comboBoxMic);
    auto& follow = Need(speaker ? mtg_deviceSP_term_switch : mtg_deviceMIC_term_switch);
    if (stored.empty() || stored.front() == u'\0' || stored.find(u'{') == std::u16string::npos) {
        // No chosen endpoint: the driver follows the Windows default.
        follow.IsChecked(true);
        combo.IsEnabled(false);
        const hstring id = DefaultEndpointId(speaker);
        if (id.empty()) return;
        const auto items = combo.current_items();
        for (std::size_t i = 0; i < items.size(); ++i) {
            const auto device = EntryDevice(items[i]);
            if (!device || device.Id() != id) continue;
            combo.PlaceholderText(device.Name());
            combo.SelectedIndex(static_cast<std::int32_t>(i));
            break;
        }
        return;
    }
    follow.IsChecked(false);
    combo.IsEnabled(true);
    const auto key = DriverEndpointKey(stored);
    if (!key) return;  // a text without its closing brace names no endpoint
    const DeviceCollection list = speaker ? resultCollectionSpeaker : resultCollectionMic;
    if (!list) return;
    for (std::uint32_t i = 0; i < list.Size(); ++i) {
        const auto device = EntryDevice(list.GetAt(i));
        if (!device) continue;
        const hstring id = device.Id();
        const auto core = PageEndpointKey(id);
        if (core && *core == *key) combo.SelectedItem(list.GetAt(i));  // every match: the last one stays
    }
}

IAsyncAction MainPage_MTGAPO22::GetDriverSpeakerMtg() {
    auto self = Apo22Page(*this);
    if (!m_CustomDevice() || !(m_uFunction & ENABLE_DEVSEL)) co_return;
    try {
        if (!co_await TryRequest(self, UmdfDriverAccess::MSY_GET_DEV_SPK_MTG, nullptr, kEndpointIdBytes, nullptr, &m_IBufferOutputDriverMtg))
            co_return;
        ShowStoredDevice(true, DecodeEndpointField({m_IBufferOutputDriverMtg.data(), m_IBufferOutputDriverMtg.Length()}));
    } catch (...) {
        // silent
    }
}

IAsyncAction MainPage_MTGAPO22::GetDriverMicMtg() {
    auto self = Apo22Page(*this);
    if (!m_CustomDevice() || !(m_uFunction & ENABLE_DEVSEL)) co_return;
    try {
        if (!co_await TryRequest(self, UmdfDriverAccess::MSY_GET_DEV_MIC_MTG, nullptr, kEndpointIdBytes, nullptr, &m_IBufferOutputDriverMtg))
            co_return;
        ShowStoredDevice(false, DecodeEndpointField({m_IBufferOutputDriverMtg.data(), m_IBufferOutputDriverMtg.Length()}));
    } catch (...) {
        // silent
    }
}

// ---- Writers ---------------------------------------------------------------------------------------------
// Each is false without the tunnel and on any failure.

IAsyncOperation<bool> MainPage_MTGAPO22::SetAutoExitMtg(bool bOnOff) {
    return SendApo22Word(Apo22Page(*this), UmdfDriverAccess::MSY_SET_AUTO_EXIT_MTG, bOnOff ? 1 : 0, &m_IBufferInputAutoExitMtg);
}

IAsyncOperation<bool> MainPage_MTGAPO22::SetAdvMtg() {
    return SendApo22Word(Apo22Page(*this), UmdfDriverAccess::MSY_SET_VOL_UNIFORM_MTG, m_bAdv ? 1 : 0, &m_IBufferInputAdvMtg);
}

IAsyncOperation<bool> MainPage_MTGAPO22::SetAllSpMtg() {
    std::uint32_t mode = m_LockedRegAllParams().Mode;
    // Room correction travels in the mode sent; the stored mode stays.
    if (m_bRC && (mode == ePersonal || mode == eMulti)) mode += 2;
    else if (!m_bRC && (mode == eSingleRC || mode == eMultiRC)) mode -= 2;
    return SendApo22Word(Apo22Page(*this), UmdfDriverAccess::MSY_SET_ALL_SP_MTG, mode, &m_IBufferInputSpMtg);
}

IAsyncOperation<bool> MainPage_MTGAPO22::SetAllHpMtg() {
    return SendApo22Word(Apo22Page(*this), UmdfDriverAccess::MSY_SET_ALL_HP_MTG, 0, &m_IBufferOutputHpMtg);
}

IAsyncOperation<bool> MainPage_MTGAPO22::SetKeyCancelMtg(bool bOnOff) {
    return SendApo22Word(Apo22Page(*this), UmdfDriverAccess::MSY_SET_KEYCANSEL_MTG, bOnOff ? 1 : 0, &m_IBufferInputKeyCancelMtg);
}

IAsyncOperation<bool> MainPage_MTGAPO22::SetKeyCancel_UI_Mtg(bool bOnOff) {
    return SendApo22Word(Apo22Page(*this), UmdfDriverAccess::MSY_SET_KEYCANSEL_UI_MTG, bOnOff ? 1 : 0, &m_IBufferInputKeyCancelMtg);
}

IAsyncOperation<bool> MainPage_MTGAPO22::SetBeamforming_UI_Mtg(bool bOnOff) {
    auto self = Apo22Page(*this);
    if (!IsBeamformingPage()) co_return false;
    const bool sent = co_await SendApo22Word(self, UmdfDriverAccess::MSY_SET_BEAMFORMING_UI_MTG, bOnOff ? 1 : 0, &m_IBufferInputBeamformingMtg);
    m_bBeamforming = bOnOff;
    co_return sent;
}

IAsyncOperation<bool> MainPage_MTGAPO22::SetBeamformingMtg(bool bOnOff) {
    return SendBeamforming(Apo22Page(*this), bOnOff, &m_IBufferInputBeamformingMtg);
}

IAsyncOperation<bool> MainPage_MTGAPO22::SetNoiseSuppressorLevel(std::uint32_t level) {
    if (!IsNsLevelCapable()) return meeting_apo_page_detail::NothingSent();
    return SendApo22Word(Apo22Page(*this), UmdfDriverAccess::MSY_SET_NS_LEVEL_MTG, level, &m_IBufferNsLevelMtg);
}

IAsyncOperation<bool> MainPage_MTGAPO22::SetModeMeeting(std::uint32_t inMtgMode) {
    return SendApo22Word(Apo22Page(*this), UmdfDriverAccess::MSY_SET_MODE_MTG, inMtgMode, &m_IBufferInputModeMtg);
}

IAsyncOperation<bool> MainPage_MTGAPO22::SetLaunchedMtg(std::uint32_t inMtgMode) {
    return SendApo22Word(Apo22Page(*this), UmdfDriverAccess::MSY_SET_LAUNCHED_MTG, inMtgMode, &m_IBufferInputLaunchedMtg);
}

IAsyncOperation<bool> MainPage_MTGAPO22::SetMuteChangeMtg(bool bOnOff) {
    return SendApo22Word(Apo22Page(*this), UmdfDriverAccess::MSY_SET_AUTO_MUTE_MTG, bOnOff ? 1 : 0, &m_IBufferInputMuteMtg);
}

IAsyncOperation<bool> MainPage_MTGAPO22::SetAutoMuteTimeMtg(std::uint32_t uMuteTime) {
    m_stLevDet.m_fDetTime = static_cast<float>(uMuteTime);
    const auto bytes = m_stLevDet.Bytes(Conv);
    Buffer buffer(static_cast<std::uint32_t>(bytes.size()));
    std::memcpy(buffer.data(), bytes.data(), bytes.size());
    buffer.Length(static_cast<std::uint32_t>(bytes.size()));
    return SendApo22Bytes(Apo22Page(*this), UmdfDriverAccess::MSY_SET_LEVDET_MTG, buffer, &m_IBufferLevDetMtg);
}

namespace main_page_mtg_apo22_body_detail {

// The endpoint text in the driver's 520-byte field; a longer text is refused, never cut into
// another endpoint's.
std::optional<Buffer> Apo22EndpointBuffer(std::u16string const& id) {
    if (id.size() > kEndpointIdUnits) return std::nullopt;
    Buffer buffer(kEndpointIdBytes);
    if (!EncodeEndpointField(id, std::span<std::uint8_t, kEndpointIdBytes>(buffer.data(), kEndpointIdBytes))) return std::nullopt;
    buffer.Length(kEndpointIdBytes);
    return buffer;
}

}  // namespace main_page_mtg_apo22_body_detail

IAsyncOperation<bool> MainPage_MTGAPO22::SetDriverSpeakerMtg(std::u16string id) {
    const auto buffer = Apo22EndpointBuffer(id);
    if (!buffer) return meeting_apo_page_detail::NothingSent();
    return SendApo22Bytes(Apo22Page(*this), UmdfDriverAccess::MSY_SET_DEV_SPK_MTG, *buffer, &m_IBufferInputDriverMtg);
}

IAsyncOperation<bool> MainPage_MTGAPO22::SetDriverMicMtg(std::u16string id) {
    const auto buffer = Apo22EndpointBuffer(id);
    if (!buffer) return meeting_apo_page_detail::NothingSent();
    return SendApo22Bytes(Apo22Page(*this), UmdfDriverAccess::MSY_SET_DEV_MIC_MTG, *buffer, &m_IBufferInputDriverMtg);
}

IAsyncAction MainPage_MTGAPO22::mtg_Beamforming_term_switch_Click(bool enable) {
    auto self = Apo22Page(*this);
    if (!IsBeamformingPage()) co_return;
    m_bBeamforming = enable;
    co_await SetBeamforming_UI_Mtg(enable);
}

IAsyncAction MainPage_MTGAPO22::ComboBoxMuteTime_SelectionChanged(xaml::SelectionChangedEventArgs e) {
    auto self = Apo22Page(*this);
    if (!IsKeyCancelCapable()) co_return;
    std::u16string text;
    if (!e.AddedItems().empty())
        if (const auto* s = winrt::try_unbox<hstring>(e.AddedItems().front())) text = *s;
    std::uint32_t time = 0;
    for (std::size_t i = 0; i < strMuteTime.size() && i < uMuteCount.size(); ++i)
        if (strMuteTime[i] == text) {
            time = uMuteCount[i];
            break;
        }
    if (m_bMute) co_await SetAutoMuteTimeMtg(time);
}

// ---- The switches ------------------------------------------------------------------------------------
// None takes the page semaphore: the tick reads the driver's values back. A switch counts as on
// only when checked (an undetermined one is neither on nor off where that matters).

IAsyncAction MainPage_MTGAPO22::mtg_auto_term_switch_Click_Body() {
    auto self = Apo22Page(*this);
    co_await SetAutoExitMtg(Apo22Checked(mtg_auto_term_switch));
}

IAsyncAction MainPage_MTGAPO22::mtg_RoomCorrection_switch_Click_Body() {
    auto self = Apo22Page(*this);
    if (!(m_uFunction & ENABLE_REN_RC)) co_return;
    m_bRC = Apo22Checked(mtg_RoomCorrection_switch);
    co_await SetAllSpMtg();
    if (m_MicGen >= 2) co_await SetAllHpMtg();
}

IAsyncAction MainPage_MTGAPO22::mtg_ADV_switch_Click_Body() {
    auto self = Apo22Page(*this);
    if (!IsHeadphoneCapable()) co_return;
    m_bAdv = Apo22Checked(mtg_ADV_switch);
    co_await SetAdvMtg();
    co_await SetAllSpMtg();
    co_await SetAllHpMtg();
}

IAsyncAction MainPage_MTGAPO22::mtg_KeyCancel_term_switch_Click_Body() {
    auto self = Apo22Page(*this);
    const bool on = Apo22Checked(mtg_KeyCancel_term_switch);
    if (IsKeyCancelCapable()) {
        m_bKeyboard = on;
        co_await SetKeyCancel_UI_Mtg(on);
    }
    if (IsBeamformingPage()) CheckDeviceAndBeamformingSet();
    if (IsNsLevelCapable()) NsSliderLook(on);
}

IAsyncAction MainPage_MTGAPO22::mtg_deviceSP_term_switch_Click_Body() {
    auto self = Apo22Page(*this);
    if (m_uFunction & ENABLE_DEVSEL) co_await FollowDefaultSwitchTurned(true);
}

IAsyncAction MainPage_MTGAPO22::mtg_deviceMIC_term_switch_Click_Body() {
    auto self = Apo22Page(*this);
    if (m_uFunction & ENABLE_DEVSEL) co_await FollowDefaultSwitchTurned(false);
}

IAsyncAction MainPage_MTGAPO22::FollowDefaultSwitchTurned(bool speaker) {
    auto self = Apo22Page(*this);
    auto& combo = Need(speaker ? comboBoxSpeaker : comboBoxMic);
    auto& sw = Need(speaker ? mtg_deviceSP_term_switch : mtg_deviceMIC_term_switch);
    const auto send = [this, speaker](std::u16string id) { return speaker ? SetDriverSpeakerMtg(std::move(id)) : SetDriverMicMtg(std::move(id)); };
    const auto items = combo.current_items();
    if (sw.IsChecked() == false) {
        // A fixed device: the chosen one is sent; without one the placeholder's is chosen, and
        // that selection sends it.
        combo.IsEnabled(true);
        if (const auto device = EntryDevice(combo.SelectedItem())) {
            const hstring id = device.Id();
            if (const auto key = PageEndpointKey(id)) {
                const std::u16string text(*key);
                co_await send(text);
            }
            co_return;
        }
        for (std::size_t i = 0; i < items.size(); ++i) {
            const auto device = EntryDevice(items[i]);
            if (device && device.Name() == combo.PlaceholderText()) {
                combo.SelectedIndex(static_cast<std::int32_t>(i));
                break;
            }
        }
        co_return;
    }
    // Following the Windows default: it is shown, and the driver's choice is cleared.
    const hstring id = DefaultEndpointId(speaker);
    if (!id.empty()) {
        for (std::size_t i = 0; i < items.size(); ++i) {
            const auto device = EntryDevice(items[i]);
            if (device && device.Id() == id) {
                combo.SelectedIndex(static_cast<std::int32_t>(i));
                combo.PlaceholderText(device.Name());
                break;
            }
        }
    }
    combo.IsEnabled(false);
    co_await send(u"");
}

IAsyncAction MainPage_MTGAPO22::ComboBox_SelectionChangedSpeaker_Body() {
    auto self = Apo22Page(*this);
    if (Need(mtg_deviceSP_term_switch).IsChecked() != false || !(m_uFunction & ENABLE_DEVSEL)) co_return;
    const auto device = EntryDevice(Need(comboBoxSpeaker).SelectedItem());
    if (!device) co_return;
    const hstring id = device.Id();
    if (const auto key = PageEndpointKey(id)) {
        const std::u16string text(*key);
        co_await SetDriverSpeakerMtg(text);
    }
}

IAsyncAction MainPage_MTGAPO22::ComboBox_SelectionChangedMic_Body() {
    auto self = Apo22Page(*this);
    if (Need(mtg_deviceMIC_term_switch).IsChecked() != false) co_return;
    auto& combo = Need(comboBoxMic);
    const auto device = EntryDevice(combo.SelectedItem());
    if ((m_uFunction & ENABLE_DEVSEL) && device) {
        // An id without its markers names no endpoint: nothing is sent.
        const hstring id = device.Id();
        if (const auto key = PageEndpointKey(id)) {
            const std::u16string text(*key);
            co_await SetDriverMicMtg(text);
        }
    }
    if (!IsBeamformingPage()) co_return;
    const std::u16string name = device ? std::u16string(device.Name()) : std::u16string(combo.PlaceholderText());
    if (!IsBuiltInMicName(name)) {
        co_await SetBeamformingMtg(false);
        co_return;
    }
    m_bBeamforming = true;
    const std::uint32_t mode = m_LockedRegAllParams().Mode;
    if (!m_bIsMeetingMode) co_await SetBeamformingMtg(false);
    else if (m_uHeadphone == HEADPHONE_ON) co_await SetBeamformingMtg(Apo22Checked(mtg_KeyCancel_term_switch));
    else if (mode == eMultiRC) co_await SetBeamformingMtg(false);
    else if (mode == eSingleRC) co_await SetBeamformingMtg(Apo22Checked(mtg_KeyCancel_term_switch));
}

// ---- Devices and beamforming -------------------------------------------------------------------------

MeetingDeviceView MainPage_MTGAPO22::DeviceView() {
    MeetingDeviceView view;
    view.kind = MeetingPageKind::Apo22;
    view.page = Apo22Page(*this);
    view.mic = {comboBoxMic, mtg_deviceMIC_term_switch, resultCollectionMic};
    view.speaker = {comboBoxSpeaker, mtg_deviceSP_term_switch, resultCollectionSpeaker};
    MainPage_MTGAPO22* page = this;
    view.beamformingCheck = [page] { page->CheckDeviceAndBeamformingSet(); };
    return view;
}

IAsyncAction MainPage_MTGAPO22::NotifyMic(NotifyStatus status) { return NotifyDeviceChange(DeviceView(), false, status); }
IAsyncAction MainPage_MTGAPO22::NotifySpeaker(NotifyStatus status) { return NotifyDeviceChange(DeviceView(), true, status); }

IAsyncAction MainPage_MTGAPO22::CheckDeviceAndBeamformingSet_Body() {
    auto self = Apo22Page(*this);
    if (!IsBeamformingPage()) co_return;
    const BeamformingInputs in = ReadBeamformingInputs(DeviceView().mic, mtg_KeyCancel_term_switch.get(), m_LockedRegAllParams().Mode, m_uHeadphone);
    const BeamformingDecision decision = DecideBeamforming(in);
    if (decision.setPageFlag) m_bBeamforming = decision.value;
    if (decision.send) co_await SetBeamformingMtg(decision.value);
}

// ---- Mode buttons ------------------------------------------------------------------------------------------
// Each holds the page semaphore (released by its guard however it ends).

IAsyncAction MainPage_MTGAPO22::PowerOffRbtn_Click_Body() {
    auto self = Apo22Page(*this);
    if (!m_bIsMeetingMode) co_return;
    SemaphoreGuard guard(m_SemaphoreUI);
    co_await m_SemaphoreUI.WaitAsync();
    guard.Held();
    for (auto const& s : {mtg_RoomCorrection_switch, mtg_ADV_switch, mtg_KeyCancel_term_switch}) Need(s).IsEnabled(false);
    co_await SetKeyCancelMtg(false);
    if (IsBeamformingPage()) co_await SetBeamformingMtg(false);
    if (IsNsLevelCapable()) NsSliderLook(false);
    m_bIsMeetingMode = false;
    ChangePowerButtonEnabled(false);
    co_await SetLaunchedMtg(0);
    const std::uint32_t old = m_LockedRegAllParams().Mode;
    m_LockedRegAllParams(MtgRegAllParameters{ePersonal});
    if (m_MicGen == 0 && old != ePersonal) {
        co_await SetAllSpMtg();
        co_await SetAllHpMtg();
    }
}

IAsyncAction MainPage_MTGAPO22::PersonalRbtn_Click_Body() { return ModeButton(m_bRC ? eSingleRC : ePersonal, false, false); }
IAsyncAction MainPage_MTGAPO22::MultiRbtn_Click_Body() { return ModeButton(m_bRC ? eMultiRC : eMulti, true, false); }
IAsyncAction MainPage_MTGAPO22::HeadphoneRbtn_Click_Body() { return ModeButton(m_bRC ? eSingleRC : ePersonal, false, true); }

IAsyncAction MainPage_MTGAPO22::ModeButton(std::uint32_t target, bool multi, bool headphoneButton) {
    auto self = Apo22Page(*this);
    SemaphoreGuard guard(m_SemaphoreUI);
    co_await m_SemaphoreUI.WaitAsync();
    guard.Held();
    const bool full = IsHeadphoneCapable();
    // With headphones plugged only the headphone button chooses; without them only Personal and
    // Multi. A page without the headphone capability has no headphone mode.
    if (full ? (headphoneButton ? m_uHeadphone != HEADPHONE_ON : m_uHeadphone != HEADPHONE_OFF) : headphoneButton) co_return;
    for (auto const& s : {mtg_RoomCorrection_switch, mtg_ADV_switch, mtg_KeyCancel_term_switch}) Need(s).IsEnabled(true);
    if (full) {
        co_await SetKeyCancelMtg(Apo22Checked(mtg_KeyCancel_term_switch));
        if (IsBeamformingPage()) {
            if (multi) co_await SetBeamformingMtg(false);
            else CheckDeviceAndBeamformingSet();
        }
        if (IsNsLevelCapable() && Apo22Checked(mtg_KeyCancel_term_switch)) NsSliderLook(true);
    }
    const std::uint32_t old = m_LockedRegAllParams().Mode;
    m_LockedRegAllParams(MtgRegAllParameters{target});
    if (!full && m_MicGen == 0) {
        if (target != old) {
            ActivateMode(target, true);
            DeactivateMode(old, true);
            co_await SetAllSpMtg();
        }
        if (!m_bIsMeetingMode) {
            m_bIsMeetingMode = true;
            ChangePowerButtonEnabled(true);
            co_await SetLaunchedMtg(1);
        }
        co_return;
    }
    if (!m_bIsMeetingMode) {
        m_bIsMeetingMode = true;
        ChangePowerButtonEnabled(true);
        co_await SetModeMeeting(target);
        co_await SetLaunchedMtg(1);
    } else if (target != old) {
        ActivateMode(target, true);
        DeactivateMode(old, true);
        co_await SetAllSpMtg();
        co_await SetAllHpMtg();
    }
}

// ---- The tabs and suspension ---------------------------------------------------------------------------------

IAsyncAction MainPage_MTGAPO22::ToSpBtn_Click_Body() {
    const auto me = mictest::Keep(*this);
    if (co_await mictest::EndForLeaving(me)) NavigateTab(u"MarlowSyStore.MainPage_SP");
}

IAsyncAction MainPage_MTGAPO22::ToHpBtn_Click_Body() {
    const auto me = mictest::Keep(*this);
    if (co_await mictest::EndForLeaving(me)) NavigateTab(u"MarlowSyStore.MainPage_HP");
}

IAsyncAction MainPage_MTGAPO22::App_Suspending_Body() { return mictest::Cancel(mictest::Keep(*this), true); }

// ---- The microphone test --------------------------------------------------------------------------------------

IAsyncAction MainPage_MTGAPO22::CheckMicrophoneAccess() { return mictest::CheckMicrophoneAccess(mictest::Keep(*this)); }

fire_and_forget MainPage_MTGAPO22::RecAndPlayTimer_Tick(IInspectable, IInspectable) {
    mictest::TimerTick(mictest::Keep(*this));
    return {};
}

void MainPage_MTGAPO22::RecPlayStateClear() { mictest::StateClear(*this); }

namespace main_page_mtg_apo22_body_detail {

// The privacy page opened (awaited), then the message dialog (awaited); failures of either are
// dropped.
IAsyncAction Apo22AccessPrompt(std::shared_ptr<SettingsPageBase> keep, const char16_t* content) {
    try {
        const Uri privacy(mictest::kMicPrivacyUri);
        co_await winrt::Windows::System::Launcher::LaunchUriAsync(privacy);
    } catch (...) {
    }
    try {
        winrt::Windows::UI::Popups::MessageDialog dialog(content, mictest::kAccessTitle);
        co_await dialog.ShowAsync();
    } catch (...) {
        // the app closed first
    }
}

// The test button's views: the disabled look is the disable layer; the off layers stay hidden.
std::array<mictest::TestButtonView, 3> Apo22TestViews(MainPage_MTGAPO22 const& p) {
    return {mictest::TestButtonView{p.btn_rec_view, p.btn_rec_disable, p.btn_rec_on, p.btn_rec_hilight, p.btn_rec_off},
            mictest::TestButtonView{p.btn_play_view, p.btn_play_disable, p.btn_play_on, p.btn_play_hilight, p.btn_play_off},
            mictest::TestButtonView{p.btn_stop_view, p.btn_stop_disable, p.btn_stop_on, p.btn_stop_hilight, p.btn_stop_off}};
}

}  // namespace main_page_mtg_apo22_body_detail

IAsyncAction MainPage_MTGAPO22::Feedbackbtn_Click_Body() {
    auto self = Apo22Page(*this);
    const auto me = mictest::Keep(*this);
    if (m_bIsSecondCall) co_return;  // not prepared yet
    SemaphoreGuard guard(m_SemaphoreRec);
    co_await m_SemaphoreRec.WaitAsync();
    guard.Held();
    if (!FeedbackIsEnabled) {
        if (MicDeviceControl) co_return;  // a phase's first second: wait for the timer
        co_await CheckMicrophoneAccess();
        if (!MicDeviceControl) {
            co_await Apo22AccessPrompt(self, kApo22AccessContent);
            co_await CheckMicrophoneAccess();
            if (!MicDeviceControl) co_return;
        }
        FeedbackIsEnabled = true;
        BtnActionRecOn();
    }
    if (RecState == eRecStateEnd) RecState = eStop;
    switch (RecState) {
        case eStop:
            for (;;) {
                FeedbackIsEnabled = false;
                co_await mictest::StopToRec(me);
                // A microphone usable at the last probe that cannot record now is not usable.
                if (RecState != eRec) MicDeviceControl = false;
                if (MicDeviceControl) {
                    BtnActionPlayOff();
                    if (m_RecAndPlayTimer) m_RecAndPlayTimer.Start();
                    break;
                }
                BtnActionRecOff();
                co_await Apo22AccessPrompt(self, kApo22AccessContentShort);
                co_await CheckMicrophoneAccess();
                if (!MicDeviceControl) break;
                // Allowed meanwhile: this click records after all.
                FeedbackIsEnabled = true;
                BtnActionRecOn();
            }
            break;
        case eRec:
            FeedbackIsEnabled = false;
            if (m_RecAndPlayTimer) m_RecAndPlayTimer.Stop();
            co_await mictest::RecToPlay(me);
            if (m_RecAndPlayTimer) m_RecAndPlayTimer.Start();
            BtnActionStopOff();
            break;
        case ePlay:
            FeedbackIsEnabled = false;
            if (m_RecAndPlayTimer) m_RecAndPlayTimer.Stop();
            mictest::PlayToStop(*this);
            if (m_RecAndPlayTimer) m_RecAndPlayTimer.Start();
            StopCount = 0;
            BtnActionRecOff();
            break;
        default: break;
    }
}

// The failed recording graph is released on the UI thread (the caller waits) and both
// collections are listed again; the test goes on without it (its file plays nothing), and no
// later step reaches the disposed graph.
fire_and_forget MainPage_MTGAPO22::Graph_UnrecoverableErrorOccurredRec(winrt::Windows::Media::Audio::AudioGraph sender,
                                                                       winrt::Windows::Media::Audio::AudioGraphUnrecoverableErrorOccurredEventArgs) {
    auto self = mictest::Keep(*this);
    const auto dispatcher = m_UiDispatcher;
    if (!dispatcher) return {};
    try {
        RunOnDispatcherAndWait(dispatcher, [self, sender]() -> IAsyncAction {
            if (sender == self->graphRec) {
                try {
                    self->graphRec.UnrecoverableErrorOccurred(self->m_GraphRecErrorToken);
                } catch (...) {
                }
                self->m_GraphRecErrorToken = {};
                self->deviceInputNodeRec = nullptr;
                self->fileOutputNodeRec = nullptr;
            }
            return ReleaseFailedGraph(self, sender, &self->graphRec, [self]() -> IAsyncAction {
                co_await self->PopulateOutputDeviceList();
                co_await self->PopulateInputDeviceList();
            });
        });
    } catch (...) {
        // the UI thread has shut down
    }
    return {};
}

void MainPage_MTGAPO22::BtnActionRecOn() { mictest::DrawTestButton(Apo22TestViews(*this), 0, true, FeedbackPointerEntered); }
void MainPage_MTGAPO22::BtnActionRecOff() { mictest::DrawTestButton(Apo22TestViews(*this), 0, false, FeedbackPointerEntered); }
void MainPage_MTGAPO22::BtnActionPlayOn() { mictest::DrawTestButton(Apo22TestViews(*this), 1, true, FeedbackPointerEntered); }
void MainPage_MTGAPO22::BtnActionPlayOff() { mictest::DrawTestButton(Apo22TestViews(*this), 1, false, FeedbackPointerEntered); }
void MainPage_MTGAPO22::BtnActionStopOn() { mictest::DrawTestButton(Apo22TestViews(*this), 2, true, FeedbackPointerEntered); }
void MainPage_MTGAPO22::BtnActionStopOff() { mictest::DrawTestButton(Apo22TestViews(*this), 2, false, FeedbackPointerEntered); }


// ---- Drawing -------------------------------------------------------------------------------------------------

bool MainPage_MTGAPO22::TabEffectRunning(std::int32_t tab) const {
    switch (tab) {
        case eSpeakerBtn: return m_bIsSpOn && !m_bIsMeetingMode;
        case eHeadphonesBtn: return m_bIsHpOn && !m_bIsMeetingMode;
        case eMeetingBtn: return m_bIsMeetingMode;
        default: return false;
    }
}

void MainPage_MTGAPO22::setVisibilityTabBtnMeeting(bool ponOn, bool ponOff, bool ponHl, bool poffOn, bool poffOff, bool poffHl) {
    const bool surround = m_bIsSurroundModeOverMeetingTab;
    Show(btn_tab_srnd_pon_on, surround && ponOn);
    Show(btn_tab_srnd_pon_off, surround && ponOff);
    Show(btn_tab_srnd_pon_hilight, surround && ponHl);
    Show(btn_tab_srnd_poff_on, surround && poffOn);
    Show(btn_tab_srnd_poff_off, surround && poffOff);
    Show(btn_tab_srnd_poff_hilight, surround && poffHl);
    if (surround) ponOn = ponOff = ponHl = poffOn = poffOff = poffHl = false;
    SettingsPageBase::setVisibilityTabBtnMeeting(ponOn, ponOff, ponHl, poffOn, poffOff, poffHl);
}

void MainPage_MTGAPO22::SwitchImages(std::int32_t control, eCtrlState state, bool force) {
    if (m_bIsFirstCall && !force) return;
    const bool plugged = IsHeadphoneCapable() && m_uHeadphone != HEADPHONE_OFF;
    const bool surround = m_bIsSurroundModeOverMeetingTab;
    const Apo22Layers personal{btn_mtg_personal_on, btn_mtg_personal_off, btn_mtg_personal_hilight, btn_mtg_personal_poff,
                               btn_mtg_personal_disable, img_name_mtg_parsonal_on, img_name_mtg_parsonal_poff};
    const Apo22Layers bgm{btn_srnd_bgm_on, btn_srnd_bgm_off, btn_srnd_bgm_hilight, btn_srnd_bgm_poff,
                          nullptr, img_name_srnd_bgm_on, img_name_srnd_bgm_poff};
    const Apo22Layers multi{btn_mtg_multi_on, btn_mtg_multi_off, btn_mtg_multi_hilight, btn_mtg_multi_poff,
                            btn_mtg_multi_disable, img_name_mtg_multi_on, img_name_mtg_multi_poff};
    const Apo22Layers voice{btn_srnd_voice_on, btn_srnd_voice_off, btn_srnd_voice_hilight, btn_srnd_voice_poff,
                            nullptr, img_name_srnd_voice_on, img_name_srnd_voice_poff};
    switch (control) {
        case eSpeakerBtn:
        case eHeadphonesBtn:
        case eMeetingBtn: SettingsPageBase::SwitchImages(control, state, true); break;
        case eOffBtn:
            DrawApo22Layers({btn_mtg_off_on, btn_mtg_off_off, btn_mtg_off_hilight, btn_mtg_off_poff, nullptr, img_name_mtg_off_on,
                             img_name_mtg_off_poff},
                            state, false);
            break;
        case ePersonalBtn:
        case eMultiBtn: {
            const bool isPersonal = control == ePersonalBtn;
            HideApo22Layers(surround ? (isPersonal ? personal : multi) : (isPersonal ? bgm : voice));
            DrawApo22Layers(surround ? (isPersonal ? bgm : voice) : (isPersonal ? personal : multi), state, !surround && plugged);
            break;
        }
        case eHeadphoneBtn:
            // Off is the off layer only with headphones plugged on a headphone-capable page.
            DrawApo22Layers({btn_mtg_Headphone_on, btn_mtg_Headphone_off, btn_mtg_Headphone_hilight, nullptr, btn_mtg_Headphone_disable,
                             img_name_Headphone_off_on, nullptr},
                            state == ePOff ? eOff : state, !plugged);
            break;
        default: break;
    }
}

void MainPage_MTGAPO22::ChangePowerButtonEnabled(bool on) {
    auto drawOff = [&](std::int32_t control) { SwitchImages(control, Highlighted(control) ? eOffHl : eOff, false); };
    drawOff(eSpeakerBtn);
    drawOff(eHeadphonesBtn);
    SwitchImages(eMeetingBtn, Highlighted(eMeetingBtn) ? eOnHl : eOn, false);
    if (!on) {
        drawOff(ePersonalBtn);
        drawOff(eMultiBtn);
        SwitchImages(eOffBtn, Highlighted(eOffBtn) ? eOnHl : eOn, false);
        SwitchImages(eHeadphoneBtn, Highlighted(eHeadphoneBtn) ? eOnHl : eOff, false);
        return;
    }
    std::uint32_t m = m_LockedRegAllParams().Mode;
    if (m == ePersonal) m = eSingleRC;
    else if (m == eMulti) m = eMultiRC;
    for (std::uint32_t i = 0; i < eMeetingModeEnd; ++i) {
        if (i == m) {
            if (m_bIsMeetingMode) ActivateMode(i, on);
        } else {
            drawOff(i % 2 == 0 ? ePersonalBtn : eMultiBtn);
        }
    }
    drawOff(eOffBtn);
}

void MainPage_MTGAPO22::ActivateMode(std::uint32_t mode, bool enabled) {
    if (mode > eMultiRC) {
        SwitchImages(ePersonalBtn, ePOff, false);
        SwitchImages(eMultiBtn, ePOff, false);
        return;
    }
    auto look = [&](std::int32_t button) { return !enabled ? eOff : Highlighted(button) ? eOnHl : eOn; };
    if (IsHeadphoneCapable() && m_uHeadphone != HEADPHONE_OFF) {
        SwitchImages(eHeadphoneBtn, look(eHeadphoneBtn), false);
        return;
    }
    const std::int32_t button = IsMultiFamily(mode) ? eMultiBtn : ePersonalBtn;
    SwitchImages(button, look(button), false);
    if (IsHeadphoneCapable() && !m_bIsFirstCall) SwitchImages(eHeadphoneBtn, eOff, false);
}

void MainPage_MTGAPO22::DeactivateMode(std::uint32_t mode, bool enabled) {
    if (mode > eMultiRC) {
        SwitchImages(ePersonalBtn, ePOff, false);
        SwitchImages(eMultiBtn, ePOff, false);
        return;
    }
    const std::int32_t button = IsMultiFamily(mode) ? eMultiBtn : ePersonalBtn;
    SwitchImages(button, enabled && Highlighted(button) ? eOffHl : eOff, false);
}

IAsyncAction MainPage_MTGAPO22::ChanegeSurroundModeUI_Body() {
    auto self = Apo22Page(*this);
    SwitchImages(ePersonalBtn, Highlighted(ePersonalBtn) ? eOffHl : eOff, true);
    SwitchImages(eMultiBtn, Highlighted(eMultiBtn) ? eOffHl : eOff, true);
    SwitchImages(eMeetingBtn, eOn, true);
    const bool surround = m_bIsSurroundModeOverMeetingTab;
    for (auto const& e : std::initializer_list<UIElementPtr>{label_mtg_off, label_mtg_personal, label_mtg_multi, mtg_fixed_text_1,
                                                             mtg_auto_term_switch})
        Show(e, !surround);
    for (auto const& e : std::initializer_list<UIElementPtr>{label_srnd_off, label_srnd_bgm, label_srnd_voice}) Show(e, surround);
    if (surround) {
        co_await SetAutoExitMtg(false);
        Need(mtg_auto_term_switch).IsChecked(false);
    }
    for (auto const& e : std::initializer_list<UIElementPtr>{mtg_RoomCorrection_text, mtg_RoomCorrection_switch})
        Show(e, (m_uFunction & ENABLE_REN_RC) != 0);
    for (auto const& e : std::initializer_list<UIElementPtr>{TextADV, mtg_ADV_switch, btn_mtg_Headphone, img_name_mtg_Headphone,
                                                             label_HeadPhone_off, HeadphoneRbtn})
        Show(e, IsHeadphoneCapable());
    if (!surround) {
        for (auto const& e : {label_mtg_personal, label_mtg_multi, label_HeadPhone_off}) Show(e, false);
        for (auto const& e : {label_mtg_personal2, label_mtg_multi2, label_HeadPhone_off2}) Show(e, true);
    }
    for (auto const& e : std::initializer_list<UIElementPtr>{TextBox_MeetingTitle, TextBox_MeetingTitle2, TextSound, TextSpeaker,
                                                             comboBoxSpeaker, TextMic, comboBoxMic})
        Show(e, IsDeviceLayout() && !m_snap);
    m_bBeamforming = false;
}

}  // namespace MarlowSyStore
