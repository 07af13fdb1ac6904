// The headphone page MainPage_HP: the headphone effect's power, the two headphone types and the
// ISP mode with its two room sizes, five surround modes with three levels each, the ISP levels,
// the two resets, the tabs, and the return to the speaker page when headphones it followed go.
#pragma once

#include <string_view>

#include "main_page_sp.h"

namespace MarlowSyStore {

// The values are the driver's own words: GetIspParameters puts the first word of the reply into
// RoomSize as it is, and SetIspParameters sends it back the same way. eRoomSIzeEnd is one past the
// last room, and Room returns null for it.
enum eRoomSize : std::uint32_t { eProom = 0, eLroom = 1, eRoomSIzeEnd = 2 };
// Also a driver word, read at byte 64 of the headphone reply and sent back unchanged.
enum eHPType : std::uint32_t { eType1 = 0, eType2 = 1, eHPTypeEnd = 2 };
// The three exclusive buttons as one choice, joining HPMode and HPType. The order must match the
// button ids: eHPType1Btn + eHPIsp = 4 + 2 = 6, which is eIspBtn. The first two values equal those
// of eHPType, so SelectType can hand its type straight to ActivateHPType.
enum eHPAll : std::uint32_t { eHPType1 = 0, eHPType2 = 1, eHPIsp = 2, eHPAllEnd = 3 };

// The two levels of one room size.
struct stLevelIsp {
    // GetIspParameters fills this struct by position, so changing the order of the fields would
    // swap the two levels it reads.
    std::uint32_t ADV = 0, VD = 0;
    friend bool operator==(stLevelIsp const&, stLevelIsp const&) = default;
};

// The headphone page's record: the headphone record's fields and the ISP record's.
struct HpRegAllParameters {
    // One record holds both halves, so each read must start from a copy of the current record and
    // change only the fields its reply carries.
    std::uint32_t Mode = eMusic, RoomSize = eProom;
    stLevel MusicLevel, TvLevel, CinemaLevel, LiveLevel, SportsLevel;
    stLevelIsp ProomLevel, LroomLevel;
    // HPMode comes from a request of its own, in GetHPMode. The two modes have separate power
    // words, so switching one off leaves the other as it was.
    std::uint32_t HPMode = eHp, HPType = eType1, IsPowerOn = 0, IsPowerOn_Isp = 0;
    // The poll compares records with this to leave the controls alone when nothing changed. The
    // defaulted form takes in each field, so a new field joins the test by itself.
    friend bool operator==(HpRegAllParameters const&, HpRegAllParameters const&) = default;
    // The pointer leads into this very record. A caller that works on a copy has to store the copy
    // back for a change to count.
    stLevel* Level(std::uint32_t mode) { return effect_page::ModeLevels(*this, mode); }
    stLevel const* Level(std::uint32_t mode) const { return effect_page::ModeLevels(*this, mode); }
    // The levels of a room size; null for a size that is neither room.
    stLevelIsp* Room(std::uint32_t room) { return room == eProom ? &ProomLevel : room == eLroom ? &LroomLevel : nullptr; }
};

// Settings live in one record behind m_LockedRegAllParams. The poll refreshes it from the driver,
// clicks and sliders change it, and the Set methods send it. m_SemaphoreUI keeps the type, ISP and
// power clicks apart from the poll's record reads; m_SemaphoreSetAll keeps a running write apart
// from the reads that would replace the record. m_bIsIspMode tells which half is live: which
// sliders react and which request carries a power change.
class MainPage_HP final : public SettingsPage<MainPage_HP, HpRegAllParameters>, public soundry::xaml::IComponentConnector {
public:
    using RegAllParameters = HpRegAllParameters;
    using RoutedEventArgs = soundry::xaml::RoutedEventArgs;
    static constexpr const char16_t* kTypeName = u"MarlowSyStore.MainPage_HP";
    static constexpr std::u16string_view kNavigateParamName = u"MarlowSyStore.MainPage_HP+NavigateParam";
    static constexpr bool kNavigateBeamforming = false;
    static constexpr const char16_t* kMarkupUri = u"ms-appx:///MarlowSyStore/MainPage_HP.xaml";

    // The order carries meaning. Loops run from eHPType1Btn to eLroomBtn, the image table is
    // indexed from eHPType1Btn, and the type buttons lie in the order of eHPAll, so that a button
    // is the first id plus the choice. ePowerBtn sits in the middle of that range, and loops over
    // it must skip it.
    enum eCtrls : std::int32_t {
        eHPType1Btn = 4, eHPType2Btn = 5, eIspBtn = 6, ePowerBtn = 7, eMusicBtn = 8, eTvBtn = 9, eCinemaBtn = 10,
        eLiveBtn = 11, eSportsBtn = 12, eProomBtn = 13, eLroomBtn = 14, eResetBtn = 15, eControlsEnd = 16
    };

    MainPage_HP();
    static std::shared_ptr<MainPage_HP> Create();
    static void Register();

    winrt::hstring runtime_class_name() const override { return kTypeName; }
    void InitializeComponent();
    void Connect(std::int32_t connectionId, IInspectable const& target) override;
    IInspectable GetBindingConnector(std::int32_t, IInspectable const&) override { return nullptr; }

    // ---- Navigation, layout -------------------------------------------------------------------
    void OnNavigatedTo(soundry::xaml::NavigationEventArgs const& e) override;
    void Page_SizeChanged(IInspectable const& sender, soundry::xaml::SizeChangedEventArgs const& e) override;
    void ChangeDisplayMode() { effect_page::ChangeDisplayMode(*this); }
    void ApplyDrvGeneration() override;

    // ---- Requests -------------------------------------------------------------------------------
    IAsyncAction GetHPMode();
    // The result is the effect's power and not success: false stands for off, for no device and
    // for a failed request alike. The same holds for GetIspParameters.
    winrt::Windows::Foundation::IAsyncOperation<bool> GetAllParameters();
    winrt::Windows::Foundation::IAsyncOperation<bool> GetIspParameters();
    // Takes the results of the two reads above, so it has to follow them within a poll.
    IAsyncAction GetInfo(bool bIsPowerOnHp, bool bIsPowerOnIsp);
    IAsyncAction GetAllParametersSP();
    IAsyncAction GetAllParametersMtg();
    // Copies the stored record as it starts, so a caller must store its change first. The caller
    // is not told of a failure; the method then calls SetAllControlState(false) itself.
    winrt::fire_and_forget SetAllParameters(std::uint32_t inFade);
    winrt::fire_and_forget SetIspParameters(std::uint32_t inFade);
    // True when the request went through and also when there is no device; false only when the
    // request threw. Callers move m_bIsIspMode on true alone.
    winrt::Windows::Foundation::IAsyncOperation<bool> SetHPMode(std::uint32_t inHPMode, std::uint32_t inHPType);

    // ---- Drawing --------------------------------------------------------------------------------
    void SwitchImages(std::int32_t control, eCtrlState state, bool force = false) override;
    void setVisibilityTabBtnMeeting(bool ponOn, bool ponOff, bool ponHl, bool poffOn, bool poffOff, bool poffHl) override;
    void ChangePowerButtonEnabled(bool on) override;
    void ActivateMode(std::uint32_t mode, bool enabled) { effect_page::DrawChoice(*this, eMusicBtn, eAudioModeEnd, mode, enabled, true); }
    void DeactivateMode(std::uint32_t mode, bool enabled) { effect_page::DrawChoice(*this, eMusicBtn, eAudioModeEnd, mode, enabled, false); }
    // The type is an eHPAll value here, so eHPIsp is allowed beside the two headphone types.
    void ActivateHPType(std::uint32_t type, bool enabled) { effect_page::DrawChoice(*this, eHPType1Btn, eHPAllEnd, type, enabled, true); }
    void DeactivateHPType(std::uint32_t type, bool enabled) { effect_page::DrawChoice(*this, eHPType1Btn, eHPAllEnd, type, enabled, false); }

    // ---- Clicks that run on the page ------------------------------------------------------------
    void SelectMode(std::uint32_t mode) { effect_page::ChooseMode(*this, mode); }
    void SelectRoom(std::uint32_t room);
// Makes a click handler that runs its call at once and ignores both arguments; Args is a template
// parameter so that the handler fits any event argument type. ToHpBtn gets an empty call, because
// its page is already showing.
#define MARLOW_HP_CHOICE(Name, call)                                                   \
    template <class Args> void Name##_Click(IInspectable const&, Args const&) { call; }
    MARLOW_HP_CHOICE(MusicRbtn, SelectMode(eMusic))
    MARLOW_HP_CHOICE(TvRbtn, SelectMode(eTv))
    MARLOW_HP_CHOICE(CinemaRbtn, SelectMode(eCinema))
    MARLOW_HP_CHOICE(LiveRbtn, SelectMode(eLive))
    MARLOW_HP_CHOICE(SportsRbtn, SelectMode(eSports))
    MARLOW_HP_CHOICE(ProomRbtn, SelectRoom(eProom))
    MARLOW_HP_CHOICE(LroomRbtn, SelectRoom(eLroom))
    MARLOW_HP_CHOICE(ToHpBtn, (void)0)
    MARLOW_HP_CHOICE(ToSpBtn, GoToSpeakerPage(false))
    MARLOW_HP_CHOICE(ToMtgBtn, GoToMeetingPage())
#undef MARLOW_HP_CHOICE
    bool GoToSpeakerPage(bool bHeadphonesMode);
    void GoToMeetingPage();

    // ---- Sliders --------------------------------------------------------------------------------
    void ChangeAdvSliderValue(bool apply) { effect_page::StoreModeLevel(*this, AdvSlider, &stLevel::ADV, apply); }
    void ChangeClvSliderValue(bool apply) { effect_page::StoreModeLevel(*this, ClvSlider, &stLevel::CLV, apply); }
    void ChangeS3dSliderValue(bool apply) { effect_page::StoreModeLevel(*this, S3dSlider, &stLevel::S3D, apply); }
    // Headphone sliders count only outside ISP mode. In ISP mode a change of their value, also one
    // made by code, returns here without touching the record.
    template <class Args> void AdvSlider_ValueChanged(IInspectable const&, Args const&) { if (!m_bIsIspMode) ChangeAdvSliderValue(m_bApplyAdv); }
    template <class Args> void ClvSlider_ValueChanged(IInspectable const&, Args const&) { if (!m_bIsIspMode) ChangeClvSliderValue(m_bApplyClv); }
    template <class Args> void S3dSlider_ValueChanged(IInspectable const&, Args const&) { if (!m_bIsIspMode) ChangeS3dSliderValue(m_bApplyS3d); }
    // The opposite test: these two count only in ISP mode. The apply flag is read at the moment of
    // the event, which lets ShowIspLevels hold it down while it sets the slider.
    template <class Args> void AdvSlider_Isp_ValueChanged(IInspectable const&, Args const&) { if (m_bIsIspMode) ChangeIspSliderValue(AdvSlider_Isp, &stLevelIsp::ADV, m_bApplyAdvIsp); }
    template <class Args> void VdSlider_Isp_ValueChanged(IInspectable const&, Args const&) { if (m_bIsIspMode) ChangeIspSliderValue(VdSlider_Isp, &stLevelIsp::VD, m_bApplyVdIsp); }

    // ---- Hover ----------------------------------------------------------------------------------
#define MARLOW_HP_HOVER(Name, control, selected)                                                                  \
    template <class Args> void Name##_PointerEntered(IInspectable const&, Args const&) { HighlightEntered(control, selected); } \
    template <class Args> void Name##_PointerExited(IInspectable const&, Args const&) { HighlightExited(control, selected); }
    MARLOW_HP_HOVER(Type1Rbtn, eHPType1Btn, HpSelected(eType1))
    MARLOW_HP_HOVER(Type2Rbtn, eHPType2Btn, HpSelected(eType2))
    MARLOW_HP_HOVER(IspRbtn, eIspBtn, m_LockedRegAllParams().HPMode == eIsp)
    MARLOW_HP_HOVER(PowerChkbx, ePowerBtn, m_LockedRegAllParams().IsPowerOn != 0)
    MARLOW_HP_HOVER(MusicRbtn, eMusicBtn, ModeSelected(eMusic))
    MARLOW_HP_HOVER(TvRbtn, eTvBtn, ModeSelected(eTv))
    MARLOW_HP_HOVER(CinemaRbtn, eCinemaBtn, ModeSelected(eCinema))
    MARLOW_HP_HOVER(LiveRbtn, eLiveBtn, ModeSelected(eLive))
    MARLOW_HP_HOVER(SportsRbtn, eSportsBtn, ModeSelected(eSports))
    MARLOW_HP_HOVER(ProomRbtn, eProomBtn, RoomSelected(eProom))
    MARLOW_HP_HOVER(LroomRbtn, eLroomBtn, RoomSelected(eLroom))
    MARLOW_HP_HOVER(ToHpBtn, eHeadphonesBtn, true)
    MARLOW_HP_HOVER(ToSpBtn, eSpeakerBtn, false)
    MARLOW_HP_HOVER(ToMtgBtn, eMeetingBtn, false)
#undef MARLOW_HP_HOVER
    template <class Args> void ToSpBtn_PointerPressed(IInspectable const&, Args const&) { kit::TabPressed(*this, eSpeakerBtn); }
    template <class Args> void ToSpBtn_PointerReleased(IInspectable const&, Args const&) { kit::TabReleased(*this, eSpeakerBtn); }
    template <class Args> void ToMtgBtn_PointerPressed(IInspectable const&, Args const&) { kit::TabPressed(*this, eMeetingBtn); }
    template <class Args> void ToMtgBtn_PointerReleased(IInspectable const&, Args const&) { kit::TabReleased(*this, eMeetingBtn); }
    // Both reset buttons light the one reset image group, by the pressed state of ResetBtn.
    template <class Args> void ResetBtn_PointerEntered(IInspectable const&, Args const&) { kit::ResetEntered(*this, eResetBtn, ResetBtn && ResetBtn->IsPressed()); }
    template <class Args> void ResetBtn_PointerExited(IInspectable const&, Args const&) { kit::ResetExited(*this, eResetBtn); }
    template <class Args> void ResetBtn_PointerPressed(IInspectable const&, Args const&) { kit::ResetPressed(*this, eResetBtn); }
    template <class Args> void ResetBtn_PointerReleased(IInspectable const&, Args const&) { kit::ResetReleased(*this, eResetBtn); }
    template <class Args> void ResetBtn_Isp_PointerEntered(IInspectable const& s, Args const& a) { ResetBtn_PointerEntered(s, a); }
    template <class Args> void ResetBtn_Isp_PointerExited(IInspectable const& s, Args const& a) { ResetBtn_PointerExited(s, a); }
    template <class Args> void ResetBtn_Isp_PointerPressed(IInspectable const& s, Args const& a) { ResetBtn_PointerPressed(s, a); }
    template <class Args> void ResetBtn_Isp_PointerReleased(IInspectable const& s, Args const& a) { ResetBtn_PointerReleased(s, a); }

    // ---- Entry stubs of the awaiting handlers -----------------------------------------------------
#define MARLOW_HP_HANDLERS(X) X(PowerChkbx_Click) X(Type1Rbtn_Click) X(Type2Rbtn_Click) X(IspRbtn_Click) X(ResetBtn_Click) X(ResetBtn_Isp_Click)
// Gives each listed name a click handler and declares its coroutine, the same name with _Body. The
// lambda captures only this, so the shared pointer handed to StartBody is there to keep the page
// alive. A name added to the list needs its _Body defined as well, or the program does not link.
#define MARLOW_HP_STUB(name)                                                                                          \
    template <class Args>                                                                                              \
    void name(IInspectable const&, Args const&) { kit::StartBody(shared_from_this(), [this] { return name##_Body(); }); } \
    IAsyncAction name##_Body();
    MARLOW_HP_HANDLERS(MARLOW_HP_STUB)
#undef MARLOW_HP_STUB
    IAsyncAction SelectType(std::uint32_t type);

    // ---- State ------------------------------------------------------------------------------------
    winrt::System::Threading::SemaphoreSlim m_SemaphoreSetAll{1, 1};
    // Two pairs are easily confused. m_bIsIspOn says that the driver generation offers ISP mode,
    // m_bIsIspMode that it is in use; likewise m_bIsMeetingOn stands for the tab being available
    // and m_bIsMeetingMode for the mode running.
    bool m_bIsIspOn = false, m_bIsIspMode = false, m_bIsSpOn = false, m_bIsMeetingOn = false, m_bIsMeetingMode = false;
    bool m_bIsSurroundModeOverMeetingTab = false;
    kit::WriteCount m_MeetingSwitchOffs;  // see effect_page::ReadMeetingMode
    // Both reset handlers pass this one state to SendReset, and ResetOnNavigation puts it back to
    // Completed.
    winrt::Windows::Foundation::AsyncStatus m_asReset = winrt::Windows::Foundation::AsyncStatus::Completed;
    // Each flag is the apply argument of its slider's handler. For the two ISP sliders, false
    // means that the value is stored but not sent.
    bool m_bApplyAdv = true, m_bApplyClv = true, m_bApplyS3d = true, m_bApplyAdvIsp = true, m_bApplyVdIsp = true;
    // Raised by GetInfo when headphones the page followed are gone. GetInfo runs while the poll
    // holds m_SemaphoreUI, so the move itself is left to AfterPollReads.
    bool m_bSwitchHeadphonesMode = false;
    // With eHeadphonesModeOn the page goes back to the speaker page when the headphones are
    // unplugged; with eSpeakerMode it stays. GetInfo turns the second into the first once it sees
    // headphones plugged in.
    std::uint32_t m_uiHeadphonesMode = eHeadphonesModeOn, m_uiFirstHeadphonesMode = eHeadphonesModeOn;
    // m_IsEffectOnSp comes from the second request in GetInfo and gates m_bIsSpOn. When GetInfo is
    // skipped because of a running write, the last value stands.
    bool OldEffect = true, SetBackup = false, m_IsEffectOnSp = true;
    std::uint32_t Backup_IsPowerOn = 0;
    // The reads have output buffers of their own, so a reply is not overwritten by a different
    // request. GetInfo is the exception: it uses m_IBufferInput3 and m_IBufferOutput2 twice, and
    // must take the words out of the first reply before it sends the second request.
    Buffer m_IBufferInput1{nullptr}, m_IBufferInput2{nullptr}, m_IBufferInput3{nullptr}, m_IBufferInput4{nullptr},
        m_IBufferInput5{nullptr}, m_IBufferInput6{nullptr}, m_IBufferOutput1{nullptr}, m_IBufferOutput2{nullptr},
        m_IBufferOutput3{nullptr}, m_IBufferOutput4{nullptr}, m_IBufferOutputSP{nullptr}, m_IBufferOutputLaunchedMtg{nullptr};

    // ---- Markup elements, in markup order -------------------------------------------------------
#define MARLOW_ELEMENT MARLOW_ELEMENT_FIELD
#include "main_page_hp_elements.def"

protected:
    void ResetOnNavigation() override;
    // Ignores the parameter and works out afresh, from the current driver generation, which modes
    // and tabs there are.
    void OnOtherParameter(IInspectable const&) override { ApplyDrvGeneration(); }
    void InitArrangeCtrls() override;
    IAsyncAction PollReads() override;
    IAsyncAction AfterPollReads() override;
    std::vector<UIElementPtr> InputControls() override;
    // Only the reset button gets a prefix here; the choice buttons take theirs from kChoiceImages
    // and the tabs from TabPrefix.
    std::string ImagePrefix(std::int32_t control) const override { return control == eResetBtn ? "btn_reset" : std::string{}; }
    std::string TabPrefix(std::int32_t tab) const override;
    bool TabEffectRunning(std::int32_t tab) const override;

private:
    eCtrlState Look(std::int32_t control, bool selected) const { return effect_page::Look(*this, control, selected); }
    // HPMode is tested too because HPType outlasts a change to ISP mode: after a click on IspRbtn
    // it may still be eType1, and Type1Rbtn must not be drawn as selected then.
    bool HpSelected(std::uint32_t type) const {
        const auto r = m_LockedRegAllParams();
        return r.HPMode == eHp && r.HPType == type;
    }
    bool ModeSelected(std::uint32_t mode) const {
        const auto r = m_LockedRegAllParams();
        return r.HPMode == eHp && r.Mode == mode;
    }
    // RoomSize holds a room in headphone mode as well, eProom by default, so without the HPMode
    // test a room would look selected there.
    bool RoomSelected(std::uint32_t room) const {
        const auto r = m_LockedRegAllParams();
        return r.HPMode == eIsp && r.RoomSize == room;
    }
    void ChangeIspSliderValue(std::shared_ptr<soundry::xaml::Slider> const& slider, std::uint32_t stLevelIsp::*level, bool apply);
    void ShowIspLevels(RegAllParameters const& record);
    // A board that the markup has not connected is null and is skipped.
    void Begin(std::shared_ptr<soundry::xaml::Storyboard> const& board) {
        if (board) board->Begin();
    }
    bool _contentLoaded = false;
    bool m_PressReleaseRegistered = false;
};

}  // namespace MarlowSyStore
