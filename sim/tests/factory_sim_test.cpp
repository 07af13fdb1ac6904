// soundry-sim audio create factory: the codec notebook with the control driver's effect values.
#include <gtest/gtest.h>

#include <mmdeviceapi.h>
#include <windows.h>

#include <cstring>
#include <sstream>
#include <string>

#include "audio/core.h"
#include "common/effect_keys.h"
#include "sim/audio.h"
#include "sim/factory.h"
#include "win32/test_support.h"

namespace {

// Checks the factory effect values from two sides: as create factory leaves them in the stores of
// a temporary machine, and as the table gives them through find_factory_value, which needs no
// machine. Stored() turns a store's value into the same variant as the table's, so the two compare
// by type and content. Block() and Word() fetch from the table, and FloatAt() and WordAt() read
// single elements of a block; a missing value comes back as an empty block or a marker that the
// checks reject.
int audio(std::vector<std::string> args, std::string* err = nullptr) {
    std::ostringstream o, e;
    const int rc = sim::run_audio(args, o, e);
    if (err) *err = e.str();
    return rc;
}

// The effect value as the endpoint's store holds it, in the table's form.
std::variant<DWORD, std::vector<BYTE>, std::u16string, VARTYPE> Stored(const std::u16string& endpoint,
                                                                       const PROPERTYKEY& key) {
    PROPVARIANT pv;
    PropVariantInit(&pv);
    // A VARTYPE in the result means that no value of the table's three kinds was read. Starting
    // from VT_EMPTY matters, since a default-built variant would hold DWORD 0 and look like a
    // stored zero.
    std::variant<DWORD, std::vector<BYTE>, std::u16string, VARTYPE> result = VARTYPE{VT_EMPTY};
    if (FAILED(win32::audio::read_effect(endpoint, key, &pv))) return result;
    if (pv.vt == VT_UI4) result = DWORD{pv.ulVal};
    else if (pv.vt == VT_BLOB) result = std::vector<BYTE>(pv.blob.pBlobData, pv.blob.pBlobData + pv.blob.cbSize);
    else if (pv.vt == VT_LPWSTR) result = std::u16string(pv.pwszVal);
    else result = pv.vt;
    // The blob and the string were copied into the result above, so their memory can be freed
    // here.
    PropVariantClear(&pv);
    return result;
}

// A missing key and a value of another type both give an empty block, so a size check catches
// either.
std::vector<BYTE> Block(EDataFlow flow, const PROPERTYKEY& key) {
    const sim::FactoryValue* v = sim::find_factory_value(flow, key);
    if (!v || !std::holds_alternative<std::vector<BYTE>>(v->value)) return {};
    return std::get<std::vector<BYTE>>(v->value);
}

// The index counts 4-byte elements, not bytes: index 8 needs a block of at least 36 bytes. Copying
// with memcpy avoids reading a float through a byte pointer. Past the end the result is -1, which
// equals neither the 1.0 of a switched-on effect nor a level.
float FloatAt(const std::vector<BYTE>& block, std::size_t index) {
    float f = -1.0f;
    if ((index + 1) * 4 <= block.size()) std::memcpy(&f, block.data() + index * 4, 4);
    return f;
}

// Past the end this gives 0xFFFFFFFF, which fails the upper limit that the level checks apply.
DWORD WordAt(const std::vector<BYTE>& block, std::size_t index) {
    DWORD w = 0xFFFFFFFF;
    if ((index + 1) * 4 <= block.size()) std::memcpy(&w, block.data() + index * 4, 4);
    return w;
}

// The marker 0xFFFFFFFF stands for a missing key or a value that is not a DWORD, and differs from
// the words expected below.
DWORD Word(EDataFlow flow, const PROPERTYKEY& key) {
    const sim::FactoryValue* v = sim::find_factory_value(flow, key);
    return v && std::holds_alternative<DWORD>(v->value) ? std::get<DWORD>(v->value) : 0xFFFFFFFF;
}

// Each layout: the command line's layout argument (none: Windows 11).
class FactoryLayout : public ::testing::TestWithParam<const char*> {};

TEST_P(FactoryLayout, EveryValueIsOnEveryEndpointTheDriverActsOn) {
    const std::string layout = GetParam();
    win32::testing::TempMachineRoot root;
    std::string err;
    ASSERT_EQ(audio(layout.empty() ? std::vector<std::string>{"create", "factory"}
                                   : std::vector<std::string>{"create", "factory", layout},
                    &err),
              0)
        << err;
    // Any argument other than 10 counts as Windows 11 here, which covers the case where no layout
    // is given.
    const bool windows11 = layout != "10";
    EXPECT_EQ(win32::audio::layout(), windows11 ? win32::audio::Layout::windows11 : win32::audio::Layout::windows10);
    for (EDataFlow flow : {eRender, eCapture}) {
        const auto endpoints = sim::codec_notebook_effect_endpoints(flow);
        // The exact count guards the loops below, which would pass without checking anything if
        // the list came back empty.
        ASSERT_EQ(endpoints.size(), 3u);
        for (const sim::FactoryValue& v : sim::factory_effect_values()) {
            // The table mixes render and capture values, and each belongs only on endpoints of its
            // own flow.
            if (v.flow != flow) continue;
            for (const auto& endpoint : endpoints) {
                const auto stored = Stored(endpoint, v.key);
                // The visit picks the type of the table's value, and the stored one must hold that
                // same alternative.
                const bool same = std::visit(
                    [&](const auto& want) {
                        using T = std::decay_t<decltype(want)>;
                        // The type is tested first because std::get throws on another alternative.
                        // A DWORD and a VARTYPE with equal numbers therefore still count as
                        // different.
                        return std::holds_alternative<T>(stored) && std::get<T>(stored) == want;
                    },
                    v.value);
                EXPECT_TRUE(same) << win32::utf16_to_utf8(win32::audio::property_value_name(v.key)) << " on "
                                  << win32::utf16_to_utf8(endpoint);
            }
        }
    }
    // The endpoints of other makers carry none of them.
    for (const auto& id : {win32::audio::endpoint_id(eRender, GUID{0x5D0E1A04, 0x2F4B, 0x4C1D, {0x9A, 0x6E, 0x3B, 0x1F, 0x7C, 0x50, 0x00, 4}}),
                           win32::audio::endpoint_id(eCapture, GUID{0x5D0E1A0E, 0x2F4B, 0x4C1D, {0x9A, 0x6E, 0x3B, 0x1F, 0x7C, 0x50, 0x00, 14}})})
        EXPECT_TRUE(std::holds_alternative<VARTYPE>(Stored(id, PKEY_MSY_Generation))) << win32::utf16_to_utf8(id);
    // Factory values: in the Windows 11 layout the per-user store is still empty.
    if (windows11) {
        const auto guid = win32::audio::parse_endpoint_id(sim::codec_notebook_effect_endpoints(eRender).front())->second;
        HKEY user = nullptr;
        const std::u16string path = win32::audio::endpoint_key(eRender, guid) +
                                    u"\\FxProperties\\{06b604e5-c78e-4283-bc39-7cb44e727fc3}\\User";
        // Opening must fail, since a key that exists would mean that per-user values had already
        // been written.
        EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &user), ERROR_SUCCESS);
        if (user) RegCloseKey(user);
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, FactoryLayout, ::testing::Values("10", ""));

TEST(FactoryNotebook, CapabilitiesAndSoundPresetSlots) {
    // These words come straight from the table, so no machine root is set up in this test.
    EXPECT_EQ(Word(eRender, PKEY_MSY_Generation), 8u);
    EXPECT_EQ(Word(eRender, PKEY_MSY_Function), 0xAu);  // volume uniform, no network remote control
    EXPECT_EQ(Word(eCapture, PKEY_MSY_Generation), 2u);
    EXPECT_EQ(Word(eCapture, PKEY_MSY_Function), 0xFu);
    EXPECT_EQ(Word(eRender, PKEY_MSY_MTGSP_AutoExit), 0u);  // start-up leaves the settings alone
    // Slots run from 0 to 100 inclusive, which makes 101 names and 101 presets.
    for (DWORD slot = 0; slot <= 100; ++slot) {
        const sim::FactoryValue* name = sim::find_factory_value(eRender, PKEY_MSY_SSOSettingString(slot));
        // A fatal check, because the next line dereferences the pointer.
        ASSERT_NE(name, nullptr) << slot;
        EXPECT_EQ(std::get<std::u16string>(name->value), slot == 0 ? u"Default" : u"") << slot;
        EXPECT_EQ(Block(eRender, PKEY_MSY_SSOPreset(slot)).size(), 260u) << slot;
    }
    const sim::FactoryValue* devid = sim::find_factory_value(eRender, REGKEY_DEVID);
    ASSERT_NE(devid, nullptr);
    EXPECT_LT(std::get<std::u16string>(devid->value).size(), 260u);
}

// The blocks have their stored sizes, their effects switched on, and levels in range that
// match the level words of the same mode.
TEST(FactoryNotebook, BlocksHaveTheirSizesOnWordsAndLevels) {
    // One block and where to look in it. The on_off and level_floats members are indexes of 4-byte
    // elements, so the speaker block's on word 8 lies at byte 32. A case with no level_floats is
    // checked for size and on word only, and its levels_key is not read.
    struct Case {
        const char* name;
        EDataFlow flow;
        PROPERTYKEY key;
        std::size_t bytes;
        std::size_t on_off;
        std::vector<std::size_t> level_floats;
        PROPERTYKEY levels_key;  // the level words of the same mode, or GUID_NULL
        DWORD limit_last;        // the last level's limit (the internal speaker's VD is 0..4)
    };
    std::vector<Case> cases{
        {"speaker block", eRender, PKEY_MSY_Parameters_SPSSO, 34224, 8, {30, 112, 78}, PKEY_MSY_Level_SP(0), 8},
        {"plain speaker block", eRender, PKEY_MSY_Parameters_SP, 33928, 7, {29, 111, 77}, PKEY_MSY_Level_SP(0), 8},
        {"flat speaker preset", eRender, PKEY_MSY_Preset_SP(5), 34224, 8, {}, {}, 8},
        {"headphone block", eRender, PKEY_MSY_Parameters_HP, 800, 6, {28, 122, 88}, PKEY_MSY_Level_HP(0), 8},
        {"internal-speaker block", eRender, PKEY_MSY_Parameters_ISP, 340, 3, {25, 35}, PKEY_MSY_Level_ISP(0), 4},
        {"meeting speaker preset", eRender, PKEY_MSY_MTGSP_Preset_Multi_RC, 34224, 8, {}, {}, 8},
        {"meeting headphone preset", eRender, PKEY_MSY_MTGHP_Preset, 800, 6, {}, {}, 8},
        {"microphone block", eCapture, PKEY_MSY_Parameters_MIC, 336, 0, {}, {}, 8},
        {"microphone preset 5", eCapture, PKEY_MSY_MICPreset(5), 336, 0, {}, {}, 8},
    };
    // Each of the five modes has its own preset and its own level words, so preset m is compared
    // with the levels of m and not with those of mode 0.
    for (DWORD m = 0; m < 5; ++m) {
        cases.push_back({"speaker preset", eRender, PKEY_MSY_Preset_SP(m), 34224, 8, {30, 112, 78}, PKEY_MSY_Level_SP(m), 8});
        cases.push_back({"headphone preset", eRender, PKEY_MSY_Preset_HP(m), 800, 6, {28, 122, 88}, PKEY_MSY_Level_HP(m), 8});
    }
    for (DWORD m = 0; m < 2; ++m)
        cases.push_back({"internal-speaker preset", eRender, PKEY_MSY_Preset_ISP(m), 340, 3, {25, 35}, PKEY_MSY_Level_ISP(m), 4});
    for (const Case& c : cases) {
        // Several cases share a name, so the key's pid tells them apart in a failure message.
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.key.pid));
        const std::vector<BYTE> block = Block(c.flow, c.key);
        ASSERT_EQ(block.size(), c.bytes);
        EXPECT_EQ(FloatAt(block, c.on_off), 1.0f);
        // These blocks have no level words to compare with, so the size and the on word are the
        // whole check.
        if (c.level_floats.empty()) continue;
        const std::vector<BYTE> words = Block(c.flow, c.levels_key);
        // The level words hold one DWORD for each level: 12 bytes for the speaker's three, 8 for
        // the internal speaker's two.
        ASSERT_EQ(words.size(), c.level_floats.size() * 4);
        for (std::size_t i = 0; i < c.level_floats.size(); ++i) {
            const DWORD word = WordAt(words, i);
            // Only the last level takes the case's own limit. For the internal speaker, level 0
            // may reach 8 while level 1 stops at 4.
            EXPECT_LE(word, i + 1 == c.level_floats.size() ? c.limit_last : 8u);
            // The block stores as a float what the level words store as an integer, so a word of 5
            // must appear as 5.0. Such small integers convert exactly, which allows a plain
            // equality.
            EXPECT_EQ(FloatAt(block, c.level_floats[i]), static_cast<float>(word)) << i;
        }
    }
    // The speaker block carries slot 0's sound preset, whose last four words are the
    // visual-effect words, and the preset configuration.
    const auto speaker = Block(eRender, PKEY_MSY_Parameters_SPSSO);
    const auto preset = Block(eRender, PKEY_MSY_SSOPreset(0));
    const auto config = Block(eRender, PKEY_MSY_SSOConfig);
    ASSERT_EQ(config.size(), 32u);
    // The preset starts at element 220, byte 880, and its 260 bytes end at 1140.
    EXPECT_EQ(std::memcmp(speaker.data() + 220 * 4, preset.data(), preset.size()), 0);
    // Element 285 is byte 1140, so the configuration follows directly after the preset with no
    // gap.
    EXPECT_EQ(std::memcmp(speaker.data() + 285 * 4, config.data(), config.size()), 0);
    // Byte 1124 is 880 + 244, which makes these 16 bytes the last four words of the 260-byte
    // preset.
    EXPECT_EQ(std::memcmp(speaker.data() + 1124, preset.data() + 244, 16), 0);
    // The headphone block carries the type-0 preset.
    const auto headphone = Block(eRender, PKEY_MSY_Parameters_HP);
    const auto type0 = Block(eRender, PKEY_MSY_HPPreset(0));
    ASSERT_EQ(type0.size(), 52u);
    EXPECT_EQ(Block(eRender, PKEY_MSY_HPPreset(1)).size(), 52u);
    // The copy starts at byte 744 and its 52 bytes end at 796, inside the 800-byte headphone
    // block.
    EXPECT_EQ(std::memcmp(headphone.data() + 186 * 4, type0.data(), type0.size()), 0);
    EXPECT_EQ(Block(eRender, PKEY_MSY_SSOConfigParam).size(), 148u);
    EXPECT_EQ(Block(eCapture, PKEY_KWT_MTGMIC_LevDet).size(), 32u);
}

TEST(FactoryNotebook, RemoteLeavesOutOnlyTheNoRemoteBitOnTheSpeakers) {
    win32::testing::TempMachineRoot root;
    std::string err;
    ASSERT_EQ(audio({"create", "factory", "--remote", "10"}, &err), 0) << err;
    EXPECT_EQ(win32::audio::layout(), win32::audio::Layout::windows10);
    // Without the option the speakers hold 0xA. Taking out bit 0x8 leaves 0x2, so the other bit
    // has to survive.
    for (const auto& endpoint : sim::codec_notebook_effect_endpoints(eRender))
        EXPECT_EQ(std::get<DWORD>(Stored(endpoint, PKEY_MSY_Function)), 0x2u) << win32::utf16_to_utf8(endpoint);
    // The option must not touch the capture side, which keeps the table's 0xF.
    for (const auto& endpoint : sim::codec_notebook_effect_endpoints(eCapture))
        EXPECT_EQ(std::get<DWORD>(Stored(endpoint, PKEY_MSY_Function)), 0xFu) << win32::utf16_to_utf8(endpoint);
}

TEST(FactoryNotebook, BadCreateCommandLinesAreUsageErrors) {
    win32::testing::TempMachineRoot root;
    // The cases cover an unknown layout, two layouts, an unknown kind of machine, the remote
    // option without factory, and the same option given twice.
    for (std::vector<std::string> args : {std::vector<std::string>{"create", "factory", "12"},
                                          {"create", "factory", "10", "11"}, {"create", "notebook"},
                                          {"create", "--remote"}, {"create", "factory", "--remote", "--remote"}})
        EXPECT_EQ(audio(args), 2) << args.back();
}

}  // namespace
