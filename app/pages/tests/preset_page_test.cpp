// The sound-preset page in the speaker page's preset frame and its own device access, against
// the real driver: the list built from the driver's presets, the user's choices written back by
// the poll, the drop-down closed when the driver changes under it, ticks without data, names.
#include "audio/core.h"
#include "common/effect_keys.h"
#include "effect_pages_fixture.h"
#include "sim/audio.h"

namespace preset_page_test {
namespace {

using namespace MarlowSyStore;
using namespace page_harness;
using namespace effect_pages_fixture;
using winrt::Windows::Foundation::AsyncStatus;
using winrt::Windows::Foundation::IAsyncOperation;

// Writes one seeded effect value of the speaker endpoints before the driver starts.
void SeedRender(PROPERTYKEY const& key, PROPVARIANT const& value) {
    for (auto const& endpoint : sim::codec_notebook_effect_endpoints(eRender))
        ASSERT_EQ(win32::audio::write_effect(endpoint, key, value, true), S_OK);
}
void SeedWord(PROPERTYKEY const& key, DWORD word) {
    PROPVARIANT pv;
    PropVariantInit(&pv);
    pv.vt = VT_UI4;
    pv.ulVal = word;
    SeedRender(key, pv);
}
void SeedText(PROPERTYKEY const& key, std::u16string text) {
    PROPVARIANT pv;
    PropVariantInit(&pv);
    pv.vt = VT_LPWSTR;
    pv.pwszVal = text.data();
    SeedRender(key, pv);
}

// A 130-byte name answer from UTF-16 units (zero-filled behind them).
std::vector<std::uint8_t> NameBytes(std::u16string const& units) {
    std::vector<std::uint8_t> bytes(CCustomDeviceAccess::MaxSSOPathSize * 2, 0);
    for (std::size_t i = 0; i < units.size() && i < CCustomDeviceAccess::MaxSSOPathSize; ++i) {
        bytes[i * 2] = static_cast<std::uint8_t>(units[i]);
        bytes[i * 2 + 1] = static_cast<std::uint8_t>(units[i] >> 8);
    }
    return bytes;
}

// What a notebook's presets are when the driver starts: the names of slots 1 on (slot 0 is the
// factory's "Default"), the current slot, the DEQ effect.
struct Presets {
    std::vector<std::u16string> names;
    DWORD spot = 0;
    DWORD deq = 1;
};

class PageSpPreset : public EffectPages {
protected:
    // The speaker page at generation 7 with its preset frame. The factory's speaker function
    // (0xA) has bit 3, with which the preset page never polls: the speaker page brings the
    // words of a notebook without it (at generation 7 it reads no function word itself).
    void Open(Presets presets, std::uint32_t function = 0x2) {
        Start({7, 0xA, 2, 0xF}, true, [&] {
            for (std::size_t i = 0; i < presets.names.size(); ++i)
                SeedText(PKEY_MSY_SSOSettingString(static_cast<DWORD>(i + 1)), presets.names[i]);
            SeedWord(PKEY_MSY_SSOSpot, presets.spot);
            SeedWord(PKEY_MSY_DEQEffect, presets.deq);
        });
        caps.function = function;
        sp = Show<MainPage_SP>();
        ASSERT_TRUE(sp);
        sso = sp->SSOFrame();
        ASSERT_TRUE(sso) << "the preset frame holds no preset page";
        tickOver = [this] { return relay.InFlight() == 0 && !sp->m_IsTimerCalled && !sso->m_IsTimerCalled; };
        Settle([&] { return sso->m_bIsInitialized || (function & 0x8); });
        // The speaker effect on (this notebook's driver starts with it off); the speaker page tells
        // the preset page its power once the preset page has read the driver.
        Tick();
        if (sp->PowerChkbx->IsChecked() != true) {
            ASSERT_TRUE(soundry::xaml::user::click(sp->PowerChkbx));
            SettleSent(IOCTL_MSY_SET_ALL_SP, 1);
        }
        for (int i = 0; i < 3; ++i) Tick();
        relay.ClearLog();
    }
    std::vector<std::string> Names() const {
        std::vector<std::string> out;
        for (auto const& item : sso->location_list->current_items()) out.push_back(sso->location_list->display_text(item));
        return out;
    }
    std::uint32_t DriverWord(std::uint32_t code) const { return WordAt(Direct(code, {}, 4), 0); }
    std::shared_ptr<Soundry_SSO> sso;
};

TEST_F(PageSpPreset, OnePresetListsNothingAndDisablesBoth) {
    Open({});
    EXPECT_TRUE(Names().empty());
    EXPECT_FALSE(Enabled("location_list"));
    EXPECT_FALSE(sso->PowerChkbx->IsEnabled());
    EXPECT_EQ(sso->m_SSOSettingCount, 1);
    // Nothing to write back: the driver's preset 0 is what the empty list stands for.
    Tick();
    EXPECT_EQ(relay.Count(IOCTL_MSY_SY_SET_SSO_SETTING_NO), 0u);
    EXPECT_EQ(relay.Count(IOCTL_MSY_SY_SET_DEQ_EFFECT), 0u);
}

TEST_F(PageSpPreset, ThreePresetsShowTwoNamesWithTheActiveOneSelected) {
    Open({{u"Concert", u"Studio"}, 2});
    EXPECT_EQ(Names(), (std::vector<std::string>{"Concert", "Studio"}));
    EXPECT_EQ(sso->location_list->SelectedIndex(), 1);
    EXPECT_TRUE(sso->location_list->IsEnabled());
    EXPECT_TRUE(sso->PowerChkbx->IsEnabled());
    EXPECT_EQ(sso->PowerChkbx->IsChecked(), true);
    EXPECT_TRUE(Visible("btn_power_on"));
    Tick();
    EXPECT_EQ(relay.Count(IOCTL_MSY_SY_SET_SSO_SETTING_NO), 0u) << "the driver's own choice is not written back";
}

TEST_F(PageSpPreset, AChoiceIsSentOnTheNextTickAsItsPresetNumber) {
    Open({{u"Concert", u"Studio"}, 2});
    ASSERT_TRUE(soundry::xaml::user::select(sso->location_list, 0));
    Settle(nullptr);
    EXPECT_EQ(relay.Count(IOCTL_MSY_SY_SET_SSO_SETTING_NO), 0u) << "sent by the handler";
    Tick();
    const auto sent = Sent(IOCTL_MSY_SY_SET_SSO_SETTING_NO);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload, Words({1}));
    EXPECT_EQ(DriverWord(IOCTL_MSY_SY_GET_SSO_SETTING_NO), 1u);
    // Until a tick sees the driver's new preset, both wait disabled; then they come back.
    EXPECT_FALSE(sso->location_list->IsEnabled());
    Tick();
    EXPECT_EQ(sso->location_list->SelectedIndex(), 0);
    EXPECT_TRUE(sso->location_list->IsEnabled());
    EXPECT_EQ(relay.Count(IOCTL_MSY_SY_SET_SSO_SETTING_NO), 1u);
}

TEST_F(PageSpPreset, TheDeqToggleIsSentOnTheNextTick) {
    Open({{u"Concert", u"Studio"}, 2});
    // Both pages have a PowerChkbx: the preset page's own.
    ASSERT_TRUE(soundry::xaml::user::click(sso->PowerChkbx));
    Settle(nullptr);
    EXPECT_EQ(relay.Count(IOCTL_MSY_SY_SET_DEQ_EFFECT), 0u);
    EXPECT_TRUE(Visible("btn_power_hi")) << "drawn off and highlighted under the pointer";
    Tick();
    const auto sent = Sent(IOCTL_MSY_SY_SET_DEQ_EFFECT);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload, Words({0}));
    EXPECT_EQ(DriverWord(IOCTL_MSY_SY_GET_DEQ_EFFECT), 0u);
    Tick();
    EXPECT_EQ(sso->m_DEQEffectOn, 0);
    EXPECT_FALSE(sso->location_list->IsEnabled()) << "the list follows the DEQ effect";
}

TEST_F(PageSpPreset, TheDropDownOpenWhileTheDriverChangesIsClosedAndBothDisabled) {
    Open({{u"Concert", u"Studio"}, 2});
    // What the page has done when it closes the drop-down: both disabled, the list not rebuilt.
    struct AtClose {
        bool seen = false, toggle = true, list = true;
        std::size_t names = 0;
    };
    auto atClose = std::make_shared<AtClose>();
    const auto token = sso->location_list->DropDownClosed([this, atClose](auto const&, auto const&) {
        *atClose = {true, sso->PowerChkbx->IsEnabled(), sso->location_list->IsEnabled(), relay.Count(IOCTL_MSY_SY_GET_SSO_SETTING_STRING)};
    });
    sso->location_list->IsDropDownOpen(true);
    relay.Rewrite(IOCTL_MSY_SY_GET_SSO_SETTING_NO, Reply::Words({1}));
    Tick();
    sso->location_list->DropDownClosed(token);
    EXPECT_FALSE(sso->location_list->IsDropDownOpen());
    EXPECT_TRUE(atClose->seen);
    EXPECT_FALSE(atClose->toggle);
    EXPECT_FALSE(atClose->list);
    EXPECT_EQ(atClose->names, 0u) << "the list is rebuilt by the next tick";
    Tick();
    EXPECT_EQ(sso->location_list->SelectedIndex(), 0);
    EXPECT_TRUE(sso->location_list->IsEnabled());
    EXPECT_TRUE(sso->PowerChkbx->IsEnabled());
}

TEST_F(PageSpPreset, TheSpeakerEffectOffShowsThePowerOffLookAndDisablesBoth) {
    Open({{u"Concert", u"Studio"}, 2});
    ASSERT_EQ(sp->PowerChkbx->IsChecked(), true);
    ASSERT_TRUE(soundry::xaml::user::click(sp->PowerChkbx));
    SettleSent(IOCTL_MSY_SET_ALL_SP, 1);
    EXPECT_FALSE(sso->m_IsSyPowerSPOn);
    EXPECT_FALSE(sso->location_list->IsEnabled());
    EXPECT_FALSE(sso->PowerChkbx->IsEnabled());
    EXPECT_TRUE(Visible("btn_power_poff"));
    EXPECT_TRUE(Visible("img_name_sso_poff"));
    EXPECT_TRUE(Visible("location_text_off"));
}

struct NoDataCase {
    const char* name;
    std::uint32_t code;
    Reply reply;
};
void PrintTo(NoDataCase const& c, std::ostream* os) { *os << c.name; }

class PageSpPresetNoData : public PageSpPreset, public ::testing::WithParamInterface<NoDataCase> {};

TEST_P(PageSpPresetNoData, ATickWithoutDataChangesNothingAndWritesNothing) {
    Open({{u"Concert", u"Studio"}, 2});
    // A choice waits to be written back.
    ASSERT_TRUE(soundry::xaml::user::select(sso->location_list, 0));
    relay.Rewrite(GetParam().code, GetParam().reply);
    Tick();
    Tick();
    EXPECT_EQ(relay.Count(IOCTL_MSY_SY_SET_SSO_SETTING_NO), 0u);
    EXPECT_EQ(relay.Count(IOCTL_MSY_SY_GET_SSO_SETTING_STRING), 0u);
    EXPECT_EQ(Names(), (std::vector<std::string>{"Concert", "Studio"}));
    EXPECT_TRUE(sso->location_list->IsEnabled());
    // With data again the choice goes out.
    relay.ClearRewrites();
    Tick();
    EXPECT_EQ(Sent(IOCTL_MSY_SY_SET_SSO_SETTING_NO).size(), 1u);
    EXPECT_TRUE(unhandled.empty());
}

INSTANTIATE_TEST_SUITE_P(PageSp, PageSpPresetNoData,
                         ::testing::Values(NoDataCase{"countNegative", IOCTL_MSY_SY_GET_SSO_SETTING_CNT, Reply::Words({0xFFFFFFFF})},
                                           NoDataCase{"numberNegative", IOCTL_MSY_SY_GET_SSO_SETTING_NO, Reply::Words({0xFFFFFFFF})},
                                           NoDataCase{"deqNegative", IOCTL_MSY_SY_GET_DEQ_EFFECT, Reply::Words({0x80000000})},
                                           NoDataCase{"countFailed", IOCTL_MSY_SY_GET_SSO_SETTING_CNT, Reply::Failure()},
                                           NoDataCase{"deqFailed", IOCTL_MSY_SY_GET_DEQ_EFFECT, Reply::Failure()},
                                           // More presets than the driver has slots: no name loop of that length.
                                           NoDataCase{"countBeyondTheSlots", IOCTL_MSY_SY_GET_SSO_SETTING_CNT, Reply::Words({0x7FFFFFFF})}),
                         [](auto const& info) { return std::string(info.param.name); });

TEST_F(PageSpPreset, NamesComeWholeCutAtTheirEndOrEmptyWhenTheirRequestFails) {
    const std::u16string full(CCustomDeviceAccess::MaxSSOPathSize, u'n');
    Open({{u"One", u"Two", u"Three", u"Four"}, 1});
    relay.Rewrite(IOCTL_MSY_SY_GET_SSO_SETTING_STRING, Words({1}), Reply::Bytes(NameBytes(full)));
    relay.Rewrite(IOCTL_MSY_SY_GET_SSO_SETTING_STRING, Words({2}), Reply::Failure());
    relay.Rewrite(IOCTL_MSY_SY_GET_SSO_SETTING_STRING, Words({3}), Reply::Bytes(NameBytes(std::u16string(u"Cut\0Tail", 8))));
    relay.Rewrite(IOCTL_MSY_SY_GET_SSO_SETTING_STRING, Words({4}), Reply::Bytes(NameBytes(u"a\xD800" u"b")));
    // The driver's preset changes, so the list is built again.
    relay.Rewrite(IOCTL_MSY_SY_GET_SSO_SETTING_NO, Reply::Words({3}));
    Tick();
    EXPECT_EQ(Names(), (std::vector<std::string>{std::string(full.size(), 'n'), "", "Cut", "a\xEF\xBF\xBD" "b"}));
    EXPECT_EQ(sso->location_list->SelectedIndex(), 2);
    EXPECT_TRUE(unhandled.empty());
}

TEST_F(PageSpPreset, WithTheFactorysSpeakerFunctionThePageNeverPolls) {
    Open({{u"Concert", u"Studio"}, 2}, 0xA);
    Tick();
    Tick();
    for (const std::uint32_t code : {IOCTL_MSY_SY_GET_SSO_SETTING_CNT, IOCTL_MSY_SY_GET_SSO_SETTING_NO, IOCTL_MSY_SY_GET_DEQ_EFFECT})
        EXPECT_EQ(relay.Count(code), 0u);
    EXPECT_FALSE(sso->m_bIsInitialized);
    EXPECT_TRUE(Names().empty());
}

// ---- The device access on its own ----------------------------------------------------------------

class PageSpDeviceAccess : public EffectPages {
protected:
    // Runs one of the access's operations on the UI thread to its end.
    template <class T>
    T Await(IAsyncOperation<T> operation) {
        Settle([&] { return operation.Status() != AsyncStatus::Started; });
        EXPECT_EQ(operation.Status(), AsyncStatus::Completed);
        return operation.GetResults();
    }
    struct Results {
        std::int32_t count, no, deq;
        winrt::hstring name;
        bool setNo, setDeq;
    };
    Results All() {
        return {Await(CCustomDeviceAccess::GetSSOSettingCount()), Await(CCustomDeviceAccess::GetSSOSettingNo()),
                Await(CCustomDeviceAccess::GetDEQEffect()),       Await(CCustomDeviceAccess::GetSSOSettingString(0)),
                Await(CCustomDeviceAccess::SetSSOSettingNo(0)),   Await(CCustomDeviceAccess::SetDEQEffect(0))};
    }
    static void ExpectDefaults(Results const& r) {
        EXPECT_EQ(r.count, -1);
        EXPECT_EQ(r.no, -1);
        EXPECT_EQ(r.deq, -1);
        EXPECT_TRUE(r.name.empty());
        EXPECT_FALSE(r.setNo);
        EXPECT_FALSE(r.setDeq);
    }
};

TEST_F(PageSpDeviceAccess, WithoutADeviceEveryOperationGivesItsDefault) {
    Start({}, true, nullptr, false);
    EXPECT_TRUE(Await(CCustomDeviceAccess::CreateDeviceAccessInstance()));
    EXPECT_FALSE(CCustomDeviceAccess::m_CustomDevice);
    ExpectDefaults(All());
    EXPECT_TRUE(relay.Log().empty());
    EXPECT_TRUE(unhandled.empty());
}

TEST_F(PageSpDeviceAccess, ASecondCreateAfterOneThatFoundNothingSearchesNoMore) {
    Start();
    // The first search runs before the bridge's connection reaches the access.
    const auto connection = App_Connection::Get(ConnectionSlot::CCustomDeviceAccess);
    ASSERT_TRUE(connection);
    App_Connection::SetAll(nullptr);
    EXPECT_TRUE(Await(CCustomDeviceAccess::CreateDeviceAccessInstance()));
    App_Connection::SetAll(connection);
    EXPECT_TRUE(Await(CCustomDeviceAccess::CreateDeviceAccessInstance()));
    EXPECT_FALSE(CCustomDeviceAccess::m_CustomDevice);
    ExpectDefaults(All());
    EXPECT_TRUE(relay.Log().empty());
}

TEST_F(PageSpDeviceAccess, WithTheDeviceTheDriversAnswersAndFailuresAsDefaults) {
    Start();
    EXPECT_TRUE(Await(CCustomDeviceAccess::CreateDeviceAccessInstance()));
    ASSERT_TRUE(CCustomDeviceAccess::m_CustomDevice);
    EXPECT_EQ(Await(CCustomDeviceAccess::GetSSOSettingCount()), 1);
    EXPECT_EQ(Await(CCustomDeviceAccess::GetSSOSettingNo()), 0);
    EXPECT_EQ(Await(CCustomDeviceAccess::GetSSOSettingString(0)), winrt::hstring(u"Default"));
    EXPECT_TRUE(Await(CCustomDeviceAccess::SetDEQEffect(1)));
    EXPECT_EQ(Await(CCustomDeviceAccess::GetDEQEffect()), 1);
    EXPECT_EQ(Sent(IOCTL_MSY_SY_SET_DEQ_EFFECT).at(0).payload, Words({1}));
    for (const std::uint32_t code : {IOCTL_MSY_SY_GET_SSO_SETTING_CNT, IOCTL_MSY_SY_GET_SSO_SETTING_NO, IOCTL_MSY_SY_GET_DEQ_EFFECT,
                                     IOCTL_MSY_SY_GET_SSO_SETTING_STRING, IOCTL_MSY_SY_SET_SSO_SETTING_NO, IOCTL_MSY_SY_SET_DEQ_EFFECT})
        relay.Rewrite(code, Reply::Failure());
    ExpectDefaults(All());
    EXPECT_TRUE(unhandled.empty());
}

}  // namespace
}  // namespace preset_page_test
