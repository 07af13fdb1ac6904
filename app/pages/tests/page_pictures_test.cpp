// What the settings pages look like: each label drawn once and inside its place. Checked on the
// rendered picture at chosen spots: nothing under a tab's own caption (no second text layer), no
// mode name running into the gap after its button, a combo box's text clear of its chevron, the
// speaker page's range label beside each of its three sliders; and in the tree, no text shown twice
// in one place.
#include <algorithm>
#include <cmath>
#include <string>
#include <type_traits>
#include <vector>

#include "effect_pages_fixture.h"
#include "main_page_mtg.h"
#include "main_page_mtg_apo18.h"
#include "main_page_mtg_apo20.h"
#include "main_page_mtg_old.h"
#include "meeting_apo_fixture.h"
#include "xaml/render.h"

namespace page_pictures_test {
namespace {

using namespace MarlowSyStore;
using namespace page_harness;
namespace xaml = soundry::xaml;

std::uint32_t At(xaml::Picture const& p, double x, double y) { return p.pixel(static_cast<int>(x), static_cast<int>(y)); }

// The text layers of the speaker and headphone tabs, which nothing switches.
std::vector<std::string> TabTextLayers(std::string const& tab) {
    std::vector<std::string> out;
    for (const char* power : {"pon", "poff"})
        for (const char* look : {"on", "off", "hilight"}) out.push_back("btn_tab_" + tab + "_" + power + "_" + look + "_text");
    return out;
}

// The texts drawn on the page: every TextBlock shown (it and all its ancestors visible), with its box.
struct ShownText {
    std::string text;
    xaml::Rect box;
};
void CollectShown(xaml::UIElement const& e, std::vector<ShownText>& out) {
    if (e.Visibility() != xaml::Visibility::Visible || e.Opacity() <= 0) return;
    if (auto const* t = dynamic_cast<xaml::TextBlock const*>(&e); t && !t->Text().empty())
        out.push_back({winrt::to_string(t->Text()), t->window_box()});
    for (auto const& child : e.children()) CollectShown(*child, out);
}
// The same text shown twice within `near` px of itself (a doubled label or a stale layer beside its successor).
std::vector<std::string> Doubled(std::shared_ptr<xaml::UIElement> const& root, double near = 40) {
    std::vector<ShownText> all;
    if (root) CollectShown(*root, all);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < all.size(); ++i)
        for (std::size_t j = i + 1; j < all.size(); ++j)
            if (all[i].text == all[j].text && std::abs(all[i].box.X - all[j].box.X) < near && std::abs(all[i].box.Y - all[j].box.Y) < near)
                out.push_back(all[i].text);
    return out;
}

// ---- The meeting pages ---------------------------------------------------------------------------------

template <class Page>
struct Words;
template <>
struct Words<MainPage_MTG> {
    static Capabilities get() { return {}; }
};
template <>
struct Words<MainPage_MTGOld> {
    static Capabilities get() { return {8, 0x7, 2, 0x1}; }
};
template <>
struct Words<MainPage_MTGAPO18> {
    static Capabilities get() { return {8, 0x7, 2, 0x1}; }
};
template <>
struct Words<MainPage_MTGAPO20> {
    static Capabilities get() { return {8, 0x7, 3, 0x3}; }
};
template <>
struct Words<MainPage_MTGAPO22> {
    static Capabilities get() { return {8, 0x7, 4, 0x7}; }
};

template <class Page>
class PagePicturesMeeting : public meeting_apo_fixture::MeetingApoFixture<Page> {
protected:
    void SetUp() override {
        if constexpr (std::is_same_v<Page, MainPage_MTGOld>) MainPage_MTGOld::Register();
        ASSERT_TRUE(this->OpenPage(Words<Page>::get()));
        this->AfterFirstTick();
    }
    // Below the caption of the tab image shown (its top 20 px), the tab is its plain face.
    void ExpectOnlyTheCaption(xaml::Picture const& p, std::string const& tab, std::string const& when) {
        std::shared_ptr<xaml::FrameworkElement> shown;
        for (const char* power : {"pon", "poff"})
            for (const char* look : {"on", "off", "hilight"})
                if (this->Visible("btn_tab_" + tab + "_" + power + "_" + look)) {
                    EXPECT_FALSE(shown) << tab << " shows two images " << when;
                    shown = this->Find("btn_tab_" + tab + "_" + power + "_" + look);
                }
        ASSERT_TRUE(shown) << tab << " shows no image " << when;
        const xaml::Rect box = shown->window_box();
        const std::uint32_t face = At(p, box.X + box.Width - 4, box.Y + box.Height - 4);
        EXPECT_EQ(p.ink({box.X + 2, box.Y + 21, box.Width - 4, box.Height - 23}, face), 0)
            << "a second text under the " << tab << " tab's caption " << when;
        for (auto const& layer : TabTextLayers(tab)) EXPECT_FALSE(this->Visible(layer)) << layer << " " << when;
    }
    // The combo box's text ends well before its chevron (the chevron starts 22 px before its right edge).
    void ExpectClearOfTheChevron(xaml::Picture const& p, std::string const& name) {
        auto combo = this->Find(name);
        ASSERT_TRUE(combo) << name;
        const xaml::Rect box = combo->window_box();
        const std::uint32_t face = At(p, box.X + box.Width - 5, box.Y + box.Height / 2);
        EXPECT_GT(p.ink({box.X + 8, box.Y + 4, box.Width - 60, box.Height - 8}, face), 50) << name << " shows no name";
        EXPECT_EQ(p.ink({box.X + box.Width - 35, box.Y + 4, 12, box.Height - 8}, face), 0) << name << " runs up to its chevron";
    }
};

using MeetingPages = ::testing::Types<MainPage_MTG, MainPage_MTGAPO18, MainPage_MTGAPO20, MainPage_MTGAPO22>;
TYPED_TEST_SUITE(PagePicturesMeeting, MeetingPages);

TYPED_TEST(PagePicturesMeeting, TheTabsShowTheirCaptionAloneInEveryLook) {
    this->ExpectOnlyTheCaption(this->Render(), "speaker", "at first");
    this->ExpectOnlyTheCaption(this->Render(), "headphone", "at first");
    ASSERT_TRUE(this->Hover("ToSpBtn"));
    this->Settle(nullptr);
    this->ExpectOnlyTheCaption(this->Render(), "speaker", "under the pointer");
    ASSERT_TRUE(this->Leave("ToSpBtn"));
    ASSERT_TRUE(this->Hover("ToHpBtn"));
    this->Settle(nullptr);
    this->ExpectOnlyTheCaption(this->Render(), "headphone", "under the pointer");
}

using EveryMeetingPage = ::testing::Types<MainPage_MTG, MainPage_MTGOld, MainPage_MTGAPO18, MainPage_MTGAPO20, MainPage_MTGAPO22>;
template <class Page>
class PagePicturesAnyMeeting : public PagePicturesMeeting<Page> {};
TYPED_TEST_SUITE(PagePicturesAnyMeeting, EveryMeetingPage);

TYPED_TEST(PagePicturesAnyMeeting, NoTextIsShownTwiceInOnePlace) {
    EXPECT_EQ(Doubled(this->page), std::vector<std::string>{});
    ASSERT_TRUE(this->Hover("MultiRbtn"));
    this->Settle(nullptr);
    EXPECT_EQ(Doubled(this->page), std::vector<std::string>{}) << "Multi under the pointer";
}

// The APO pages list the notebook's devices by the first tick (the long microphone-array name among them).
template <class Page>
class PagePicturesApo : public PagePicturesMeeting<Page> {};
using ApoPages = ::testing::Types<MainPage_MTGAPO18, MainPage_MTGAPO20, MainPage_MTGAPO22>;
TYPED_TEST_SUITE(PagePicturesApo, ApoPages);

TYPED_TEST(PagePicturesApo, TheDeviceNamesStopShortOfTheChevron) {
    const auto p = this->Render();
    this->ExpectClearOfTheChevron(p, "comboBoxMic");
    this->ExpectClearOfTheChevron(p, "comboBoxSpeaker");
}

// Under the off, Personal and Multi buttons alike: the button's name and a line on what it is for.
TYPED_TEST(PagePicturesApo, EachModeButtonHasItsNameAndItsDescription) {
    std::vector<ShownText> all;
    CollectShown(*this->page, all);
    for (const char* button : {"btn_mtg_off", "btn_mtg_personal", "btn_mtg_multi"}) {
        auto container = this->Find(button);
        ASSERT_TRUE(container) << button;
        const xaml::Rect b = container->window_box();
        std::vector<std::string> under;
        for (auto const& t : all)
            if (t.box.X >= b.X && t.box.X < b.X + b.Width && t.box.Y >= b.Y + b.Height && t.box.Y < b.Y + b.Height + 45) under.push_back(t.text);
        EXPECT_EQ(under.size(), 2u) << button << ": " << ::testing::PrintToString(under);
    }
}

class PagePicturesMtg : public PagePicturesMeeting<MainPage_MTG> {};

TEST_F(PagePicturesMtg, ThePrivacyLinkIsTheOnlyPrivacyLabel) {
    const auto p = Render();
    auto link = Find("HyperLinkButton");
    ASSERT_TRUE(link);
    const xaml::Rect box = link->window_box();
    const std::uint32_t page = At(p, box.X - 4, box.Y - 6);
    EXPECT_EQ(p.ink({box.X - 215, box.Y, 210, box.Height}, page), 0) << "a text beside the link";
    EXPECT_GT(p.ink(box, page), 50);
}

// ---- The speaker and headphone pages ----------------------------------------------------------------

class PagePicturesEffect : public effect_pages_fixture::EffectPages, public ::testing::WithParamInterface<bool> {
protected:
    // The page's effect on or off as the case asks, after a tick.
    void Power(bool on) {
        Tick();
        if ((Find("PowerChkbx")->IsEnabled()) && (Checked("PowerChkbx") != on)) {
            ASSERT_TRUE(Click("PowerChkbx"));
            Settle(tickOver);
        }
        Tick();
        ASSERT_EQ(Checked("PowerChkbx"), on);
    }
    bool Checked(std::string const& name) const {
        auto box = std::dynamic_pointer_cast<xaml::ToggleButton>(Find(name));
        return box && box->IsChecked() == true;
    }
    // Between neighbouring buttons, and after the last, the names' row is the page's own colour.
    void ExpectNamesInsideTheirButtons(xaml::Picture const& p, std::vector<std::string> const& row) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            auto button = Find(row[i]);
            ASSERT_TRUE(button) << row[i];
            const xaml::Rect box = button->window_box();
            const double right = box.X + box.Width;
            const double gap = i + 1 < row.size() ? Find(row[i + 1])->window_box().X - right : 6;
            ASSERT_GT(gap, 2) << row[i];
            const std::uint32_t page = At(p, right + gap / 2, box.Y - 4);
            EXPECT_EQ(p.ink({right + 1, box.Y, gap - 2, box.Height}, page), 0)
                << "a name runs out of " << row[i] << (GetParam() ? " (on)" : " (off)");
        }
    }
    void ExpectOneTabName(std::string const& tab) {
        int shown = 0;
        for (auto const& layer : TabTextLayers(tab)) shown += Visible(layer) ? 1 : 0;
        EXPECT_EQ(shown, 1) << "the " << tab << " tab's name is drawn " << shown << " times";
        EXPECT_EQ(Doubled(xaml::try_as<xaml::UIElement>(frame->Content())), std::vector<std::string>{});
    }
};

TEST_P(PagePicturesEffect, TheSpeakerPageShowsEachLabelOnceInItsPlace) {
    ASSERT_TRUE(OpenSp());
    Power(GetParam());
    const auto p = Render();
    ExpectNamesInsideTheirButtons(p, {"btn_music", "btn_tv", "btn_cinema", "btn_live", "btn_sports"});
    ExpectOneTabName("speaker");
    ExpectOneTabName("headphone");
    // Each slider has its range beside it, as the first one does.
    const xaml::Rect label = Find("TextBlock4")->window_box();
    const std::uint32_t page = At(p, label.X + label.Width + 4, label.Y - 4);
    const auto range = [&](std::string const& slider) {
        const xaml::Rect s = Find(slider)->window_box();
        return p.ink({label.X, s.Y, label.Width, s.Height}, page);
    };
    const int adv = range("AdvSlider");
    EXPECT_GT(adv, 20);
    EXPECT_GT(range("ClvSlider"), adv / 2);
    EXPECT_GT(range("S3dSlider"), adv / 2) << "the S3D slider has no range";
    SavePng(GetParam() ? "sp_on" : "sp_off");
}

TEST_P(PagePicturesEffect, TheHeadphonePageShowsEachLabelOnceInItsPlace) {
    ASSERT_TRUE(OpenHp());
    Power(GetParam());
    const auto p = Render();
    ExpectNamesInsideTheirButtons(p, {"btn_music", "btn_tv", "btn_cinema", "btn_live", "btn_sports", "btn_proom", "btn_lroom"});
    ExpectNamesInsideTheirButtons(p, {"btn_on_ear", "btn_in_ear", "btn_isp"});
    ExpectOneTabName("speaker");
    ExpectOneTabName("headphone");
    SavePng(GetParam() ? "hp_on" : "hp_off");
}

// The side of the headphone page that is not in use lies under its cover whole: the names of its
// room buttons are dimmed with them, not drawn over the cover.
TEST_P(PagePicturesEffect, TheCoveredSideOfTheHeadphonePageIsDimmedWhole) {
    ASSERT_TRUE(OpenHp());
    Power(GetParam());
    ASSERT_TRUE(Visible("border_only_isp"));
    const auto p = Render();
    int names = 0;
    for (const char* name : {"img_name_privateroom_on", "img_name_privateroom_poff", "img_name_livingroom_on", "img_name_livingroom_poff"}) {
        if (!Visible(name)) continue;
        ++names;
        const xaml::Rect box = Find(name)->window_box();
        std::uint32_t brightest = 0;
        for (double y = box.Y; y < box.Y + box.Height; ++y)
            for (double x = box.X; x < box.X + box.Width; ++x) {
                const std::uint32_t v = At(p, x, y);
                brightest = std::max({brightest, (v >> 16) & 0xFFu, (v >> 8) & 0xFFu, v & 0xFFu});
            }
        EXPECT_LT(brightest, 0x80u) << name << " is drawn over the cover";
    }
    EXPECT_EQ(names, 2);
}

INSTANTIATE_TEST_SUITE_P(PagePictures, PagePicturesEffect, ::testing::Bool(),
                         [](auto const& info) { return info.param ? std::string("On") : std::string("Off"); });

}  // namespace
}  // namespace page_pictures_test
