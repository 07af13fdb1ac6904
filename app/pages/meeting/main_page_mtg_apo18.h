// The APO18 meeting page MainPage_MTGAPO18: the meeting modes, the tabs and the ADV,
// room-correction, key-cancel, automatic-end and device switches. Its wiring is in
// main_page_mtg_apo18.cpp; the bodies of the poll, the switches, the mode buttons, the device
// choice and the drawing are beside it (until filled in, each records its call in
// m_PlaceholderCalls and does nothing else).
#pragma once

#include "meeting_apo_page.h"

namespace MarlowSyStore {

class MainPage_MTGAPO18 final : public MeetingApoPage<MainPage_MTGAPO18> {
public:
    static constexpr const char16_t* kTypeName = u"MarlowSyStore.MainPage_MTGAPO18";
    static constexpr std::u16string_view kNavigateParamName = u"MarlowSyStore.MainPage_MTGAPO18+NavigateParam";
    static constexpr bool kNavigateBeamforming = false;
    static constexpr const char16_t* kMarkupUri = u"ms-appx:///MarlowSyStore/MainPage_MtgAPO18.xaml";
    // The background's height limit in the device-choice layout.
    static constexpr double kDeviceLayoutHeight = 1370;

    MainPage_MTGAPO18();

    winrt::hstring runtime_class_name() const override { return kTypeName; }
    // The Connect table (row k is connection id k + 2), in markup order.
    static std::span<const kit::ConnectRow<MainPage_MTGAPO18>> ConnectRows();

    // ---- Tabs: straight through to the speaker or headphone page with this page's copies ----------
    void ToSpBtn_Click(IInspectable const&, RoutedEventArgs const&);
    void ToHpBtn_Click(IInspectable const&, RoutedEventArgs const&);

    // ---- Entry stubs of the awaiting handlers --------------------------------------------------
#define MARLOW_APO18_HANDLERS(X)                                                                        \
    X(ChanegeSurroundModeUI) X(PowerOffRbtn_Click) X(PersonalRbtn_Click) X(MultiRbtn_Click)             \
    X(HeadphoneRbtn_Click) X(mtg_ADV_switch_Click) X(mtg_RoomCorrection_switch_Click)                    \
    X(mtg_auto_term_switch_Click) X(mtg_KeyCancel_term_switch_Click) X(mtg_deviceSP_term_switch_Click) \
    X(mtg_deviceMIC_term_switch_Click) X(ComboBox_SelectionChangedSpeaker) X(ComboBox_SelectionChangedMic)
#define MARLOW_APO18_STUB(name)                                                                     \
    template <class... Args>                                                                        \
    void name(Args const&...) { kit::StartBody(shared_from_this(), [this] { return name##_Body(); }); } \
    IAsyncAction name##_Body();
    MARLOW_APO18_HANDLERS(MARLOW_APO18_STUB)
#undef MARLOW_APO18_STUB
    IAsyncAction NotifyMic(NotifyStatus status) override;
    IAsyncAction NotifySpeaker(NotifyStatus status) override;

    // ---- Drawing ---------------------------------------------------------------------------------
    void SwitchImages(std::int32_t control, eCtrlState state) { SwitchImages(control, state, false); }
    void SwitchImages(std::int32_t control, eCtrlState state, bool force) override;
    void ActivateMode(std::uint32_t mode, bool enabled);

    // ---- Markup elements, in markup order ----------------------------------------------------------
#include "main_page_mtg_apo18_fields.inc"

protected:
    friend class MeetingApoPage<MainPage_MTGAPO18>;
    // What the shared wiring asks of this page.
    void ResetVisit() {}
    void InitializeUIMore() {}
    void AfterNavigatedTo() {}
    // The poll's and start-up's bodies.
    void InitArrangeCtrls() override;
    IAsyncAction PollReads() override;
};

}  // namespace MarlowSyStore
