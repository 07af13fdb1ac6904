// The APO meeting pages on the harness: each markup against its Connect table, visits of the
// same instance, the APO20 switches per capability, the size handling with its row offsets, the
// hover rules, and a rendered page after a resize.
#include <array>
#include <fstream>
#include <map>
#include <sstream>

#include "common/ioctl.h"
#include "endpoint_keys.h"
#include "main_page_mtg_apo20.h"
#include "page_harness.h"
#include "xaml/render.h"

namespace meeting_apo_test {
namespace {

using namespace MarlowSyStore;
using namespace page_harness;
using namespace winrt;
using namespace winrt::Windows::Foundation;
namespace fs = std::filesystem;

// The package's markup text of a page.
std::string MarkupText(fs::path const& root, std::string const& file) {
    std::stringstream text;
    text << std::ifstream(root / "package" / "MarlowSyStore" / file).rdbuf();
    return text.str();
}

// The writes that reached the driver, named by the page's operation that sends each (the
// beamforming decision by its check).
std::vector<std::string> Sent(std::vector<LoggedRequest> const& log) {
    auto word = [](LoggedRequest const& r) { return r.payload.empty() ? std::string("?") : std::to_string(r.payload[0]); };
    auto text = [](LoggedRequest const& r) {
        std::u16string t;
        for (std::size_t i = 0; i + 1 < r.payload.size() && (r.payload[i] || r.payload[i + 1]); i += 2)
            t.push_back(static_cast<char16_t>(r.payload[i] | r.payload[i + 1] << 8));
        return to_string(t);
    };
    std::vector<std::string> sent;
    for (auto const& r : log) {
        switch (r.code) {
            case IOCTL_MSY_SET_KEYCANSEL_UI_MTG: sent.push_back("SetKeyCancel_UI_Mtg(" + word(r) + ")"); break;
            case IOCTL_MSY_SET_VOL_UNIFORM_MTG: sent.push_back("SetAdvMtg"); break;
            case IOCTL_MSY_SET_ALL_SP_MTG: sent.push_back("SetAllSpMtg"); break;
            case IOCTL_MSY_SET_ALL_HP_MTG: sent.push_back("SetAllHpMtg"); break;
            case IOCTL_MSY_SET_AUTO_EXIT_MTG: sent.push_back("SetAutoExitMtg(" + word(r) + ")"); break;
            case IOCTL_MSY_SET_DEV_SPK_MTG: sent.push_back("SetDriverSpeakerMtg(" + text(r) + ")"); break;
            case IOCTL_MSY_SET_DEV_MIC_MTG: sent.push_back("SetDriverMicMtg(" + text(r) + ")"); break;
            case IOCTL_MSY_SET_BEAMFORMING_MTG: sent.push_back("CheckDeviceAndBeamformingSet"); break;
            default: break;
        }
    }
    return sent;
}

class MeetingApo20 : public PageHarness {
protected:
    std::shared_ptr<MainPage_MTGAPO20> Open(Capabilities words = {8, 0x7, 3, 0x3}) {
        Start(words);
        page = Show<MainPage_MTGAPO20>();
        tickOver = [this] { return page && !page->m_IsTimerCalled; };
        return page;
    }
    void Resize(double w, double h) { page->Page_SizeChanged(nullptr, xaml::SizeChangedEventArgs({}, {w, h})); }
    std::shared_ptr<MainPage_MTGAPO20> page;
};

// ---- Markup and visits ------------------------------------------------------------------------------

TEST_F(MeetingApo20, MarkupConnectsEveryNamedElementInItsOrder) {
    Start({}, false, nullptr, false);
    const auto created = MainPage_MTGAPO20::Create();
    const auto rows = MainPage_MTGAPO20::ConnectRows();
    EXPECT_EQ(rows.size(), 164u);
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const auto element = created->FindName(rows[k].name);
        ASSERT_TRUE(element) << rows[k].name;
        EXPECT_EQ(element->connection_id, static_cast<std::int32_t>(k + 2)) << rows[k].name;
    }
    EXPECT_TRUE(created->UiViewbox && created->Snap2 && created->RcTextTranslateTransform && created->comboBoxMic &&
                created->btn_tab_speaker_pon_off_text);
    EXPECT_EQ(created->NavigationCacheMode(), xaml::NavigationCacheMode::Required);
    EXPECT_EQ(MainPage_MTGAPO20::Current(), created) << "published on construction";
    const std::string markup = MarkupText(hosted.root.path(), "MainPage_MtgAPO20.xaml");
    for (auto const* unbound : {"ComboBoxMuteTime_SelectionChanged", "mtg_Beamforming_term_switch_Click", "SetMuteChangeMtg"})
        EXPECT_EQ(markup.find(unbound), std::string::npos) << unbound;
    ASSERT_EQ(created->strMuteTime.size(), kMuteTimeChoices);
    EXPECT_EQ(created->strMuteTime.front(), u" 30秒");
    EXPECT_EQ(created->strMuteTime.back(), u" 10 分");
    EXPECT_EQ(created->uMuteCount[3], 60000u);
    EXPECT_EQ(created->uMuteCount.back(), 600000u);
}

TEST_F(MeetingApo20, ASecondVisitReusesThePageAndWithoutAParameterKeepsTheCopies) {
    Open();
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->m_bIsFirstCall);
    EXPECT_EQ(page->m_uTempMode, eMeetingModeEnd);
    Tick();
    EXPECT_FALSE(page->m_bIsFirstCall);
    EXPECT_EQ(relay.Count(IOCTL_MSY_GET_LAUNCHED_MTG), 1u);

    page->m_uTempMode = eMulti;
    page->m_bMute = true;
    page->m_bRC = true;
    page->m_bBeamforming = true;
    xaml::PageRegistry::Register(u"MarlowSyStore.Elsewhere", [] { return std::make_shared<xaml::Page>(); });
    ASSERT_TRUE(frame->Navigate({u"MarlowSyStore.Elsewhere"}));
    Settle(nullptr);
    EXPECT_FALSE(page->m_RegWatchTimer.IsEnabled());

    // Back without a parameter: the same instance, the copies of the last visit, m_bMute cleared.
    ASSERT_TRUE(frame->Navigate({hstring(MainPage_MTGAPO20::kTypeName)}));
    EXPECT_EQ(xaml::try_as<MainPage_MTGAPO20>(frame->Content()), page);
    Settle([&] { return page->m_CreatedDeviceAccessInstance; });
    EXPECT_TRUE(page->m_bIsFirstCall);
    EXPECT_EQ(page->m_uTempMode, eMeetingModeEnd);
    EXPECT_FALSE(page->m_bMute);
    EXPECT_FALSE(page->m_bRC);
    EXPECT_EQ(page->m_uFunction, 0x7u);
    EXPECT_EQ(page->m_MicGen, 3);
    EXPECT_EQ(page->m_uFunctionMic, 0x3u);
    EXPECT_FALSE(page->m_bBeamforming) << "the generation applied at this visit too (its layout ends with the beamforming copy cleared)";
    Tick();
    Tick();
    EXPECT_EQ(relay.Count(IOCTL_MSY_GET_LAUNCHED_MTG), 3u) << "one tick per period: no second subscription";
}

TEST_F(MeetingApo20, EveryVisitStartsWithTheFixedLookOfTheSwitchesAndTheHeadphoneButton) {
    Open();
    EXPECT_TRUE(page->mtg_auto_term_switch->IsChecked() == false);
    for (auto const& s : {page->mtg_ADV_switch, page->mtg_RoomCorrection_switch}) {
        EXPECT_TRUE(s->IsChecked() == true);
        EXPECT_FALSE(s->IsEnabled());
    }
    EXPECT_FALSE(page->mtg_KeyCancel_term_switch->IsEnabled());
    EXPECT_TRUE(Visible("btn_mtg_Headphone_disable"));
    for (auto const* layer : {"btn_mtg_Headphone_on", "btn_mtg_Headphone_hilight", "btn_mtg_Headphone_off"}) EXPECT_FALSE(Visible(layer)) << layer;
    EXPECT_EQ(page->comboBoxMic->ItemsSource(), page->resultCollectionMic);
    EXPECT_EQ(page->comboBoxSpeaker->ItemsSource(), page->resultCollectionSpeaker);
}

TEST_F(MeetingApo20, AFailingTabMoveDisablesTheModeButtonsAndStays) {
    Open();
    // No speaker page is registered in the harness: the move fails.
    page->ToSpBtn_Click(nullptr, {});
    EXPECT_EQ(xaml::try_as<MainPage_MTGAPO20>(frame->Content()), page);
    EXPECT_TRUE(page->m_bIsFailed);
    for (auto const& b : {page->PowerOffRbtn, page->PersonalRbtn, page->MultiRbtn}) EXPECT_FALSE(b->IsEnabled());
}

// ---- The switches -----------------------------------------------------------------------------------------

struct SwitchCase {
    const char* label;
    const char* handler;
    std::uint32_t function, functionMic;
    std::int32_t micGen;
    std::optional<bool> checked;
    std::vector<std::string> sent;
};

void PrintTo(SwitchCase const& c, std::ostream* os) { *os << c.label; }

class MeetingApo20Switches : public MeetingApo20, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(MeetingApo20Switches, SendWhatTheCapabilitiesAllow) {
    const SwitchCase& c = GetParam();
    Open();
    page->m_uFunction = c.function;
    page->m_uFunctionMic = c.functionMic;
    page->m_MicGen = c.micGen;
    const std::string handler = c.handler;
    const std::map<std::string, std::shared_ptr<xaml::CheckBox>> switches = {
        {"auto", page->mtg_auto_term_switch},       {"rc", page->mtg_RoomCorrection_switch}, {"key", page->mtg_KeyCancel_term_switch},
        {"adv", page->mtg_ADV_switch},              {"sp", page->mtg_deviceSP_term_switch},  {"mic", page->mtg_deviceMIC_term_switch}};
    // The microphone followed by name: the built-in array, so that a beamforming check sends.
    page->comboBoxMic->PlaceholderText(u"内蔵マイク");
    page->mtg_deviceMIC_term_switch->IsChecked(true);
    switches.at(handler)->IsChecked(c.checked);
    const bool keyboard = page->m_bKeyboard, adv = page->m_bAdv, rc = page->m_bRC;
    relay.ClearLog();
    if (handler == "auto") page->mtg_auto_term_switch_Click();
    if (handler == "rc") page->mtg_RoomCorrection_switch_Click();
    if (handler == "key") page->mtg_KeyCancel_term_switch_Click();
    if (handler == "adv") page->mtg_ADV_switch_Click();
    if (handler == "sp") page->mtg_deviceSP_term_switch_Click();
    if (handler == "mic") page->mtg_deviceMIC_term_switch_Click();
    Settle([&] { return relay.Log().size() >= c.sent.size() && relay.InFlight() == 0; });
    EXPECT_EQ(Sent(relay.Log()), c.sent);
    EXPECT_TRUE(unhandled.empty()) << unhandled.front();
    const bool on = c.checked == true;
    const bool any = !c.sent.empty();
    if (handler == "key") EXPECT_EQ(page->m_bKeyboard, any && c.sent.front().starts_with("SetKeyCancel") ? on : keyboard);
    if (handler == "adv") EXPECT_EQ(page->m_bAdv, any ? on : adv);
    if (handler == "rc") EXPECT_EQ(page->m_bRC, any ? on : rc);
}

INSTANTIATE_TEST_SUITE_P(
    MeetingApo20, MeetingApo20Switches,
    ::testing::Values(
        SwitchCase{"KeyCancelBeamformingBitOnly", "key", 0x7, 0x2, 3, true, {"CheckDeviceAndBeamformingSet"}},
        SwitchCase{"KeyCancelGeneration2", "key", 0x7, 0x3, 2, true, {"SetKeyCancel_UI_Mtg(1)"}},
        SwitchCase{"KeyCancelBoth", "key", 0x7, 0x3, 3, false, {"SetKeyCancel_UI_Mtg(0)", "CheckDeviceAndBeamformingSet"}},
        SwitchCase{"KeyCancelUndeterminedIsOff", "key", 0x7, 0x1, 2, std::nullopt, {"SetKeyCancel_UI_Mtg(0)"}},
        SwitchCase{"KeyCancelNoBits", "key", 0x7, 0x0, 5, true, {}},
        SwitchCase{"AdvGeneration1", "adv", 0x7, 0x3, 1, true, {}},
        SwitchCase{"AdvWithoutBit", "adv", 0x5, 0x3, 3, true, {}},
        SwitchCase{"AdvOn", "adv", 0x2, 0x3, 2, true, {"SetAdvMtg", "SetAllSpMtg", "SetAllHpMtg"}},
        SwitchCase{"AutoExitAlways", "auto", 0x0, 0x0, 0, true, {"SetAutoExitMtg(1)"}},
        SwitchCase{"AutoExitOff", "auto", 0x7, 0x3, 3, false, {"SetAutoExitMtg(0)"}},
        SwitchCase{"RoomCorrectionGeneration1", "rc", 0x1, 0x0, 1, true, {"SetAllSpMtg"}},
        SwitchCase{"RoomCorrectionGeneration2", "rc", 0x1, 0x0, 2, true, {"SetAllSpMtg", "SetAllHpMtg"}},
        SwitchCase{"RoomCorrectionWithoutBit", "rc", 0x6, 0x3, 3, true, {}},
        SwitchCase{"SpeakerSwitchWithoutDeviceBit", "sp", 0x3, 0x3, 3, true, {}},
        SwitchCase{"MicSwitchWithoutDeviceBit", "mic", 0x3, 0x3, 3, false, {}},
        SwitchCase{"SpeakerSwitchOnFollowsTheDefault", "sp", 0x4, 0x3, 3, true, {"SetDriverSpeakerMtg()"}},
        SwitchCase{"MicSwitchUndeterminedFollowsTheDefault", "mic", 0x4, 0x3, 3, std::nullopt, {"SetDriverMicMtg()"}}),
    [](::testing::TestParamInfo<SwitchCase> const& info) { return std::string(info.param.label); });

TEST_F(MeetingApo20, TheMicSwitchTurnedOffSendsTheChosenEndpointsKey) {
    Open();
    ASSERT_GT(page->comboBoxMic->current_items().size(), 0u) << "the notebook lists its microphones";
    page->mtg_deviceMIC_term_switch->IsChecked(true);
    page->mtg_deviceMIC_term_switch_Click();
    hosted.ui.run_until_idle();
    EXPECT_FALSE(page->comboBoxMic->IsEnabled()) << "following the default";
    const auto defaultIndex = page->comboBoxMic->SelectedIndex();
    EXPECT_GE(defaultIndex, 0) << "the default microphone is shown";

    Settle([&] { return relay.Count(IOCTL_MSY_SET_DEV_MIC_MTG) >= 1 && relay.InFlight() == 0; });
    relay.ClearLog();
    page->mtg_deviceMIC_term_switch->IsChecked(false);
    page->mtg_deviceMIC_term_switch_Click();
    Settle([&] { return !relay.Log().empty() && relay.InFlight() == 0; });
    EXPECT_TRUE(page->comboBoxMic->IsEnabled());
    const auto item = std::dynamic_pointer_cast<DeviceInformationDisplay>(page->comboBoxMic->SelectedItem().object());
    ASSERT_TRUE(item);
    const hstring itemId = item->DeviceInformation().Id();
    const auto key = PageEndpointKey(itemId);
    ASSERT_TRUE(key);
    EXPECT_EQ(Sent(relay.Log()), std::vector<std::string>{"SetDriverMicMtg(" + to_string(std::u16string(*key)) + ")"});
}

// ---- Layout -------------------------------------------------------------------------------------------------

TEST_F(MeetingApo20, SizesFitTheViewboxAndTheBackgroundByLayout) {
    struct Case {
        double w, h;
        std::uint32_t function;
        std::int32_t micGen;
        double vbW, vbH, bgW, bgH;
    };
    const Case cases[] = {
        {1700, 1356, 0x3, 2, 850, 678, 1700, 678},   // outside the device-choice layout
        {1700, 1356, 0x4, 2, 850, 678, 1700, 1425},  // inside: H = 1425
        {425, 300, 0x3, 2, 425, 300, 425, 339},      // half the design width
        {425, 300, 0x4, 1, 425, 300, 425, 339},      // the device bit without microphone generation 2
        {425, 900, 0x4, 2, 425, 678, 425, 712.5},    // 1425 * 425 / 850
    };
    Open();
    for (auto const& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " function " + std::to_string(c.function));
        page->m_uFunction = c.function;
        page->m_MicGen = c.micGen;
        Resize(c.w, c.h);
        EXPECT_DOUBLE_EQ(page->CenteringVB->Width(), c.vbW);
        EXPECT_DOUBLE_EQ(page->CenteringVB->Height(), c.vbH);
        EXPECT_DOUBLE_EQ(page->BackgroundGrid->Width(), c.bgW);
        EXPECT_DOUBLE_EQ(page->BackgroundGrid->Height(), c.bgH);
        const bool devices = (c.function & 4) && c.micGen >= 2;
        for (auto const& el : std::initializer_list<std::shared_ptr<xaml::UIElement>>{
                 page->TextBox_MeetingTitle, page->TextBox_MeetingTitle2, page->TextSound, page->TextSpeaker, page->comboBoxSpeaker,
                 page->TextMic, page->comboBoxMic})
            EXPECT_EQ(el->Visibility() == xaml::Visibility::Visible, devices);
    }
}

TEST_F(MeetingApo20, RowOffsetsFollowTheGenerationsAndTheWholeFunctionWord) {
    struct Case {
        std::int32_t drv, mic;
        std::uint32_t function;
        std::optional<std::array<double, 4>> offsets;  // auto-exit text, switch, RC text, switch
    };
    const Case cases[] = {
        {8, 0, 0x0, std::array<double, 4>{-200, -206, -58, -67}},
        {7, 0, 0x0, std::nullopt},
        {9, 0, 0x1, std::array<double, 4>{-127, -136, -58, -67}},
        {8, 1, 0x1, std::array<double, 4>{-127, -136, -58, -67}},
        {8, 2, 0x1, std::array<double, 4>{-99, -96, -50, -50}},
        {9, 2, 0x3, std::nullopt},  // the function word is compared whole: 0x3 is not 1
        {7, 0, 0x1, std::nullopt},  // called, but no row applies below generation 8
    };
    Open();
    for (auto const& c : cases) {
        SCOPED_TRACE("drv " + std::to_string(c.drv) + " mic " + std::to_string(c.mic) + " function " + std::to_string(c.function));
        const std::array transforms = {page->AutoTermText1TranslateTransform, page->AutoTermSwtichTranslateTransform,
                                       page->RcTextTranslateTransform, page->RcSwtichTranslateTransform};
        for (auto const& t : transforms) {
            t->X(5);
            t->Y(5);
        }
        page->m_DrvGen = c.drv;
        page->m_MicGen = c.mic;
        page->m_uFunction = c.function;
        Resize(850, 678);
        for (std::size_t i = 0; i < transforms.size(); ++i) {
            EXPECT_DOUBLE_EQ(transforms[i]->Y(), c.offsets ? (*c.offsets)[i] : 5) << i;
            EXPECT_DOUBLE_EQ(transforms[i]->X(), c.offsets ? 0 : 5) << i;
        }
    }
}

// ---- Hover --------------------------------------------------------------------------------------------------

TEST_F(MeetingApo20, WithHeadphonesOutPersonalAndMultiIgnoreThePointerOnACapablePage) {
    Open();
    Tick();
    page->m_uFunction = 0x2;
    page->m_MicGen = 2;
    page->m_uHeadphone = HEADPHONE_ON;
    page->m_HighlightControl = eOffBtn;
    EXPECT_TRUE(Hover("PersonalRbtn"));
    EXPECT_TRUE(Leave("PersonalRbtn"));
    EXPECT_TRUE(Hover("MultiRbtn"));
    EXPECT_EQ(page->m_HighlightControl, eOffBtn);
    EXPECT_FALSE(Visible("btn_mtg_personal_hilight") || Visible("btn_mtg_multi_hilight")) << "nothing drawn";
    EXPECT_TRUE(Hover("HeadphoneRbtn"));
    EXPECT_EQ(page->m_HighlightControl, eHeadphoneBtn);
    EXPECT_TRUE(Visible("btn_mtg_Headphone_hilight"));

    // Without the capability all of them react.
    page->m_uFunction = 0x4;
    EXPECT_TRUE(Hover("PersonalRbtn"));
    EXPECT_EQ(page->m_HighlightControl, ePersonalBtn);
    EXPECT_TRUE(Visible("btn_mtg_personal_hilight"));
    page->m_LockedRegAllParams(MtgRegAllParameters{eMultiRC});
    page->m_bRC = true;
    EXPECT_TRUE(Hover("MultiRbtn"));
    EXPECT_TRUE(Visible("btn_mtg_multi_hilight")) << "the stored mode drawn highlighted";
}

TEST_F(MeetingApo20, AfterAResizeTheStoredModeIsDrawnSelectedAndModeFourNeither) {
    Open();
    Tick();
    page->m_bIsMeetingMode = true;
    for (std::uint32_t mode = 0; mode <= 4; ++mode) {
        SCOPED_TRACE(mode);
        page->m_LockedRegAllParams(MtgRegAllParameters{mode});
        Resize(850, 678);
        const bool personal = mode <= eMultiRC && mode % 2 == 0, multi = mode <= eMultiRC && mode % 2 == 1;
        EXPECT_EQ(Visible("btn_mtg_personal_on"), personal);
        EXPECT_EQ(Visible("btn_mtg_personal_off"), !personal);
        EXPECT_EQ(Visible("btn_mtg_multi_on"), multi);
        EXPECT_EQ(Visible("btn_mtg_multi_off"), !multi);
        EXPECT_TRUE(Visible("btn_mtg_off_off"));
        EXPECT_FALSE(Visible("btn_mtg_off_on"));
    }
}

TEST_F(MeetingApo20, ATabHoveredBeforeTheFirstTickIsNamedButNotDrawn) {
    Open();
    ASSERT_TRUE(page->m_bIsFirstCall);
    EXPECT_TRUE(Hover("ToSpBtn"));
    EXPECT_EQ(page->m_HighlightControl, eSpeakerBtn);
    EXPECT_FALSE(Visible("btn_tab_speaker_poff_hilight"));
    EXPECT_TRUE(Visible("btn_tab_speaker_poff_off"));
    Tick();
    // The tab's set: pon while the headphone effect runs outside the meeting mode.
    const std::string set = std::string("btn_tab_headphone_") + (page->m_bIsHpOn && !page->m_bIsMeetingMode ? "pon" : "poff");
    EXPECT_TRUE(Hover("ToHpBtn"));
    EXPECT_EQ(page->m_HighlightControl, eHeadphonesBtn);
    EXPECT_TRUE(Visible(set + "_hilight"));
    EXPECT_FALSE(Visible(set + "_off"));
    EXPECT_TRUE(Leave("ToHpBtn"));
    EXPECT_EQ(page->m_HighlightControl, eNon);
    EXPECT_TRUE(Visible(set + "_off"));
    EXPECT_FALSE(Visible(set + "_hilight"));
}

// ---- The rendered page ----------------------------------------------------------------------------------------

TEST_F(MeetingApo20, AfterAResizeTheTreeAndThePictureShowTheBackgroundAndTheDisabledHeadphoneButton) {
    Open({8, 0x7, 3, 0x3});
    window->resize({1700, 1356});
    window->UpdateLayout();
    hosted.ui.run_until_idle();
    const std::string tree = Tree();
    SaveTree("apo20");
    const fs::path png = SavePng("apo20");
    auto line = [&](std::string const& name) {
        const auto at = tree.find(" " + name + " ");
        return at == std::string::npos ? std::string() : tree.substr(at, tree.find('\n', at) - at);
    };
    EXPECT_NE(line("BackgroundGrid").find("1425"), std::string::npos) << line("BackgroundGrid");
    EXPECT_EQ(line("btn_mtg_Headphone_disable").find("Collapsed"), std::string::npos) << line("btn_mtg_Headphone_disable");
    EXPECT_NE(line("btn_mtg_Headphone_off").find("Collapsed"), std::string::npos) << line("btn_mtg_Headphone_off");
    const auto box = page->btn_mtg_Headphone_disable->window_box();
    const auto picture = xaml::Picture::read_png(png);
    EXPECT_EQ(picture.pixel(static_cast<int>(box.X + box.Width / 2), static_cast<int>(box.Y + box.Height - 6)), 0xFF3A3A40u);
}

}  // namespace
}  // namespace meeting_apo_test
