// MainPage_MTGAPO22's bodies: the poll with its one-time readings and the microphone test's
// preparation, its own readers and writers, the switches and the device choice, the tabs, the
// microphone test (its graphs, file, phases and timer are shared with MainPage_MTG through
// meeting_mictest.h), its headphone look and the redraw of its mode buttons.
#include "endpoint_keys.h"
#include "main_page_mtg_apo22.h"
#include "meeting_apo_page_detail.h"
#include "meeting_mictest.h"

using namespace winrt;
using namespace winrt::Windows::Foundation;
namespace xaml = soundry::xaml;

namespace MarlowSyStore {

namespace main_page_mtg_apo22_body_detail {

using kit::Show;
using meeting_apo_page_detail::Need;

constexpr const char16_t* kApo22AccessContent = u"マイクアクセス許可をオンにしてください。";
// The content after a recording could not start has no final "。".
constexpr const char16_t* kApo22AccessContentShort = u"マイクアクセス許可をオンにしてください";

using meeting_apo_page_detail::AnswerWord;
using meeting_apo_page_detail::DrawLayers;
using meeting_apo_page_detail::SendWord;

bool Apo22Checked(std::shared_ptr<xaml::CheckBox> const& toggle) { return meeting_apo_page_detail::SwitchOn(toggle); }
std::shared_ptr<SettingsPageBase> Apo22Page(SettingsPageBase& page) { return meeting_apo_page_detail::PageOf(page); }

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

IAsyncAction MainPage_MTGAPO22::ReadCapabilities() {
    auto self = Apo22Page(*this);
    co_await ReadOneTimeSettings();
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

    co_await BeamformingAfterTick();
    if (IsNsLevelCapable()) NsSliderLook(m_bIsMeetingMode && Apo22Checked(mtg_KeyCancel_term_switch));
}

// ---- Readers -------------------------------------------------------------------------------------------
// "Latch" readers turn a failure (of the request or of its answer) into SetAllControlState(false);
// the silent ones end without an effect. A false answer of the reporting variant changes nothing.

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

// ---- Writers ---------------------------------------------------------------------------------------------
// Each is false without the tunnel and on any failure.

IAsyncOperation<bool> MainPage_MTGAPO22::SetNoiseSuppressorLevel(std::uint32_t level) {
    if (!IsNsLevelCapable()) return meeting_apo_page_detail::NothingSent();
    return SendWord(Apo22Page(*this), UmdfDriverAccess::MSY_SET_NS_LEVEL_MTG, level, &m_IBufferNsLevelMtg);
}

IAsyncAction MainPage_MTGAPO22::mtg_Beamforming_term_switch_Click(bool enable) {
    auto self = Apo22Page(*this);
    if (!IsBeamformingPage()) co_return;
    m_bBeamforming = enable;
    co_await SetBeamforming_UI_Mtg(enable);
}

// ---- The switches ------------------------------------------------------------------------------------
// None takes the page semaphore: the tick reads the driver's values back. A switch counts as on
// only when checked (an undetermined one is neither on nor off where that matters).

IAsyncAction MainPage_MTGAPO22::mtg_auto_term_switch_Click_Body() { return AutoExitSwitchClicked(); }
IAsyncAction MainPage_MTGAPO22::mtg_RoomCorrection_switch_Click_Body() { return RoomCorrectionSwitchClicked(); }
IAsyncAction MainPage_MTGAPO22::mtg_ADV_switch_Click_Body() { return AdvSwitchClicked(); }
IAsyncAction MainPage_MTGAPO22::mtg_deviceSP_term_switch_Click_Body() { return FollowDefaultSwitchTurned(true); }
IAsyncAction MainPage_MTGAPO22::mtg_deviceMIC_term_switch_Click_Body() { return FollowDefaultSwitchTurned(false); }
IAsyncAction MainPage_MTGAPO22::ComboBox_SelectionChangedSpeaker_Body() { return SendSelectedDevice(true); }

IAsyncAction MainPage_MTGAPO22::mtg_KeyCancel_term_switch_Click_Body() { return KeyCancelSwitchClicked(); }
IAsyncAction MainPage_MTGAPO22::ComboBox_SelectionChangedMic_Body() { return MicChosen(); }

// ---- Mode buttons ------------------------------------------------------------------------------------------
// Each holds the page semaphore (released by its guard however it ends).

IAsyncAction MainPage_MTGAPO22::PowerOffRbtn_Click_Body() { return PowerOffClicked(); }
IAsyncAction MainPage_MTGAPO22::PersonalRbtn_Click_Body() { return ModeButton(m_bRC ? eSingleRC : ePersonal, false, false); }
IAsyncAction MainPage_MTGAPO22::MultiRbtn_Click_Body() { return ModeButton(m_bRC ? eMultiRC : eMulti, true, false); }
IAsyncAction MainPage_MTGAPO22::HeadphoneRbtn_Click_Body() { return ModeButton(m_bRC ? eSingleRC : ePersonal, false, true); }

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

// The failed recording graph is released on the UI thread (awaited, without holding the graph's
// thread that raised the error: the release ends that thread) and both collections are listed
// again; the test goes on without it (its file plays nothing), and no later step reaches the
// disposed graph.
fire_and_forget MainPage_MTGAPO22::Graph_UnrecoverableErrorOccurredRec(winrt::Windows::Media::Audio::AudioGraph sender,
                                                                       winrt::Windows::Media::Audio::AudioGraphUnrecoverableErrorOccurredEventArgs) {
    auto self = mictest::Keep(*this);
    const auto dispatcher = m_UiDispatcher;
    if (!dispatcher) co_return;
    try {
        // Named, not a temporary of the co_await expression (the compiler would destroy the
        // work's copy of the graph twice).
        const auto released = RunOnDispatcher(dispatcher, [self, sender]() -> IAsyncAction {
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
        co_await released;
    } catch (...) {
        // the UI thread has shut down
    }
}

void MainPage_MTGAPO22::BtnActionRecOn() { mictest::DrawTestButton(Apo22TestViews(*this), 0, true, FeedbackPointerEntered); }
void MainPage_MTGAPO22::BtnActionRecOff() { mictest::DrawTestButton(Apo22TestViews(*this), 0, false, FeedbackPointerEntered); }
void MainPage_MTGAPO22::BtnActionPlayOn() { mictest::DrawTestButton(Apo22TestViews(*this), 1, true, FeedbackPointerEntered); }
void MainPage_MTGAPO22::BtnActionPlayOff() { mictest::DrawTestButton(Apo22TestViews(*this), 1, false, FeedbackPointerEntered); }
void MainPage_MTGAPO22::BtnActionStopOn() { mictest::DrawTestButton(Apo22TestViews(*this), 2, true, FeedbackPointerEntered); }
void MainPage_MTGAPO22::BtnActionStopOff() { mictest::DrawTestButton(Apo22TestViews(*this), 2, false, FeedbackPointerEntered); }


// ---- Drawing -------------------------------------------------------------------------------------------------

void MainPage_MTGAPO22::DrawHeadphoneButton(eCtrlState state) {
    const bool plugged = IsHeadphoneCapable() && m_uHeadphone != HEADPHONE_OFF;
    DrawLayers({btn_mtg_Headphone_on, btn_mtg_Headphone_off, btn_mtg_Headphone_hilight, nullptr, btn_mtg_Headphone_disable,
                img_name_Headphone_off_on, nullptr},
               state == ePOff ? eOff : state, !plugged);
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

IAsyncAction MainPage_MTGAPO22::ChanegeSurroundModeUI_Body() { return ShowMeetingOrSurround(); }

}  // namespace MarlowSyStore
