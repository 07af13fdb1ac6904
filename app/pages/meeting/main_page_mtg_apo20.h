// The APO20 meeting page MainPage_MTGAPO20: the meeting modes, the tabs and six switches (follow
// the default speaker and microphone, automatic end of the meeting mode, room correction, key
// cancel, ADV). Its wiring and the switch handlers are in main_page_mtg_apo20.cpp; its own poll,
// device choice, mode buttons and headphone look are in main_page_mtg_apo20_body.cpp; what it
// shares with MainPage_MTGAPO22 is BeamformingMeetingPage (meeting_apo_page.h).
#pragma once

#include "meeting_apo_page.h"
#include "meeting_devices.h"

namespace MarlowSyStore {

class MainPage_MTGAPO20 final : public BeamformingMeetingPage<MainPage_MTGAPO20> {
public:
    static constexpr const char16_t* kTypeName = u"MarlowSyStore.MainPage_MTGAPO20";
    static constexpr std::u16string_view kNavigateParamName = u"MarlowSyStore.MainPage_MTGAPO20+NavigateParam";
    static constexpr bool kNavigateBeamforming = true;
    static constexpr const char16_t* kMarkupUri = u"ms-appx:///MarlowSyStore/MainPage_MtgAPO20.xaml";
    // The background's height limit in the device-choice layout.
    static constexpr double kDeviceLayoutHeight = 1425;
    // The stored device's default entry is named as the combo box's selected value.
    static constexpr bool kDefaultNameAsSelectedValue = true;

    // Published as Current when created.
    static constexpr MeetingPageClass kCurrentClass = MeetingPageClass::MainPage_MTGAPO20;
    static constexpr MeetingPageKind kDeviceKind = MeetingPageKind::Apo20;

    MainPage_MTGAPO20();
    static std::shared_ptr<MainPage_MTGAPO20> Current();

    winrt::hstring runtime_class_name() const override { return kTypeName; }
    // The Connect table (row k is connection id k + 2), in markup order.
    static std::span<const kit::ConnectRow<MainPage_MTGAPO20>> ConnectRows();

    // ---- Navigation and tabs ------------------------------------------------------------------
    // The tabs run straight through: the speaker or headphone page with this page's copies.
    void ToSpBtn_Click(IInspectable const&, RoutedEventArgs const&);
    void ToHpBtn_Click(IInspectable const&, RoutedEventArgs const&);
    void ToMtgBtn_Click(IInspectable const&, RoutedEventArgs const&) {}

    // ---- Entry stubs of the awaiting handlers --------------------------------------------------
#define MARLOW_APO20_HANDLERS(X)                                                                        \
    X(ChanegeSurroundModeUI) X(PowerOffRbtn_Click) X(PersonalRbtn_Click) X(MultiRbtn_Click)             \
    X(HeadphoneRbtn_Click) X(mtg_ADV_switch_Click) X(mtg_RoomCorrection_switch_Click)                    \
    X(mtg_auto_term_switch_Click) X(mtg_KeyCancel_term_switch_Click) X(mtg_deviceSP_term_switch_Click) \
    X(mtg_deviceMIC_term_switch_Click) X(ComboBox_SelectionChangedSpeaker) X(ComboBox_SelectionChangedMic)
#define MARLOW_APO20_STUB(name)                                                                                     \
    template <class... Args>                                                                                        \
    void name(Args const&...) { kit::StartBody(shared_from_this(), [this] { return name##_Body(); }); } \
    IAsyncAction name##_Body();
    MARLOW_APO20_HANDLERS(MARLOW_APO20_STUB)
#undef MARLOW_APO20_STUB

    // Bound to no control: with a beamforming microphone, remembers the switch's position and
    // writes it; the write's result (false without a beamforming microphone).
    IAsyncOperation<bool> mtg_Beamforming_term_switch_Click(bool enable);

    // ---- Markup elements, in markup order ----------------------------------------------------------
#define MARLOW_ELEMENT MARLOW_ELEMENT_FIELD
#include "main_page_mtg_apo20_elements.def"

protected:
    friend class MeetingApoPage<MainPage_MTGAPO20>;
    friend class BeamformingMeetingPage<MainPage_MTGAPO20>;
    // What the shared wiring asks of this page.
    void ResetVisit();
    void InitializeUIMore() {}
    void AfterNavigatedTo() {}
    // The poll's bodies.
    IAsyncAction PollReads() override;
    IAsyncAction ReadCapabilities() override;
    // The headphone button's look: its power-off layer for ePOff; its off look the disable layer
    // while a headphone-capable page has no headphones plugged.
    void DrawHeadphoneButton(eCtrlState state);
    // No control of this page follows key cancel.
    void ShowKeyCancelLinked(bool) {}
};

// Compiled once, in meeting_apo_page.cpp.
extern template class MeetingApoPage<MainPage_MTGAPO20>;
extern template class BeamformingMeetingPage<MainPage_MTGAPO20>;

}  // namespace MarlowSyStore
