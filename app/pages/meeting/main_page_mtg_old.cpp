// MainPage_MTGOld: construction and markup, the visit's entry, layout, the surround display and
// the image layers of its controls. Requests, the poll and the handler bodies are in
// main_page_mtg_old_requests.cpp.
#include "main_page_mtg_old.h"

#include <bit>
#include <cmath>
#include <optional>

using namespace winrt;
using namespace winrt::Windows::Foundation;
namespace xaml = soundry::xaml;

namespace MarlowSyStore {

namespace main_page_mtg_old_detail {

using UIElementPtr = std::shared_ptr<soundry::xaml::UIElement>;

// Entry i pairs with entry i of kMuteTimeMs, so the two arrays change together: index 2 is " 5 分"
// here and 300000 there, the last is " なし" (none) and 0. The size is fixed, so a forgotten entry
// would leave an empty text at the end without a compile error.
constexpr std::array<std::u16string_view, MainPage_MTGOld::kMuteTimes> kMuteTimeTexts = {
    u" 1 分",  u" 3 分",  u" 5 分",   u" 10 分",  u" 15 分",  u" 20 分",  u" 25 分", u" 30 分",
    u" 45 分", u" 1 時間", u" 2 時間", u" 3 時間", u" 4 時間", u" 5 時間", u" なし"};
constexpr std::array<std::uint32_t, MainPage_MTGOld::kMuteTimes> kMuteTimeMs = {
    60000, 180000, 300000, 600000, 900000, 1200000, 1500000, 1800000, 2700000, 3600000, 7200000, 10800000, 14400000, 18000000, 0};

// The layers of one mode button in one display (meeting or surround).
struct ModeRow {
    // The initialisers further down fill this by position, and all six members share one type, so
    // a changed order still compiles but shows the wrong layers.
    UIElementPtr on, off, hl, poff, nameOn, namePoff;
};

void DrawRow(ModeRow const& row, bool on, bool off, bool hl, bool poff, bool nameOn, bool namePoff) {
    kit::Show(row.on, on);
    kit::Show(row.off, off);
    kit::Show(row.hl, hl);
    kit::Show(row.poff, poff);
    kit::Show(row.nameOn, nameOn);
    kit::Show(row.namePoff, namePoff);
}

// Personal or Multi: the surround row in the surround display (the meeting row collapsed, its
// disabled look left as it is); else the meeting row, whose off look becomes the disabled look
// while only the headphone button selects a mode.
void DrawModeButton(ModeRow const& meetingRow, UIElementPtr const& disable, ModeRow const& surroundRow, bool surround,
                    bool disabledLook, bool on, bool off, bool hl, bool poff, bool nameOn, bool namePoff) {
    if (surround) {
        DrawRow(meetingRow, false, false, false, false, false, false);
        DrawRow(surroundRow, on, off, hl, poff, nameOn, namePoff);
        return;
    }
    DrawRow(surroundRow, false, false, false, false, false, false);
    // While disabledLook holds, the off look moves to another layer: off=true hides the off layer
    // and shows disable, whereas on=true with off=false shows the on layer and collapses disable.
    DrawRow(meetingRow, on, off && !disabledLook, hl, poff, nameOn, namePoff);
    kit::Show(disable, off && disabledLook);
}

}  // namespace main_page_mtg_old_detail

using namespace main_page_mtg_old_detail;

// ---- The level-detector block ----------------------------------------------------------------------

std::optional<std::uint32_t> MuteTimeOf(float detTime) {
    // The range check needs double: as a float, 4294967295 rounds up to 4294967296, and that value
    // would pass the check and overflow the cast.
    const double t = detTime;
    // NaN, infinities, negative values and values past the 32-bit range give no result, because
    // casting them would be undefined. Zero passes, and a fraction is cut off: 60000.7 gives
    // 60000.
    if (!std::isfinite(t) || t < 0 || t > 4294967295.0) return std::nullopt;
    return static_cast<std::uint32_t>(t);
}

// ---- Construction and markup ---------------------------------------------------------------------

MainPage_MTGOld::MainPage_MTGOld()
    : SettingsPage(ConnectionSlot::MainPage_MTGOld), strMuteTime(kMuteTimeTexts), uMuteCount(kMuteTimeMs) {}

// The markup loads after make_shared has returned, because shared_from_this has no owner inside
// the constructor and would throw there.
std::shared_ptr<MainPage_MTGOld> MainPage_MTGOld::Create() {
    auto page = std::make_shared<MainPage_MTGOld>();
    page->InitializeComponent();
    return page;
}

void MainPage_MTGOld::Register() {
    kit::RegisterPage(kit::EntryOf<MainPage_MTGOld>(), [] { return Create(); });
}

void MainPage_MTGOld::InitializeComponent() {
    if (_contentLoaded) return;
    kit::LoadMarkup(*this, _contentLoaded, kMarkupUri);
    // The offsets of the auto-exit and room-correction texts (the markup keeps them after the
    // switches) move those texts.
    if (mtg_fixed_text_1) mtg_fixed_text_1->RenderTransform(AutoTermText1TranslateTransform);
    // These are the same transform objects that ChanegeFunctionUI writes later, so attaching them
    // once is enough for later offsets to move the texts.
    if (mtg_fixed_text_2) mtg_fixed_text_2->RenderTransform(AutoTermText2TranslateTransform);
    if (mtg_RoomCorrection_text) mtg_RoomCorrection_text->RenderTransform(RcTextTranslateTransform);
}

void MainPage_MTGOld::Connect(std::int32_t connectionId, IInspectable const& target) {
    // The table is built on the first call and shared by all pages of this type. Its rows come
    // from the .def file through the macro, so a new named element is added there, not here.
    static const kit::ConnectRow<MainPage_MTGOld> kRows[] = {
#define MARLOW_ELEMENT MARLOW_ELEMENT_ROW
#include "main_page_mtg_old_elements.def"
    };
    if (connectionId == 1) ConnectRoot();
    else kit::ConnectByTable<MainPage_MTGOld>(kRows, *this, connectionId, target);
    _contentLoaded = true;
}

// ---- The visit -------------------------------------------------------------------------------------

void MainPage_MTGOld::ResetOnNavigation() {
    // m_uiHeadphonesMode must stay out of these resets: OnNavigatedTo stores it before the base
    // call that runs them, so clearing it here would lose the value just received.
    m_bIsMeetingMode = m_bIsSurroundModeOverMeetingTab = m_bRC = m_snap = m_bAdv = m_bMute = false;
    m_bLevDetRead = false;
}

void MainPage_MTGOld::OnNavigatedTo(xaml::NavigationEventArgs const& e) {
    // The sense is inverted: bHeadphonesMode true stores 0, false stores 1. A parameter of another
    // type leaves the earlier value standing.
    if (const auto* param = try_unbox<NavigateParam<MainPage_MTGOld>>(e.Parameter()))
        m_uiHeadphonesMode = param->bHeadphonesMode ? 0 : 1;
    // Resets, the base hook, the copies, the generation, Initialize started.
    SettingsPage::OnNavigatedTo(e);
    InitializeUI();
}

void MainPage_MTGOld::ApplyDrvGeneration() {
    try {
        // Generation 8 keeps the meeting display; 9 and up use the surround one. The flag is set
        // before the redraw starts, since ChanegeSurroundModeUI and the drawing methods read it.
        m_bIsSurroundModeOverMeetingTab = m_DrvGen >= 9;
        kit::StartBody(shared_from_this(), [this] { return ChanegeSurroundModeUI(); });
    } catch (...) {
        SetAllControlState(false);
    }
}

IAsyncAction MainPage_MTGOld::ChanegeSurroundModeUI() {
    auto self = shared_from_this();
    using kit::Show;
    // Forced, because SwitchImages ignores unforced calls while m_bIsFirstCall is set. The
    // highlighted control gets eOffHl, so the redraw does not take its highlight away.
    SwitchImages(ePersonalBtn, m_HighlightControl == ePersonalBtn ? eOffHl : eOff, true);
    SwitchImages(eMultiBtn, m_HighlightControl == eMultiBtn ? eOffHl : eOff, true);
    SwitchImages(eMeetingBtn, eOn, true);
    const bool surround = m_bIsSurroundModeOverMeetingTab;
    for (auto const& e : std::initializer_list<UIElementPtr>{label_mtg_off, label_mtg_personal, label_mtg_multi, mtg_fixed_text_1,
                                                             mtg_fixed_text_2, mtg_auto_term_switch})
        Show(e, !surround);
    for (auto const& e : std::initializer_list<UIElementPtr>{label_srnd_off, label_srnd_bgm, label_srnd_voice}) Show(e, surround);
    if (surround) {
        // Sent only with a channel kept from an earlier visit: this runs before the start-up.
        co_await SetAutoExitMtg(false);
        if (mtg_auto_term_switch) mtg_auto_term_switch->IsChecked(false);
    }
    const bool rc = m_uFunction & ENABLE_REN_RC, adv = IsAdvCapable(), devices = IsDeviceCapable(), mute = IsMuteCapable();
    for (auto const& e : std::initializer_list<UIElementPtr>{mtg_RoomCorrection_text, mtg_RoomCorrection_switch}) Show(e, rc);
    for (auto const& e : std::initializer_list<UIElementPtr>{TextADV, mtg_ADV_switch, btn_mtg_Headphone, img_name_mtg_Headphone,
                                                             label_HeadPhone_off, HeadphoneRbtn})
        Show(e, adv);
    for (auto const& e : std::initializer_list<UIElementPtr>{TextSound, TextSpeaker, comboBoxSpeaker, TextMic, comboBoxMic})
        Show(e, devices);
    for (auto const& e : std::initializer_list<UIElementPtr>{TextMute, comboBoxMuteTime}) Show(e, mute);
}

void MainPage_MTGOld::InitializeUI() {
    if (comboBoxMic) comboBoxMic->ItemsSource(resultCollectionMic);
    if (comboBoxSpeaker) comboBoxSpeaker->ItemsSource(resultCollectionSpeaker);
    SwitchImages(ePersonalBtn, eOff, false);
    SwitchImages(eMultiBtn, eOff, false);
    SwitchImages(eHeadphoneBtn, eOff, false);
    if (mtg_auto_term_switch) mtg_auto_term_switch->IsChecked(false);
    for (auto const& s : {mtg_ADV_switch, mtg_RoomCorrection_switch}) {
        if (!s) continue;
        s->IsChecked(true);
        s->IsEnabled(false);
    }
    // Drawn directly: the unforced SwitchImages calls above do nothing while m_bIsFirstCall is
    // set, and SwitchImages hands this button only on, off and highlight flags, none for the
    // disabled look.
    kit::Show(btn_mtg_Headphone_on, false);
    kit::Show(btn_mtg_Headphone_hilight, false);
    kit::Show(btn_mtg_Headphone_off, false);
    kit::Show(btn_mtg_Headphone_disable, true);
}

void MainPage_MTGOld::FillMuteTimes() {
    // A filled list is left alone, so a repeated call neither doubles the entries nor resets the
    // user's choice. The first filling selects index 2, five minutes.
    if (!comboBoxMuteTime || comboBoxMuteTime->Items().Size() != 0) return;
    for (auto const text : strMuteTime) comboBoxMuteTime->Items().Append(box_value(hstring(text)));
    comboBoxMuteTime->SelectedIndex(2);
}

// ---- Layout ------------------------------------------------------------------------------------------

void MainPage_MTGOld::Page_SizeChanged(IInspectable const&, xaml::SizeChangedEventArgs const& e) {
    xaml::VisualStateManager::GoToState(std::static_pointer_cast<xaml::FrameworkElement>(shared_from_this()), u"HalfScreen", false);
    const double w = e.NewSize().Width, h = e.NewSize().Height;
    m_snap = false;
    if (m_DrvGen >= 8 && m_uFunction == 1) ChanegeFunctionUI();
    // Both conditions can hold, as with m_DrvGen 8, m_MicGen 0 and m_uFunction 1. The second call
    // then writes the same offsets again, which changes nothing because they are absolute
    // positions, not steps.
    if ((m_MicGen == 0 && m_uFunction == 1) || m_DrvGen == 8) ChanegeFunctionUI();
    kit::FitCentering(CenteringVB.get(), BackgroundGrid.get(), w, h, IsDeviceCapable() ? kDeviceLayoutHeight : kit::kDesignHeight);
    ChangeDisplayMode();
    for (auto const& el : std::initializer_list<UIElementPtr>{TextSound, TextSpeaker, comboBoxSpeaker, TextMic, comboBoxMic})
        kit::Show(el, IsDeviceCapable());
}

void MainPage_MTGOld::ChanegeFunctionUI() {
    // The function word is compared whole here.
    struct Offsets {
        double text1, text2, autoExitSwitch, rcText, rcSwitch;
    };
    std::optional<Offsets> row;
    // The rows exclude each other: the first needs function word 0, the other two need 1 and
    // differ by m_MicGen. For m_DrvGen 9, m_MicGen 1 and m_uFunction 1 the second applies: texts
    // -127, auto-exit switch -136, room-correction text -58 and its switch -67.
    if (m_MicGen == 0 && m_uFunction == 0 && m_DrvGen == 8) row = Offsets{-200, -200, -206, -58, -67};
    else if (m_DrvGen >= 8 && m_uFunction == 1 && (m_MicGen == 0 || m_MicGen == 1)) row = Offsets{-127, -127, -136, -58, -67};
    else if (m_DrvGen >= 8 && m_uFunction == 1 && m_MicGen == 2) row = Offsets{-99, -99, -96, -50, -50};
    // Without a match the transforms keep their last offsets; nothing goes back to zero.
    if (!row) return;
    const std::pair<std::shared_ptr<xaml::TranslateTransform>, double> moves[] = {
        {AutoTermText1TranslateTransform, row->text1}, {AutoTermText2TranslateTransform, row->text2},
        {AutoTermSwtichTranslateTransform, row->autoExitSwitch}, {RcTextTranslateTransform, row->rcText},
        {RcSwtichTranslateTransform, row->rcSwitch}};
    for (auto const& [transform, y] : moves) {
        if (!transform) continue;
        transform->X(0);
        transform->Y(y);
    }
}

// ---- Tabs --------------------------------------------------------------------------------------------

void MainPage_MTGOld::LeaveBy(const char16_t* pageType) {
    try {
        const auto* entry = kit::FindPage(hstring(pageType));
        // A page that is not registered and a navigation that is refused are both thrown, so they
        // end in the one catch below. Unlike in LeaveForTab, an unregistered page never reaches
        // the frame.
        if (!entry) throw hresult_error(E_FAIL, u"The page is not available.");
        NavigateFields fields;
        FillNavigateFields(fields, false);
        if (!NavigateFrame(entry->typeName, entry->boxParam(fields, false)))
            throw hresult_error(E_FAIL, u"The page could not be shown.");
    } catch (...) {
        // The page stays, its mode buttons disabled until the next speaker-parameter read.
        SetAllControlState(false);
    }
}

// ---- Drawing -------------------------------------------------------------------------------------------

std::string MainPage_MTGOld::TabPrefix(std::int32_t tab) const {
    return tab == eHeadphonesBtn ? "btn_tab_headphone" : SettingsPage::TabPrefix(tab);
}

bool MainPage_MTGOld::TabEffectRunning(std::int32_t tab) const { return meeting::TabEffectRunning(*this, tab); }

void MainPage_MTGOld::SwitchImages(std::int32_t control, eCtrlState state, bool force) {
    if (m_bIsFirstCall && !force) return;
    // A state sets at most one of these flags, and the two highlight states share one: eOffHl
    // gives hl alone, so neither the on nor the off layer shows with it.
    const bool on = state == eOn, off = state == eOff, hl = state == eOnHl || state == eOffHl, poff = state == ePOff;
    switch (control) {
        case eSpeakerBtn:
        case eHeadphonesBtn:
        case eMeetingBtn: SettingsPage::SwitchImages(control, state, true); break;
        case eOffBtn:
            kit::Show(btn_mtg_off_on, on);
            kit::Show(btn_mtg_off_off, off);
            kit::Show(btn_mtg_off_hilight, hl);
            break;
        case ePersonalBtn: setVisibilityRadioBtnPersonal(on, off, hl, poff, !poff, poff); break;
        case eMultiBtn: setVisibilityRadioBtnMulti(on, off, hl, poff, !poff, poff); break;
        case eHeadphoneBtn: setVisibilityRadioBtnHeadphone(on, off, hl); break;
        default: break;
    }
}

void MainPage_MTGOld::setVisibilityTabBtnMeeting(bool a, bool b, bool c, bool d, bool e, bool f) {
    const bool s = m_bIsSurroundModeOverMeetingTab;
    // Both sets are written on every call: the meeting layers get false in the surround display,
    // the surround layers otherwise. A changed flag shows only at the next draw, so
    // ChanegeSurroundModeUI has to redraw eMeetingBtn.
    SettingsPage::setVisibilityTabBtnMeeting(!s && a, !s && b, !s && c, !s && d, !s && e, !s && f);
    kit::Show(btn_tab_srnd_pon_on, s && a);
    kit::Show(btn_tab_srnd_pon_off, s && b);
    kit::Show(btn_tab_srnd_pon_hilight, s && c);
    kit::Show(btn_tab_srnd_poff_on, s && d);
    kit::Show(btn_tab_srnd_poff_off, s && e);
    kit::Show(btn_tab_srnd_poff_hilight, s && f);
}

void MainPage_MTGOld::setVisibilityRadioBtnPersonal(bool on, bool off, bool hl, bool poff, bool nameOn, bool namePoff) {
    // The same flags drive the BGM button in the surround display. HeadphonesActive is asked at
    // each draw, so a headphone change reaches the disabled look only when the button is drawn
    // again.
    DrawModeButton({btn_mtg_personal_on, btn_mtg_personal_off, btn_mtg_personal_hilight, btn_mtg_personal_poff,
                    img_name_mtg_parsonal_on, img_name_mtg_parsonal_poff},
                   btn_mtg_personal_disable,
                   {btn_srnd_bgm_on, btn_srnd_bgm_off, btn_srnd_bgm_hilight, btn_srnd_bgm_poff, img_name_srnd_bgm_on, img_name_srnd_bgm_poff},
                   m_bIsSurroundModeOverMeetingTab, meeting::HeadphonesActive(*this), on, off, hl, poff, nameOn, namePoff);
}

void MainPage_MTGOld::setVisibilityRadioBtnMulti(bool on, bool off, bool hl, bool poff, bool nameOn, bool namePoff) {
    // Multi is paired with the voice button of the surround display; both brace lists must follow
    // ModeRow's member order.
    DrawModeButton({btn_mtg_multi_on, btn_mtg_multi_off, btn_mtg_multi_hilight, btn_mtg_multi_poff, img_name_mtg_multi_on,
                    img_name_mtg_multi_poff},
                   btn_mtg_multi_disable,
                   {btn_srnd_voice_on, btn_srnd_voice_off, btn_srnd_voice_hilight, btn_srnd_voice_poff, img_name_srnd_voice_on,
                    img_name_srnd_voice_poff},
                   m_bIsSurroundModeOverMeetingTab, meeting::HeadphonesActive(*this), on, off, hl, poff, nameOn, namePoff);
}

}  // namespace MarlowSyStore
