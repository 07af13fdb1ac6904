// The speaker, headphone and preset pages' wiring: their markup and Connect tables, the choice
// of the meeting page, the sliders, the visits, the hover tables, the preset page's handlers,
// and a rendered speaker page after a slider move.
#include <fstream>
#include <sstream>

#include "effect_page.h"
#include "effect_pages_fixture.h"
#include "xaml/render.h"

namespace page_wiring_test {
namespace {

using namespace MarlowSyStore;
using namespace page_harness;
using namespace effect_pages_fixture;
using namespace winrt;
using namespace winrt::Windows::Foundation;
namespace fs = std::filesystem;

// Adds a navigation recorder to the shared page fixture. A test that calls WatchFrame can ask
// which page types the frame was sent to and with what parameter; the other tests leave both
// fields untouched.
class PageWiring : public EffectPages {
protected:
    // The page types a navigation of the frame asked for, whether it succeeded or failed.
    std::vector<hstring> navigatedTo;
    IInspectable lastParameter{nullptr};
    // Call it once, after the frame exists. The handlers are never removed, so a second call would
    // record each navigation twice and break the checks for exactly one entry.
    void WatchFrame() {
        frame->Navigated([this](IInspectable const&, xaml::NavigationEventArgs const& e) {
            navigatedTo.push_back(e.page_type);
            lastParameter = e.Parameter();
        });
        // A move to a page that cannot be opened still counts as asked for. The parameter is
        // cleared so that the record of an earlier successful move is not taken for this one's.
        frame->NavigationFailed([this](IInspectable const&, xaml::NavigationFailedEventArgs const& e) {
            navigatedTo.push_back(e.page_type);
            lastParameter = nullptr;
        });
    }
};

// The x:Name values of a markup file, in document order.
std::vector<std::string> MarkupNames(fs::path const& file) {
    std::stringstream text;
    // A file that cannot be opened leaves the text empty, so no names come back and the caller's
    // count check fails.
    text << std::ifstream(file).rdbuf();
    const std::string markup = text.str();
    std::vector<std::string> names;
    const std::string key = "x:Name=\"";
    // The body moves the position past the key, so the next search starts inside the name just
    // taken and cannot find the same attribute again.
    for (auto at = markup.find(key); at != std::string::npos; at = markup.find(key, at)) {
        at += key.size();
        // Takes the characters up to the closing quote: x:Name="aHp" gives aHp.
        names.push_back(markup.substr(at, markup.find('"', at) - at));
    }
    return names;
}

// ---- Markup ---------------------------------------------------------------------------------------------

TEST_F(PageWiring, EachMarkupLoadsWithItsElementsBoundInDocumentOrder) {
    Start({}, false, nullptr, false);
    struct Case {
        const char* file;
        // The exact number of names expected. It has to change with the markup, and it keeps an
        // unreadable file from passing with an empty name loop.
        std::size_t count;
        std::function<std::shared_ptr<xaml::FrameworkElement>()> create;
    };
    const Case cases[] = {
        {"MainPage_SP.xaml", 155, [] { return MainPage_SP::Create(); }},
        {"MainPage_HP.xaml", 227, [] { return MainPage_HP::Create(); }},
        {"Soundry_SSO.xaml", 23, [] { return Soundry_SSO::Create(); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.file);
        const auto names = MarkupNames(fs::path(SOUNDRY_PAGE_MARKUP_DIR) / c.file);
        EXPECT_EQ(names.size(), c.count);
        const auto page = c.create();
        for (auto const& name : names) EXPECT_TRUE(page->FindName(name)) << name;
        // With required caching the frame brings back the same page object on a return, which the
        // visit tests and the pointers they hold depend on.
        EXPECT_EQ(std::static_pointer_cast<xaml::Page>(page)->NavigationCacheMode(), xaml::NavigationCacheMode::Required);
    }
    // The fields hold the elements of their names: a row out of order would bind another one.
    const auto speaker = MainPage_SP::Create();
    // These compare object identity, with elements picked from different places in each markup, so
    // a shift in the binding order shows up even though every name is still found.
    EXPECT_EQ(speaker->UiViewbox, speaker->FindName("UiViewbox"));
    EXPECT_EQ(speaker->SSO_Frame, speaker->FindName("SSO_Frame"));
    EXPECT_EQ(speaker->AdvSlider, speaker->FindName("AdvSlider"));
    EXPECT_EQ(speaker->btn_tab_speaker_pon_off_text, speaker->FindName("btn_tab_speaker_pon_off_text"));
    // The loop above has already made a speaker page, so Current() has to give the one made last.
    EXPECT_EQ(MainPage_SP::Current(), speaker);
    const auto headphone = MainPage_HP::Create();
    EXPECT_EQ(headphone->aHp, headphone->FindName("aHp"));
    EXPECT_EQ(headphone->VdSlider_Isp, headphone->FindName("VdSlider_Isp"));
    EXPECT_EQ(headphone->btn_tab_speaker_pon_off_text, headphone->FindName("btn_tab_speaker_pon_off_text"));
    const auto preset = Soundry_SSO::Create();
    EXPECT_EQ(preset->location_list, preset->FindName("location_list"));
    EXPECT_EQ(preset->img_name_sso_poff, preset->FindName("img_name_sso_poff"));
}

// ---- The meeting page each tab opens ------------------------------------------------------------------

TEST_F(PageWiring, TheCapabilityWordsChooseTheMeetingPageOfEachTab) {
    struct Case {
        std::uint32_t speaker, mic;
        const char16_t* fromSpeaker;
        const char16_t* fromHeadphone;
    };
    // Both rows with mic bit 3 open MainPage_MTG, whether bit 2 or bit 1 is set beside it. Without
    // bit 3, 0x6 and 0x2 differ in bit 2 and part into APO22 and APO20. With mic 0x1 the speaker
    // word decides: 0x7 gives APO18 and 0x3 gives Old. Mic 0x11 adds bit 4, which turns only the
    // speaker tab's answer to Old.
    const Case cases[] = {
        {0x0, 0xC, u"MarlowSyStore.MainPage_MTG", u"MarlowSyStore.MainPage_MTG"},
        {0x0, 0xA, u"MarlowSyStore.MainPage_MTG", u"MarlowSyStore.MainPage_MTG"},
        {0x0, 0x6, u"MarlowSyStore.MainPage_MTGAPO22", u"MarlowSyStore.MainPage_MTGAPO22"},
        {0x0, 0x2, u"MarlowSyStore.MainPage_MTGAPO20", u"MarlowSyStore.MainPage_MTGAPO20"},
        {0x7, 0x1, u"MarlowSyStore.MainPage_MTGAPO18", u"MarlowSyStore.MainPage_MTGAPO18"},
        {0x7, 0x11, u"MarlowSyStore.MainPage_MTGOld", u"MarlowSyStore.MainPage_MTGAPO18"},
        {0x3, 0x1, u"MarlowSyStore.MainPage_MTGOld", u"MarlowSyStore.MainPage_MTGOld"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::to_string(c.speaker) + "/" + std::to_string(c.mic));
        // The last argument tells which tab asks: true for the speaker page, false for the
        // headphone page. The 0x7/0x11 row is the one where the two answers differ.
        EXPECT_EQ(hstring(effect_page::ChooseMeetingPage(c.speaker, c.mic, true)), c.fromSpeaker);
        EXPECT_EQ(hstring(effect_page::ChooseMeetingPage(c.speaker, c.mic, false)), c.fromHeadphone);
    }
    // Through the tabs: the frame is asked for the chosen page, with its own parameter record.
    OpenSp();
    WatchFrame();
    for (auto const& c : cases) {
        SCOPED_TRACE(std::to_string(c.speaker) + "/" + std::to_string(c.mic) + " clicked");
        for (bool fromSpeaker : {true, false}) {
            navigatedTo.clear();
            std::shared_ptr<SettingsPageBase> page;
            if (fromSpeaker) page = Show<MainPage_SP>();
            else page = Show<MainPage_HP>();
            // Showing the page is itself a navigation that the recorder sees. It is dropped here
            // so that only the move made by the tab is counted below.
            navigatedTo.clear();
            // The words are set after the page is shown, straight on its fields, so the choice
            // rests on this row and not on what the page was opened with.
            page->m_uFunction = c.speaker;
            page->m_uFunctionMic = c.mic;
            page->m_bBeamforming = true;
            // The fixture's sp and the page just shown are the same cached object, so the words
            // set through page are the ones this call reads.
            if (fromSpeaker) sp->GoToMeetingPage();
            else std::static_pointer_cast<MainPage_HP>(page)->GoToMeetingPage();
            // Successes and failures are both recorded, so one entry is expected whether or not
            // the chosen page can be opened in this test.
            ASSERT_EQ(navigatedTo.size(), 1u);
            EXPECT_EQ(navigatedTo[0], fromSpeaker ? c.fromSpeaker : c.fromHeadphone);
            if (navigatedTo[0] == u"MarlowSyStore.MainPage_MTG") {
                // The meeting page's record, with bBeamforming, and the page's words.
                ASSERT_TRUE(lastParameter);
                EXPECT_EQ(lastParameter.GetRuntimeClassName(), u"MarlowSyStore.MainPage_MTG+NavigateParam");
                // The unboxing gives null when the box holds another type, and the next check then
                // stops the test before the pointer is used.
                const auto* param = try_unbox<NavigateParam<MainPage_MTG>>(lastParameter);
                ASSERT_NE(param, nullptr);
                EXPECT_TRUE(param->bBeamforming);
                EXPECT_FALSE(param->bHeadphonesMode);
                EXPECT_EQ(param->uiFunctionMic, c.mic);
                EXPECT_EQ(param->iDrvGen, 8);
            } else if (lastParameter) {
                // Each page has its own record type, named after it: MainPage_MTGOld gets
                // MarlowSyStore.MainPage_MTGOld+NavigateParam. After a failed move the parameter
                // is null and this check is passed over.
                EXPECT_EQ(lastParameter.GetRuntimeClassName(), hstring(navigatedTo[0]) + u"+NavigateParam");
            }
        }
    }
}

TEST_F(PageWiring, ANavigationThatFailsDisablesThePageAndLeavesItShown) {
    Start();
    // Outside a frame every move fails.
    const auto speaker = MainPage_SP::Create();
    // Bit 3 is the one shared by the table rows that lead to MainPage_MTG, so a target is chosen
    // and the failure comes from the navigation itself.
    speaker->m_uFunctionMic = 0x8;
    speaker->GoToMeetingPage();
    EXPECT_TRUE(speaker->m_bIsFailed);
    EXPECT_FALSE(speaker->PowerChkbx->IsEnabled());
    EXPECT_FALSE(speaker->MusicRbtn->IsEnabled());
    const auto headphone = MainPage_HP::Create();
    // The headphone page's move also reports the failure through its return value, besides
    // disabling the controls.
    EXPECT_FALSE(headphone->GoToSpeakerPage(false));
    EXPECT_FALSE(headphone->Type1Rbtn->IsEnabled());
}

// ---- Sliders ------------------------------------------------------------------------------------------------

TEST_F(PageWiring, ASliderMoveIsStoredAndSentOnlyWhileItsApplyFlagIsSet) {
    OpenSp();
    Tick();
    ASSERT_TRUE(Click("TvRbtn"));
    // The mode click causes a write of its own. It is awaited and then cleared from the log, so
    // that the counts below concern the sliders alone.
    SettleSent(IOCTL_MSY_SET_ALL_SP, 1);
    relay.ClearLog();
    // Moved by the page: stored, not sent.
    sp->m_bApplyAdv = false;
    sp->AdvSlider->Value(3);
    // Waiting until the page is idle gives an unwanted write time to reach the log; checking at
    // once could miss it.
    Settle(tickOver);
    EXPECT_EQ(sp->m_LockedRegAllParams().TvLevel.ADV, 3u);
    EXPECT_TRUE(Sent(IOCTL_MSY_SET_ALL_SP).empty());
    sp->m_bApplyAdv = true;
    // Moved by the user: one write with fade 0 and the level at its place.
    ASSERT_TRUE(xaml::user::drag(sp->ClvSlider, 6));
    SettleSent(IOCTL_MSY_SET_ALL_SP, 1);
    const auto writes = Sent(IOCTL_MSY_SET_ALL_SP);
    ASSERT_EQ(writes.size(), 1u);
    // 72 bytes are 18 words, so word 17, checked below, is the last one.
    EXPECT_EQ(writes[0].payload.size(), 72u);
    EXPECT_EQ(WordAt(writes[0].payload, 0), eTv);
    // Word 0 is the mode, followed by three level words for each mode. The levels of mode m
    // therefore start at word 1 + 3 * m, and eCLV is the offset within the three.
    EXPECT_EQ(WordAt(writes[0].payload, 1 + 3 * eTv + eCLV), 6u);
    EXPECT_EQ(WordAt(writes[0].payload, 17), 0u);
    // Values outside a word, or not numbers, are not stored.
    std::uint32_t word = 0;
    // The tie at 4.5 goes down to 4 while anything above it goes up to 5. std::round would give 5
    // for both and fail here.
    EXPECT_TRUE(effect_page::SliderWord(4.5, word) && word == 4);
    EXPECT_TRUE(effect_page::SliderWord(4.51, word) && word == 5);
    EXPECT_FALSE(effect_page::SliderWord(-1, word));
    // 4294967296 is 2 to the power of 32, one more than the largest value a 32-bit word holds.
    EXPECT_FALSE(effect_page::SliderWord(4294967296.0, word));
    // NaN compares false with every bound, so a test that only rejects values below zero or above
    // the maximum would let it through.
    EXPECT_FALSE(effect_page::SliderWord(std::nan(""), word));
}

TEST_F(PageWiring, AHeadphoneModeClickMovesTheThreeSlidersAndWritesOnce) {
    OpenHp();
    Tick();
    // The driver's levels are read before the click, as the reference for where the sliders must
    // stand afterwards.
    const auto levels = Direct(IOCTL_MSY_GET_ALL_HP, {}, 72);
    relay.ClearLog();
    ASSERT_TRUE(Click("CinemaRbtn"));
    SettleSent(IOCTL_MSY_SET_ALL_HP, 1);
    const auto writes = Sent(IOCTL_MSY_SET_ALL_HP);
    // The click moves several sliders in one go. If each move sent its own write, there would be
    // more than one here.
    ASSERT_EQ(writes.size(), 1u);
    // 76 bytes are 19 words, one more than the speaker page writes, and word 18 is the last.
    EXPECT_EQ(writes[0].payload.size(), 76u);
    EXPECT_EQ(WordAt(writes[0].payload, 0), eCinema);
    EXPECT_EQ(WordAt(writes[0].payload, 18), 2u);
    // The levels lie as in the speaker record: ADV is the first word of a mode's three and S3D the
    // third, hence the offsets 1 and 3.
    EXPECT_EQ(hp->AdvSlider->Value(), WordAt(levels, 1 + 3 * eCinema));
    EXPECT_EQ(hp->S3dSlider->Value(), WordAt(levels, 3 + 3 * eCinema));
    // The ISP sliders do nothing outside the ISP mode, the others nothing inside it.
    relay.ClearLog();
    // The slider is shown first, so that being hidden cannot be the reason why its move has no
    // effect.
    hp->AdvSlider_Isp->Visibility(xaml::Visibility::Visible);
    hp->AdvSlider_Isp->Value(5);
    Settle(tickOver);
    EXPECT_TRUE(relay.Log().empty());
    // The move is not stored either, unlike a speaker slider moved with its apply flag off, which
    // still changes the record.
    EXPECT_NE(hp->m_LockedRegAllParams().ProomLevel.ADV, 5u);
    // The flag is set directly, without the page going through a switch to ISP mode, so only its
    // effect on the slider handlers is tested.
    hp->m_bIsIspMode = true;
    hp->ClvSlider->Value(1);
    Settle(tickOver);
    EXPECT_TRUE(relay.Log().empty());
}

// ---- Visits ---------------------------------------------------------------------------------------------------

TEST_F(PageWiring, TheFirstVisitHidesTheContentUntilTheFirstTickAndAReturnDoesNot) {
    Start();
    ASSERT_TRUE(frame->Navigate({MainPage_SP::kTypeName}, box_value(true)));
    sp = xaml::try_as<MainPage_SP>(frame->Content());
    ASSERT_TRUE(sp);
    // Creating the device access must not be enough to reveal the content. The test waits for it
    // without a tick, and the hidden state is checked in between.
    Settle([&] { return sp->m_CreatedDeviceAccessInstance; });
    EXPECT_FALSE(Visible("CenteringVB"));
    EXPECT_EQ(sp->BackgroundGrid->Height(), 678);
    const auto speakerWatcher = sp->deviceWatcherHelperSpeaker.get();
    ASSERT_TRUE(speakerWatcher && sp->deviceWatcherHelperMic);
    Tick();
    EXPECT_TRUE(Visible("CenteringVB"));
    EXPECT_TRUE(Visible("CenteringCanvas"));

    // To the headphone page and back: the same page, shown at once, one tick per period.
    ASSERT_TRUE(sp->GoToHeadphonePage(false));
    // The headphone page is left only once its own device access is made, so that its start-up
    // does not overlap the return to the speaker page.
    Settle([&] {
        const auto page = xaml::try_as<MainPage_HP>(frame->Content());
        return page && page->m_CreatedDeviceAccessInstance;
    });
    ASSERT_TRUE(frame->Navigate({MainPage_SP::kTypeName}, box_value(true)));
    EXPECT_EQ(xaml::try_as<MainPage_SP>(frame->Content()), sp);
    auto again = Show<MainPage_SP>();
    EXPECT_EQ(again, sp);
    EXPECT_TRUE(Visible("CenteringVB"));
    EXPECT_EQ(sp->deviceWatcherHelperSpeaker.get(), speakerWatcher) << "the watchers are made once";
    relay.ClearLog();
    Tick();
    // A timer or tick handler added again on each return would make this two reads for one tick.
    EXPECT_EQ(Sent(IOCTL_MSY_GET_ALL_SP).size(), 1u);
    Tick();
    // The log is not cleared between the ticks, so two is the running total: one read for each.
    EXPECT_EQ(Sent(IOCTL_MSY_GET_ALL_SP).size(), 2u);
}

// ---- Hover ------------------------------------------------------------------------------------------------------

TEST_F(PageWiring, HoverDrawsEachControlByItsSelectionAndNothingBeforeTheFirstTick) {
    OpenSp();
    // Before the first tick the mode buttons take no input, and their handlers draw nothing.
    const bool before = Visible("btn_music_on_off_hilight");
    EXPECT_FALSE(Hover("MusicRbtn"));
    // The disabled button receives no pointer input, so the handlers are called directly to show
    // that they hold back by themselves as well.
    sp->MusicRbtn_PointerEntered(nullptr, xaml::PointerRoutedEventArgs{});
    EXPECT_EQ(Visible("btn_music_on_off_hilight"), before);
    sp->MusicRbtn_PointerExited(nullptr, xaml::PointerRoutedEventArgs{});
    Tick();
    struct Case {
        const char* control;
        const char* lit;    // shown while the pointer is over it
        const char* after;  // shown once it has left
    };
    // The expected pictures are taken from the record after the tick, so the table holds for
    // whatever mode and power state the driver starts with.
    const std::uint32_t mode = sp->m_LockedRegAllParams().Mode;
    const char* selected = mode == eMusic ? "btn_music_on" : "btn_music_off";
    const std::string headphoneSet = sp->m_bIsHpOn ? "btn_tab_headphone_pon" : "btn_tab_headphone_poff";
    // The headphone tab has one set of pictures for its effect on and one for off. With it on,
    // hovering shows btn_tab_headphone_pon_hilight and leaving shows btn_tab_headphone_pon_off,
    // the last part because this is the speaker page. The strings are named variables because the
    // table keeps pointers into them.
    const std::string headphoneLit = headphoneSet + "_hilight", headphoneAfter = headphoneSet + "_off";
    const Case cases[] = {
        {"MusicRbtn", "btn_music_on_off_hilight", selected},
        {"PowerChkbx", "btn_power_half_min_hilight", sp->m_LockedRegAllParams().IsPowerOn ? "btn_power_half_min_on" : "btn_power_half_min_off"},
        {"ToSpBtn", "btn_tab_speaker_pon_hilight", "btn_tab_speaker_pon_on"},
        {"ToHpBtn", headphoneLit.c_str(), headphoneAfter.c_str()},
        {"ToMtgBtn", "btn_tab_mtg_poff_hilight", "btn_tab_mtg_poff_off"},
        {"ResetBtn", "btn_reset_on_off_hilight", "btn_reset_off"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.control);
        ASSERT_TRUE(Hover(c.control));
        EXPECT_TRUE(Visible(c.lit));
        ASSERT_TRUE(Leave(c.control));
        EXPECT_FALSE(Visible(c.lit));
        EXPECT_TRUE(Visible(c.after));
    }
    // The reset button is on while pressed, and lit again on release (the pattern alone: no reset sent).
    ASSERT_TRUE(Hover("ResetBtn"));
    const xaml::PointerRoutedEventArgs pointer;
    sp->ResetBtn_PointerPressed(nullptr, pointer);
    EXPECT_TRUE(Visible("btn_reset_on"));
    sp->ResetBtn_PointerReleased(nullptr, pointer);
    EXPECT_TRUE(Visible("btn_reset_on_off_hilight"));
    sp->ResetBtn_PointerExited(nullptr, pointer);
    EXPECT_TRUE(Visible("btn_reset_off"));
}

TEST_F(PageWiring, HeadphoneHoverFollowsTheRecordAndTheIspResetLightsTheSharedGroup) {
    OpenHp();
    Tick();
    const auto record = hp->m_LockedRegAllParams();
    // The table below expects the ISP button to return to its off picture, which only fits a
    // record that is in the ordinary headphone mode.
    ASSERT_EQ(record.HPMode, eHp);
    struct Case {
        const char* control;
        const char* lit;
        const char* after;
    };
    // The page's own tab returns to its _on picture and the other tab to _off, the reverse of the
    // speaker page. ResetBtn_Isp is expected to light the same pictures that the speaker page's
    // ResetBtn does.
    const Case cases[] = {
        {"Type1Rbtn", "btn_on_ear_on_off_hilight", record.HPType == eType1 ? "btn_on_ear_on" : "btn_on_ear_off"},
        {"IspRbtn", "btn_isp_on_off_hilight", "btn_isp_off"},
        {"MusicRbtn", "btn_music_on_off_hilight", record.Mode == eMusic ? "btn_music_on" : "btn_music_off"},
        {"ToHpBtn", "btn_tab_headphone_pon_hilight", "btn_tab_headphone_pon_on"},
        {"ToSpBtn", "btn_tab_speaker_pon_hilight", "btn_tab_speaker_pon_off"},
        {"ResetBtn_Isp", "btn_reset_on_off_hilight", "btn_reset_off"},
    };
    // The page is not in ISP mode here, so the test shows this button itself for the pointer to
    // reach.
    hp->ResetBtn_Isp->Visibility(xaml::Visibility::Visible);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.control);
        ASSERT_TRUE(Hover(c.control));
        EXPECT_TRUE(Visible(c.lit));
        ASSERT_TRUE(Leave(c.control));
        EXPECT_FALSE(Visible(c.lit));
        EXPECT_TRUE(Visible(c.after));
    }
}

// ---- The preset page's handlers -----------------------------------------------------------------------------

TEST_F(PageWiring, PresetChoiceAndToggleAreRecordedOnlyAndTheLookFollowsTheSpeakerEffect) {
    Start({}, false, nullptr, false);
    frame->Navigate({Soundry_SSO::kTypeName}, nullptr);
    const auto preset = xaml::try_as<Soundry_SSO>(frame->Content());
    ASSERT_TRUE(preset);
    // Reset without a parameter: all -1, the toggle off in its power-off look.
    EXPECT_EQ(preset->m_CurrentSSOSettingNo, -1);
    EXPECT_EQ(preset->m_DEQEffectOn, -1);
    EXPECT_TRUE(Visible("btn_power_poff"));
    // Starting from a definite unchecked state, the click below checks the toggle, which is what
    // the recorded 1 stands for.
    preset->PowerChkbx->IsChecked(false);
    ASSERT_TRUE(Click("PowerChkbx"));
    EXPECT_EQ(preset->m_CurrentDEQEffectOn, 1);
    EXPECT_TRUE(Visible("btn_power_poff")) << "the speaker effect is off";
    ASSERT_TRUE(Hover("PowerChkbx"));
    EXPECT_TRUE(Visible("btn_power_poff"));
    EXPECT_FALSE(Visible("btn_power_hi"));
    // With the speaker effect on, the toggle's own state decides, even before a poll.
    preset->m_IsSyPowerSPOn = true;
    ASSERT_TRUE(Hover("PowerChkbx"));
    EXPECT_TRUE(Visible("btn_power_hi"));
    ASSERT_TRUE(Leave("PowerChkbx"));
    EXPECT_TRUE(Visible("btn_power_on"));
    // The test fills the list by hand, so the selection handler can be tried without a poll having
    // built the names.
    preset->location_list->Items().Append(box_value(hstring(u"A")));
    preset->location_list->Items().Append(box_value(hstring(u"B")));
    ASSERT_TRUE(xaml::user::select(preset->location_list, 1));
    // The field holds the position in the list, counted from 0. The preset number sent to the
    // driver is one higher, because preset 0 is not listed: choosing position 0 goes out as 1.
    EXPECT_EQ(preset->m_CurrentSSOSettingNo, 1);
    // Shown again without a parameter: reset, the host kept.
    const auto host = MainPage_SP::Create();
    // The page refers to its host without owning it. The local variable keeps the host alive, so
    // an expired reference at the end could only mean that the reset had dropped it.
    preset->m_SoundrySP = host;
    // A plain page to go to, so that coming back is a new visit to the cached preset page and runs
    // its reset.
    xaml::PageRegistry::Register(u"MarlowSyStore.Elsewhere", [] { return std::make_shared<xaml::Page>(); });
    frame->Navigate({u"MarlowSyStore.Elsewhere"}, nullptr);
    frame->Navigate({Soundry_SSO::kTypeName}, nullptr);
    EXPECT_EQ(preset->m_CurrentSSOSettingNo, -1);
    EXPECT_FALSE(preset->m_IsSyPowerSPOn);
    EXPECT_FALSE(preset->m_SoundrySP.expired());
}

TEST_F(PageWiring, TheSpeakerPageKeepsOnlyThePresetPageInItsFrameProperty) {
    Start({}, false, nullptr, false);
    const auto speaker = MainPage_SP::Create();
    const auto preset = Soundry_SSO::Create();
    speaker->SSOFrame(preset->as_inspectable());
    EXPECT_EQ(speaker->SSOFrame(), preset);
    const auto other = std::make_shared<xaml::Page>();
    speaker->SSOFrame(other->as_inspectable());
    // A page of another type does not leave the earlier preset page in place: the property then
    // reads as null.
    EXPECT_EQ(speaker->SSOFrame(), nullptr);
}

// ---- Rendering ---------------------------------------------------------------------------------------------------

TEST_F(PageWiring, AfterTheSliderScenarioThePageShowsTheLevelAndTheMusicButtonOn) {
    OpenSp();
    Tick();
    // The click is a toggle, so it is made only when the effect is not already on; otherwise it
    // would switch it off.
    if (sp->PowerChkbx->IsChecked() != true) ASSERT_TRUE(Click("PowerChkbx"));
    ASSERT_TRUE(Click("MusicRbtn"));
    // The pointer has to leave, or the button would show its hover picture instead of the selected
    // one checked below.
    ASSERT_TRUE(Leave("MusicRbtn"));
    // Writes caused by the clicks must be finished before the log is cleared, or one of them could
    // be taken for the slider's.
    Settle(tickOver);
    relay.ClearLog();
    ASSERT_TRUE(xaml::user::drag(sp->AdvSlider, 5));
    SettleSent(IOCTL_MSY_SET_ALL_SP, 1);
    // After this tick the page has polled the driver again, so the picture shows a level that
    // outlasted a read-back and not just the drag.
    Tick();
    // 68 bytes are 17 words: the record read back is one word shorter than the one written. Word 1
    // is the ADV level of mode 0, by the rule 1 + 3 * mode.
    EXPECT_EQ(WordAt(Direct(IOCTL_MSY_GET_ALL_SP, {}, 68), 1), 5u);
    SaveTree("slider");
    const fs::path png = SavePng("slider");
    EXPECT_NE(Line("AdvSlider").find("value=5"), std::string::npos) << Line("AdvSlider");
    EXPECT_EQ(Line("btn_music_on").find("Collapsed"), std::string::npos) << Line("btn_music_on");
    const auto box = sp->btn_music_on->window_box();
    const auto picture = xaml::Picture::read_png(png);
    // Samples the middle of the button: a box at X 10 with width 20 is read at column 20. The
    // box's coordinates are used directly as pixel positions, so the picture has to be drawn at a
    // scale of one.
    EXPECT_EQ(picture.pixel(static_cast<int>(box.X + box.Width / 2), static_cast<int>(box.Y + box.Height / 2)), 0xFF2E9E5Bu);
}

}  // namespace
}  // namespace page_wiring_test
