// The effect-settings service, driven as the device host and the driver drive it: its state
// variables and puts, its actions and events, the sound-preset and pairing actions and the
// driver's host-side setters.
#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "synet_support.h"
#include "win32/clock.h"

namespace synet_test {
namespace {

using S = ISyRemoteService;

constexpr const char16_t* kModes[] = {u"Music", u"TV", u"Cinema", u"Live", u"Sports"};
constexpr const char16_t* kParams[] = {u"ADV", u"CLV", u"S3D"};

// A speaker or headphone block as SetAllSP / SetAllHP take it: fresh values by default.
struct Block {
    ULONG mode = 0;
    std::array<ULONG, 15> levels = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    ULONG hp_type = 0;
    ULONG power = 0;
};
template <std::size_t N, class T, class F>
HRESULT spread(const std::array<T, N>& values, F&& f) {
    return [&]<std::size_t... k>(std::index_sequence<k...>) {
        return f(values[k]...);
    }(std::make_index_sequence<N>{});
}
HRESULT set_all_sp(S* s, const Block& b) {
    return spread(b.levels, [&](auto... l) { return s->SetAllSP(b.mode, l..., b.power); });
}
HRESULT set_all_sp_int(S* s, const Block& b) {
    return spread(b.levels, [&](auto... l) { return s->SetAllSPInt(b.mode, l..., b.power); });
}
HRESULT set_all_hp(S* s, const Block& b) {
    return spread(b.levels,
                  [&](auto... l) { return s->SetAllHP(b.mode, l..., b.hp_type, b.power); });
}
HRESULT set_all_hp_int(S* s, const Block& b) {
    return spread(b.levels,
                  [&](auto... l) { return s->SetAllHPInt(b.mode, l..., b.hp_type, b.power); });
}

// The 37 sound-preset measurement parameters.
struct SSOParams {
    FLOAT gain_min = 0, gain_max = 0;
    ULONG freq_low = 0, freq_high = 0;
    FLOAT analyze_low = 0, analyze_high = 0;
    ULONG reverve_cut = 0;
    std::array<FLOAT, 30> targets{};
    bool operator==(const SSOParams&) const = default;
};
HRESULT get_sso_param(S* s, SSOParams& p) {
    std::array<FLOAT*, 30> targets;
    for (std::size_t i = 0; i < 30; ++i) targets[i] = &p.targets[i];
    return spread(targets, [&](auto... t) {
        return s->GetSSOParam(&p.gain_min, &p.gain_max, &p.freq_low, &p.freq_high,
                              &p.analyze_low, &p.analyze_high, &p.reverve_cut, t...);
    });
}
HRESULT set_sso_param_int(S* s, const SSOParams& p) {
    return spread(p.targets, [&](auto... t) {
        return s->SetSSOParamInt(p.gain_min, p.gain_max, p.freq_low, p.freq_high, p.analyze_low,
                                 p.analyze_high, p.reverve_cut, t...);
    });
}

// SetAllSSO's value names in parameter order (after the setting text).
std::vector<std::string> sso_value_names() {
    std::vector<std::string> names;
    for (const char* side : {"L", "R"})
        for (int band = 0; band < 10; ++band)
            for (const char* part : {"Freq", "Gain", "Q"})
                names.push_back("B" + std::to_string(band) + side + part);
    for (const char* name : {"PreGain", "PostGainL", "PostGainR", "OutDelayL", "OutDelayR"})
        names.push_back(name);
    return names;
}

class SyRemote : public ServiceTest<ISyRemoteService> {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        start(remote::kSyRemoteService, IID_ISyRemoteService, DIID__ISyRemoteServiceEvents);
    }
    void clear() {
        host->changes.clear();
        driver->events.clear();
    }
    // A state variable read by name through IDispatch, as the device host reads it.
    CComVariant read(const std::u16string& name) {
        CComVariant value;
        EXPECT_EQ(call_by_name(target, name.c_str(), DISPATCH_PROPERTYGET, {}, &value), S_OK)
            << narrow(name);
        return value;
    }
    HRESULT put(const std::u16string& name, ULONG value) {
        return call_by_name(target, name.c_str(), DISPATCH_PROPERTYPUT, {CComVariant(value)});
    }
    ULONG level(ULONG device, ULONG mode, ULONG param) {
        ULONG value = 0xDEAD;
        EXPECT_EQ(target->GetSyLevel(device, mode, param, &value), S_OK);
        return value;
    }
};

// --- State variables ---------------------------------------------------------------------------

TEST_F(SyRemote, AFreshServiceReadsItsInitialValues) {
    std::vector<std::pair<std::u16string, std::string>> expected = {
        {u"Sy_Device", "UI4 0"}, {u"Sy_SP_Mode", "UI4 0"}, {u"Sy_HP_Mode", "UI4 0"},
        {u"Sy_HP_Sel", "UI4 0"}, {u"Sy_ISP_Mode", "UI4 0"}};
    for (const char16_t* device : {u"SP", u"HP"})
        for (const char16_t* mode : kModes)
            for (const char16_t* param : kParams)
                expected.push_back({std::u16string(u"Sy_") + device + u"_" + mode + u"_Level_" +
                                        param,
                                    "UI4 1"});
    for (const char16_t* name :
         {u"Sy_SP_Power", u"Sy_HP_Power", u"Sy_HPType", u"Sy_SPPlug", u"Sy_HPPlug"})
        expected.push_back({name, "UI4 0"});
    expected.push_back({u"Sy_OutputDevice", "UI4 1"});
    expected.push_back({u"Sy_SP_SoundEffect", "UI4 0"});
    expected.push_back({u"Sy_HP_SoundEffect", "UI4 0"});
    for (const char16_t* name : {u"Sy_ISP_Proom_Level_ADV", u"Sy_ISP_Proom_Level_VD",
                                 u"Sy_ISP_Lroom_Level_ADV", u"Sy_ISP_Lroom_Level_VD"})
        expected.push_back({name, "UI4 1"});
    expected.push_back({u"Sy_SSO_Setting_Count", "UI4 0"});
    expected.push_back({u"Sy_SSO_Setting_No", "UI4 0"});
    expected.push_back({u"Sy_SSO_Setting_String", "BSTR SSO Off"});
    expected.push_back({u"Sy_SSO_Power", "UI4 0"});
    expected.push_back({u"Sy_Module_Version", "UI4 0"});
    expected.push_back({u"VelPlayer_Version", "UI4 0"});
    expected.push_back({u"Sy_PairedDevice", "BSTR 02:00:00:00:00:00"});
    expected.push_back({u"Sy_Pairing", "UI4 0"});
    expected.push_back({u"Sy_Ulong_Dummy", "UI4 0"});
    ASSERT_EQ(expected.size(), 56u);  // and Sy_Float_Dummy
    for (const auto& [name, value] : expected) EXPECT_EQ(describe(read(name)), value) << narrow(name);

    const CComVariant dummy = read(u"Sy_Float_Dummy");
    ASSERT_EQ(dummy.vt, VT_R4);
    EXPECT_EQ(dummy.fltVal, 1.2345679f);

    SSOParams params;
    ASSERT_EQ(get_sso_param(target, params), S_OK);
    SSOParams initial{-4.0f, 3.0f, 8, 0, 300.0f, 1000.0f, 1, {}};
    initial.targets.fill(-65.0f);
    EXPECT_EQ(params, initial);
    EXPECT_TRUE(host->changes.empty());
    EXPECT_TRUE(driver->events.empty());
}

TEST_F(SyRemote, APropertyGetWithoutAPlaceForTheValueIsRefused) {
    EXPECT_EQ(target->get_Sy_Device(nullptr), E_INVALIDARG);
    EXPECT_EQ(target->get_Sy_SSO_Setting_String(nullptr), E_INVALIDARG);
    EXPECT_EQ(target->get_Sy_PairedDevice(nullptr), E_INVALIDARG);
    EXPECT_EQ(target->get_Sy_Float_Dummy(nullptr), E_INVALIDARG);
}

// Every put: the value above its range is refused with nothing sent; an in-range new value is
// stored, announced and handed to the driver; the same value again does nothing.
TEST_F(SyRemote, EveryPutChecksItsRangeAndAnnouncesARealChange) {
    struct Put {
        std::u16string name;
        ULONG refused;
        ULONG value;
        DISPID dispid;
        std::string event;  // what the driver receives; empty: nothing
    };
    std::vector<Put> puts = {
        {u"Sy_SP_Mode", 5, 4, 2, "2(I4 0, I4 4)"},
        {u"Sy_HP_Mode", 5, 3, 3, "2(I4 1, I4 3)"},
        {u"Sy_HP_Sel", 2, 1, 4, "3(I4 1)"},
        {u"Sy_ISP_Mode", 2, 1, 5, "4(I4 1)"},
        {u"Sy_SP_Power", 2, 1, 36, "6(I4 0, I4 1)"},
        {u"Sy_HP_Power", 2, 1, 37, "6(I4 1, I4 1)"},
        {u"Sy_HPType", 2, 1, 38, "7(I4 1)"},
        {u"Sy_SP_SoundEffect", 2, 1, 42, ""},
        {u"Sy_HP_SoundEffect", 2, 1, 43, ""},
        {u"Sy_ISP_Proom_Level_ADV", 9, 8, 44, "8(I4 0, I4 0, I4 8)"},
        {u"Sy_ISP_Proom_Level_VD", 9, 2, 45, "8(I4 0, I4 1, I4 2)"},
        {u"Sy_ISP_Lroom_Level_ADV", 9, 3, 46, "8(I4 1, I4 0, I4 3)"},
        {u"Sy_ISP_Lroom_Level_VD", 9, 0, 47, "8(I4 1, I4 1, I4 0)"},
        {u"Sy_SSO_Power", 2, 1, 51, "26(I4 1)"},
    };
    for (int device = 0; device < 2; ++device)
        for (int mode = 0; mode < 5; ++mode)
            for (int param = 0; param < 3; ++param) {
                ULONG value = static_cast<ULONG>(3 * mode + param) % 8;
                if (value == 1) value = 8;  // every level starts at 1
                puts.push_back({std::u16string(u"Sy_") + (device ? u"HP" : u"SP") + u"_" +
                                    kModes[mode] + u"_Level_" + kParams[param],
                                9, value, (device ? 21 : 6) + 3 * mode + param,
                                "5(I4 " + std::to_string(device) + ", I4 " +
                                    std::to_string(mode) + ", I4 " + std::to_string(param) +
                                    ", I4 " + std::to_string(value) + ")"});
            }
    ASSERT_EQ(puts.size(), 44u);
    for (const Put& p : puts) {
        SCOPED_TRACE(narrow(p.name));
        const std::string before = describe(read(p.name));
        clear();
        EXPECT_EQ(put(p.name, p.refused), E_INVALIDARG);
        EXPECT_EQ(describe(read(p.name)), before);
        EXPECT_TRUE(host->changes.empty());
        EXPECT_TRUE(driver->events.empty());

        EXPECT_EQ(put(p.name, p.value), S_OK);
        EXPECT_EQ(describe(read(p.name)), "UI4 " + std::to_string(p.value));
        EXPECT_EQ(host->changes, std::vector<DISPID>{p.dispid});
        EXPECT_EQ(driver->texts(),
                  p.event.empty() ? std::vector<std::string>{} : std::vector{p.event});

        clear();
        EXPECT_EQ(put(p.name, p.value), S_OK);
        EXPECT_TRUE(host->changes.empty());
        EXPECT_TRUE(driver->events.empty());
    }
}

TEST_F(SyRemote, ARefusedEventIsThePutsResultAfterTheChangeWasStoredAndAnnounced) {
    run({
        {"mode", [](S* s) { return s->put_Sy_SP_Mode(4); }, E_ACCESSDENIED, {2},
         {"2(I4 0, I4 4)"}, E_ACCESSDENIED},
        // The sound-preset power switch succeeds whatever the driver answers.
        {"sso power", [](S* s) { return s->SetSSOPower(1); }, S_OK, {51}, {"26(I4 1)"}, E_FAIL},
    });
    EXPECT_EQ(number(&S::get_Sy_SP_Mode), 4u);
}

TEST_F(SyRemote, WithNoDeviceHostSinkAChangeIsStillStoredAndHandedOn) {
    CComPtr<IUPnPEventSource> source;
    ASSERT_EQ(target->QueryInterface(IID_IUPnPEventSource, reinterpret_cast<void**>(&source)), S_OK);
    ASSERT_EQ(source->Unadvise(host), S_OK);
    EXPECT_EQ(target->SetSyMode(1, 2), S_OK);
    EXPECT_EQ(driver->texts(), std::vector<std::string>{"2(I4 1, I4 2)"});
    EXPECT_EQ(number(&S::get_Sy_HP_Mode), 2u);
    EXPECT_TRUE(host->changes.empty());
}

// --- Actions -----------------------------------------------------------------------------------

TEST_F(SyRemote, SingleValueActionsCheckTheirArgumentsAndChangeByTheRule) {
    run({
        {"device 2", [](S* s) { return s->SetSyDevice(2); }, E_INVALIDARG, {}, {}},
        {"device 1", [](S* s) { return s->SetSyDevice(1); }, S_OK, {1}, {"1(I4 1)"}},
        {"mode device 2", [](S* s) { return s->SetSyMode(2, 0); }, E_INVALIDARG, {}, {}},
        {"mode 5", [](S* s) { return s->SetSyMode(0, 5); }, E_INVALIDARG, {}, {}},
        {"mode", [](S* s) { return s->SetSyMode(0, 4); }, S_OK, {2}, {"2(I4 0, I4 4)"}},
        {"mode again", [](S* s) { return s->SetSyMode(0, 4); }, S_OK, {}, {}},
        {"hp sel 2", [](S* s) { return s->SetSyHPSel(2); }, E_INVALIDARG, {}, {}},
        {"hp sel", [](S* s) { return s->SetSyHPSel(1); }, S_OK, {4}, {"3(I4 1)"}},
        {"level param 3", [](S* s) { return s->SetSyLevel(0, 0, 3, 0); }, E_INVALIDARG, {}, {}},
        {"level 9", [](S* s) { return s->SetSyLevel(1, 4, 2, 9); }, E_INVALIDARG, {}, {}},
        {"level", [](S* s) { return s->SetSyLevel(1, 4, 2, 6); }, S_OK, {35},
         {"5(I4 1, I4 4, I4 2, I4 6)"}},
        {"isp level room 2", [](S* s) { return s->SetSyISPLevel(2, 0, 0); }, E_INVALIDARG, {}, {}},
        {"isp level param 2", [](S* s) { return s->SetSyISPLevel(0, 2, 0); }, E_INVALIDARG, {},
         {}},
        {"isp level", [](S* s) { return s->SetSyISPLevel(1, 0, 5); }, S_OK, {46},
         {"8(I4 1, I4 0, I4 5)"}},
        {"hp type", [](S* s) { return s->SetSyHPType(1); }, S_OK, {38}, {"7(I4 1)"}},
        {"isp mode 2", [](S* s) { return s->SetSyISPMode(2); }, E_INVALIDARG, {}, {}},
        {"isp mode", [](S* s) { return s->SetSyISPMode(1); }, S_OK, {5}, {"4(I4 1)"}},
        {"power device 2", [](S* s) { return s->SetSyPower(2, 1); }, E_INVALIDARG, {}, {}},
        {"power", [](S* s) { return s->SetSyPower(1, 1); }, S_OK, {37}, {"6(I4 1, I4 1)"}},
    });
}

TEST_F(SyRemote, ResetsOnlyPassTheRequestOn) {
    run({
        {"sp 5", [](S* s) { return s->ResetSP(5); }, E_INVALIDARG, {}, {}},
        {"sp 4", [](S* s) { return s->ResetSP(4); }, E_FAIL, {}, {"9(I4 4)"}, E_FAIL},
        {"hp type 2", [](S* s) { return s->ResetHP(0, 2); }, E_INVALIDARG, {}, {}},
        {"hp", [](S* s) { return s->ResetHP(4, 1); }, S_OK, {}, {"10(I4 4, I4 1)"}},
        {"isp 2", [](S* s) { return s->ResetISP(2); }, E_INVALIDARG, {}, {}},
        {"isp", [](S* s) { return s->ResetISP(1); }, S_OK, {}, {"11(I4 1)"}},
    });
    EXPECT_EQ(number(&S::get_Sy_SP_Mode), 0u);
    EXPECT_EQ(number(&S::get_Sy_HPType), 0u);
}

TEST_F(SyRemote, ABlockActionAnnouncesOnlyWhatReallyChanged) {
    Block cinema_clv;
    cinema_clv.levels[7] = 5;
    Block bad_level;
    bad_level.levels[14] = 9;
    Block bad_power;
    bad_power.power = 2;
    run({
        {"unchanged", [](S* s) { return set_all_sp(s, Block{}); }, S_OK, {}, {}},
        {"level 9", [&](S* s) { return set_all_sp(s, bad_level); }, E_INVALIDARG, {}, {}},
        {"power 2", [&](S* s) { return set_all_sp(s, bad_power); }, E_INVALIDARG, {}, {}},
        {"cinema clv", [&](S* s) { return set_all_sp(s, cinema_clv); }, S_OK, {13},
         {"5(I4 0, I4 2, I4 1, I4 5)"}},
    });
    EXPECT_EQ(level(0, 2, 1), 5u);
}

TEST_F(SyRemote, SetAllHPChangesPowerThenModeThenLevelsEachAnnouncedBeforeItsEvent) {
    std::vector<std::string> order;
    host->on_change = [&](DISPID id) { order.push_back("host " + std::to_string(id)); };
    driver->on_event = [&](DISPID id, DISPPARAMS*) { order.push_back("driver " + std::to_string(id)); };
    Block block;
    block.mode = 3;
    block.levels[0] = 2;   // Music ADV
    block.levels[14] = 7;  // Sports S3D
    block.power = 1;
    run({{"block", [&](S* s) { return set_all_hp(s, block); }, S_OK, {37, 3, 21, 35},
          {"6(I4 1, I4 1)", "2(I4 1, I4 3)", "5(I4 1, I4 0, I4 0, I4 2)",
           "5(I4 1, I4 4, I4 2, I4 7)"}}});
    EXPECT_EQ(order, (std::vector<std::string>{"host 37", "driver 6", "host 3", "driver 2",
                                               "host 21", "driver 5", "host 35", "driver 5"}));
    EXPECT_EQ(number(&S::get_Sy_SP_Power), 0u);
}

TEST_F(SyRemote, ABlockActionEndsAtARefusedStepAndKeepsWhatWasDone) {
    Block block;
    block.mode = 2;
    block.hp_type = 1;
    block.power = 1;
    // The driver refuses the power: the type and the mode are not touched.
    run({{"refused", [&](S* s) { return set_all_hp(s, block); }, E_ACCESSDENIED, {37},
          {"6(I4 1, I4 1)"}, E_ACCESSDENIED}});
    EXPECT_EQ(number(&S::get_Sy_HP_Power), 1u);
    EXPECT_EQ(number(&S::get_Sy_HPType), 0u);
    EXPECT_EQ(number(&S::get_Sy_HP_Mode), 0u);
    // With the power already on, the next refusal is the type's.
    run({{"type refused", [&](S* s) { return set_all_hp(s, block); }, E_FAIL, {38}, {"7(I4 1)"},
          E_FAIL}});
    EXPECT_EQ(number(&S::get_Sy_HP_Mode), 0u);
    // The last event's outcome is the block's result.
    Block sp;
    sp.mode = 1;
    run({{"sp mode refused", [&](S* s) { return set_all_sp(s, sp); }, E_FAIL, {2},
          {"2(I4 0, I4 1)"}, E_FAIL}});
    EXPECT_EQ(number(&S::get_Sy_SP_Mode), 1u);
}

TEST_F(SyRemote, SetAllISPSwitchesTheHeadphonePower) {
    run({
        {"power 2", [](S* s) { return s->SetAllISP(0, 1, 1, 1, 1, 2); }, E_INVALIDARG, {}, {}},
        {"mode 2", [](S* s) { return s->SetAllISP(2, 1, 1, 1, 1, 0); }, E_INVALIDARG, {}, {}},
        {"level 9", [](S* s) { return s->SetAllISP(0, 1, 9, 1, 1, 0); }, E_INVALIDARG, {}, {}},
        {"unchanged", [](S* s) { return s->SetAllISP(0, 1, 1, 1, 1, 0); }, S_OK, {}, {}},
        {"all", [](S* s) { return s->SetAllISP(1, 1, 4, 1, 0, 1); }, S_OK, {37, 5, 45, 47},
         {"6(I4 1, I4 1)", "4(I4 1)", "8(I4 0, I4 1, I4 4)", "8(I4 1, I4 1, I4 0)"}},
    });
    EXPECT_EQ(number(&S::get_Sy_HP_Power), 1u);
    EXPECT_EQ(number(&S::get_Sy_SP_Power), 0u);
    ULONG v[6] = {9, 9, 9, 9, 9, 9};
    ASSERT_EQ(target->GetAllISP(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5]), S_OK);
    EXPECT_EQ(std::vector<ULONG>(v, v + 6), (std::vector<ULONG>{1, 1, 4, 1, 0, 1}));
}

TEST_F(SyRemote, ReadingActionsCheckTheirArgumentsAndWriteNothingOnARefusal) {
    ASSERT_EQ(target->SetSyLevelInt(0, 4, 2, 6), S_OK);
    ULONG value = 77;
    EXPECT_EQ(target->GetSyLevel(2, 0, 0, &value), E_INVALIDARG);
    EXPECT_EQ(target->GetSyLevel(0, 5, 0, &value), E_INVALIDARG);
    EXPECT_EQ(target->GetSyLevel(0, 0, 3, &value), E_INVALIDARG);
    EXPECT_EQ(target->GetSyLevel(0, 0, 0, nullptr), E_INVALIDARG);
    EXPECT_EQ(value, 77u);
    EXPECT_EQ(target->GetSyLevel(0, 4, 2, &value), S_OK);
    EXPECT_EQ(value, 6u);  // Sy_SP_Sports_Level_S3D
    EXPECT_EQ(target->GetSyISPLevel(2, 0, &value), E_INVALIDARG);
    EXPECT_EQ(target->GetSyISPLevel(0, 2, &value), E_INVALIDARG);
    EXPECT_EQ(target->GetSyISPLevel(1, 1, nullptr), E_INVALIDARG);

    Block hp;
    hp.mode = 4;
    hp.levels[5] = 3;
    hp.hp_type = 1;
    hp.power = 1;
    ASSERT_EQ(set_all_hp_int(target, hp), S_OK);
    std::array<ULONG, 18> out;
    out.fill(99);
    std::array<ULONG*, 18> places;
    for (std::size_t i = 0; i < 18; ++i) places[i] = &out[i];
    places[9] = nullptr;
    EXPECT_EQ(spread(places, [&](auto... p) { return target->GetAllHP(p...); }), E_INVALIDARG);
    for (std::size_t i = 0; i < 18; ++i) EXPECT_EQ(out[i], 99u) << i;
    places[9] = &out[9];
    EXPECT_EQ(spread(places, [&](auto... p) { return target->GetAllHP(p...); }), S_OK);
    EXPECT_EQ(out, (std::array<ULONG, 18>{4, 1, 1, 1, 1, 1, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}));

    std::array<ULONG, 17> sp;
    sp.fill(99);
    std::array<ULONG*, 17> sp_places;
    for (std::size_t i = 0; i < 17; ++i) sp_places[i] = &sp[i];
    EXPECT_EQ(spread(sp_places, [&](auto... p) { return target->GetAllSP(p...); }), S_OK);
    EXPECT_EQ(sp[15], 6u);
    EXPECT_EQ(sp[16], 0u);
    ULONG isp[6] = {9, 9, 9, 9, 9, 9};
    EXPECT_EQ(target->GetAllISP(&isp[0], &isp[1], &isp[2], nullptr, &isp[4], &isp[5]),
              E_INVALIDARG);
    EXPECT_EQ(isp[0], 9u);
}

// --- Pairing -----------------------------------------------------------------------------------

TEST_F(SyRemote, PairingRequestsByWhatIsStoredAndPending) {
    struct Case {
        const char* what;
        const char16_t* stored;
        bool pending;
        const char16_t* requested;
        HRESULT sink;
        HRESULT result;
        std::vector<DISPID> host;
        bool reaches_driver;
        ULONG pairing_after;
    };
    const char16_t* none = u"02:00:00:00:00:00";
    const std::vector<Case> cases = {
        {"any refused", none, false, u"ff:ff:ff:ff:ff:ff", S_OK, E_INVALIDARG, {}, false, 0},
        {"none refused", u"aa:bb:cc:dd:ee:01", false, u"02:00:00:00:00:00", S_OK, E_INVALIDARG,
         {}, false, 0},
        {"refused even when pending", none, true, u"ff:ff:ff:ff:ff:ff", S_OK, E_INVALIDARG, {},
         false, 1},
        {"already paired", u"aa:bb:cc:dd:ee:01", false, u"aa:bb:cc:dd:ee:01", S_OK, S_OK, {},
         false, 0},
        {"everybody accepted", u"ff:ff:ff:ff:ff:ff", false, u"aa:bb:cc:dd:ee:02", S_OK, S_OK, {},
         false, 0},
        {"already paired while pending", u"aa:bb:cc:dd:ee:01", true, u"aa:bb:cc:dd:ee:01", S_OK,
         S_OK, {}, false, 1},
        {"pending", none, true, u"aa:bb:cc:dd:ee:02", S_OK, E_ABORT, {}, false, 1},
        {"passed on", none, false, u"aa:bb:cc:dd:ee:02", S_OK, S_OK, {55}, true, 1},
        {"letter case counts", none, false, u"FF:FF:FF:FF:FF:FF", S_OK, S_OK, {55}, true, 1},
        {"another paired", u"aa:bb:cc:dd:ee:01", false, u"aa:bb:cc:dd:ee:02", S_OK, S_OK, {55},
         true, 1},
        {"refused by the driver", none, false, u"aa:bb:cc:dd:ee:02", E_ACCESSDENIED,
         E_ACCESSDENIED, {55, 55}, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(target->SetSyPairedDeviceInt(CComBSTR(c.stored)), S_OK);
        driver->outcome = S_OK;
        if (c.pending) {
            ASSERT_EQ(target->RequestSyPairing(CComBSTR(u"cc:cc:cc:cc:cc:cc"),
                                               CComBSTR(u"earlier")),
                      S_OK);
        }
        clear();
        driver->outcome = c.sink;
        EXPECT_EQ(target->RequestSyPairing(CComBSTR(c.requested), CComBSTR(u"phone")), c.result);
        EXPECT_EQ(host->changes, c.host);
        EXPECT_EQ(driver->texts(),
                  c.reaches_driver
                      ? std::vector<std::string>{"27(BSTR " + narrow(c.requested) + ", BSTR phone)"}
                      : std::vector<std::string>{});
        EXPECT_EQ(number(&S::get_Sy_Pairing), c.pairing_after);
        EXPECT_EQ(text(&S::get_Sy_PairedDevice), narrow(c.stored));
    }
}

TEST_F(SyRemote, TheDriverCompletesAPairingAndAnnouncesBothVariablesEveryTime) {
    ASSERT_EQ(target->RequestSyPairing(CComBSTR(u"aa:bb:cc:dd:ee:01"), CComBSTR(u"phone")), S_OK);
    run({
        {"completed", [](S* s) { return s->SetSyPairedDeviceInt(CComBSTR(u"aa:bb:cc:dd:ee:01")); },
         S_OK, {54, 55}, {}},
        {"same again", [](S* s) { return s->SetSyPairedDeviceInt(CComBSTR(u"aa:bb:cc:dd:ee:01")); },
         S_OK, {54, 55}, {}},
        {"paired asks again",
         [](S* s) { return s->RequestSyPairing(CComBSTR(u"aa:bb:cc:dd:ee:01"), CComBSTR(u"x")); },
         S_OK, {}, {}},
    });
    ULONG pairing = 9;
    CComBSTR device;
    EXPECT_EQ(target->GetSyPairedDevice(&pairing, &device), S_OK);
    EXPECT_EQ(pairing, 0u);
    EXPECT_EQ(narrow(device.m_str), "aa:bb:cc:dd:ee:01");
    // The device is read also when the flag cannot be.
    CComBSTR again;
    EXPECT_EQ(target->GetSyPairedDevice(nullptr, &again), E_INVALIDARG);
    EXPECT_EQ(narrow(again.m_str), "aa:bb:cc:dd:ee:01");
}

TEST_F(SyRemote, ARequestTheDriverLeavesUnansweredForAMinuteGivesWay) {
    win32::clock::VirtualClockScope virtual_time;
    ASSERT_EQ(target->RequestSyPairing(CComBSTR(u"aa:bb:cc:dd:ee:01"), CComBSTR(u"first")), S_OK);
    win32::clock::advance(std::chrono::seconds(60));
    clear();
    EXPECT_EQ(target->RequestSyPairing(CComBSTR(u"aa:bb:cc:dd:ee:02"), CComBSTR(u"second")),
              E_ABORT);
    win32::clock::advance(std::chrono::seconds(1));
    EXPECT_EQ(target->RequestSyPairing(CComBSTR(u"aa:bb:cc:dd:ee:02"), CComBSTR(u"second")), S_OK);
    EXPECT_EQ(host->changes, std::vector<DISPID>{55});
    EXPECT_EQ(driver->texts(), std::vector<std::string>{"27(BSTR aa:bb:cc:dd:ee:02, BSTR second)"});
    EXPECT_EQ(number(&S::get_Sy_Pairing), 1u);
    // The request that took its place holds off others again.
    EXPECT_EQ(target->RequestSyPairing(CComBSTR(u"aa:bb:cc:dd:ee:03"), CComBSTR(u"third")),
              E_ABORT);
}

TEST_F(SyRemote, ThePairingBelongsToTheClassAndANewObjectStartsItAgain) {
    ASSERT_EQ(target->RequestSyPairing(CComBSTR(u"aa:bb:cc:dd:ee:01"), CComBSTR(u"phone")), S_OK);
    auto another = [&] {
        CComPtr<IUPnPDeviceControl> device = start_device();
        CComPtr<IDispatch> d = device ? service_object(device, remote::kSyRemoteService) : nullptr;
        CComQIPtr<ISyRemoteService, &IID_ISyRemoteService> s(d);
        return s;
    };
    CComPtr<ISyRemoteService> second = another();
    ASSERT_TRUE(second);
    // The new object reset the pairing for every object.
    EXPECT_EQ(number(&S::get_Sy_Pairing), 0u);
    ASSERT_EQ(second->RequestSyPairing(CComBSTR(u"aa:bb:cc:dd:ee:02"), CComBSTR(u"tablet")), S_OK);
    EXPECT_EQ(target->RequestSyPairing(CComBSTR(u"aa:bb:cc:dd:ee:03"), CComBSTR(u"phone")),
              E_ABORT);
    ASSERT_EQ(second->SetSyPairedDeviceInt(CComBSTR(u"aa:bb:cc:dd:ee:02")), S_OK);
    EXPECT_EQ(text(&S::get_Sy_PairedDevice), "aa:bb:cc:dd:ee:02");
    EXPECT_EQ(number(&S::get_Sy_Pairing), 0u);
}

// --- Sound presets -----------------------------------------------------------------------------

TEST_F(SyRemote, SetAllSSOSpreadsItsValuesOverTenEventsInTheirGroups) {
    const std::vector<std::string> names = sso_value_names();
    ASSERT_EQ(names.size(), 65u);
    std::array<FLOAT, 65> values;
    std::map<std::string, FLOAT> by_name;
    for (std::size_t i = 0; i < 65; ++i) {
        values[i] = static_cast<FLOAT>(i) + 0.5f;
        by_name[names[i]] = values[i];
    }
    const std::vector<std::vector<std::string>> groups = {
        {"B9RGain", "B9RQ", "PreGain", "PostGainL", "PostGainR", "OutDelayL", "OutDelayR"},
        {"B7RFreq", "B7RGain", "B7RQ", "B8RFreq", "B8RGain", "B8RQ", "B9RFreq"},
        {"B4RQ", "B5RFreq", "B5RGain", "B5RQ", "B6RFreq", "B6RGain", "B6RQ"},
        {"B2RGain", "B2RQ", "B3RFreq", "B3RGain", "B3RQ", "B4RFreq", "B4RGain"},
        {"B0RFreq", "B0RGain", "B0RQ", "B1RFreq", "B1RGain", "B1RQ", "B2RFreq"},
        {"B7LQ", "B8LFreq", "B8LGain", "B8LQ", "B9LFreq", "B9LGain", "B9LQ"},
        {"B5LGain", "B5LQ", "B6LFreq", "B6LGain", "B6LQ", "B7LFreq", "B7LGain"},
        {"B3LFreq", "B3LGain", "B3LQ", "B4LFreq", "B4LGain", "B4LQ", "B5LFreq"},
        {"B0LQ", "B1LFreq", "B1LGain", "B1LQ", "B2LFreq", "B2LGain", "B2LQ"},
    };
    std::vector<std::string> expected;
    std::set<std::string> carried;
    for (std::size_t e = 0; e < groups.size(); ++e) {
        std::string t = std::to_string(12 + e) + "(";
        for (std::size_t i = 0; i < groups[e].size(); ++i) {
            t += (i ? ", R4 " : "R4 ") + describe(CComVariant(by_name.at(groups[e][i]))).substr(3);
            carried.insert(groups[e][i]);
        }
        expected.push_back(t + ")");
    }
    expected.push_back("21(UI4 0, UI4 0, UI4 0, UI4 0, BSTR Preset A, R4 0.5, R4 1.5)");
    carried.insert({"B0LFreq", "B0LGain"});
    EXPECT_EQ(carried.size(), 65u);  // every value once

    const HRESULT hr = spread(values, [&](auto... v) {
        return target->SetAllSSO(CComBSTR(u"Preset A"), v...);
    });
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(driver->texts(), expected);
    EXPECT_TRUE(host->changes.empty());
}

TEST_F(SyRemote, ASinkRefusingOneUploadEventEndsTheUploadForEverySink) {
    CComPtr<DriverSink> second = connect_driver(target, DIID__ISyRemoteServiceEvents);
    driver->on_event = [&](DISPID id, DISPPARAMS*) {
        driver->outcome = id == DISPEVENTID_SY_SETALLSSO3 ? E_FAIL : S_OK;
    };
    std::array<FLOAT, 65> values{};
    const HRESULT hr = spread(values, [&](auto... v) {
        return target->SetAllSSO(CComBSTR(u"x"), v...);
    });
    EXPECT_EQ(hr, E_FAIL);
    std::vector<DISPID> ids;
    for (const Event& e : driver->events) ids.push_back(e.id);
    EXPECT_EQ(ids, (std::vector<DISPID>{12, 13, 14, 15}));
    EXPECT_TRUE(second->events.empty());

    // All accepted: each sink receives the ten in turn.
    driver->on_event = nullptr;
    driver->outcome = S_OK;
    driver->events.clear();
    EXPECT_EQ(spread(values, [&](auto... v) { return target->SetAllSSO(CComBSTR(u"x"), v...); }),
              S_OK);
    EXPECT_EQ(driver->events.size(), 10u);
    EXPECT_EQ(second->events.size(), 10u);
}

TEST_F(SyRemote, SettingActionsPassTheirRequestsOn) {
    run({
        {"config",
         [](S* s) { return s->SetSSOConfig(1.5f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.5f, 8.0f); },
         E_FAIL, {}, {"22(R4 1.5, R4 2, R4 3, R4 4, R4 5, R4 6, R4 7.5, R4 8)"}, E_FAIL},
        {"delete", [](S* s) { return s->DeleteSSOSetting(3); }, S_OK, {}, {"23(I4 3)"}},
        {"number 101", [](S* s) { return s->SetSSOSettingNo(101); }, E_INVALIDARG, {}, {}},
        {"number 100", [](S* s) { return s->SetSSOSettingNo(100); }, S_OK, {49}, {"25(I4 100)"}},
        {"number 100 again", [](S* s) { return s->SetSSOSettingNo(100); }, S_OK, {}, {}},
        {"number refused", [](S* s) { return s->SetSSOSettingNo(7); }, E_FAIL, {49}, {"25(I4 7)"},
         E_FAIL},
        {"power 2", [](S* s) { return s->SetSSOPower(2); }, E_INVALIDARG, {}, {}},
    });
    SSOParams params;
    EXPECT_EQ(target->GetSSOParam(&params.gain_min, &params.gain_max, &params.freq_low,
                                  &params.freq_high, &params.analyze_low, &params.analyze_high,
                                  &params.reverve_cut, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr, nullptr),
              E_INVALIDARG);
    EXPECT_EQ(params, SSOParams{});
}

TEST_F(SyRemote, GetSSOSettingStringReturnsWhatTheDriverWritesInsideTheEvent) {
    driver->on_event = [&](DISPID id, DISPPARAMS*) {
        if (id == DISPEVENTID_SY_GET_SSO_SETTING_STRING) {
            EXPECT_EQ(target->SetSSOSettingStringInt(CComBSTR(u"abc")), S_OK);
        }
    };
    CComBSTR answer;
    EXPECT_EQ(target->GetSSOSettingString(7, &answer), S_OK);
    EXPECT_EQ(narrow(answer.m_str), "abc");
    EXPECT_EQ(driver->texts(), std::vector<std::string>{"24(UI4 7, BYREF BSTR (null))"});
    EXPECT_TRUE(host->changes.empty());  // the text is not evented

    driver->outcome = E_FAIL;
    BSTR untouched = reinterpret_cast<BSTR>(0x1);
    EXPECT_EQ(target->GetSSOSettingString(8, &untouched), E_FAIL);
    EXPECT_EQ(untouched, reinterpret_cast<BSTR>(0x1));
    EXPECT_EQ(target->GetSSOSettingString(8, nullptr), E_INVALIDARG);

    disconnect_driver();
    answer.Empty();
    EXPECT_EQ(target->GetSSOSettingString(9, &answer), S_OK);
    EXPECT_EQ(narrow(answer.m_str), "abc");  // the text last written
}

// A driver sink for several threads at once: `handle` sees each event (it records nothing
// itself); every event is accepted after the sink has given way to other threads.
class ConcurrentSink : public win32::com::Object<IDispatch> {
public:
    explicit ConcurrentSink(std::function<void(DISPID, DISPPARAMS*)> handle)
        : handle_(std::move(handle)) {}

    STDMETHOD(GetTypeInfoCount)(UINT* count) override {
        *count = 0;
        return S_OK;
    }
    STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHOD(Invoke)
    (DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
     UINT*) override {
        if (params) handle_(id, params);
        for (int i = 0; i < 20; ++i) std::this_thread::yield();
        if (result) {
            result->vt = VT_ERROR;
            result->scode = S_OK;
        }
        return S_OK;
    }

protected:
    void* query(REFIID riid) override {
        return riid == IID_IDispatch || riid == DIID__ISyRemoteServiceEvents
                   ? static_cast<IDispatch*>(this)
                   : nullptr;
    }

private:
    std::function<void(DISPID, DISPPARAMS*)> handle_;
};

TEST_F(SyRemote, OverlappingSettingTextRequestsEachGetTheirOwnText) {
    disconnect_driver();
    // The driver answers request N with "setting N".
    CComPtr<ConcurrentSink> sink;
    sink.Attach(new ConcurrentSink([](DISPID id, DISPPARAMS* params) {
        if (id != DISPEVENTID_SY_GET_SSO_SETTING_STRING || params->cArgs != 3) return;
        CComQIPtr<ISyRemoteService, &IID_ISyRemoteService> service(params->rgvarg[2].pdispVal);
        const std::string text = "setting " + std::to_string(params->rgvarg[1].ulVal);
        service->SetSSOSettingStringInt(CComBSTR(win32::utf8_to_utf16(text).c_str()));
    }));
    DWORD cookie = 0;
    ASSERT_EQ(AtlAdvise(target, sink, DIID__ISyRemoteServiceEvents, &cookie), S_OK);
    std::atomic<int> wrong{0};
    auto ask = [&](ULONG no) {
        const std::string expected = "setting " + std::to_string(no);
        for (int i = 0; i < 300; ++i) {
            CComBSTR answer;
            if (target->GetSSOSettingString(no, &answer) != S_OK || narrow(answer.m_str) != expected)
                ++wrong;
        }
    };
    std::thread one(ask, 1), two(ask, 2);
    one.join();
    two.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(SyRemote, TheTenEventsOfOverlappingUploadsNeverInterleave) {
    disconnect_driver();
    // Each event with the upload it belongs to (the value it carries last).
    std::mutex lock;
    std::vector<std::pair<DISPID, FLOAT>> seen;
    CComPtr<ConcurrentSink> sink;
    sink.Attach(new ConcurrentSink([&](DISPID id, DISPPARAMS* params) {
        std::lock_guard<std::mutex> hold(lock);
        seen.emplace_back(id, params->rgvarg[0].fltVal);
    }));
    DWORD cookie = 0;
    ASSERT_EQ(AtlAdvise(target, sink, DIID__ISyRemoteServiceEvents, &cookie), S_OK);
    auto upload = [&](FLOAT tag) {
        std::array<FLOAT, 65> values;
        values.fill(tag);
        for (int i = 0; i < 100; ++i)
            spread(values, [&](auto... v) { return target->SetAllSSO(CComBSTR(u"x"), v...); });
    };
    std::thread one(upload, 1.0f), two(upload, 2.0f);
    one.join();
    two.join();
    ASSERT_EQ(seen.size(), 2000u);
    int interleaved = 0;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const auto& [id, tag] = seen[i];
        if (id != static_cast<DISPID>(12 + i % 10) || tag != seen[i - i % 10].second)
            ++interleaved;
    }
    EXPECT_EQ(interleaved, 0);
}

// A sink made as the driver makes its sinks: handlers with the types the registered library
// declares.
class RemoteServiceDriverSink : public IDispEventImpl<1, RemoteServiceDriverSink, &DIID__ISyRemoteServiceEvents,
                                              &LIBID_SyRemoteLib, 1, 0> {
public:
    BEGIN_SINK_MAP(RemoteServiceDriverSink)
    SINK_ENTRY_EX(1, DIID__ISyRemoteServiceEvents, DISPEVENTID_SY_MODE, OnMode)
    SINK_ENTRY_EX(1, DIID__ISyRemoteServiceEvents, DISPEVENTID_SY_SETSSOCONFIG, OnConfig)
    SINK_ENTRY_EX(1, DIID__ISyRemoteServiceEvents, DISPEVENTID_SY_GET_SSO_SETTING_STRING,
                  OnSettingText)
    SINK_ENTRY_EX(1, DIID__ISyRemoteServiceEvents, DISPEVENTID_SY_SETALLSSO9, OnUploadEnd)
    SINK_ENTRY_EX(1, DIID__ISyRemoteServiceEvents, DISPEVENTID_SY_REQUEST_PAIRING, OnPairing)
    END_SINK_MAP()

    std::vector<std::string> seen;
    HRESULT OnMode(IDispatch*, ULONG device, ULONG mode) {
        seen.push_back("mode " + std::to_string(device) + " " + std::to_string(mode));
        return S_OK;
    }
    HRESULT OnConfig(IDispatch*, FLOAT gain, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT, FLOAT peq,
                     FLOAT deq) {
        std::ostringstream s;
        s << "config " << gain << " " << peq << " " << deq;
        seen.push_back(s.str());
        return S_OK;
    }
    HRESULT OnSettingText(IDispatch* service, ULONG no, BSTR*) {
        seen.push_back("text " + std::to_string(no));
        CComQIPtr<ISyRemoteService, &IID_ISyRemoteService> remote(service);
        return remote->SetSSOSettingStringInt(CComBSTR(u"Living room"));
    }
    HRESULT OnUploadEnd(IDispatch*, ULONG, ULONG, ULONG, ULONG, BSTR text, FLOAT freq, FLOAT) {
        std::ostringstream s;
        s << "upload " << narrow(text) << " " << freq;
        seen.push_back(s.str());
        return S_OK;
    }
    HRESULT OnPairing(IDispatch*, BSTR id, BSTR name) {
        seen.push_back("pairing " + narrow(id) + " " + narrow(name));
        return S_OK;
    }
};

TEST_F(SyRemote, TheDriversSinksTakeTheEventsAsTheLibraryDeclaresThem) {
    RemoteServiceDriverSink sink;
    ASSERT_EQ(sink.DispEventAdvise(target), S_OK);
    EXPECT_EQ(target->SetSyMode(1, 3), S_OK);
    EXPECT_EQ(target->SetSSOConfig(1.5f, 0, 0, 0, 0, 0, 2.5f, 3.5f), S_OK);
    CComBSTR answer;
    EXPECT_EQ(target->GetSSOSettingString(4, &answer), S_OK);
    EXPECT_EQ(narrow(answer.m_str), "Living room");
    std::array<FLOAT, 65> values{};
    values[0] = 125.0f;
    EXPECT_EQ(spread(values, [&](auto... v) {
                  return target->SetAllSSO(CComBSTR(u"Preset B"), v...);
              }),
              S_OK);
    EXPECT_EQ(target->RequestSyPairing(CComBSTR(u"aa:bb:cc:dd:ee:01"), CComBSTR(u"phone")), S_OK);
    EXPECT_EQ(sink.seen, (std::vector<std::string>{"mode 1 3", "config 1.5 2.5 3.5", "text 4",
                                                   "upload Preset B 125",
                                                   "pairing aa:bb:cc:dd:ee:01 phone"}));
    EXPECT_EQ(sink.DispEventUnadvise(target), S_OK);
}

// --- Host-side setters -------------------------------------------------------------------------

TEST_F(SyRemote, HostSideSettersTellTheNetworkByTheirRulesAndNeverTheDriver) {
    run({
        {"power sp", [](S* s) { return s->SetSyPowerInt(0, 1); }, S_OK, {36}, {}},
        {"power hp", [](S* s) { return s->SetSyPowerInt(1, 1); }, S_OK, {37}, {}},
        {"power device 2", [](S* s) { return s->SetSyPowerInt(2, 0); }, E_INVALIDARG, {}, {}},
        {"power 2", [](S* s) { return s->SetSyPowerInt(0, 2); }, E_INVALIDARG, {}, {}},
        {"device", [](S* s) { return s->SetSyDeviceInt(1); }, S_OK, {1}, {}},
        {"device 2", [](S* s) { return s->SetSyDeviceInt(2); }, E_INVALIDARG, {}, {}},
        {"mode", [](S* s) { return s->SetSyModeInt(1, 4); }, S_OK, {3}, {}},
        {"mode 5", [](S* s) { return s->SetSyModeInt(0, 5); }, E_INVALIDARG, {}, {}},
        {"hp sel", [](S* s) { return s->SetSyHPSelInt(1); }, S_OK, {4}, {}},
        {"hp sel 2", [](S* s) { return s->SetSyHPSelInt(2); }, E_INVALIDARG, {}, {}},
        {"hp type", [](S* s) { return s->SetSyHPTypeInt(1); }, S_OK, {38}, {}},
        {"sp plug", [](S* s) { return s->SetSy_SPHPPlugInt(0, 1); }, S_OK, {39}, {}},
        {"hp plug", [](S* s) { return s->SetSy_SPHPPlugInt(1, 1); }, S_OK, {40}, {}},
        {"plug device 2", [](S* s) { return s->SetSy_SPHPPlugInt(2, 0); }, E_INVALIDARG, {}, {}},
        {"output 3", [](S* s) { return s->SetSy_OutputDeviceInt(3); }, S_OK, {41}, {}},
        {"output 3 again", [](S* s) { return s->SetSy_OutputDeviceInt(3); }, S_OK, {}, {}},
        {"output 4", [](S* s) { return s->SetSy_OutputDeviceInt(4); }, E_INVALIDARG, {}, {}},
        {"isp mode", [](S* s) { return s->SetSyISPModeInt(1); }, S_OK, {5}, {}},
        {"sound effect hp", [](S* s) { return s->SetSySoundEffectInt(1, 1); }, S_OK, {43}, {}},
        {"sound effect device 2", [](S* s) { return s->SetSySoundEffectInt(2, 1); }, E_INVALIDARG,
         {}, {}},
        {"sound effect 2", [](S* s) { return s->SetSySoundEffectInt(0, 2); }, E_INVALIDARG, {},
         {}},
        {"count unchanged", [](S* s) { return s->SetSSOSettingCountInt(0); }, S_OK, {48}, {}},
        {"count", [](S* s) { return s->SetSSOSettingCountInt(12); }, S_OK, {48}, {}},
        {"number", [](S* s) { return s->SetSSOSettingNoInt(100); }, S_OK, {49}, {}},
        {"number 101", [](S* s) { return s->SetSSOSettingNoInt(101); }, E_INVALIDARG, {}, {}},
        {"text", [](S* s) { return s->SetSSOSettingStringInt(CComBSTR(u"Preset C")); }, S_OK, {},
         {}},
        {"sso power", [](S* s) { return s->SetSSOPowerInt(1); }, S_OK, {51}, {}},
        {"sso power 2", [](S* s) { return s->SetSSOPowerInt(2); }, E_INVALIDARG, {}, {}},
        {"module version", [](S* s) { return s->SetSyModuleVersionInt(0x0102); }, S_OK, {}, {}},
        {"player version", [](S* s) { return s->SetVelPlayerVersionInt(0x0304); }, S_OK, {53}, {}},
        {"player version again", [](S* s) { return s->SetVelPlayerVersionInt(0x0304); }, S_OK, {},
         {}},
        {"level", [](S* s) { return s->SetSyLevelInt(1, 2, 2, 8); }, S_OK, {29}, {}},
        {"level 9", [](S* s) { return s->SetSyLevelInt(1, 2, 2, 9); }, E_INVALIDARG, {}, {}},
        {"level param 3", [](S* s) { return s->SetSyLevelInt(0, 0, 3, 0); }, E_INVALIDARG, {}, {}},
        {"isp level", [](S* s) { return s->SetSyISPLevelInt(1, 1, 0); }, S_OK, {47}, {}},
        {"isp level room 2", [](S* s) { return s->SetSyISPLevelInt(2, 0, 0); }, E_INVALIDARG, {},
         {}},
        {"isp level 9", [](S* s) { return s->SetSyISPLevelInt(0, 0, 9); }, E_INVALIDARG, {}, {}},
        {"isp block", [](S* s) { return s->SetAllISPInt(0, 2, 1, 1, 0, 0); }, S_OK, {37, 5, 44},
         {}},
        {"isp block power 2", [](S* s) { return s->SetAllISPInt(0, 1, 1, 1, 1, 2); }, E_INVALIDARG,
         {}, {}},
    });
    EXPECT_EQ(number(&S::get_Sy_SSO_Setting_Count), 12u);
    EXPECT_EQ(text(&S::get_Sy_SSO_Setting_String), "Preset C");
    EXPECT_EQ(number(&S::get_Sy_Module_Version), 0x0102u);
    EXPECT_EQ(number(&S::get_VelPlayer_Version), 0x0304u);
    EXPECT_EQ(number(&S::get_Sy_OutputDevice), 3u);
    EXPECT_EQ(number(&S::get_Sy_HP_Cinema_Level_S3D), 8u);
    EXPECT_EQ(number(&S::get_Sy_HP_Power), 0u);
}

TEST_F(SyRemote, BlockSettersSendOnePerRealChangeInOrderAndCheckEveryValueFirst) {
    Block type_only;
    type_only.hp_type = 1;
    Block sp;
    sp.mode = 2;
    sp.levels[3] = 4;  // TV ADV
    sp.power = 1;
    Block bad = sp;
    bad.levels[14] = 9;
    Block bad_type;
    bad_type.hp_type = 2;
    run({
        {"sp bad level", [&](S* s) { return set_all_sp_int(s, bad); }, E_INVALIDARG, {}, {}},
        {"hp bad type", [&](S* s) { return set_all_hp_int(s, bad_type); }, E_INVALIDARG, {}, {}},
        {"hp type only", [&](S* s) { return set_all_hp_int(s, type_only); }, S_OK, {38}, {}},
        {"sp", [&](S* s) { return set_all_sp_int(s, sp); }, S_OK, {36, 2, 9}, {}},
        {"sp again", [&](S* s) { return set_all_sp_int(s, sp); }, S_OK, {}, {}},
    });
    EXPECT_EQ(level(0, 1, 0), 4u);
    EXPECT_EQ(number(&S::get_Sy_HPType), 1u);
}

TEST_F(SyRemote, MeasurementParametersAreStoredWholeOrNotAtAll) {
    SSOParams before;
    ASSERT_EQ(get_sso_param(target, before), S_OK);
    SSOParams next{-6.0f, 6.0f, 14, 4, 100.0f, 2000.0f, 0, {}};
    for (std::size_t i = 0; i < 30; ++i) next.targets[i] = -60.0f + static_cast<FLOAT>(i);
    EXPECT_EQ(set_sso_param_int(target, next), E_INVALIDARG);  // EQFreqLow 14
    SSOParams now;
    ASSERT_EQ(get_sso_param(target, now), S_OK);
    EXPECT_EQ(now, before);
    next.freq_low = 13;
    next.freq_high = 5;
    EXPECT_EQ(set_sso_param_int(target, next), E_INVALIDARG);
    next.freq_high = 4;
    next.reverve_cut = 2;
    EXPECT_EQ(set_sso_param_int(target, next), E_INVALIDARG);
    next.reverve_cut = 1;
    EXPECT_EQ(set_sso_param_int(target, next), S_OK);
    ASSERT_EQ(get_sso_param(target, now), S_OK);
    EXPECT_EQ(now, next);
    EXPECT_TRUE(host->changes.empty());
    EXPECT_TRUE(driver->events.empty());
}

}  // namespace
}  // namespace synet_test
