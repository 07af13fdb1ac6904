// The older meeting page MainPage_MTGOld: meeting mode off, Personal, Multi or the headphone
// mode; room correction, ADV and the automatic exit of the meeting mode; the auto-mute time with
// the driver's level-detector block; the meeting speaker and microphone. On drivers of generation
// 9 or more its meeting tab and mode buttons show the surround display. Every setting is one
// control request through the bridge's tunnel; a 200 ms poll shows the driver's state.
#pragma once

#include <array>
#include <string_view>

#include "meeting_devices.h"
#include "meeting_rules.h"
#include "page_kit.h"

namespace MarlowSyStore {

// The auto-mute time of a detection time read from the driver: whole milliseconds, or none when
// the value is not a finite time of 0 ... 4294967295 ms.
std::optional<std::uint32_t> MuteTimeOf(float detTime);

// The state fields below sit between the driver and the controls. ReadCapabilities and PollReads
// read the driver's words into them and onto the controls, while the click bodies change the
// fields first and then send them through Set. A coroutine that touches the page after a
// suspension holds shared_from_this(), so the page outlives a request that is still running when
// the user leaves. A new operation needs the same hold.
class MainPage_MTGOld final : public SettingsPage<MainPage_MTGOld, MtgRegAllParameters>,
                              public soundry::xaml::IComponentConnector {
public:
    using RoutedEventArgs = soundry::xaml::RoutedEventArgs;
    using PointerRoutedEventArgs = soundry::xaml::PointerRoutedEventArgs;
    static constexpr const char16_t* kTypeName = u"MarlowSyStore.MainPage_MTGOld";
    static constexpr std::u16string_view kNavigateParamName = u"MarlowSyStore.MainPage_MTGOld+NavigateParam";
    static constexpr bool kNavigateBeamforming = false;
    static constexpr const char16_t* kMarkupUri = u"ms-appx:///MarlowSyStore/MainPage_MtgOld.xaml";
    // The background's full height in the device-choice layout.
    static constexpr double kDeviceLayoutHeight = 1370;
    // The two mute-time arrays run in parallel with this length, index 0 to 14. Index 14, the last
    // entry, is the one GetMuteChangeMtg selects when the driver reports the auto-mute as off, so
    // the two constants must change together.
    static constexpr std::size_t kMuteTimes = 15, kNoMuteIndex = 14;
    // The tab targets.
    static constexpr const char16_t* kSpeakerPage = u"MarlowSyStore.MainPage_SP";
    static constexpr const char16_t* kHeadphonePage = u"MarlowSyStore.MainPage_HP";

    MainPage_MTGOld();
    // The handler stubs and request bodies call shared_from_this(), so the page has to be owned by
    // a shared_ptr before one of them runs; an instance on the stack would not do.
    static std::shared_ptr<MainPage_MTGOld> Create();
    static void Register();

    winrt::hstring runtime_class_name() const override { return kTypeName; }
    void InitializeComponent();
    void Connect(std::int32_t connectionId, IInspectable const& target) override;
    IInspectable GetBindingConnector(std::int32_t, IInspectable const&) override { return nullptr; }

    // ---- Navigation, layout --------------------------------------------------------------------
    void OnNavigatedTo(soundry::xaml::NavigationEventArgs const& e) override;
    void ApplyDrvGeneration() override;
    IAsyncAction ChanegeSurroundModeUI();
    void InitializeUI();
    void Page_SizeChanged(IInspectable const& sender, soundry::xaml::SizeChangedEventArgs const& e) override;
    void ChanegeFunctionUI();
    void ChangeDisplayMode() { meeting::ChangeDisplayMode(*this); }
    // The mute-time filler (bound to no event): the 15 texts when the list is empty, " 5 分" chosen.
    void FillMuteTimes();
    void comboBoxMuteTime_Loaded(IInspectable const&, RoutedEventArgs const&) { FillMuteTimes(); }
    void ComboBox_GotFocusMuteTime(IInspectable const&, RoutedEventArgs const&) { FillMuteTimes(); }
    void comboBoxMuteTime_PointerEntered(IInspectable const&, PointerRoutedEventArgs const&) { FillMuteTimes(); }

    // ---- Request operations ----------------------------------------------------------------------
    IAsyncAction GetLaunchedMtg();
    // The click bodies pass 1 when a mode button starts the meeting mode and 0 when the off button
    // ends it.
    IAsyncAction SetLaunchedMtg(std::uint32_t value);
    IAsyncAction SetModeMeeting(std::uint32_t value);
    IAsyncAction GetAllSpMtg();
    IAsyncAction SetAllSpMtg();
    IAsyncAction SetAllHpMtg();
    IAsyncAction GetAllParametersSP();
    IAsyncAction GetAllParametersHP();
    IAsyncAction GetHeadphoneMtg();
    IAsyncAction GetAdvMtg();
    IAsyncAction SetAdvMtg();
    IAsyncAction GetAutoExitMtg();
    IAsyncAction SetAutoExitMtg(bool on);
    IAsyncAction GetMuteChangeMtg();
    // Takes no argument: it sends m_bMute, so the caller sets that field first.
    IAsyncAction SetMuteChangeMtg();
    IAsyncAction GetLevDetMtg();
    // The time is in milliseconds, the unit of uMuteCount. The caller sends it only while m_bMute
    // is true.
    IAsyncAction SetLevDetMtg(std::uint32_t time);
    IAsyncAction GetDriverSpeakerMtg();
    IAsyncAction GetDriverMicMtg();
    // The view is read before the first suspension only, so the text need not outlive the request.
    IAsyncAction SetDriverSpeakerMtg(std::u16string_view id);
    IAsyncAction SetDriverMicMtg(std::u16string_view id);

    // ---- Drawing ---------------------------------------------------------------------------------
    void SwitchImages(std::int32_t control, eCtrlState state, bool force = false) override;
    void setVisibilityTabBtnMeeting(bool ponOn, bool ponOff, bool ponHl, bool poffOn, bool poffOff, bool poffHl) override;
    void setVisibilityRadioBtnPersonal(bool on, bool off, bool hl, bool poff, bool nameOn, bool namePoff);
    void setVisibilityRadioBtnMulti(bool on, bool off, bool hl, bool poff, bool nameOn, bool namePoff);
    void setVisibilityRadioBtnHeadphone(bool on, bool off, bool hl) { meeting::DrawHeadphoneLayers(*this, on, off, hl); }
    // `on` is the state of the meeting mode and not of the off button: SelectMode passes true when
    // it starts the mode, PowerOffRbtn_Click_Body passes false.
    void ChangePowerButtonEnabled(bool on) override { meeting::ChangePowerButtonEnabled(*this, on); }
    // SelectMode calls this for the new mode and DeactivateMode for the old one, as a pair, when
    // the mode changes. A start of the meeting mode also goes through ChangePowerButtonEnabled.
    void ActivateMode(std::uint32_t mode, bool enabled) { meeting::ActivateMode(*this, mode, enabled); }
    void DeactivateMode(std::uint32_t mode, bool enabled) { meeting::DeactivateMode(*this, mode, enabled); }

    // ---- Capability tests --------------------------------------------------------------------------
    bool IsAdvCapable() const { return (m_uFunction & ENABLE_REN_ADV) && m_MicGen >= 2; }
    // The function bit and the microphone generation are both needed: with the bit set and
    // m_MicGen at 1 the result is false, and ReadCapabilities then leaves the driver's device
    // choice unread.
    bool IsDeviceCapable() const { return (m_uFunction & ENABLE_DEVSEL) && m_MicGen >= 2; }
    // This bit is looked up in m_uFunctionMic, the other two tests look in m_uFunction; the flags
    // are not interchangeable between the two words.
    bool IsMuteCapable() const { return (m_uFunctionMic & ENABLE_CAP_AUTOMUTE) && m_MicGen >= 2; }

    // ---- Hover and tabs -------------------------------------------------------------------------------
    void PowerOffRbtn_PointerEntered(IInspectable const&, PointerRoutedEventArgs const&) { meeting::HoverOff(*this, true); }
    void PowerOffRbtn_PointerExited(IInspectable const&, PointerRoutedEventArgs const&) { meeting::HoverOff(*this, false); }
    void PersonalRbtn_PointerEntered(IInspectable const&, PointerRoutedEventArgs const&) { meeting::HoverMode(*this, ePersonalBtn, true); }
    void PersonalRbtn_PointerExited(IInspectable const&, PointerRoutedEventArgs const&) { meeting::HoverMode(*this, ePersonalBtn, false); }
    void MultiRbtn_PointerEntered(IInspectable const&, PointerRoutedEventArgs const&) { meeting::HoverMode(*this, eMultiBtn, true); }
    void MultiRbtn_PointerExited(IInspectable const&, PointerRoutedEventArgs const&) { meeting::HoverMode(*this, eMultiBtn, false); }
    void HeadphoneRbtn_PointerEntered(IInspectable const&, PointerRoutedEventArgs const&) { meeting::HoverHeadphone(*this, true); }
    void HeadphoneRbtn_PointerExited(IInspectable const&, PointerRoutedEventArgs const&) { meeting::HoverHeadphone(*this, false); }
    // A press or release over a tab draws what entering draws.
    void ToSpBtn_PointerEntered(IInspectable const&, PointerRoutedEventArgs const&) { meeting::HoverTab(*this, eSpeakerBtn, true); }
    void ToSpBtn_PointerPressed(IInspectable const&, PointerRoutedEventArgs const&) { meeting::HoverTab(*this, eSpeakerBtn, true); }
    void ToSpBtn_PointerReleased(IInspectable const&, PointerRoutedEventArgs const&) { meeting::HoverTab(*this, eSpeakerBtn, true); }
    void ToSpBtn_PointerExited(IInspectable const&, PointerRoutedEventArgs const&) { meeting::HoverTab(*this, eSpeakerBtn, false); }
    void ToHpBtn_PointerEntered(IInspectable const&, PointerRoutedEventArgs const&) { meeting::HoverTab(*this, eHeadphonesBtn, true); }
    void ToHpBtn_PointerPressed(IInspectable const&, PointerRoutedEventArgs const&) { meeting::HoverTab(*this, eHeadphonesBtn, true); }
    void ToHpBtn_PointerReleased(IInspectable const&, PointerRoutedEventArgs const&) { meeting::HoverTab(*this, eHeadphonesBtn, true); }
    void ToHpBtn_PointerExited(IInspectable const&, PointerRoutedEventArgs const&) { meeting::HoverTab(*this, eHeadphonesBtn, false); }
    void ToMtgBtn_PointerEntered(IInspectable const&, PointerRoutedEventArgs const&) { meeting::HoverTab(*this, eMeetingBtn, true); }
    void ToMtgBtn_PointerExited(IInspectable const&, PointerRoutedEventArgs const&) { meeting::HoverTab(*this, eMeetingBtn, false); }
    // The meeting tab leads to the page already shown, so a click has nothing to do.
    void ToMtgBtn_Click(IInspectable const&, RoutedEventArgs const&) {}
    void ToSpBtn_Click(IInspectable const&, RoutedEventArgs const&) { LeaveBy(kSpeakerPage); }
    void ToHpBtn_Click(IInspectable const&, RoutedEventArgs const&) { LeaveBy(kHeadphonePage); }

    // ---- Entry stubs of the awaiting handlers -------------------------------------------------------
#define MARLOW_MTG_OLD_HANDLERS(X)                                                                      \
    X(mtg_ADV_switch_Click) X(ComboBox_SelectionChangedSpeaker) X(ComboBox_SelectionChangedMic)         \
    X(mtg_auto_term_switch_Click) X(mtg_RoomCorrection_switch_Click) X(PowerOffRbtn_Click)              \
    X(PersonalRbtn_Click) X(MultiRbtn_Click) X(HeadphoneRbtn_Click)
// Each listed name becomes an event handler returning void and a coroutine named with _Body. The
// handler is a template over the argument type so that one stub fits click and selection events
// alike. The lambda captures a bare `this`; the shared pointer passed beside it is what can keep
// the page alive while the body is suspended.
#define MARLOW_MTG_OLD_STUB(name)                                                                        \
    template <class Args>                                                                                \
    void name(IInspectable const&, Args const&) { kit::StartBody(shared_from_this(), [this] { return name##_Body(); }); } \
    IAsyncAction name##_Body();
    // A name added to the list also needs its _Body defined in a source file, because the
    // expansion only declares it.
    MARLOW_MTG_OLD_HANDLERS(MARLOW_MTG_OLD_STUB)
#undef MARLOW_MTG_OLD_STUB
    void ComboBox_SelectionChangedMuteTime(IInspectable const& sender, soundry::xaml::SelectionChangedEventArgs const& e);
    // Declared apart from the macro list because its body needs the event arguments. They are
    // taken by value, so they live in the coroutine's own frame across its suspensions.
    IAsyncAction ComboBox_SelectionChangedMuteTime_Body(soundry::xaml::SelectionChangedEventArgs e);

    // ---- State --------------------------------------------------------------------------------------
    std::array<std::u16string_view, kMuteTimes> strMuteTime{};
    // Milliseconds for the text at the same index of strMuteTime. A value of 0 means no auto-mute:
    // the selection handler then switches it off and sends no detection time.
    std::array<std::uint32_t, kMuteTimes> uMuteCount{};
    // m_bIsMeetingMode is true only for a driver word of 1. The click bodies change it before they
    // send, so the buttons follow the click at once and the poll later puts the driver's answer in
    // its place.
    bool m_bIsMeetingMode = false, m_bIsSurroundModeOverMeetingTab = false, m_snap = false;
    // m_bRC is recomputed from the stored mode on each poll, so a click's value lasts only until
    // then unless the driver has taken over the mode sent with it. m_bAdv is read once by
    // ReadCapabilities and afterwards follows the switch.
    bool m_bRC = false, m_bAdv = false;
    // PollReads asks for the headphone state only on an ADV page.
    std::uint32_t m_uHeadphone = HEADPHONE_OFF;
    std::uint32_t m_uiHeadphonesMode = 0;
    // The power words of the speaker and headphone effects, refreshed by the poll; a failed read
    // leaves the last value.
    bool m_bIsSpOn = false, m_bIsHpOn = false;
    // The driver's block as last read. SetLevDetMtg replaces the detection time in it and sends
    // all the rest back as it came.
    LevDet m_stLevDet;
    // The level-detector block was read in this visit (only then is it written back).
    bool m_bLevDetRead = false;
    // The automatic-end switch's writes: a poll's read older than a click leaves the switch as drawn.
    kit::WriteCount m_AutoExitWrites;
    // Get and Set take these fields by reference and fill them across a suspension, which is valid
    // because the page that owns them is held meanwhile. Input and Output in the names do not tell
    // the direction: GetAutoExitMtg receives its answer in m_IBufferInputAutoExitMtg, and
    // SetAutoExitMtg sends through m_IBufferOutputAutoExitMtg.
    Buffer m_IBufferOutputSP{nullptr}, m_IBufferOutputHP{nullptr}, m_IBufferOutputHPMode{nullptr}, m_IBufferOutputIsp{nullptr},
        m_IBufferInputLaunchedMtg{nullptr}, m_IBufferOutputLaunchedMtg{nullptr}, m_IBufferInputSpMtg{nullptr},
        m_IBufferOutputSpMtg{nullptr}, m_IBufferOutputHpMtg{nullptr}, m_IBufferInputModeMtg{nullptr},
        m_IBufferInputAutoExitMtg{nullptr}, m_IBufferOutputAutoExitMtg{nullptr}, m_IBufferInputAdvMtg{nullptr},
        m_IBufferInputMuteChangeMtg{nullptr}, m_IBufferInputLevDetMtg{nullptr}, m_IBufferOutputLevDetMtg{nullptr},
        m_IBufferInputDriverMtg{nullptr}, m_IBufferInputRLTKinfoMtg{nullptr}, m_IBufferOutputRLTKinfoMtg{nullptr};

    // ---- Markup elements, in markup order ----------------------------------------------------------
#define MARLOW_ELEMENT MARLOW_ELEMENT_FIELD
#include "main_page_mtg_old_elements.def"

protected:
    void ResetOnNavigation() override;
    // The parameter's value is not looked at; its arrival only causes the driver generation to be
    // applied again.
    void OnOtherParameter(IInspectable const&) override { ApplyDrvGeneration(); }
    void InitArrangeCtrls() override;
    // Leaves the controls as a failed parameter read does; GetAllParametersSP recovers them on its
    // next success if m_bIsFailed is set.
    void OnDeviceAccessFailed() override { SetAllControlState(false); }
    IAsyncAction ReadCapabilities() override;
    void FirstTickShown() override {}
    IAsyncAction PollReads() override;
    // An element may be null here, so a user of the list tests each entry, as InitArrangeCtrls
    // does.
    std::vector<UIElementPtr> InputControls() override { return {PowerOffRbtn, PersonalRbtn, MultiRbtn}; }
    std::string TabPrefix(std::int32_t tab) const override;
    bool TabEffectRunning(std::int32_t tab) const override;

private:
    // One get: a zeroed output of `size` bytes (kept in `output`); true only when the request
    // succeeded and the answer holds all `size` bytes.
    winrt::Windows::Foundation::IAsyncOperation<bool> Get(winrt::Windows::Devices::Custom::IOControlCode code, std::uint32_t size,
                                                          Buffer& output, Buffer input = nullptr, Buffer* inputField = nullptr);
    // One set; true when it was delivered.
    winrt::Windows::Foundation::IAsyncOperation<bool> Set(winrt::Windows::Devices::Custom::IOControlCode code, Buffer input,
                                                          Buffer& inputField);
    // False when the request failed or the bytes do not decode; an answer that is too short comes
    // out as an exception from Get. m_stLevDet changes only on success.
    winrt::Windows::Foundation::IAsyncOperation<bool> ReadLevDet();
    IAsyncAction ShowDriverDevice(bool speaker);
    IAsyncAction SendSelectedDevice(bool speaker);
    // Expects `mode` with room correction already chosen, that is eSingleRC or eMultiRC when m_bRC
    // is set, since the start of the meeting mode sends it unfolded.
    IAsyncAction SelectMode(std::uint32_t mode, bool oldest);
    void LeaveBy(const char16_t* pageType);
    bool _contentLoaded = false;
};

}  // namespace MarlowSyStore
