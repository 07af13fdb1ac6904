// MainPage_MTGAPO20's bodies: the poll under the page semaphore, every reader and writer, the
// stored devices, the mode buttons, the device choice, the beamforming follow-up and the drawing
// of the mode buttons and tabs.
#include "endpoint_keys.h"
#include "main_page_mtg_apo20.h"

using namespace winrt;
using namespace winrt::Windows::Foundation;
namespace xaml = soundry::xaml;

namespace MarlowSyStore {

namespace main_page_mtg_apo20_body_detail {

using UIElementPtr = std::shared_ptr<xaml::UIElement>;

void Show(UIElementPtr const& element, bool visible) {
    if (element) element->Visibility(visible ? xaml::Visibility::Visible : xaml::Visibility::Collapsed);
}

template <class T>
T& El(std::shared_ptr<T> const& element) {
    if (!element) throw hresult_error(E_POINTER, u"The page has no such element.");
    return *element;
}

bool Checked(std::shared_ptr<xaml::CheckBox> const& toggle) { return El(toggle).IsChecked() == true; }

// The little-endian word at `offset` of an answer; an answer too short to hold it fails.
std::uint32_t Word(Buffer const& answer, std::uint32_t offset = 0) {
    if (!answer || answer.Length() < offset + 4) throw hresult_error(E_BOUNDS, u"The answer is too short.");
    const std::uint8_t* b = answer.data() + offset;
    return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
}

Buffer BytesBuffer(std::span<const std::uint8_t> bytes) {
    Buffer buffer(static_cast<std::uint32_t>(bytes.size()));
    std::memcpy(buffer.data(), bytes.data(), bytes.size());
    buffer.Length(static_cast<std::uint32_t>(bytes.size()));
    return buffer;
}

std::shared_ptr<SettingsPageBase> PageOf(SettingsPageBase& page) {
    return std::static_pointer_cast<SettingsPageBase>(page.shared_from_this());
}

bool IsPersonalMode(std::uint32_t mode) { return mode == ePersonal || mode == eSingleRC; }
bool IsMultiMode(std::uint32_t mode) { return mode == eMulti || mode == eMultiRC; }

struct ModeLayers {
    UIElementPtr on, off, hl, poff, disable, nameOn, namePoff;
};

void HideLayers(ModeLayers const& l) {
    for (auto const& e : {l.on, l.off, l.hl, l.poff, l.disable, l.nameOn, l.namePoff}) Show(e, false);
}

// One mode button's layers for a look; `disabled` shows the disable layer in place of "off".
void DrawLayers(ModeLayers const& l, eCtrlState state, bool disabled) {
    const bool on = state == eOn, off = state == eOff, hl = state == eOnHl || state == eOffHl, poff = state == ePOff;
    Show(l.on, on);
    Show(l.off, off && !disabled);
    if (l.disable) Show(l.disable, off && disabled);
    Show(l.hl, hl);
    Show(l.poff, poff);
    Show(l.nameOn, !poff);
    Show(l.namePoff, poff);
}

}  // namespace main_page_mtg_apo20_body_detail

using namespace main_page_mtg_apo20_body_detail;
using Code = winrt::Windows::Devices::Custom::IOControlCode;

// ---- The poll ------------------------------------------------------------------------------------------
// The frame runs the tick: the guard, TickEnter (the semaphore), the first tick's reads, the
// reads of every tick, and TickLeave however the tick ended (a failing tick never keeps the
// semaphore from the mode buttons); a failure ends it through SetAllControlState(false).

IAsyncAction MainPage_MTGAPO20::TickEnter() {
    auto self = PageOf(*this);
    co_await m_SemaphoreUI.WaitAsync();
    m_TickHoldsSemaphore = true;
}

void MainPage_MTGAPO20::TickLeave() {
    if (!m_TickHoldsSemaphore) return;
    m_TickHoldsSemaphore = false;
    m_SemaphoreUI.Release();
}

IAsyncAction MainPage_MTGAPO20::ReadCapabilities() {
    auto self = PageOf(*this);
    if (IsHeadphoneCapable()) co_await GetAdvMtg();
    if (IsDeviceLayout()) {
        co_await GetDriverSpeakerMtg();
        co_await GetDriverMicMtg();
    }
    if (IsAutoMuteCapable()) {
        co_await GetMuteChangeMtg();
        co_await GetAutoMuteTimeMtg();
        co_await GetKeyCancelMtg();
        co_await GetKeyCancel_UI_Mtg(true);
    }
    if (IsBeamformingPage()) {
        co_await GetBeamformingMtg();
        if (IsHeadphoneCapable()) {
            co_await GetHeadphoneMtg();
            m_uTempHeadphone = m_uHeadphone;
        }
    }
}

IAsyncAction MainPage_MTGAPO20::PollReads() {
    auto self = PageOf(*this);
    co_await GetAllParametersSP();
    co_await GetAllParametersHP();
    co_await GetLaunchedMtg();
    co_await GetAllSpMtg();
    co_await GetAutoExitMtg();
    m_bIsFirstCall = false;

    for (auto const& s : {mtg_RoomCorrection_switch, mtg_ADV_switch, mtg_KeyCancel_term_switch}) El(s).IsEnabled(m_bIsMeetingMode);
    const std::uint32_t mode = m_LockedRegAllParams().Mode;
    m_bRC = mode == eSingleRC || mode == eMultiRC;
    El(mtg_RoomCorrection_switch).IsChecked(m_bRC);

    if (IsHeadphoneCapable()) co_await GetHeadphoneMtg();
    co_await GetMuteChangeMtg();
    ChangePowerButtonEnabled(m_bIsMeetingMode);

    if (!IsBeamformingPage()) co_return;
    if (!m_bIsMeetingMode) {
        if (m_bBeamforming) co_await SetBeamformingMtg(false);
        m_uTempMode = eMeetingModeEnd;
        co_return;
    }
    const std::uint32_t now = m_LockedRegAllParams().Mode;
    if (m_uHeadphone == m_uTempHeadphone && now == m_uTempMode) co_return;
    if (m_uHeadphone == HEADPHONE_ON) CheckDeviceAndBeamformingSet();
    else if (IsMultiMode(now)) co_await SetBeamformingMtg(false);
    else if (IsPersonalMode(now)) CheckDeviceAndBeamformingSet();
    m_uTempHeadphone = m_uHeadphone;
    m_uTempMode = now;
}

// ---- Readers -------------------------------------------------------------------------------------------
// The reporting variant throughout (a false answer changes nothing) but for the first request of
// the two parameter blocks; "latch" readers turn a failure into SetAllControlState(false).

IAsyncAction MainPage_MTGAPO20::GetAdvMtg() {
    auto self = PageOf(*this);
    if (!m_CustomDevice()) co_return;
    try {
        if (!co_await TryRequest(self, UmdfDriverAccess::MSY_GET_VOL_UNIFORM_MTG, nullptr, 4, nullptr, &m_IBufferOutputAdvMtg)) co_return;
        El(mtg_ADV_switch).IsChecked(Word(m_IBufferOutputAdvMtg) != 0);
        m_bAdv = mtg_ADV_switch->IsChecked() == true;
    } catch (...) {
        SetAllControlState(false);
    }
}

void MainPage_MTGAPO20::ShowStoredDevice(bool speaker, std::u16string const& stored) {
    auto& combo = El(speaker ? comboBoxSpeaker : comboBoxMic);
    auto& follow = El(speaker ? mtg_deviceSP_term_switch : mtg_deviceMIC_term_switch);
    if (stored.empty() || stored.front() == u'\0' || stored.find(u'{') == std::u16string::npos) {
        // No chosen endpoint: the page follows the Windows default.
        follow.IsChecked(true);
        combo.IsEnabled(false);
        const hstring id = DefaultEndpointId(speaker);
        if (id.empty()) return;
        const auto items = combo.current_items();
        for (std::size_t i = 0; i < items.size(); ++i) {
            const auto device = EntryDevice(items[i]);
            if (!device || device.Id() != id) continue;
            SetSelectedValue(combo, device.Name());
            if (i < combo.current_items().size()) combo.SelectedIndex(static_cast<std::int32_t>(i));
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
        const auto entry = DisplayAt(list, i);
        if (!entry) continue;
        const hstring id = entry->DeviceInformation().Id();
        const auto core = PageEndpointKey(id);
        if (core && *core == *key) combo.SelectedItem(list.GetAt(i));  // every match: the last one stays
    }
}

IAsyncAction MainPage_MTGAPO20::GetDriverSpeakerMtg() {
    auto self = PageOf(*this);
    if (!m_CustomDevice() || !(m_uFunction & ENABLE_DEVSEL)) co_return;
    try {
        if (!co_await TryRequest(self, UmdfDriverAccess::MSY_GET_DEV_SPK_MTG, nullptr, kEndpointIdBytes, nullptr, &m_IBufferOutputDriverMtg))
            co_return;
        ShowStoredDevice(true, DecodeEndpointField({m_IBufferOutputDriverMtg.data(), m_IBufferOutputDriverMtg.Length()}));
    } catch (...) {
        // dropped: the page stays enabled
    }
}

IAsyncAction MainPage_MTGAPO20::GetDriverMicMtg() {
    auto self = PageOf(*this);
    if (!m_CustomDevice() || !(m_uFunction & ENABLE_DEVSEL)) co_return;
    try {
        if (!co_await TryRequest(self, UmdfDriverAccess::MSY_GET_DEV_MIC_MTG, nullptr, kEndpointIdBytes, nullptr, &m_IBufferOutputDriverMtg))
            co_return;
        ShowStoredDevice(false, DecodeEndpointField({m_IBufferOutputDriverMtg.data(), m_IBufferOutputDriverMtg.Length()}));
    } catch (...) {
    }
}

IAsyncAction MainPage_MTGAPO20::GetMuteChangeMtg() {
    auto self = PageOf(*this);
    if (!m_CustomDevice()) co_return;
    try {
        // The answer is not used.
        co_await TryRequest(self, UmdfDriverAccess::MSY_GET_AUTO_MUTE_MTG, nullptr, 4, nullptr, &m_IBufferOutputMuteMtg);
    } catch (...) {
        SetAllControlState(false);
    }
}

IAsyncAction MainPage_MTGAPO20::GetAutoMuteTimeMtg() {
    auto self = PageOf(*this);
    if (!m_CustomDevice() || !IsAutoMuteCapable()) co_return;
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

IAsyncAction MainPage_MTGAPO20::GetKeyCancelMtg() {
    auto self = PageOf(*this);
    if (!m_CustomDevice() || !IsAutoMuteCapable()) co_return;
    try {
        if (!co_await TryRequest(self, UmdfDriverAccess::MSY_GET_KEYCANSEL_MTG, nullptr, 4, nullptr, &m_IBufferOutputKeyCancelMtg)) co_return;
        m_bKeyboard = Word(m_IBufferOutputKeyCancelMtg) == 1;
    } catch (...) {
        SetAllControlState(false);
    }
}

IAsyncAction MainPage_MTGAPO20::GetKeyCancel_UI_Mtg(bool bFirst) {
    auto self = PageOf(*this);
    if (!m_CustomDevice() || !IsAutoMuteCapable()) co_return;
    try {
        if (!co_await TryRequest(self, UmdfDriverAccess::MSY_GET_KEYCANSEL_UI_MTG, nullptr, 4, nullptr, &m_IBufferOutputKeyCancelMtg))
            co_return;
        const std::uint32_t value = Word(m_IBufferOutputKeyCancelMtg);
        if (bFirst) El(mtg_KeyCancel_term_switch).IsChecked(value != 0);
    } catch (...) {
        SetAllControlState(false);
    }
}

IAsyncAction MainPage_MTGAPO20::GetBeamformingMtg() {
    auto self = PageOf(*this);
    if (!m_CustomDevice() || !IsBeamformingPage()) co_return;
    try {
        if (!co_await TryRequest(self, UmdfDriverAccess::MSY_GET_BEAMFORMING_MTG, nullptr, 4, nullptr, &m_IBufferOutputBeamformingMtg))
            co_return;
        m_bBeamforming = Word(m_IBufferOutputBeamformingMtg) == 1;
    } catch (...) {
        SetAllControlState(false);
    }
}

IAsyncAction MainPage_MTGAPO20::GetBeamforming_UI_Mtg(bool bFirst) {
    auto self = PageOf(*this);
    if (!m_CustomDevice() || !IsBeamformingPage()) co_return;
    try {
        if (!co_await TryRequest(self, UmdfDriverAccess::MSY_GET_BEAMFORMING_UI_MTG, nullptr, 4, nullptr, &m_IBufferOutputBeamformingMtg))
            co_return;
        const std::uint32_t value = Word(m_IBufferOutputBeamformingMtg);
        if (bFirst) m_bBeamforming = value != 0;
    } catch (...) {
        SetAllControlState(false);
    }
}

IAsyncAction MainPage_MTGAPO20::GetHeadphoneMtg() {
    auto self = PageOf(*this);
    if (!m_CustomDevice()) co_return;
    try {
        if (!co_await TryRequest(self, UmdfDriverAccess::MSY_GET_RLTK_INFO, WordBuffer(0), 8, &m_IBufferInputRLTKinfoMtg,
                                 &m_IBufferOutputRLTKinfoMtg))
            co_return;
        const std::uint32_t headphone = Word(m_IBufferOutputRLTKinfoMtg);
        if (headphone != m_uHeadphone) m_HighlightControl = eNon;
        m_uHeadphone = headphone == 1 ? HEADPHONE_ON : HEADPHONE_OFF;
    } catch (...) {
        SetAllControlState(false);
    }
}

IAsyncAction MainPage_MTGAPO20::GetAllParametersSP() {
    auto self = PageOf(*this);
    if (!m_CustomDevice()) {
        SetAllControlState(false);
        co_return;
    }
    try {
        co_await Request(UmdfDriverAccess::MSY_GET_ALL_SP, nullptr, 68, nullptr, &m_IBufferOutputSP);
        if (m_bIsFailed) RecoverControls();
        m_bIsSpOn = Word(m_IBufferOutputSP, 64) == 1;
    } catch (...) {
        SetAllControlState(false);
    }
}

IAsyncAction MainPage_MTGAPO20::GetAllParametersHP() {
    auto self = PageOf(*this);
    if (!m_CustomDevice()) {
        SetAllControlState(false);
        co_return;
    }
    try {
        co_await Request(UmdfDriverAccess::MSY_GET_ALL_HP, nullptr, 72, nullptr, &m_IBufferOutputHP);
        const std::uint32_t power = Word(m_IBufferOutputHP, 68);
        if (!co_await TryRequest(self, UmdfDriverAccess::MSY_GET_HP_MODE, nullptr, 4, nullptr, &m_IBufferOutputHPMode)) co_return;
        if (Word(m_IBufferOutputHPMode) == 0) {
            m_bIsHpOn = power == 1;
            co_return;
        }
        if (!co_await TryRequest(self, UmdfDriverAccess::MSY_GET_ALL_ISP, nullptr, 24, nullptr, &m_IBufferOutputIsp)) co_return;
        m_bIsHpOn = Word(m_IBufferOutputIsp, 20) == 1;
    } catch (...) {
        SetAllControlState(false);
    }
}

IAsyncAction MainPage_MTGAPO20::GetLaunchedMtg() {
    auto self = PageOf(*this);
    if (!m_CustomDevice()) co_return;
    try {
        if (!co_await TryRequest(self, UmdfDriverAccess::MSY_GET_LAUNCHED_MTG, nullptr, 4, nullptr, &m_IBufferOutputLaunchedMtg)) co_return;
        m_bIsMeetingMode = Word(m_IBufferOutputLaunchedMtg) == 1;
    } catch (...) {
        // dropped
    }
}

IAsyncAction MainPage_MTGAPO20::GetAllSpMtg() {
    auto self = PageOf(*this);
    if (!m_CustomDevice()) co_return;
    try {
        if (!co_await TryRequest(self, UmdfDriverAccess::MSY_GET_ALL_SP_MTG, nullptr, 4, nullptr, &m_IBufferOutputSpMtg)) co_return;
        const std::uint32_t mode = Word(m_IBufferOutputSpMtg);
        if (mode == m_LockedRegAllParams().Mode) co_return;
        // A mode of 4 or more is kept as it came; no button shows it.
        m_LockedRegAllParams(MtgRegAllParameters{mode});
        if (IsPersonalMode(mode)) El(PersonalRbtn).IsChecked(true);
        else if (IsMultiMode(mode)) El(MultiRbtn).IsChecked(true);
    } catch (...) {
        SetAllControlState(false);
    }
}

IAsyncAction MainPage_MTGAPO20::GetAutoExitMtg() {
    auto self = PageOf(*this);
    if (!m_CustomDevice()) co_return;
    try {
        if (!co_await TryRequest(self, UmdfDriverAccess::MSY_GET_AUTO_EXIT_MTG, nullptr, 4, nullptr, &m_IBufferOutputAutoExitMtg)) co_return;
        El(mtg_auto_term_switch).IsChecked(Word(m_IBufferOutputAutoExitMtg) != 0);
    } catch (...) {
        SetAllControlState(false);
    }
}

// ---- Writers ---------------------------------------------------------------------------------------------
// Each is false without the tunnel and on any failure.

namespace main_page_mtg_apo20_body_detail {

IAsyncOperation<bool> SendWord(std::shared_ptr<SettingsPageBase> page, Code code, std::uint32_t value, Buffer* field) {
    try {
        co_return co_await TryRequest(page, code, WordBuffer(value), 0, field, nullptr);
    } catch (...) {
        co_return false;
    }
}

IAsyncOperation<bool> SendEndpoint(std::shared_ptr<SettingsPageBase> page, Code code, std::u16string id, Buffer* field) {
    try {
        // A text longer than the driver's 260 units is refused, never cut into another endpoint's.
        if (id.size() > kEndpointIdUnits) co_return false;
        Buffer buffer(kEndpointIdBytes);
        if (!EncodeEndpointField(id, std::span<std::uint8_t, kEndpointIdBytes>(buffer.data(), kEndpointIdBytes))) co_return false;
        buffer.Length(kEndpointIdBytes);
        co_return co_await TryRequest(page, code, buffer, 0, field, nullptr);
    } catch (...) {
        co_return false;
    }
}

}  // namespace main_page_mtg_apo20_body_detail

IAsyncOperation<bool> MainPage_MTGAPO20::SetModeMeeting(std::uint32_t inMtgMode) {
    return SendWord(PageOf(*this), UmdfDriverAccess::MSY_SET_MODE_MTG, inMtgMode, &m_IBufferInputModeMtg);
}

IAsyncOperation<bool> MainPage_MTGAPO20::SetLaunchedMtg(std::uint32_t inMtgMode) {
    return SendWord(PageOf(*this), UmdfDriverAccess::MSY_SET_LAUNCHED_MTG, inMtgMode, &m_IBufferInputLaunchedMtg);
}

IAsyncOperation<bool> MainPage_MTGAPO20::SetAllSpMtg() {
    std::uint32_t mode = m_LockedRegAllParams().Mode;
    // Room correction travels in the mode sent; the stored mode stays.
    if (m_bRC && (mode == ePersonal || mode == eMulti)) mode += 2;
    else if (!m_bRC && (mode == eSingleRC || mode == eMultiRC)) mode -= 2;
    return SendWord(PageOf(*this), UmdfDriverAccess::MSY_SET_ALL_SP_MTG, mode, &m_IBufferInputSpMtg);
}

IAsyncOperation<bool> MainPage_MTGAPO20::SetAllHpMtg() {
    return SendWord(PageOf(*this), UmdfDriverAccess::MSY_SET_ALL_HP_MTG, 0, &m_IBufferOutputHpMtg);
}

IAsyncOperation<bool> MainPage_MTGAPO20::SetKeyCancelMtg(bool bOnOff) {
    return SendWord(PageOf(*this), UmdfDriverAccess::MSY_SET_KEYCANSEL_MTG, bOnOff ? 1 : 0, &m_IBufferInputKeyCancelMtg);
}

IAsyncOperation<bool> MainPage_MTGAPO20::SetKeyCancel_UI_Mtg(bool bOnOff) {
    return SendWord(PageOf(*this), UmdfDriverAccess::MSY_SET_KEYCANSEL_UI_MTG, bOnOff ? 1 : 0, &m_IBufferInputKeyCancelMtg);
}

IAsyncOperation<bool> MainPage_MTGAPO20::SetAdvMtg() {
    return SendWord(PageOf(*this), UmdfDriverAccess::MSY_SET_VOL_UNIFORM_MTG, m_bAdv ? 1 : 0, &m_IBufferInputAdvMtg);
}

IAsyncOperation<bool> MainPage_MTGAPO20::SetAutoExitMtg(bool bOnOff) {
    return SendWord(PageOf(*this), UmdfDriverAccess::MSY_SET_AUTO_EXIT_MTG, bOnOff ? 1 : 0, &m_IBufferInputAutoExitMtg);
}

IAsyncOperation<bool> MainPage_MTGAPO20::SetMuteChangeMtg(bool bOnOff) {
    return SendWord(PageOf(*this), UmdfDriverAccess::MSY_SET_AUTO_MUTE_MTG, bOnOff ? 1 : 0, &m_IBufferInputMuteMtg);
}

IAsyncOperation<bool> MainPage_MTGAPO20::SetDriverMicMtg(std::u16string id) {
    return SendEndpoint(PageOf(*this), UmdfDriverAccess::MSY_SET_DEV_MIC_MTG, std::move(id), &m_IBufferInputDriverMtg);
}

IAsyncOperation<bool> MainPage_MTGAPO20::SetDriverSpeakerMtg(std::u16string id) {
    return SendEndpoint(PageOf(*this), UmdfDriverAccess::MSY_SET_DEV_SPK_MTG, std::move(id), &m_IBufferInputDriverMtg);
}

IAsyncOperation<bool> MainPage_MTGAPO20::SetAutoMuteTimeMtg(std::uint32_t uMuteTime) {
    m_stLevDet.m_fDetTime = static_cast<float>(uMuteTime);
    const auto bytes = m_stLevDet.Bytes(Conv);
    auto self = PageOf(*this);
    try {
        co_return co_await TryRequest(self, UmdfDriverAccess::MSY_SET_LEVDET_MTG, BytesBuffer(bytes), 0, &m_IBufferLevDetMtg, nullptr);
    } catch (...) {
        co_return false;
    }
}

IAsyncOperation<bool> MainPage_MTGAPO20::SetBeamforming_UI_Mtg(bool bOnOff) {
    auto self = PageOf(*this);
    if (!(m_uFunctionMic & ENABLE_CAP_BEAMFORMING) || m_MicGen < 3) co_return false;
    const bool sent = co_await SendWord(self, UmdfDriverAccess::MSY_SET_BEAMFORMING_UI_MTG, bOnOff ? 1 : 0, &m_IBufferInputBeamformingMtg);
    m_bBeamforming = bOnOff;
    co_return sent;
}

IAsyncOperation<bool> MainPage_MTGAPO20::SetBeamformingMtg(bool bOnOff) {
    return SendBeamforming(PageOf(*this), bOnOff, &m_IBufferInputBeamformingMtg);
}

IAsyncAction MainPage_MTGAPO20::ComboBoxMuteTime_SelectionChanged(xaml::SelectionChangedEventArgs e) {
    auto self = PageOf(*this);
    if (!IsAutoMuteCapable()) co_return;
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

// ---- Devices and beamforming -------------------------------------------------------------------------

MeetingDeviceView MainPage_MTGAPO20::DeviceView() {
    MeetingDeviceView view;
    view.kind = MeetingPageKind::Apo20;
    view.page = std::static_pointer_cast<SettingsPageBase>(shared_from_this());
    view.mic = {comboBoxMic, mtg_deviceMIC_term_switch, resultCollectionMic};
    view.speaker = {comboBoxSpeaker, mtg_deviceSP_term_switch, resultCollectionSpeaker};
    MainPage_MTGAPO20* page = this;
    view.beamformingCheck = [page] { page->CheckDeviceAndBeamformingSet(); };
    return view;
}

IAsyncAction MainPage_MTGAPO20::NotifyMic(NotifyStatus status) { return NotifyDeviceChange(DeviceView(), false, status); }
IAsyncAction MainPage_MTGAPO20::NotifySpeaker(NotifyStatus status) { return NotifyDeviceChange(DeviceView(), true, status); }

IAsyncAction MainPage_MTGAPO20::CheckDeviceAndBeamformingSet_Body() {
    auto self = PageOf(*this);
    if (!IsBeamformingPage()) co_return;
    const BeamformingInputs in = ReadBeamformingInputs(DeviceView().mic, mtg_KeyCancel_term_switch.get(), m_LockedRegAllParams().Mode, m_uHeadphone);
    const BeamformingDecision decision = DecideBeamforming(in);
    if (decision.setPageFlag) m_bBeamforming = decision.value;
    if (decision.send) co_await SetBeamformingMtg(decision.value);
}

IAsyncAction MainPage_MTGAPO20::ComboBox_SelectionChangedMic_Body() {
    auto self = PageOf(*this);
    if (El(mtg_deviceMIC_term_switch).IsChecked() != false) co_return;
    auto& combo = El(comboBoxMic);
    const auto device = EntryDevice(combo.SelectedItem());
    if ((m_uFunction & ENABLE_DEVSEL) && device) {
        // An id without its markers names no endpoint: nothing is sent.
        const hstring id = device.Id();
        if (const auto key = PageEndpointKey(id)) co_await SetDriverMicMtg(std::u16string(*key));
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
    else if (m_uHeadphone == HEADPHONE_ON) co_await SetBeamformingMtg(Checked(mtg_KeyCancel_term_switch));
    else if (mode == eMultiRC) co_await SetBeamformingMtg(false);
    else if (mode == eSingleRC) co_await SetBeamformingMtg(Checked(mtg_KeyCancel_term_switch));
}

IAsyncAction MainPage_MTGAPO20::ComboBox_SelectionChangedSpeaker_Body() {
    auto self = PageOf(*this);
    if (El(mtg_deviceSP_term_switch).IsChecked() != false || !(m_uFunction & ENABLE_DEVSEL)) co_return;
    const auto device = EntryDevice(El(comboBoxSpeaker).SelectedItem());
    if (!device) co_return;
    const hstring id = device.Id();
    if (const auto key = PageEndpointKey(id)) co_await SetDriverSpeakerMtg(std::u16string(*key));
}

// ---- Mode buttons ------------------------------------------------------------------------------------------

IAsyncAction MainPage_MTGAPO20::PowerOffRbtn_Click_Body() {
    auto self = PageOf(*this);
    if (!m_bIsMeetingMode) co_return;
    co_await m_SemaphoreUI.WaitAsync();
    SemaphoreGuard guard(m_SemaphoreUI);
    guard.Held();
    for (auto const& s : {mtg_RoomCorrection_switch, mtg_ADV_switch, mtg_KeyCancel_term_switch}) El(s).IsEnabled(false);
    co_await SetKeyCancelMtg(mtg_KeyCancel_term_switch->IsEnabled());
    if (IsBeamformingPage()) co_await SetBeamformingMtg(false);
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

IAsyncAction MainPage_MTGAPO20::PersonalRbtn_Click_Body() {
    return ModeButton(m_bRC ? eSingleRC : ePersonal, false, false);
}

IAsyncAction MainPage_MTGAPO20::MultiRbtn_Click_Body() { return ModeButton(m_bRC ? eMultiRC : eMulti, true, false); }

IAsyncAction MainPage_MTGAPO20::HeadphoneRbtn_Click_Body() {
    return ModeButton(m_bRC ? eSingleRC : ePersonal, false, true);
}

IAsyncAction MainPage_MTGAPO20::ModeButton(std::uint32_t n, bool multi, bool headphoneButton) {
    auto self = PageOf(*this);
    co_await m_SemaphoreUI.WaitAsync();
    SemaphoreGuard guard(m_SemaphoreUI);
    guard.Held();
    const bool spCapable = IsHeadphoneCapable();
    // Headphone mode is Personal chosen while headphones are the output; Personal and Multi are
    // the speaker's.
    if (headphoneButton ? !(spCapable && m_uHeadphone == HEADPHONE_ON) : (spCapable && m_uHeadphone != HEADPHONE_OFF)) co_return;

    for (auto const& s : {mtg_RoomCorrection_switch, mtg_ADV_switch, mtg_KeyCancel_term_switch}) El(s).IsEnabled(true);
    if (spCapable) {
        co_await SetKeyCancelMtg(Checked(mtg_KeyCancel_term_switch));
        if (IsBeamformingPage()) {
            if (multi) co_await SetBeamformingMtg(false);
            else CheckDeviceAndBeamformingSet();
        }
    }
    const std::uint32_t old = m_LockedRegAllParams().Mode;
    m_LockedRegAllParams(MtgRegAllParameters{n});
    if (!spCapable && m_MicGen == 0) {
        if (n != old) {
            ActivateMode(n, true);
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
        co_await SetModeMeeting(n);
        co_await SetLaunchedMtg(1);
    } else if (n != old) {
        ActivateMode(n, true);
        DeactivateMode(old, true);
        co_await SetAllSpMtg();
        co_await SetAllHpMtg();
    }
}

// ---- Drawing -------------------------------------------------------------------------------------------------

bool MainPage_MTGAPO20::TabEffectRunning(std::int32_t tab) const {
    switch (tab) {
        case eSpeakerBtn: return m_bIsSpOn && !m_bIsMeetingMode;
        case eHeadphonesBtn: return m_bIsHpOn && !m_bIsMeetingMode;
        case eMeetingBtn: return m_bIsMeetingMode;
        default: return false;
    }
}

void MainPage_MTGAPO20::setVisibilityTabBtnMeeting(bool ponOn, bool ponOff, bool ponHl, bool poffOn, bool poffOff, bool poffHl) {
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

void MainPage_MTGAPO20::SwitchImages(std::int32_t control, eCtrlState state, bool force) {
    if (m_bIsFirstCall && !force) return;
    const bool headphoneLook = IsHeadphoneCapable();
    const bool surround = m_bIsSurroundModeOverMeetingTab;
    const ModeLayers personal{btn_mtg_personal_on, btn_mtg_personal_off, btn_mtg_personal_hilight, btn_mtg_personal_poff,
                              btn_mtg_personal_disable, img_name_mtg_parsonal_on, img_name_mtg_parsonal_poff};
    const ModeLayers bgm{btn_srnd_bgm_on, btn_srnd_bgm_off, btn_srnd_bgm_hilight, btn_srnd_bgm_poff,
                         nullptr, img_name_srnd_bgm_on, img_name_srnd_bgm_poff};
    const ModeLayers multi{btn_mtg_multi_on, btn_mtg_multi_off, btn_mtg_multi_hilight, btn_mtg_multi_poff,
                           btn_mtg_multi_disable, img_name_mtg_multi_on, img_name_mtg_multi_poff};
    const ModeLayers voice{btn_srnd_voice_on, btn_srnd_voice_off, btn_srnd_voice_hilight, btn_srnd_voice_poff,
                           nullptr, img_name_srnd_voice_on, img_name_srnd_voice_poff};
    switch (control) {
        case eSpeakerBtn:
        case eHeadphonesBtn:
        case eMeetingBtn: SettingsPageBase::SwitchImages(control, state, true); break;
        case eOffBtn:
            DrawLayers({btn_mtg_off_on, btn_mtg_off_off, btn_mtg_off_hilight, btn_mtg_off_poff, nullptr, img_name_mtg_off_on,
                        img_name_mtg_off_poff},
                       state, false);
            break;
        case ePersonalBtn:
        case eMultiBtn: {
            const bool isPersonal = control == ePersonalBtn;
            HideLayers(surround ? (isPersonal ? personal : multi) : (isPersonal ? bgm : voice));
            // With headphones as the output a headphone-capable page shows them unavailable.
            DrawLayers(surround ? (isPersonal ? bgm : voice) : (isPersonal ? personal : multi), state,
                       !surround && headphoneLook && m_uHeadphone != HEADPHONE_OFF);
            break;
        }
        case eHeadphoneBtn:
            DrawLayers({btn_mtg_Headphone_on, btn_mtg_Headphone_off, btn_mtg_Headphone_hilight, btn_mtg_Headphone_poff,
                        btn_mtg_Headphone_disable, img_name_Headphone_off_on, nullptr},
                       state, headphoneLook && m_uHeadphone == HEADPHONE_OFF);
            break;
        default: break;
    }
}

void MainPage_MTGAPO20::ChangePowerButtonEnabled(bool on) {
    auto notSelected = [&](std::int32_t control) { SwitchImages(control, Highlighted(control) ? eOffHl : eOff, false); };
    notSelected(eSpeakerBtn);
    notSelected(eHeadphonesBtn);
    SwitchImages(eMeetingBtn, Highlighted(eMeetingBtn) ? eOnHl : eOn, false);
    if (!on) {
        notSelected(ePersonalBtn);
        notSelected(eMultiBtn);
        SwitchImages(eOffBtn, Highlighted(eOffBtn) ? eOnHl : eOn, false);
        SwitchImages(eHeadphoneBtn, Highlighted(eHeadphoneBtn) ? eOnHl : eOff, false);
        return;
    }
    std::uint32_t mode = m_LockedRegAllParams().Mode;
    if (mode == ePersonal) mode = eSingleRC;
    else if (mode == eMulti) mode = eMultiRC;
    if (mode == eSingleRC || mode == eMultiRC) {
        if (m_bIsMeetingMode) ActivateMode(mode, on);
        notSelected(mode == eSingleRC ? eMultiBtn : ePersonalBtn);
    } else {
        notSelected(ePersonalBtn);
        notSelected(eMultiBtn);
    }
    notSelected(eOffBtn);
}

void MainPage_MTGAPO20::ActivateMode(std::uint32_t mode, bool enabled) {
    if (mode > eMultiRC) {
        SwitchImages(ePersonalBtn, ePOff, false);
        SwitchImages(eMultiBtn, ePOff, false);
        return;
    }
    auto look = [&](std::int32_t button) { return !enabled ? eOff : Highlighted(button) ? eOnHl : eOn; };
    const std::int32_t button = IsMultiMode(mode) ? eMultiBtn : ePersonalBtn;
    if (IsHeadphoneCapable() && m_uHeadphone != HEADPHONE_OFF) {
        SwitchImages(eHeadphoneBtn, look(eHeadphoneBtn), false);
        return;
    }
    SwitchImages(button, look(button), false);
    if (IsHeadphoneCapable() && !m_bIsFirstCall) SwitchImages(eHeadphoneBtn, eOff, false);
}

void MainPage_MTGAPO20::DeactivateMode(std::uint32_t mode, bool enabled) {
    if (mode > eMultiRC) {
        SwitchImages(ePersonalBtn, ePOff, false);
        SwitchImages(eMultiBtn, ePOff, false);
        return;
    }
    const std::int32_t button = IsMultiMode(mode) ? eMultiBtn : ePersonalBtn;
    SwitchImages(button, enabled && Highlighted(button) ? eOffHl : eOff, false);
}

void MainPage_MTGAPO20::InitArrangeCtrls() {
    m_LockedRegAllParams(MtgRegAllParameters{ePersonal});
    ChangePowerButtonEnabled(m_bIsMeetingMode);
    if (m_bIsMeetingMode) SwitchImages(eOffBtn, Highlighted(eOffBtn) ? eOffHl : eOff, false);
    else SwitchImages(eOffBtn, Highlighted(eOffBtn) ? eOnHl : eOn, false);
    SwitchImages(ePersonalBtn, eOff, false);
    SwitchImages(eMultiBtn, eOff, false);
}

IAsyncAction MainPage_MTGAPO20::ChanegeSurroundModeUI_Body() {
    auto self = PageOf(*this);
    SwitchImages(ePersonalBtn, Highlighted(ePersonalBtn) ? eOffHl : eOff, true);
    SwitchImages(eMultiBtn, Highlighted(eMultiBtn) ? eOffHl : eOff, true);
    SwitchImages(eMeetingBtn, eOn, true);
    const bool surround = m_bIsSurroundModeOverMeetingTab;
    for (auto const& e : std::initializer_list<UIElementPtr>{label_mtg_off, label_mtg_personal, label_mtg_multi, mtg_fixed_text_1,
                                                             mtg_auto_term_switch})
        Show(e, !surround);
    for (auto const& e : std::initializer_list<UIElementPtr>{label_srnd_off, label_srnd_bgm, label_srnd_voice}) Show(e, surround);
    for (auto const& e : std::initializer_list<UIElementPtr>{mtg_RoomCorrection_text, mtg_RoomCorrection_switch})
        Show(e, (m_uFunction & ENABLE_REN_RC) != 0);
    for (auto const& e : std::initializer_list<UIElementPtr>{TextADV, mtg_ADV_switch, btn_mtg_Headphone, HeadphoneRbtn,
                                                             img_name_mtg_Headphone, label_HeadPhone_off})
        Show(e, IsHeadphoneCapable());
    for (auto const& e : std::initializer_list<UIElementPtr>{TextBox_MeetingTitle, TextBox_MeetingTitle2, TextSound, TextSpeaker,
                                                             comboBoxSpeaker, TextMic, comboBoxMic})
        Show(e, IsDeviceLayout() && !m_snap);
    if (surround) {
        co_await SetAutoExitMtg(false);
        El(mtg_auto_term_switch).IsChecked(false);
    } else {
        for (auto const& e : {label_mtg_personal2, label_mtg_multi2, label_HeadPhone_off2}) Show(e, true);
        for (auto const& e : {label_mtg_personal, label_mtg_multi, label_HeadPhone_off}) Show(e, false);
    }
    m_bBeamforming = false;
}

}  // namespace MarlowSyStore
