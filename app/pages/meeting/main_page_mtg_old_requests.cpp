// MainPage_MTGOld: one request operation per control request, the 200 ms poll, and the bodies of
// the mode, switch, mute-time and device handlers.
//
// A get sends a zeroed output; an unsuccessful answer changes nothing (the two parameter reads
// disable the mode buttons then), an answer shorter than the request's size is a failure. Where
// a get is marked so, a failure disables the mode buttons; every set ends quietly on failure.
#include "main_page_mtg_old.h"

#include "endpoint_keys.h"

using namespace winrt;
using namespace winrt::Windows::Foundation;
using winrt::Windows::Devices::Custom::IOControlCode;
using winrt::Windows::Storage::Streams::Buffer;
namespace xaml = soundry::xaml;

namespace MarlowSyStore {

// There are three outcomes: false when Request reports failure or throws, true with at least
// `size` bytes in `output`, and an exception for a short answer. Callers rely on the difference,
// as GetAllSpMtg ignores a false but disables the controls on the exception.
IAsyncOperation<bool> MainPage_MTGOld::Get(IOControlCode code, std::uint32_t size, Buffer& output, Buffer input, Buffer* inputField) {
    auto self = shared_from_this();
    bool answered = false;
    try {
        // The request writes into the page's own field through the reference, which stays valid
        // because `self` holds the page until the coroutine ends.
        answered = co_await Request(code, input, size, inputField, &output);
    } catch (...) {
        answered = false;
    }
    // Stands outside the try block so that it reaches the caller. For example, 40 bytes for a
    // 68-byte request throw here; without the check the power word at offset 64 would be read past
    // the end.
    if (answered && (!output || output.Length() < size)) throw hresult_error(E_BOUNDS, u"The answer is too short.");
    co_return answered;
}

// Failure of either kind becomes false, so no exception from the request reaches a click body, and
// a sequence of sets goes on after one of them fails.
IAsyncOperation<bool> MainPage_MTGOld::Set(IOControlCode code, Buffer input, Buffer& inputField) {
    auto self = shared_from_this();
    try {
        co_return co_await Request(code, input, 0, &inputField, nullptr);
    } catch (...) {
        co_return false;
    }
}

// ---- Meeting state -----------------------------------------------------------------------------------

IAsyncAction MainPage_MTGOld::GetLaunchedMtg() {
    auto self = shared_from_this();
    try {
        // Any word other than 1 counts as off. Both a failed and a short answer leave the last
        // known state, and neither disables the buttons.
        if (co_await Get(UmdfDriverAccess::MSY_GET_LAUNCHED_MTG, 4, m_IBufferOutputLaunchedMtg))
            m_bIsMeetingMode = ReadWord(m_IBufferOutputLaunchedMtg) == 1;
    } catch (...) {
    }
}

// Needs no hold on the page of its own: Set takes one, and nothing of the page is used after the
// await.
IAsyncAction MainPage_MTGOld::SetLaunchedMtg(std::uint32_t value) {
    co_await Set(UmdfDriverAccess::MSY_SET_LAUNCHED_MTG, WordBuffer(value), m_IBufferInputLaunchedMtg);
}

// Sends the mode exactly as given, without folding in m_bRC. SelectMode uses it only to start the
// meeting mode on generations other than 0.
IAsyncAction MainPage_MTGOld::SetModeMeeting(std::uint32_t value) {
    co_await Set(UmdfDriverAccess::MSY_SET_MODE_MTG, WordBuffer(value), m_IBufferInputModeMtg);
}

IAsyncAction MainPage_MTGOld::GetAllSpMtg() {
    auto self = shared_from_this();
    try {
        if (!co_await Get(UmdfDriverAccess::MSY_GET_ALL_SP_MTG, 4, m_IBufferOutputSpMtg)) co_return;
        const std::uint32_t mode = ReadWord(m_IBufferOutputSpMtg);
        // Acting only on a difference keeps the poll from checking the radio button again every
        // 200 ms. After a click the stored mode is already the new one, so an answer that agrees
        // with it changes nothing.
        if (mode != m_LockedRegAllParams().Mode) {
            // A mode outside 0 to 3 is kept as it came; no button shows it.
            m_LockedRegAllParams(MtgRegAllParameters{mode});
            // A room-correction mode has no button of its own, so the mode is mapped to a button
            // before the comparison.
            const std::int32_t button = meeting::ModeButton(mode);
            if (button == ePersonalBtn && PersonalRbtn) PersonalRbtn->IsChecked(true);
            else if (button == eMultiBtn && MultiRbtn) MultiRbtn->IsChecked(true);
        }
    } catch (...) {
        SetAllControlState(false);
    }
}

IAsyncAction MainPage_MTGOld::SetAllSpMtg() {
    // Room correction travels in the mode's low byte; the stored mode stays as it is.
    const std::uint32_t mode = meeting::FoldRoomCorrection(m_LockedRegAllParams().Mode, m_bRC);
    co_await Set(UmdfDriverAccess::MSY_SET_ALL_SP_MTG, WordBuffer(mode), m_IBufferInputSpMtg);
}

// The word is 0 whatever the mode; the mode itself travels through SetAllSpMtg, which the callers
// run first.
IAsyncAction MainPage_MTGOld::SetAllHpMtg() { co_await Set(UmdfDriverAccess::MSY_SET_ALL_HP_MTG, WordBuffer(0), m_IBufferOutputHpMtg); }

// ---- The effects' power ------------------------------------------------------------------------------

IAsyncAction MainPage_MTGOld::GetAllParametersSP() {
    auto self = shared_from_this();
    try {
        if (!co_await Get(UmdfDriverAccess::MSY_GET_ALL_SP, 68, m_IBufferOutputSP)) {
            SetAllControlState(false);
            co_return;
        }
        // Undoes the disabling done by an earlier failure, so one good answer to this request
        // makes the page usable again. It runs before the later reads of the tick, which may
        // disable the controls anew.
        if (m_bIsFailed) RecoverControls();
        // The power is the last word of the block: offset 64 plus 4 bytes gives the 68 requested.
        // Only the value 1 counts as on.
        m_bIsSpOn = ReadWord(m_IBufferOutputSP, 64) == 1;
    } catch (...) {
        SetAllControlState(false);
    }
}

IAsyncAction MainPage_MTGOld::GetAllParametersHP() {
    auto self = shared_from_this();
    try {
        if (!co_await Get(UmdfDriverAccess::MSY_GET_ALL_HP, 72, m_IBufferOutputHP)) {
            SetAllControlState(false);
            co_return;
        }
        // Taken from the last word of the 72-byte block, offset 68, but used only if the headphone
        // mode read next turns out to be 0.
        const std::uint32_t hpPower = ReadWord(m_IBufferOutputHP, 68);
        if (!co_await Get(UmdfDriverAccess::MSY_GET_HP_MODE, 4, m_IBufferOutputHPMode)) co_return;
        // In headphone mode 0 the power comes from the headphone block; in another mode it is the
        // last word of the 24-byte block, at offset 20. If that second read fails, m_bIsHpOn keeps
        // its value and the buttons stay enabled.
        if (ReadWord(m_IBufferOutputHPMode) == 0) m_bIsHpOn = hpPower == 1;
        else if (co_await Get(UmdfDriverAccess::MSY_GET_ALL_ISP, 24, m_IBufferOutputIsp)) m_bIsHpOn = ReadWord(m_IBufferOutputIsp, 20) == 1;
    } catch (...) {
        SetAllControlState(false);
    }
}

IAsyncAction MainPage_MTGOld::GetHeadphoneMtg() {
    auto self = shared_from_this();
    try {
        // The one get that also sends an input, a zero word. The answer has 8 bytes, of which only
        // the first word is used here.
        if (!co_await Get(UmdfDriverAccess::MSY_GET_RLTK_INFO, 8, m_IBufferInputRLTKinfoMtg, WordBuffer(0), &m_IBufferOutputRLTKinfoMtg))
            co_return;
        const std::uint32_t headphone = ReadWord(m_IBufferInputRLTKinfoMtg);
        // The look under the pointer belongs to the old output.
        if (headphone != m_uHeadphone) m_HighlightControl = eNon;
        m_uHeadphone = headphone == 1 ? HEADPHONE_ON : HEADPHONE_OFF;
    } catch (...) {
        SetAllControlState(false);
    }
}

// ---- Switches -----------------------------------------------------------------------------------------

IAsyncAction MainPage_MTGOld::GetAdvMtg() {
    auto self = shared_from_this();
    try {
        if (!co_await Get(UmdfDriverAccess::MSY_GET_VOL_UNIFORM_MTG, 4, m_IBufferOutputAutoExitMtg) || !mtg_ADV_switch) co_return;
        // Any value but 0 turns the switch on. m_bAdv is then taken from the switch itself, so the
        // field and the display agree.
        mtg_ADV_switch->IsChecked(ReadWord(m_IBufferOutputAutoExitMtg) != 0);
        m_bAdv = mtg_ADV_switch->IsChecked() == true;
    } catch (...) {
        SetAllControlState(false);
    }
}

IAsyncAction MainPage_MTGOld::SetAdvMtg() {
    co_await Set(UmdfDriverAccess::MSY_SET_VOL_UNIFORM_MTG, WordBuffer(m_bAdv ? 1 : 0), m_IBufferInputAdvMtg);
}

IAsyncAction MainPage_MTGOld::GetAutoExitMtg() {
    auto self = shared_from_this();
    try {
        // The mark has to be taken before the request goes out. If the user clicks while the
        // answer is under way, the count has moved and the old answer is dropped; a mark taken
        // afterwards would let it flip the switch back.
        const std::uint32_t since = m_AutoExitWrites.Mark();
        if (co_await Get(UmdfDriverAccess::MSY_GET_AUTO_EXIT_MTG, 4, m_IBufferInputAutoExitMtg) && mtg_auto_term_switch &&
            m_AutoExitWrites.UnchangedSince(since))
            mtg_auto_term_switch->IsChecked(ReadWord(m_IBufferInputAutoExitMtg) != 0);
    } catch (...) {
        SetAllControlState(false);
    }
}

IAsyncAction MainPage_MTGOld::SetAutoExitMtg(bool on) {
    auto self = shared_from_this();
    // Begun before the request and held to the end of the coroutine, so that a poll read
    // overlapping this write can be recognised as older than it.
    const auto writing = m_AutoExitWrites.Begin();
    co_await Set(UmdfDriverAccess::MSY_SET_AUTO_EXIT_MTG, WordBuffer(on ? 1 : 0), m_IBufferOutputAutoExitMtg);
}

// ---- Auto-mute and the level detector ----------------------------------------------------------------------

IAsyncAction MainPage_MTGOld::GetMuteChangeMtg() {
    auto self = shared_from_this();
    try {
        if (!co_await Get(UmdfDriverAccess::MSY_GET_AUTO_MUTE_MTG, 4, m_IBufferInputMuteChangeMtg)) co_return;
        if (ReadWord(m_IBufferInputMuteChangeMtg) == 0) {
            // Index 14 exists only once all 15 texts are in the list. With a shorter list nothing
            // is selected, but m_bMute is still set.
            if (comboBoxMuteTime && comboBoxMuteTime->current_items().size() > kNoMuteIndex)
                comboBoxMuteTime->SelectedIndex(static_cast<std::int32_t>(kNoMuteIndex));
            m_bMute = false;
        } else {
            m_bMute = true;
        }
    } catch (...) {
        SetAllControlState(false);
    }
}

IAsyncAction MainPage_MTGOld::SetMuteChangeMtg() {
    co_await Set(UmdfDriverAccess::MSY_SET_AUTO_MUTE_MTG, WordBuffer(m_bMute ? 1 : 0), m_IBufferInputAdvMtg);
}

// Shared by GetLevDetMtg, which shows the time, and SetLevDetMtg, which must have a block before
// it can write one. Exceptions are left to these callers, which treat them differently.
IAsyncOperation<bool> MainPage_MTGOld::ReadLevDet() {
    auto self = shared_from_this();
    if (!co_await Get(UmdfDriverAccess::MSY_GET_LEVDET_MTG, LevDet::kBytes, m_IBufferInputLevDetMtg)) co_return false;
    Converter conv;
    const auto block = LevDet::FromBytes({m_IBufferInputLevDetMtg.data(), m_IBufferInputLevDetMtg.Length()}, conv);
    // The old block and m_bLevDetRead stay untouched when the bytes do not decode, so a bad answer
    // cannot become the base of a later write.
    if (!block) co_return false;
    m_stLevDet = *block;
    m_bLevDetRead = true;
    co_return true;
}

IAsyncAction MainPage_MTGOld::GetLevDetMtg() {
    auto self = shared_from_this();
    try {
        // The read comes first on purpose: even with the auto-mute off the block is kept for a
        // later SetLevDetMtg, and only the selection is skipped.
        if (!co_await ReadLevDet() || !m_bMute) co_return;
        // A time that is no whole number of milliseconds in range selects nothing.
        const auto time = MuteTimeOf(m_stLevDet.m_fDetTime);
        if (!time || !comboBoxMuteTime) co_return;
        // A detection time of 300000.0 becomes 300000 and selects the entry whose uMuteCount is
        // 300000; a time that is in no entry leaves the selection alone. Should the selection
        // raise its handler, m_bMute is already true, so only the same time is sent back.
        for (std::size_t i = 0; i < kMuteTimes; ++i)
            if (uMuteCount[i] == *time && i < comboBoxMuteTime->current_items().size())
                comboBoxMuteTime->SelectedIndex(static_cast<std::int32_t>(i));
    } catch (...) {
        SetAllControlState(false);
    }
}

IAsyncAction MainPage_MTGOld::SetLevDetMtg(std::uint32_t time) {
    auto self = shared_from_this();
    // Without an open device neither the block's read nor its write could succeed, so nothing is
    // changed.
    if (!m_CustomDevice()) co_return;
    try {
        // Never a block this visit has not read: its trims and thresholds are the driver's.
        if (!m_bLevDetRead && !co_await ReadLevDet()) co_return;
        // A float holds whole numbers exactly up to 16777216, about 4.6 hours in milliseconds. A
        // time such as 300000 therefore comes back unchanged and matches its list entry at the
        // next GetLevDetMtg.
        m_stLevDet.m_fDetTime = static_cast<float>(time);
        Converter conv;
        const auto bytes = m_stLevDet.Bytes(conv);
        co_await Set(UmdfDriverAccess::MSY_SET_LEVDET_MTG, Buffer::FromArray(bytes), m_IBufferOutputLevDetMtg);
    } catch (...) {
    }
}

// ---- Meeting speaker and microphone ---------------------------------------------------------------------

IAsyncAction MainPage_MTGOld::ShowDriverDevice(bool speaker) {
    auto self = shared_from_this();
    // Tested here although ReadCapabilities has tested more, so that a direct call on a driver
    // without the device choice sends no request.
    if (!(m_uFunction & ENABLE_DEVSEL)) co_return;
    try {
        const auto code = speaker ? UmdfDriverAccess::MSY_GET_DEV_SPK_MTG : UmdfDriverAccess::MSY_GET_DEV_MIC_MTG;
        if (!co_await Get(code, kEndpointIdBytes, m_IBufferInputDriverMtg)) co_return;
        const std::u16string stored = DecodeEndpointField({m_IBufferInputDriverMtg.data(), m_IBufferInputDriverMtg.Length()});
        // The driver's text and the page's device identifier are written differently, so each is
        // reduced to a key and only the keys are compared.
        const auto driverKey = DriverEndpointKey(stored);
        const auto combo = speaker ? comboBoxSpeaker : comboBoxMic;
        const auto list = speaker ? resultCollectionSpeaker : resultCollectionMic;
        if (!driverKey || !combo || !list) co_return;
        for (std::uint32_t i = 0; i < list.Size(); ++i) {
            const auto item = list.GetAt(i);
            const auto entry = xaml::try_as<DeviceInformationDisplay>(item);
            if (!entry) co_return;
            const hstring id = entry->DeviceInformation().Id();
            const auto key = PageEndpointKey(std::u16string_view(id.data(), id.size()));
            // An entry without the markers ends the search.
            if (!key) co_return;
            // Every match is selected in turn (a selection change sends the entry back).
            if (*key == *driverKey) combo->SelectedItem(item);
        }
    } catch (...) {
    }
}

IAsyncAction MainPage_MTGOld::GetDriverSpeakerMtg() { return ShowDriverDevice(true); }
IAsyncAction MainPage_MTGOld::GetDriverMicMtg() { return ShowDriverDevice(false); }

// Expects the key form made by PageEndpointKey, not the full device identifier. The field starts
// as zeros, so the bytes behind a short key are defined.
IAsyncAction MainPage_MTGOld::SetDriverSpeakerMtg(std::u16string_view id) {
    std::uint8_t field[kEndpointIdBytes] = {};
    // An identifier longer than the driver's field is not cut into another device's: not sent.
    if (!EncodeEndpointField(id, field)) co_return;
    co_await Set(UmdfDriverAccess::MSY_SET_DEV_SPK_MTG, Buffer::FromArray(field), m_IBufferInputDriverMtg);
}

// The same length rule holds as for the speaker: an identifier that does not fit is not sent, and
// the driver keeps its current microphone.
IAsyncAction MainPage_MTGOld::SetDriverMicMtg(std::u16string_view id) {
    std::uint8_t field[kEndpointIdBytes] = {};
    if (!EncodeEndpointField(id, field)) co_return;
    co_await Set(UmdfDriverAccess::MSY_SET_DEV_MIC_MTG, Buffer::FromArray(field), m_IBufferInputDriverMtg);
}

// Sends what is selected when the body runs, not what the event carried. With no usable entry or
// no key in its identifier the driver's choice stays as it is.
IAsyncAction MainPage_MTGOld::SendSelectedDevice(bool speaker) {
    auto self = shared_from_this();
    if (!(m_uFunction & ENABLE_DEVSEL)) co_return;
    const auto combo = speaker ? comboBoxSpeaker : comboBoxMic;
    const auto entry = combo ? xaml::try_as<DeviceInformationDisplay>(combo->SelectedItem()) : nullptr;
    if (!entry) co_return;
    const hstring id = entry->DeviceInformation().Id();
    const auto key = PageEndpointKey(std::u16string_view(id.data(), id.size()));
    if (!key) co_return;
    if (speaker) co_await SetDriverSpeakerMtg(*key);
    else co_await SetDriverMicMtg(*key);
}

IAsyncAction MainPage_MTGOld::ComboBox_SelectionChangedSpeaker_Body() { return SendSelectedDevice(true); }
IAsyncAction MainPage_MTGOld::ComboBox_SelectionChangedMic_Body() { return SendSelectedDevice(false); }

// ---- Start-up and the poll ----------------------------------------------------------------------------------

void MainPage_MTGOld::InitArrangeCtrls() {
    // The base for the first comparison in GetAllSpMtg: if the driver answers another mode, its
    // button gets checked on the first poll; if it answers Personal, the drawing made here already
    // fits.
    m_LockedRegAllParams(MtgRegAllParameters{ePersonal});
    // A visit starts with the mode buttons usable: the latch was cleared on entry, so a
    // disabling left from the last visit would otherwise never be undone.
    for (auto const& button : InputControls())
        if (button) button->IsEnabled(true);
    ChangePowerButtonEnabled(m_bIsMeetingMode);
    const bool hl = m_HighlightControl == eOffBtn;
    // The off button is lit when the meeting mode is off, hence the inverted test. The highlighted
    // look is chosen if the pointer already rests on it.
    if (!m_bIsMeetingMode) SwitchImages(eOffBtn, hl ? eOnHl : eOn, false);
    else SwitchImages(eOffBtn, hl ? eOffHl : eOff, false);
    SwitchImages(ePersonalBtn, eOff, false);
    SwitchImages(eMultiBtn, eOff, false);
}

// The first tick's one-time reads (the frame has cleared m_bIsFirstCall).
IAsyncAction MainPage_MTGOld::ReadCapabilities() {
    auto self = shared_from_this();
    // The capability tests come before the requests, so a driver without a feature is never asked
    // for it here.
    if (IsAdvCapable()) co_await GetAdvMtg();
    if (IsDeviceCapable()) {
        co_await GetDriverSpeakerMtg();
        co_await GetDriverMicMtg();
    }
    if (IsMuteCapable()) {
        // Must come before GetLevDetMtg, which selects a time only when m_bMute is true. In the
        // other order a mute time set in the driver would not be shown.
        co_await GetMuteChangeMtg();
        co_await GetLevDetMtg();
    }
}

// The order matters. The speaker read comes first because it can recover disabled controls, and
// the launched state and mode must be in before the switches are set from them. The reads run one
// after another, never side by side.
IAsyncAction MainPage_MTGOld::PollReads() {
    auto self = shared_from_this();
    co_await GetAllParametersSP();
    co_await GetAllParametersHP();
    co_await GetLaunchedMtg();
    co_await GetAllSpMtg();
    co_await GetAutoExitMtg();
    m_bIsFirstCall = false;
    for (auto const& s : {mtg_RoomCorrection_switch, mtg_ADV_switch})
        if (s) s->IsEnabled(m_bIsMeetingMode);
    // Room correction is no separate driver word here but part of the mode: eMultiRC gives m_bRC
    // true and a checked switch, eMulti gives false.
    const std::uint32_t mode = m_LockedRegAllParams().Mode;
    m_bRC = mode == eSingleRC || mode == eMultiRC;
    if (mtg_RoomCorrection_switch) mtg_RoomCorrection_switch->IsChecked(m_bRC);
    if (IsAdvCapable()) co_await GetHeadphoneMtg();
    // Comes last so that the buttons are drawn from the meeting state and headphone output this
    // tick has read.
    ChangePowerButtonEnabled(m_bIsMeetingMode);
}

// ---- Meeting modes --------------------------------------------------------------------------------------------

IAsyncAction MainPage_MTGOld::PowerOffRbtn_Click_Body() {
    auto self = shared_from_this();
    // A click while the mode is already off sends nothing.
    if (!m_bIsMeetingMode) co_return;
    for (auto const& s : {mtg_RoomCorrection_switch, mtg_ADV_switch})
        if (s) s->IsEnabled(false);
    m_bIsMeetingMode = false;
    ChangePowerButtonEnabled(false);
    co_await SetLaunchedMtg(0);
    // Read before the next line replaces it; otherwise the comparison below would see Personal
    // every time.
    const std::uint32_t old = m_LockedRegAllParams().Mode;
    m_LockedRegAllParams(MtgRegAllParameters{ePersonal});
    // Generation 0 is also sent the mode and headphone words, and only if the mode really changed.
    // The other generations get the launched word alone.
    if (m_MicGen == 0 && old != ePersonal) {
        co_await SetAllSpMtg();
        co_await SetAllHpMtg();
    }
}

// A mode chosen by a mode button: `oldest` is the sequence of microphone generation 0.
IAsyncAction MainPage_MTGOld::SelectMode(std::uint32_t mode, bool oldest) {
    auto self = shared_from_this();
    for (auto const& s : {mtg_RoomCorrection_switch, mtg_ADV_switch})
        if (s) s->IsEnabled(true);
    // Kept before the store, because whether the mode changed decides which requests follow and
    // which button is switched off.
    const std::uint32_t old = m_LockedRegAllParams().Mode;
    // Stored before any request, since SetAllSpMtg takes the mode from here and not from an
    // argument.
    m_LockedRegAllParams(MtgRegAllParameters{mode});
    if (oldest) {
        // Generation 0 gets the mode first and the launched word second, and each only if it
        // changes. Choosing Multi after Personal with the meeting mode off sends both; choosing
        // Personal again sends only the launched word.
        if (old != mode) {
            ActivateMode(mode, true);
            DeactivateMode(old, true);
            co_await SetAllSpMtg();
        }
        if (!m_bIsMeetingMode) {
            m_bIsMeetingMode = true;
            ChangePowerButtonEnabled(true);
            co_await SetLaunchedMtg(1);
        }
    } else if (!m_bIsMeetingMode) {
        m_bIsMeetingMode = true;
        ChangePowerButtonEnabled(true);
        // The mode goes out before the launched word, so the meeting mode starts in the chosen
        // mode and not in the one the driver held before.
        co_await SetModeMeeting(mode);
        co_await SetLaunchedMtg(1);
    } else if (old != mode) {
        // The meeting mode is already on, so only the two buttons are redrawn. From ePersonal to
        // eMulti this lights the multi button, clears the personal one and sends both words; a
        // click on the mode already active sends nothing.
        ActivateMode(mode, true);
        DeactivateMode(old, true);
        co_await SetAllSpMtg();
        co_await SetAllHpMtg();
    }
}

IAsyncAction MainPage_MTGOld::PersonalRbtn_Click_Body() {
    auto self = shared_from_this();
    if (meeting::HeadphonesActive(*this)) co_return;
    // Room correction survives a change of button: with m_bRC set the click selects eSingleRC, and
    // Multi likewise selects eMultiRC.
    co_await SelectMode(m_bRC ? eSingleRC : ePersonal, m_MicGen == 0);
}

IAsyncAction MainPage_MTGOld::MultiRbtn_Click_Body() {
    auto self = shared_from_this();
    if (meeting::HeadphonesActive(*this)) co_return;
    co_await SelectMode(m_bRC ? eMultiRC : eMulti, m_MicGen == 0);
}

// Only while headphones are the output of an ADV page.
IAsyncAction MainPage_MTGOld::HeadphoneRbtn_Click_Body() {
    auto self = shared_from_this();
    if (!IsAdvCapable() || m_uHeadphone != HEADPHONE_ON) co_return;
    // The headphone mode uses the personal modes. IsAdvCapable() requires generation 2 or more, so
    // the generation 0 sequence can never apply and false is passed.
    co_await SelectMode(m_bRC ? eSingleRC : ePersonal, false);
}

// ---- Switches -----------------------------------------------------------------------------------------------

IAsyncAction MainPage_MTGOld::mtg_RoomCorrection_switch_Click_Body() {
    auto self = shared_from_this();
    if (!(m_uFunction & ENABLE_REN_RC) || !mtg_RoomCorrection_switch) co_return;
    m_bRC = mtg_RoomCorrection_switch->IsChecked() == true;
    // The stored mode is not changed here. SetAllSpMtg folds the new m_bRC into the word it sends,
    // and GetAllSpMtg takes over the resulting mode when the driver reports it.
    co_await SetAllSpMtg();
    if (m_MicGen >= 2) co_await SetAllHpMtg();
}

IAsyncAction MainPage_MTGOld::mtg_ADV_switch_Click_Body() {
    auto self = shared_from_this();
    if (!IsAdvCapable() || !mtg_ADV_switch) co_return;
    m_bAdv = mtg_ADV_switch->IsChecked() == true;
    // The ADV word is sent first, then the speaker and headphone words again, each awaited so that
    // they leave in this order.
    co_await SetAdvMtg();
    co_await SetAllSpMtg();
    co_await SetAllHpMtg();
}

IAsyncAction MainPage_MTGOld::mtg_auto_term_switch_Click_Body() {
    auto self = shared_from_this();
    if (!mtg_auto_term_switch) co_return;
    co_await SetAutoExitMtg(mtg_auto_term_switch->IsChecked() == true);
}

// ---- The auto-mute time ------------------------------------------------------------------------------------

void MainPage_MTGOld::ComboBox_SelectionChangedMuteTime(IInspectable const&, xaml::SelectionChangedEventArgs const& e) {
    // The arguments are captured by copy, because the event handler returns at the body's first
    // suspension while the body goes on using them.
    kit::StartBody(shared_from_this(), [this, e] { return ComboBox_SelectionChangedMuteTime_Body(e); });
}

IAsyncAction MainPage_MTGOld::ComboBox_SelectionChangedMuteTime_Body(xaml::SelectionChangedEventArgs e) {
    auto self = shared_from_this();
    // A change that only removes a selection brings no added item and is ignored, so clearing the
    // list does not switch the auto-mute off.
    if (e.AddedItems().empty() || !comboBoxMuteTime) co_return;
    const std::string text = comboBoxMuteTime->display_text(e.AddedItems().front());
    std::uint32_t time = 0;
    // Entries are recognised by their displayed text, compared as UTF-8, so the list must show the
    // strMuteTime texts unchanged. A text found nowhere leaves time at 0 and is treated like the
    // entry for no auto-mute.
    for (std::size_t i = 0; i < kMuteTimes; ++i)
        if (winrt::to_string(hstring(strMuteTime[i])) == text) {
            time = uMuteCount[i];
            break;
        }
    if (time == 0) {
        m_bMute = false;
        co_await SetMuteChangeMtg();
    } else if (!m_bMute) {
        m_bMute = true;
        co_await SetMuteChangeMtg();
    }
    // Choosing a 300000 ms entry with the auto-mute off sends the mute word 1 and then the time;
    // with it already on, only the time is sent. After a time of 0 m_bMute is false, so the
    // driver's block keeps its last detection time.
    if (m_bMute) co_await SetLevDetMtg(time);
}

}  // namespace MarlowSyStore
