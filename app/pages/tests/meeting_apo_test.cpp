// The APO meeting pages on the harness: each markup against its Connect table, visits of the
// same instance, the APO20 switches per capability, the size handling with its row offsets, the
// hover rules, and a rendered page after a resize.
#include <array>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include "common/ioctl.h"
#include "endpoint_keys.h"
#include "main_page_mtg_apo18.h"
#include "main_page_mtg_apo20.h"
#include "main_page_mtg_apo22.h"
#include "meeting_apo_fixture.h"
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
    // The temporary ifstream lives until the end of this full expression, so its buffer is still
    // valid while it is copied. A file that can't be opened raises no error here: nothing is
    // inserted, text gets its failbit set, and the caller receives an empty string.
    std::stringstream text;
    text << std::ifstream(root / "package" / "MarlowSyStore" / file).rdbuf();
    return text.str();
}

// The writes that reached the driver, named by the page's operation that sends each (the
// beamforming decision by its check).
std::vector<std::string> Sent(std::vector<LoggedRequest> const& log) {
    // Formats the first payload byte only, which is enough for the switch words 0 and 1 that the
    // tests expect. A request without a payload shows as "?" instead of reading past the end.
    auto word = [](LoggedRequest const& r) { return r.payload.empty() ? std::string("?") : std::to_string(r.payload[0]); };
    // Reads the payload as UTF-16LE up to the first pair of zero bytes or the end of the payload.
    // The zero fill after an endpoint text is thereby dropped, and a field that is zero from the
    // start becomes an empty text, which is how "SetDriverMicMtg()" arises in the switch cases. An
    // odd last byte is ignored.
    auto text = [](LoggedRequest const& r) {
        std::u16string t;
        // Both bytes of the pair must be zero to end the text: a plain Latin letter has a zero
        // high byte, so a test on single bytes would stop after the first letter.
        for (std::size_t i = 0; i + 1 < r.payload.size() && (r.payload[i] || r.payload[i + 1]); i += 2)
            t.push_back(static_cast<char16_t>(r.payload[i] | r.payload[i + 1] << 8));
        return to_string(t);
    };
    std::vector<std::string> sent;
    for (auto const& r : log) {
        // Codes without a case, such as the reads of a poll, fall through to default and leave no
        // entry. The result can therefore be shorter than the log, but it keeps the log's order,
        // which the switch cases compare as well.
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

// What the tests need to know of each page.
template <class Page>
struct ApoTraits;
template <>
struct ApoTraits<MainPage_MTGAPO18> {
    // Expected length of the page's ConnectRows table. It has to change together with the markup
    // and that table when a named element is added or removed.
    static constexpr std::size_t kElements = 161;
    static constexpr const char* kMarkup = "MainPage_MtgAPO18.xaml";
    // Height limit of the background while the device choice is laid out, at the full design width
    // of 850. Narrower pages scale it: at width 425 half remains, here 685.
    static constexpr double kDeviceHeight = 1370;
};
template <>
struct ApoTraits<MainPage_MTGAPO20> {
    static constexpr std::size_t kElements = 164;
    static constexpr const char* kMarkup = "MainPage_MtgAPO20.xaml";
    static constexpr double kDeviceHeight = 1425;
};
template <>
struct ApoTraits<MainPage_MTGAPO22> {
    static constexpr std::size_t kElements = 191;
    static constexpr const char* kMarkup = "MainPage_MtgAPO22.xaml";
    static constexpr double kDeviceHeight = 1500;
};

// The base class depends on the template parameter, so page and relay are not found by plain name;
// the using-declarations below bring them in. Bodies of typed tests reach them through this-> for
// the same reason.
template <class Page>
class MeetingApoPages : public meeting_apo_fixture::MeetingApoFixture<Page> {
protected:
    using Fixture = meeting_apo_fixture::MeetingApoFixture<Page>;
    using Fixture::page;
    using Fixture::relay;
    // The default words are, in order, driver generation 8, function word 0x7, microphone
    // generation 3 and microphone function word 0x3. Tests below compare the page's copies with
    // these numbers, so changing a default changes their expectations too.
    std::shared_ptr<Page> Open(Capabilities words = {8, 0x7, 3, 0x3}) { return Fixture::OpenPage(words); }
    // Before the page is entered again: every visit starts it up anew (the APO22 page lists its
    // collections again), and StartedUp tells when that start-up has ended.
    void ExpectStartUp() {
        // StartedUp takes the APO22 page as ready once both collections exist. The page instance
        // is kept between visits, so the collections of the last visit would satisfy it at once
        // and the wait would end before the new listing does. Call this before navigating, not
        // after.
        if constexpr (std::is_same_v<Page, MainPage_MTGAPO22>) {
            // Before the first visit there is no page yet and nothing to reset.
            if (!page) return;
            page->inputDevices.reset();
            page->outputDevices.reset();
        }
    }
    // Calls the page's handler directly and leaves the window at its size, so the checks see what
    // the handler computes from these two numbers. The rendered-page test resizes the real window
    // instead.
    void Resize(double w, double h) { page->Page_SizeChanged(nullptr, xaml::SizeChangedEventArgs({}, {w, h})); }
    // The ticks that ran: the first request of each in the driver's log.
    std::size_t Ticks() { return relay.Count(IOCTL_MSY_GET_LAUNCHED_MTG); }
};

class MeetingApoPageNames {
public:
    template <class Page>
    static std::string GetName(int) {
        // In "MainPage_MtgAPO18.xaml" the prefix "MainPage_Mtg" takes 12 characters, so five
        // characters from index 12 give "APO18". A markup name with another prefix would need
        // another offset.
        return std::string(ApoTraits<Page>::kMarkup).substr(12, 5);
    }
};

using ApoPages = ::testing::Types<MainPage_MTGAPO18, MainPage_MTGAPO20, MainPage_MTGAPO22>;
// The name generator makes the suites appear as MeetingApoPages/APO18 and so on instead of by a
// bare index, which is also what a test filter has to match.
TYPED_TEST_SUITE(MeetingApoPages, ApoPages, MeetingApoPageNames);

// ---- Markup and visits ------------------------------------------------------------------------------

TYPED_TEST(MeetingApoPages, MarkupConnectsEveryNamedElementInItsOrder) {
    using Page = TypeParam;
    this->Start({}, false, nullptr, false);
    // The page is created directly and never navigated to, so the values checked below come from
    // construction and not from a visit.
    const auto created = Page::Create();
    const auto rows = Page::ConnectRows();
    EXPECT_EQ(rows.size(), ApoTraits<Page>::kElements);
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const auto element = created->FindName(rows[k].name);
        // Asserted rather than expected: the next line dereferences the element.
        ASSERT_TRUE(element) << rows[k].name;
        // Connection ids follow the row order and start at 2, so row 0 has id 2 and the last of
        // 161 rows has id 162. Inserting an element in the middle shifts the id of those after it,
        // and the table must be moved along with the markup.
        EXPECT_EQ(element->connection_id, static_cast<std::int32_t>(k + 2)) << rows[k].name;
    }
    EXPECT_TRUE(created->UiViewbox && created->Snap2 && created->RcTextTranslateTransform && created->comboBoxMic &&
                created->btn_tab_speaker_pon_off_text);
    EXPECT_EQ(created->NavigationCacheMode(), xaml::NavigationCacheMode::Required);
    const std::string markup = MarkupText(this->hosted.root.path(), ApoTraits<Page>::kMarkup);
    // A plain text search: the names may not occur anywhere in the markup, not even in a comment.
    for (auto const* unbound : {"ComboBoxMuteTime_SelectionChanged", "mtg_Beamforming_term_switch_Click", "SetMuteChangeMtg"})
        EXPECT_EQ(markup.find(unbound), std::string::npos) << unbound;
    // The meeting tab leads nowhere on APO18 and APO22: no Click there.
    EXPECT_EQ(markup.find("ToMtgBtn_Click") != std::string::npos, (std::is_same_v<Page, MainPage_MTGAPO20>));
    // Asserted first because front() and back() on an empty list are undefined.
    ASSERT_EQ(created->strMuteTime.size(), kMuteTimeChoices);
    EXPECT_EQ(created->strMuteTime.front(), u" 30秒");
    EXPECT_EQ(created->strMuteTime.back(), u" 10 分");
    // The counts are milliseconds that run parallel to the texts: the last text, 10 minutes, goes
    // with 10 * 60 * 1000 = 600000, and index 3 holds one minute.
    EXPECT_EQ(created->uMuteCount[3], 60000u);
    EXPECT_EQ(created->uMuteCount.back(), 600000u);
    // Only the APO20 page publishes itself on construction.
    EXPECT_EQ(MeetingPageCurrent::Get(MeetingPageClass::MainPage_MTGAPO20) != nullptr, (std::is_same_v<Page, MainPage_MTGAPO20>));
    EXPECT_EQ(MeetingPageCurrent::Get(MeetingPageClass::MainPage_MTGAPO18), nullptr);
}

TYPED_TEST(MeetingApoPages, ASecondVisitReusesThePageAndWithoutAParameterKeepsTheCopies) {
    using Page = TypeParam;
    auto& page = this->page;
    this->Open();
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->m_bIsFirstCall);
    EXPECT_EQ(page->m_uiHeadphonesMode, 1u);
    this->Tick();
    EXPECT_FALSE(page->m_bIsFirstCall);
    EXPECT_EQ(this->Ticks(), 1u);

    // Values a visit should not start with, so that a copy the next entry resets can be told from
    // one it leaves alone.
    page->m_uTempMode = eMulti;
    page->m_bMute = true;
    page->m_bRC = true;
    page->m_bAdv = true;
    if constexpr (!std::is_same_v<Page, MainPage_MTGAPO18>) page->m_bBeamforming = true;
    // Key cancel is checked by hand here because applying the generation layout unchecks it again
    // on APO18. Finding it unchecked after the return shows that the layout ran on the second
    // visit too; the other pages show the same through the beamforming copy.
    if constexpr (std::is_same_v<Page, MainPage_MTGAPO18>) page->mtg_KeyCancel_term_switch->IsChecked(true);
    xaml::PageRegistry::Register(u"MarlowSyStore.Elsewhere", [] { return std::make_shared<xaml::Page>(); });
    // Leaving for a plain page has to stop the poll, which the timer check below confirms. The
    // left page itself stays alive, held by the fixture and by its Required cache mode.
    ASSERT_TRUE(this->frame->Navigate({u"MarlowSyStore.Elsewhere"}));
    this->Settle(nullptr);
    EXPECT_FALSE(page->m_RegWatchTimer.IsEnabled());

    // Back without a parameter: the same instance, the copies of the last visit, m_bMute cleared.
    this->ExpectStartUp();
    ASSERT_TRUE(this->frame->Navigate({hstring(Page::kTypeName)}));
    // Compares the instance, not just the type: a page built anew would have lost the copies
    // checked below.
    EXPECT_EQ(xaml::try_as<Page>(this->frame->Content()), page);
    this->Settle([&] { return this->StartedUp(); });
    EXPECT_TRUE(page->m_bIsFirstCall);
    EXPECT_FALSE(page->m_bMute);
    EXPECT_FALSE(page->m_bRC);
    EXPECT_FALSE(page->m_bAdv);
    // The one difference between the pages in what a visit resets: APO18 still holds the eMulti
    // set above, while APO20 and APO22 go back to eMeetingModeEnd.
    if constexpr (std::is_same_v<Page, MainPage_MTGAPO18>) EXPECT_EQ(page->m_uTempMode, eMulti) << "APO18 keeps no mode per visit";
    else EXPECT_EQ(page->m_uTempMode, eMeetingModeEnd);
    if constexpr (std::is_same_v<Page, MainPage_MTGAPO22>) EXPECT_TRUE(page->m_bIsSecondCall);
    // No parameter came with this navigation, so 0x7, 3 and 0x3 are still the numbers of the first
    // visit.
    EXPECT_EQ(page->m_uFunction, 0x7u);
    EXPECT_EQ(page->m_MicGen, 3);
    EXPECT_EQ(page->m_uFunctionMic, 0x3u);
    if constexpr (std::is_same_v<Page, MainPage_MTGAPO18>)
        EXPECT_TRUE(page->mtg_KeyCancel_term_switch->IsChecked() == false) << "the generation applied at this visit too (its layout unchecks key cancel)";
    else
        EXPECT_FALSE(page->m_bBeamforming) << "the generation applied at this visit too (its layout ends with the beamforming copy cleared)";
    // The log has not been cleared since the first visit, so its one tick counts as well: 1 + 2 =
    // 3. If coming back had added a second tick handler, these two ticks would count double and
    // give 5.
    this->Tick();
    this->Tick();
    EXPECT_EQ(this->Ticks(), 3u) << "one tick per period: no second subscription";
}

TYPED_TEST(MeetingApoPages, EveryVisitStartsWithTheFixedLookOfTheSwitchesAndTheHeadphoneButton) {
    auto& page = this->page;
    this->Open();
    // The state has three values, and an undetermined one equals neither true nor false. Comparing
    // with false therefore also rejects undetermined, which a plain negation would let through.
    EXPECT_TRUE(page->mtg_auto_term_switch->IsChecked() == false);
    for (auto const& s : {page->mtg_ADV_switch, page->mtg_RoomCorrection_switch}) {
        EXPECT_TRUE(s->IsChecked() == true);
        EXPECT_FALSE(s->IsEnabled());
    }
    EXPECT_FALSE(page->mtg_KeyCancel_term_switch->IsEnabled());
    EXPECT_TRUE(this->Visible("btn_mtg_Headphone_disable"));
    for (auto const* layer : {"btn_mtg_Headphone_on", "btn_mtg_Headphone_hilight", "btn_mtg_Headphone_off"})
        EXPECT_FALSE(this->Visible(layer)) << layer;
    // The lists must be bound to the page's own collections; otherwise devices added to those
    // would not appear in the boxes.
    EXPECT_EQ(page->comboBoxMic->ItemsSource(), page->resultCollectionMic);
    EXPECT_EQ(page->comboBoxSpeaker->ItemsSource(), page->resultCollectionSpeaker);
    // The mode buttons keep their images until the first tick.
    EXPECT_TRUE(this->Visible("btn_mtg_personal_off") && this->Visible("btn_mtg_multi_off") && this->Visible("btn_mtg_off_off"));
}

// ---- Layout -------------------------------------------------------------------------------------------------

TYPED_TEST(MeetingApoPages, SizesFitTheViewboxAndTheBackgroundAndMoveTheRows) {
    using Page = TypeParam;
    auto& page = this->page;
    // Differs per page (1370, 1425 or 1500), which is why the expected sizes below are written in
    // terms of H.
    const double H = ApoTraits<Page>::kDeviceHeight;
    struct Case {
        double w, h;
        std::uint32_t function;
        std::int32_t micGen;
        double vbW, vbH, bgW, bgH;
    };
    // The expected numbers follow three rules. The viewbox takes the page's size, capped
    // separately at 850 wide and 678 high. The background is as wide as the page. Its height is
    // the limit, 678 or H, times the viewbox width over 850, whatever the page's height is. So 425
    // by 300 gives 678 * 425 / 850 = 339, higher than the page itself, and on APO20 the last case
    // gives 1425 / 2 = 712.5.
    const Case cases[] = {
        {1700, 1356, 0x3, 2, 850, 678, 1700, 678},   // outside the device-choice layout
        {1700, 1356, 0x4, 2, 850, 678, 1700, H},     // inside: the page's limit
        {425, 300, 0x3, 2, 425, 300, 425, 339},      // half the design width
        {425, 300, 0x4, 1, 425, 300, 425, 339},      // the device bit without microphone generation 2
        {425, 900, 0x4, 2, 425, 678, 425, H / 2},    // H * 425 / 850
    };
    this->Open();
    for (auto const& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " function " + std::to_string(c.function));
        // The capability copies are written straight into the page, so one opened page serves the
        // whole table. They must be set before the resize, which is when the layout reads them.
        page->m_uFunction = c.function;
        page->m_MicGen = c.micGen;
        this->Resize(c.w, c.h);
        EXPECT_DOUBLE_EQ(page->CenteringVB->Width(), c.vbW);
        EXPECT_DOUBLE_EQ(page->CenteringVB->Height(), c.vbH);
        EXPECT_DOUBLE_EQ(page->BackgroundGrid->Width(), c.bgW);
        EXPECT_DOUBLE_EQ(page->BackgroundGrid->Height(), c.bgH);
        // Both parts are needed: the fourth case has the device bit but microphone generation 1,
        // and its device controls stay hidden.
        const bool devices = (c.function & 4) && c.micGen >= 2;
        for (auto const& el : std::initializer_list<std::shared_ptr<xaml::UIElement>>{
                 page->TextBox_MeetingTitle, page->TextBox_MeetingTitle2, page->TextSound, page->TextSpeaker, page->comboBoxSpeaker,
                 page->TextMic, page->comboBoxMic})
            EXPECT_EQ(el->Visibility() == xaml::Visibility::Visible, devices);
    }

    // The row offsets of the auto-exit and room-correction settings.

    struct RowCase {
        // Driver and microphone generation, then the function word. A case without offsets means
        // the transforms are left untouched, not that they are set to zero.
        std::int32_t drv, mic;
        std::uint32_t function;
        std::optional<std::array<double, 4>> offsets;  // auto-exit text, switch, RC text, switch
    };
    // The cases pin down the choice. Driver generation 8 or higher is needed. Function word 0x0
    // gives the -200 row. Function word 0x1 gives the -127 row below microphone generation 2 and
    // the -99 row at generation 2.
    const RowCase rowCases[] = {
        {8, 0, 0x0, std::array<double, 4>{-200, -206, -58, -67}},
        {7, 0, 0x0, std::nullopt},
        {9, 0, 0x1, std::array<double, 4>{-127, -136, -58, -67}},
        {8, 1, 0x1, std::array<double, 4>{-127, -136, -58, -67}},
        {8, 2, 0x1, std::array<double, 4>{-99, -96, -50, -50}},
        {9, 2, 0x3, std::nullopt},  // the function word is compared whole: 0x3 is not 1
        {7, 0, 0x1, std::nullopt},  // called, but no row applies below generation 8
    };
    for (auto const& c : rowCases) {
        SCOPED_TRACE("drv " + std::to_string(c.drv) + " mic " + std::to_string(c.mic) + " function " + std::to_string(c.function));
        const std::array transforms = {page->AutoTermText1TranslateTransform, page->AutoTermSwtichTranslateTransform,
                                       page->RcTextTranslateTransform, page->RcSwtichTranslateTransform};
        // The 5 marks a transform as untouched. Where a row applies, X must become 0 and Y the
        // offset; where none applies, both must still be 5. Starting from 0 would hide a missing
        // write to X, and without the reset the offsets of the case before would remain.
        for (auto const& t : transforms) {
            t->X(5);
            t->Y(5);
        }
        page->m_DrvGen = c.drv;
        page->m_MicGen = c.mic;
        page->m_uFunction = c.function;
        // At the design size, so that the size handling runs without any scaling.
        this->Resize(850, 678);
        for (std::size_t i = 0; i < transforms.size(); ++i) {
            EXPECT_DOUBLE_EQ(transforms[i]->Y(), c.offsets ? (*c.offsets)[i] : 5) << i;
            EXPECT_DOUBLE_EQ(transforms[i]->X(), c.offsets ? 0 : 5) << i;
        }
    }
}

// ---- Hover --------------------------------------------------------------------------------------------------

TYPED_TEST(MeetingApoPages, HoverAndTheRedrawAfterAResizeFollowTheirTables) {
    // A tab hovered before the first tick is named but not drawn.
    auto& page = this->page;
    this->Open();
    // The checks on the speaker tab hold only before the first tick, when the hover is recorded in
    // m_HighlightControl but the images stay as they are.
    ASSERT_TRUE(page->m_bIsFirstCall);
    EXPECT_TRUE(this->Hover("ToSpBtn"));
    EXPECT_EQ(page->m_HighlightControl, eSpeakerBtn);
    EXPECT_FALSE(this->Visible("btn_tab_speaker_poff_hilight"));
    EXPECT_TRUE(this->Visible("btn_tab_speaker_poff_off"));
    this->Tick();
    // The tab's set: pon while the headphone effect runs outside the meeting mode.
    const std::string set = std::string("btn_tab_headphone_") + (page->m_bIsHpOn && !page->m_bIsMeetingMode ? "pon" : "poff");
    // The set name was worked out from the state as it is now, so the headphone tab has to be
    // finished before m_bIsMeetingMode is changed below.
    EXPECT_TRUE(this->Hover("ToHpBtn"));
    EXPECT_EQ(page->m_HighlightControl, eHeadphonesBtn);
    EXPECT_TRUE(this->Visible(set + "_hilight"));
    EXPECT_FALSE(this->Visible(set + "_off"));
    EXPECT_TRUE(this->Leave("ToHpBtn"));
    EXPECT_EQ(page->m_HighlightControl, eNon);
    EXPECT_TRUE(this->Visible(set + "_off"));
    EXPECT_FALSE(this->Visible(set + "_hilight"));
    // Forces the meeting tab into its pon set, whose highlight the hover must then draw.
    page->m_bIsMeetingMode = true;
    EXPECT_TRUE(this->Hover("ToMtgBtn"));
    EXPECT_TRUE(this->Visible("btn_tab_mtg_pon_hilight"));
    EXPECT_FALSE(this->Visible("btn_tab_mtg_poff_on"));

    // With the headphone-mode capability and the headphones out, Personal and Multi ignore the pointer.

    page->m_HighlightControl = eNon;
    page->m_uFunction = 0x2;
    // The ignoring needs three things together: bit 0x2 of the function word, this microphone
    // generation and HEADPHONE_ON. The later step without the capability changes the function word
    // alone.
    page->m_MicGen = 2;
    page->m_uHeadphone = HEADPHONE_ON;
    // A marker that neither handler would write: entering would name the button under the pointer,
    // and leaving would set eNon. If eOffBtn is still there afterwards, the enter and leave
    // handlers both returned early.
    page->m_HighlightControl = eOffBtn;
    EXPECT_TRUE(this->Hover("PersonalRbtn"));
    EXPECT_TRUE(this->Leave("PersonalRbtn"));
    EXPECT_TRUE(this->Hover("MultiRbtn"));
    EXPECT_EQ(page->m_HighlightControl, eOffBtn);
    EXPECT_FALSE(this->Visible("btn_mtg_personal_hilight") || this->Visible("btn_mtg_multi_hilight")) << "nothing drawn";
    // The headphone button has to stay usable in this state, so it reacts although the other two
    // don't.
    EXPECT_TRUE(this->Hover("HeadphoneRbtn"));
    EXPECT_EQ(page->m_HighlightControl, eHeadphoneBtn);
    EXPECT_TRUE(this->Visible("btn_mtg_Headphone_hilight"));

    // Without the capability all of them react.
    page->m_uFunction = 0x4;
    // The microphone generation and HEADPHONE_ON are unchanged from the step before, so the
    // missing bit 0x2 alone makes the button react again.
    EXPECT_TRUE(this->Hover("PersonalRbtn"));
    EXPECT_EQ(page->m_HighlightControl, ePersonalBtn);
    EXPECT_TRUE(this->Visible("btn_mtg_personal_hilight"));
    // The drawing goes by the stored mode and the room-correction copy together, so both are set
    // to agree: eMultiRC with m_bRC true.
    page->m_LockedRegAllParams(MtgRegAllParameters{eMultiRC});
    page->m_bRC = true;
    EXPECT_TRUE(this->Hover("MultiRbtn"));
    EXPECT_TRUE(this->Visible("btn_mtg_multi_hilight")) << "the stored mode drawn highlighted";
    // Leaving draws the stored mode as selected only while the meeting mode is on, so it is
    // switched on between entering and leaving.
    page->m_bIsMeetingMode = true;
    EXPECT_TRUE(this->Leave("MultiRbtn"));
    EXPECT_TRUE(this->Visible("btn_mtg_multi_on")) << "the stored mode drawn selected again";
    EXPECT_TRUE(this->Hover("PowerOffRbtn"));
    EXPECT_TRUE(this->Visible("btn_mtg_off_hilight"));

    // After a resize the stored mode is drawn selected, mode 4 neither.

    page->m_uFunction = 0x7;
    page->m_uHeadphone = HEADPHONE_OFF;
    page->m_bRC = false;
    page->m_HighlightControl = eNon;
    page->m_bIsMeetingMode = true;
    // There is no reset between the rounds: personal and multi alternate, so each resize has to
    // clear the button selected by the round before as well as draw the new one. Mode 4 must clear
    // multi without selecting anything.
    for (std::uint32_t mode = 0; mode <= 4; ++mode) {
        SCOPED_TRACE(mode);
        page->m_LockedRegAllParams(MtgRegAllParameters{mode});
        this->Resize(850, 678);
        // Modes 0 to 3 are pairs without and with room correction: the even ones, 0 and 2, are
        // personal, the odd ones, 1 and 3, multi. The upper bound is needed because 4 is even and
        // would otherwise count as personal.
        const bool personal = mode <= eMultiRC && mode % 2 == 0, multi = mode <= eMultiRC && mode % 2 == 1;
        EXPECT_EQ(this->Visible("btn_mtg_personal_on"), personal);
        EXPECT_EQ(this->Visible("btn_mtg_personal_off"), !personal);
        EXPECT_EQ(this->Visible("btn_mtg_multi_on"), multi);
        EXPECT_EQ(this->Visible("btn_mtg_multi_off"), !multi);
        // The off button stays unselected for mode 4 too: the meeting mode is still on, and an
        // unknown stored mode does not turn it off.
        EXPECT_TRUE(this->Visible("btn_mtg_off_off"));
        EXPECT_FALSE(this->Visible("btn_mtg_off_on"));
    }
}

// ---- The rendered page ----------------------------------------------------------------------------------------

TYPED_TEST(MeetingApoPages, AfterAResizeTheTreeAndThePictureShowTheBackgroundAndTheDisabledHeadphoneButton) {
    using Page = TypeParam;
    auto& page = this->page;
    this->Open({8, 0x7, 3, 0x3});
    // Here the real window is resized, twice the 850 by 678 design size each way. The layout pass
    // and the queued UI work must both be done before the tree and the picture are taken, or they
    // would show the old size.
    this->window->resize({1700, 1356});
    this->window->UpdateLayout();
    this->hosted.ui.run_until_idle();
    // A tick could replace the headphone button's starting image, so the tree and the picture have
    // to be taken before one runs.
    ASSERT_TRUE(page->m_bIsFirstCall) << "before the first tick";
    const std::string tree = this->Tree();
    const std::string stem = std::string(ApoTraits<Page>::kMarkup).substr(0, 22);
    this->SaveTree(stem);
    const fs::path png = this->SavePng(stem);
    // Returns the rest of the tree's line from the element's name on, or an empty string if the
    // name isn't there. The spaces on both sides keep a name from matching inside a longer one.
    auto line = [&](std::string const& name) {
        const auto at = tree.find(" " + name + " ");
        return at == std::string::npos ? std::string() : tree.substr(at, tree.find('\n', at) - at);
    };
    const double H = ApoTraits<Page>::kDeviceHeight;
    // The words 0x7 and 3 choose the device layout, and a page 1700 wide is not scaled down, so
    // the full limit must appear, for example 1370 on APO18.
    EXPECT_NE(line("BackgroundGrid").find(std::to_string(static_cast<int>(H))), std::string::npos) << line("BackgroundGrid");
    EXPECT_EQ(line("btn_mtg_Headphone_disable").find("Collapsed"), std::string::npos) << line("btn_mtg_Headphone_disable");
    EXPECT_NE(line("btn_mtg_Headphone_off").find("Collapsed"), std::string::npos) << line("btn_mtg_Headphone_off");
    const auto box = page->btn_mtg_Headphone_disable->window_box();
    const auto picture = xaml::Picture::read_png(png);
    // The sample lies on the button's vertical centre line, 6 above its lower edge. The point
    // moves with the box, so a changed position of the button does not break the check, but a
    // changed colour does.
    EXPECT_EQ(picture.pixel(static_cast<int>(box.X + box.Width / 2), static_cast<int>(box.Y + box.Height - 6)), 0xFF3A3A40u);
}

// ---- Tabs of the pages that move straight through ------------------------------------------------------------

// A stand-in speaker page that keeps what it was given.
struct TabTarget : xaml::Page {
    static constexpr std::u16string_view kNavigateParamName = u"MarlowSyStore.MainPage_SP+NavigateParam";
    static constexpr bool kNavigateBeamforming = false;
    // Points to the test's own variable. It must be set before the page is navigated to, since
    // OnNavigatedTo writes through it, and the variable must outlive the page's use.
    std::optional<NavigateFields>* got = nullptr;
    void OnNavigatedTo(xaml::NavigationEventArgs const& e) override {
        // A parameter of another type unboxes to null and leaves the target empty, which the test
        // reports as a missing move. The assignment keeps just the NavigateFields part of the
        // parameter.
        if (const auto* p = try_unbox<NavigateParam<TabTarget>>(e.Parameter())) *got = *p;
    }
};

// A suite of its own, because a typed suite runs for its whole list and these tests are meant for
// APO18 and APO20 alone.
template <class Page>
class MeetingApoTabs : public MeetingApoPages<Page> {};
using StraightTabPages = ::testing::Types<MainPage_MTGAPO18, MainPage_MTGAPO20>;
TYPED_TEST_SUITE(MeetingApoTabs, StraightTabPages, MeetingApoPageNames);

TYPED_TEST(MeetingApoTabs, AFailingTabMoveDisablesTheModeButtonsAndStays) {
    using Page = TypeParam;
    auto& page = this->page;
    this->Open();
    // No speaker or headphone page is registered in the harness: the move fails.
    page->ToHpBtn_Click(nullptr, {});
    // The failed move must leave the frame showing the same instance, not a blank page or a new
    // one.
    EXPECT_EQ(xaml::try_as<Page>(this->frame->Content()), page);
    EXPECT_TRUE(page->m_bIsFailed);
    for (auto const& b : {page->PowerOffRbtn, page->PersonalRbtn, page->MultiRbtn}) EXPECT_FALSE(b->IsEnabled());
}

TYPED_TEST(MeetingApoTabs, ATabMovesWithThisPagesCopies) {
    auto& page = this->page;
    this->Open();
    std::optional<NavigateFields> got;
    // Must be registered before the click, as the move looks the page up by name. The first
    // function boxes the fields as the type that TabTarget unboxes; the second builds the target
    // and hands it the place to write to.
    kit::RegisterPage({u"MarlowSyStore.MainPage_SP",
                       [](NavigateFields const& fields, bool) {
                           NavigateParam<TabTarget> param;
                           static_cast<NavigateFields&>(param) = fields;
                           return box_value(param);
                       }},
                      [&got] {
                          auto target = std::make_shared<TabTarget>();
                          target->got = &got;
                          return target;
                      });
    // Set to true by hand so that its arrival in the target can't be mistaken for a default value.
    page->m_bKeyboard = true;
    page->ToSpBtn_Click(nullptr, {});
    // Asserted, because the lines below dereference the optional.
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->bHeadphonesMode);
    EXPECT_EQ(got->iDrvGen, 8);
    EXPECT_EQ(got->iMicGen, 3);
    EXPECT_EQ(got->uiFunction, 0x7u);
    EXPECT_EQ(got->uiFunctionMic, 0x3u);
    EXPECT_TRUE(got->bKeyboard);
    EXPECT_EQ(got->resultCollectionMic, page->resultCollectionMic);
    EXPECT_FALSE(page->m_bIsFailed);
}

// ---- The APO20 page -------------------------------------------------------------------------------------------

// ---- The switches -----------------------------------------------------------------------------------------

struct SwitchCase {
    // One click on one switch: the capability words and the state to set first, then the writes
    // expected in this order. A checked value of nullopt is the undetermined state.
    const char* label;
    const char* handler;
    std::uint32_t function, functionMic;
    std::int32_t micGen;
    std::optional<bool> checked;
    std::vector<std::string> sent;
};

class MeetingApo20 : public MeetingApoPages<MainPage_MTGAPO20> {};

TEST_F(MeetingApo20, TheSwitchesSendWhatTheCapabilitiesAllow) {
    // Key cancel sends its word with bit 0x1 of functionMic, and the beamforming check with bit
    // 0x2 from microphone generation 3 on; 0x3 with generation 2 thus sends the word alone. Adv
    // needs function bit 0x2 and generation 2. Room correction needs bit 0x1 and adds the
    // headphone write from generation 2 on. The device switches need bit 0x4, and auto exit needs
    // nothing.
    const SwitchCase cases[] = {
        {"KeyCancelBeamformingBitOnly", "key", 0x7, 0x2, 3, true, {"CheckDeviceAndBeamformingSet"}},
        {"KeyCancelGeneration2", "key", 0x7, 0x3, 2, true, {"SetKeyCancel_UI_Mtg(1)"}},
        {"KeyCancelBoth", "key", 0x7, 0x3, 3, false, {"SetKeyCancel_UI_Mtg(0)", "CheckDeviceAndBeamformingSet"}},
        {"KeyCancelUndeterminedIsOff", "key", 0x7, 0x1, 2, std::nullopt, {"SetKeyCancel_UI_Mtg(0)"}},
        {"KeyCancelNoBits", "key", 0x7, 0x0, 5, true, {}},
        {"AdvGeneration1", "adv", 0x7, 0x3, 1, true, {}},
        {"AdvWithoutBit", "adv", 0x5, 0x3, 3, true, {}},
        {"AdvOn", "adv", 0x2, 0x3, 2, true, {"SetAdvMtg", "SetAllSpMtg", "SetAllHpMtg"}},
        {"AutoExitAlways", "auto", 0x0, 0x0, 0, true, {"SetAutoExitMtg(1)"}},
        {"AutoExitOff", "auto", 0x7, 0x3, 3, false, {"SetAutoExitMtg(0)"}},
        {"RoomCorrectionGeneration1", "rc", 0x1, 0x0, 1, true, {"SetAllSpMtg"}},
        {"RoomCorrectionGeneration2", "rc", 0x1, 0x0, 2, true, {"SetAllSpMtg", "SetAllHpMtg"}},
        {"RoomCorrectionWithoutBit", "rc", 0x6, 0x3, 3, true, {}},
        {"SpeakerSwitchWithoutDeviceBit", "sp", 0x3, 0x3, 3, true, {}},
        {"MicSwitchWithoutDeviceBit", "mic", 0x3, 0x3, 3, false, {}},
        {"SpeakerSwitchOnFollowsTheDefault", "sp", 0x4, 0x3, 3, true, {"SetDriverSpeakerMtg()"}},
        {"MicSwitchUndeterminedFollowsTheDefault", "mic", 0x4, 0x3, 3, std::nullopt, {"SetDriverMicMtg()"}},
    };
    Open();
    // No poll between the cases: a tick shows the driver's stored state on the switches.
    Tick();
    page->m_RegWatchTimer.Stop();
    const std::map<std::string, std::shared_ptr<xaml::CheckBox>> switches = {
        {"auto", page->mtg_auto_term_switch}, {"rc", page->mtg_RoomCorrection_switch}, {"key", page->mtg_KeyCancel_term_switch},
        {"adv", page->mtg_ADV_switch},        {"sp", page->mtg_deviceSP_term_switch},  {"mic", page->mtg_deviceMIC_term_switch}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        // The last case's requests answered before this case sets its switch.
        Settle([&] { return relay.InFlight() == 0; });
        // Written into the page instead of being announced by the driver, so the cases share one
        // start-up. With the poll stopped, requests come from the click alone.
        page->m_uFunction = c.function;
        page->m_uFunctionMic = c.functionMic;
        page->m_MicGen = c.micGen;
        const std::string handler = c.handler;
        // The microphone followed by the layout's placeholder, which names the built-in array,
        // so that a beamforming check sends.
        page->mtg_deviceMIC_term_switch->IsChecked(true);
        // Comes after the microphone switch was set to true, and in the "mic" cases it replaces
        // that value. The other order would lose the state under test.
        switches.at(handler)->IsChecked(c.checked);
        // Taken before the click, so that cases which send nothing can be checked for leaving the
        // page's copies alone.
        const bool keyboard = page->m_bKeyboard, adv = page->m_bAdv, rc = page->m_bRC;
        relay.ClearLog();
        // Setting IsChecked does not raise Click, so the handler is called by hand once the state
        // is in place.
        if (handler == "auto") page->mtg_auto_term_switch_Click();
        if (handler == "rc") page->mtg_RoomCorrection_switch_Click();
        if (handler == "key") page->mtg_KeyCancel_term_switch_Click();
        if (handler == "adv") page->mtg_ADV_switch_Click();
        if (handler == "sp") page->mtg_deviceSP_term_switch_Click();
        if (handler == "mic") page->mtg_deviceMIC_term_switch_Click();
        // Waits for at least as many requests as expected and for those under way to be answered.
        // Extra writes are not filtered here; the exact comparison below catches them.
        Settle([&] { return relay.Log().size() >= c.sent.size() && relay.InFlight() == 0; });
        EXPECT_EQ(Sent(relay.Log()), c.sent);
        EXPECT_TRUE(unhandled.empty()) << unhandled.front();
        // The undetermined state counts as off, in line with the 0 sent by
        // KeyCancelUndeterminedIsOff.
        const bool on = c.checked == true;
        const bool any = !c.sent.empty();
        // The copy follows the switch only if the key-cancel word itself was sent. With the
        // beamforming check alone, as in the first case, it keeps its value. The test of any comes
        // first because front() needs a non-empty list.
        if (handler == "key") EXPECT_EQ(page->m_bKeyboard, any && c.sent.front().starts_with("SetKeyCancel") ? on : keyboard);
        if (handler == "adv") EXPECT_EQ(page->m_bAdv, any ? on : adv);
        if (handler == "rc") EXPECT_EQ(page->m_bRC, any ? on : rc);
    }
}

// A poll's read of the automatic-end word that went out before a click is answered after it,
// with the word from before: the switch stays as the click drew it.
TEST_F(MeetingApo20, AnAutomaticEndReadOlderThanAClickLeavesTheSwitchAsClicked) {
    Open();
    Tick();
    page->m_RegWatchTimer.Stop();
    // The poll's own requests have to be finished first; one still under way could be taken for
    // the older read this case is about.
    Settle([&] { return relay.InFlight() == 0; });
    ASSERT_TRUE(page->mtg_auto_term_switch->IsChecked() == false);
    ASSERT_TRUE(ReadOlderThanClick(IOCTL_MSY_GET_AUTO_EXIT_MTG, 0, [&] { return page->GetAutoExitMtg(); }, "mtg_auto_term_switch"));
    EXPECT_TRUE(page->mtg_auto_term_switch->IsChecked() == true);
    EXPECT_EQ(Direct(IOCTL_MSY_GET_AUTO_EXIT_MTG, {}, 4), meeting_apo_fixture::Word(1));
    // A read sent after the click is drawn as it answers.
    Run(page->GetAutoExitMtg());
    EXPECT_TRUE(page->mtg_auto_term_switch->IsChecked() == false);
}

TEST_F(MeetingApo20, FollowingTheDefaultTheLayoutsPlaceholderKeepsBeamformingWithKeyCancel) {
    Open();
    Tick();
    page->m_RegWatchTimer.Stop();
    ASSERT_TRUE(page->mtg_deviceMIC_term_switch->IsChecked() == true) << "no stored microphone: the default is followed";
    // Beamforming applies to the built-in array, and while the default is followed the page judges
    // that by the placeholder text. This precondition makes the last check meaningful.
    EXPECT_TRUE(IsBuiltInMicName(std::u16string_view(page->comboBoxMic->PlaceholderText())));
    // Toggling the follow switch off and on again leaves the layout's text as it was.
    page->mtg_deviceMIC_term_switch->IsChecked(false);
    page->mtg_deviceMIC_term_switch_Click();
    Settle([&] { return relay.InFlight() == 0; });
    page->mtg_deviceMIC_term_switch->IsChecked(true);
    page->mtg_deviceMIC_term_switch_Click();
    Settle([&] { return relay.InFlight() == 0; });
    EXPECT_EQ(page->comboBoxMic->PlaceholderText(), u"内蔵マイク");
    page->mtg_KeyCancel_term_switch->IsChecked(true);
    // Drops the writes of the two toggles, so that what follows comes from the Personal button
    // alone.
    relay.ClearLog();
    ASSERT_TRUE(Click("PersonalRbtn"));
    Settle([&] { return relay.Count(IOCTL_MSY_SET_BEAMFORMING_MTG) >= 1 && relay.InFlight() == 0; });
    bool on = false;
    // Several beamforming writes may be logged; the loop keeps the result of the last one, which
    // is the state the driver ends up with. The whole 4-byte word is compared, not just its first
    // byte.
    for (auto const& r : relay.Log())
        if (r.code == IOCTL_MSY_SET_BEAMFORMING_MTG) on = r.payload == meeting_apo_fixture::Word(1);
    EXPECT_TRUE(on) << "Personal with key cancel on the followed built-in array";
    EXPECT_TRUE(unhandled.empty());
}

TEST_F(MeetingApo20, TheMicSwitchTurnedOffSendsTheChosenEndpointsKey) {
    Open();
    ASSERT_GT(page->comboBoxMic->current_items().size(), 0u) << "the notebook lists its microphones";
    page->mtg_deviceMIC_term_switch->IsChecked(true);
    page->mtg_deviceMIC_term_switch_Click();
    hosted.ui.run_until_idle();
    EXPECT_FALSE(page->comboBoxMic->IsEnabled()) << "following the default";
    const auto defaultIndex = page->comboBoxMic->SelectedIndex();
    EXPECT_GE(defaultIndex, 0) << "the default microphone is shown";

    // The write made by switching on has to be finished before the log is cleared, or it could
    // land among the requests of switching off.
    Settle([&] { return relay.Count(IOCTL_MSY_SET_DEV_MIC_MTG) >= 1 && relay.InFlight() == 0; });
    relay.ClearLog();
    page->mtg_deviceMIC_term_switch->IsChecked(false);
    page->mtg_deviceMIC_term_switch_Click();
    Settle([&] { return !relay.Log().empty() && relay.InFlight() == 0; });
    EXPECT_TRUE(page->comboBoxMic->IsEnabled());
    // Read after the switch was turned off, since the key sent must belong to the item that is
    // selected then.
    const auto item = std::dynamic_pointer_cast<DeviceInformationDisplay>(page->comboBoxMic->SelectedItem().object());
    ASSERT_TRUE(item);
    const hstring itemId = item->DeviceInformation().Id();
    const auto key = PageEndpointKey(itemId);
    ASSERT_TRUE(key);
    // Exactly one write is expected, carrying the endpoint key derived from the device id and not
    // the id itself.
    EXPECT_EQ(Sent(relay.Log()), std::vector<std::string>{"SetDriverMicMtg(" + to_string(std::u16string(*key)) + ")"});
}

// ---- The APO22 page -------------------------------------------------------------------------------------------

class MeetingApo22 : public MeetingApoPages<MainPage_MTGAPO22> {};

TEST(MeetingApo22Level, ASliderValueGivesTheNearestWholeLevelAndNoneOutsideAWord) {
    // Halves go to the even neighbour: 0.5 gives 0, 1.5 gives 2. The range is judged after
    // rounding, so -0.4 still gives 0 while -0.6 would be -1 and gives none. At the top,
    // 4294967295.6 rounds to 4294967296, one more than a 32-bit word holds. NaN and the infinities
    // give none.
    const std::pair<double, std::optional<std::uint32_t>> cases[] = {
        {1.6, 2u}, {0.0, 0u}, {2.0, 2u}, {0.5, 0u}, {1.5, 2u}, {-0.4, 0u}, {-0.6, std::nullopt}, {4294967295.0, 4294967295u},
        {4294967295.6, std::nullopt}, {std::nan(""), std::nullopt}, {INFINITY, std::nullopt}, {-INFINITY, std::nullopt}};
    for (auto const& [value, level] : cases) EXPECT_EQ(NsLevelOfSliderValue(value), level) << value;
}

TEST_F(MeetingApo22, TheSliderSendsItsLevelOnlyWhileAMeetingModeIsStored) {
    Open({8, 0x7, 4, 0x5});
    page->m_RegWatchTimer.Stop();
    Settle([&] { return relay.InFlight() == 0; });
    EXPECT_DOUBLE_EQ(page->NsLevelSlider->Minimum(), 0);
    EXPECT_DOUBLE_EQ(page->NsLevelSlider->Maximum(), 2);
    EXPECT_DOUBLE_EQ(page->NsLevelSlider->StepFrequency(), 1);
    // Collects the first byte of each 4-byte level write, which is enough as the slider ends at 2.
    const auto levels = [&] {
        std::vector<std::uint32_t> sent;
        for (auto const& r : relay.Log())
            if (r.code == IOCTL_MSY_SET_NS_LEVEL_MTG && r.payload.size() == 4) sent.push_back(r.payload[0]);
        return sent;
    };
    // Both ends of the stored meeting modes, 0 and 3, and 4 as the first value outside them.
    for (std::uint32_t mode : {0u, 3u, 4u}) {
        SCOPED_TRACE(mode);
        page->m_LockedRegAllParams(MtgRegAllParameters{mode});
        // Puts the slider back so that the drag is a real change in each round. This step may send
        // a level of its own, which is why the log is cleared only after it has been answered.
        page->NsLevelSlider->Value(0);
        Settle([&] { return relay.InFlight() == 0; });
        relay.ClearLog();
        // A drag to 1.6 snaps to the step: level 2.
        page->NsLevelSlider->user_drag(1.6);
        Settle([&] { return relay.InFlight() == 0; });
        EXPECT_EQ(levels(), mode <= 3 ? std::vector<std::uint32_t>{2} : std::vector<std::uint32_t>{});
    }
    // A level set on the slider (not drawn from the driver) is sent once; the same value again is no change.
    page->m_LockedRegAllParams(MtgRegAllParameters{ePersonal});
    relay.ClearLog();
    // The slider stands at another value after the drags, so the first call is a change and the
    // second is not.
    page->NsLevelSlider->Value(1);
    page->NsLevelSlider->Value(1);
    Settle([&] { return relay.InFlight() == 0; });
    EXPECT_EQ(levels(), std::vector<std::uint32_t>{1});
}

TEST_F(MeetingApo22, TheRecordButtonIsReadyAtOnceOnlyWithDeviceChoiceAndMicrophoneGeneration4) {
    // Only the harness is started here; Open would show the page at once, while this test has to
    // change the capabilities before each visit.
    Start({8, 0x7, 4, 0x5});
    xaml::PageRegistry::Register(u"MarlowSyStore.Elsewhere", [] { return std::make_shared<xaml::Page>(); });
    // The first case has both function bit 0x4 and microphone generation 4. The other two each
    // lack one of them: 0x3 has no bit 0x4, and the last has generation 3.
    for (auto const& [function, micGen, ready] : {std::tuple{0x7u, 4, true}, std::tuple{0x3u, 4, false}, std::tuple{0x7u, 3, false}}) {
        SCOPED_TRACE(std::to_string(function) + "/" + std::to_string(micGen));
        caps.function = function;
        caps.micGeneration = static_cast<DWORD>(micGen);
        if (page) page->btn_rec_on->Visibility(xaml::Visibility::Collapsed);  // the look of the last visit
        // Has to come before Show, which starts the page up again. On the first round page is
        // still null and this does nothing.
        ExpectStartUp();
        page = Show<MainPage_MTGAPO22>();
        ASSERT_TRUE(page);
        Settle([this] { return StartedUp(); });
        ASSERT_TRUE(page->m_bIsFirstCall) << "before the first tick";
        EXPECT_EQ(Visible("btn_rec_on"), ready);
        ASSERT_TRUE(frame->Navigate({u"MarlowSyStore.Elsewhere"}));
        Settle(nullptr);
    }
}

TEST_F(MeetingApo22, ThreeVisitsLeaveTheSuspendingHandlerOnlyWhileShown) {
    Open({8, 0x7, 4, 0x5});
    xaml::PageRegistry::Register(u"MarlowSyStore.Elsewhere", [] { return std::make_shared<xaml::Page>(); });
    // A recording in progress as the handler sees it: ended by a suspension only while the page is shown.
    const auto suspendAndResume = [&] {
        // Sets the state and the clock text directly, without a real recording. The handler is
        // recognised by changing both: the state to eStop and the text to "--:--".
        page->RecState = eRec;
        page->Text_record->Text(u"00:05");
        EXPECT_EQ(hosted.running.control({"suspend"}).exit_code, 0);
        hosted.ui.run_until_idle();
        EXPECT_EQ(hosted.running.control({"resume"}).exit_code, 0);
        hosted.ui.run_until_idle();
        const bool ended = page->RecState == eStop && to_string(page->Text_record->Text()) == "--:--";
        // Puts a neutral state back, so that the next navigation does not meet a page that seems
        // to be recording.
        page->RecState = eRecStateEnd;
        return ended;
    };
    // Open was the first visit, so the loop makes the second and the third.
    for (int visit = 2; visit <= 3; ++visit) {
        ASSERT_TRUE(frame->Navigate({u"MarlowSyStore.Elsewhere"}));
        Settle(nullptr);
        EXPECT_FALSE(suspendAndResume()) << "none while another page is shown";
        ExpectStartUp();
        ASSERT_TRUE(frame->Navigate({hstring(MainPage_MTGAPO22::kTypeName)}));
        Settle([this] { return StartedUp(); });
        page->m_RegWatchTimer.Stop();
    }
    EXPECT_TRUE(suspendAndResume()) << "attached after three visits";
    // Leaving stops both timers.
    page->m_RecAndPlayTimer = winrt::Windows::UI::Xaml::DispatcherTimer();
    page->m_RecAndPlayTimer.Interval(std::chrono::milliseconds(1000));
    page->m_RecAndPlayTimer.Start();
    ASSERT_TRUE(frame->Navigate({u"MarlowSyStore.Elsewhere"}));
    Settle(nullptr);
    EXPECT_FALSE(page->m_RegWatchTimer.IsEnabled());
    EXPECT_FALSE(page->m_RecAndPlayTimer.IsEnabled());
    EXPECT_FALSE(suspendAndResume());
}

TEST_F(MeetingApo22, TheMicrophoneTestButtonIgnoresThePointerUntilTheSecondCallIsOver) {
    Open({8, 0x7, 4, 0x5});
    ASSERT_TRUE(page->m_bIsSecondCall);
    EXPECT_TRUE(Hover("btn_Feedback"));
    EXPECT_FALSE(page->FeedbackPointerEntered);
    EXPECT_FALSE(Visible("btn_rec_hilight"));
    EXPECT_TRUE(Leave("btn_Feedback"));
    page->m_bIsSecondCall = false;
    // Shows the record group by hand, as the highlight replaces the image of the group that is
    // visible.
    Find("btn_rec_on")->Visibility(xaml::Visibility::Visible);
    EXPECT_TRUE(Hover("btn_Feedback"));
    EXPECT_TRUE(page->FeedbackPointerEntered);
    EXPECT_TRUE(Visible("btn_rec_hilight"));
    EXPECT_FALSE(Visible("btn_rec_on"));
    EXPECT_FALSE(Visible("btn_play_hilight")) << "only the shown group";
    EXPECT_TRUE(Leave("btn_Feedback"));
    EXPECT_TRUE(Visible("btn_rec_on"));
    EXPECT_FALSE(Visible("btn_rec_hilight"));
    // Set after the pointer has left, so the next hover is a fresh entry. A disabled button
    // answers it with its disabled image in place of the highlight.
    page->FeedbackIsEnabled = false;
    EXPECT_TRUE(Hover("btn_Feedback"));
    EXPECT_TRUE(Visible("btn_rec_disable"));
    EXPECT_FALSE(Visible("btn_rec_hilight"));
}

}  // namespace
}  // namespace meeting_apo_test
