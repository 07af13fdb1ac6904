// The APO18 meeting page MainPage_MTGAPO18: the meeting modes, the tabs and the ADV,
// room-correction, key-cancel, automatic-end and device switches. Its wiring is in
// main_page_mtg_apo18.cpp; the bodies of the poll, the switches, the mode buttons, the device
// choice and the drawing are in main_page_mtg_apo18_body.cpp. Nothing serialises its poll with
// the clicks: the tick's re-entry flag only keeps ticks apart.
#pragma once

#include "meeting_apo_page.h"

namespace MarlowSyStore {

class MainPage_MTGAPO18 final : public MeetingApoPage<MainPage_MTGAPO18> {
public:
    static constexpr const char16_t* kTypeName = u"MarlowSyStore.MainPage_MTGAPO18";
    static constexpr std::u16string_view kNavigateParamName = u"MarlowSyStore.MainPage_MTGAPO18+NavigateParam";
    static constexpr bool kNavigateBeamforming = false;
    static constexpr MeetingPageKind kDeviceKind = MeetingPageKind::Apo18;
    static constexpr const char16_t* kMarkupUri = u"ms-appx:///MarlowSyStore/MainPage_MtgAPO18.xaml";
    // The background's height limit in the device-choice layout.
    static constexpr double kDeviceLayoutHeight = 1370;

    MainPage_MTGAPO18();
    // The page that ran start-up last (set by Initialize, not by construction), or null.
    static std::shared_ptr<MainPage_MTGAPO18> Current();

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

    // ---- Drawing ---------------------------------------------------------------------------------
    void SwitchImages(std::int32_t control, eCtrlState state) { SwitchImages(control, state, false); }
    void SwitchImages(std::int32_t control, eCtrlState state, bool force) override;
    // One visibility per layer: on, off, highlight, power-off, on name image, power-off name image
    // (the headphone button: on, off, highlight; it ignores the rest).
    void setVisibilityRadioBtnPersonal(bool on, bool off, bool hl, bool poff, bool nameOn, bool namePoff);
    void setVisibilityRadioBtnMulti(bool on, bool off, bool hl, bool poff, bool nameOn, bool namePoff);
    void setVisibilityRadioBtnHeadphone(bool on, bool off, bool hl, bool = false, bool = false, bool = false);

    // ---- Markup elements, in markup order ----------------------------------------------------------
#define MARLOW_ELEMENT MARLOW_ELEMENT_FIELD
#include "main_page_mtg_apo18_elements.def"

protected:
    friend class MeetingApoPage<MainPage_MTGAPO18>;
    // What the shared wiring asks of this page.
    void ResetVisit() {}
    void InitializeUIMore() {}
    void AfterNavigatedTo() {}
    // Start-up: Current set before the device search; a failed search disables the controls.
    IAsyncAction BeforeDeviceAccess() override;
    void OnDeviceAccessFailed() override { SetAllControlState(false); }
    // The poll: the first tick's one-time readings, then every tick's.
    IAsyncAction ReadCapabilities() override;
    IAsyncAction PollReads() override;

private:
    // Personal, Multi and Headphone: the mode they choose, and whether it is the headphone button.
    IAsyncAction ModeButton(std::uint32_t target, bool headphoneButton);
};

// Compiled once, in meeting_apo_page.cpp.
extern template class MeetingApoPage<MainPage_MTGAPO18>;

}  // namespace MarlowSyStore
