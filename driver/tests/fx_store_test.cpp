// The effect property store layer on the simulated machine's endpoints.
#include <gtest/gtest.h>

#include <mmdeviceapi.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/effect_keys.h"
#include "effect_seed.h"
#include "fx_store.h"
#include "win32/test_support.h"

namespace {

using win32::audio::Layout;

using effect_seed::Endpoint;

// Each test runs once per endpoint layout on a fresh machine root that starts without endpoints. A
// test adds endpoints, plants values on single ones with the seeding helpers, calls store
// functions that pick the endpoints themselves, and checks one endpoint at a time with Stored.
class FxStore : public ::testing::TestWithParam<Layout> {
protected:
    win32::testing::TempMachineRoot root;

    void SetUp() override {
        // S_OK is required rather than mere success: S_FALSE would mean that COM was already
        // initialised on this thread.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        win32::audio::set_layout(GetParam());
    }
    void TearDown() override { CoUninitialize(); }

    static std::u16string Add(EDataFlow flow, BYTE n, std::u16string name, DWORD state = DEVICE_STATE_ACTIVE) {
        return effect_seed::Add(flow, n, std::move(name), state);
    }
    static void Seed(const std::u16string& id, const PROPERTYKEY& key, DWORD word) { effect_seed::Seed(id, key, word); }
    static void SeedBlob(const std::u16string& id, const PROPERTYKEY& key, std::vector<BYTE> bytes) {
        effect_seed::SeedBlob(id, key, std::move(bytes));
    }
    static void SeedText(const std::u16string& id, const PROPERTYKEY& key, std::u16string text) {
        effect_seed::SeedText(id, key, std::move(text));
    }
    // The stored variant type and, for words, the value.
    static std::pair<VARTYPE, DWORD> Stored(const std::u16string& id, const PROPERTYKEY& key, ULONG* blob_size = nullptr) {
        PROPVARIANT pv;
        PropVariantInit(&pv);
        EXPECT_EQ(win32::audio::read_effect(id, key, &pv), S_OK);
        // Types other than VT_UI4 give 0 as the second half, so blob and string checks compare
        // only the first half.
        std::pair<VARTYPE, DWORD> out{pv.vt, pv.vt == VT_UI4 ? pv.ulVal : 0};
        // The size is left alone unless the stored value is a blob, so the caller has to
        // initialise it.
        if (blob_size && pv.vt == VT_BLOB) *blob_size = pv.blob.cbSize;
        // Clearing frees blob or string memory and resets the type, so the result has to be taken
        // before this.
        PropVariantClear(&pv);
        return out;
    }
};

// The name decides which endpoints count: the three Realtek ones qualify and HDMI Output does not.
// A disabled endpoint is both read and written, an unplugged one only written.
TEST_P(FxStore, RenderReadTakesFirstHolderAndWriteReachesEveryQualifyingEndpoint) {
    const auto hdmi = Add(eRender, 1, u"HDMI Output");
    const auto first = Add(eRender, 2, u"Speakers (Realtek High Definition Audio)");
    const auto second = Add(eRender, 3, u"Speakers 2 (Realtek High Definition Audio)", DEVICE_STATE_DISABLED);
    const auto unplugged = Add(eRender, 4, u"Realtek Audio Jack", DEVICE_STATE_UNPLUGGED);
    Seed(second, PKEY_MSY_Mode_SP, 3);  // only the second holds it
    DWORD word = 99;
    // The first endpoint qualifies but lacks the value, so the search goes on to the second and
    // finds 3. Once the first is seeded with 1 below, it wins.
    ASSERT_EQ(ReadWord(PKEY_MSY_Mode_SP, &word), 0u);
    EXPECT_EQ(word, 3u);
    Seed(first, PKEY_MSY_Mode_SP, 1);
    ASSERT_EQ(ReadWord(PKEY_MSY_Mode_SP, &word), 0u);
    EXPECT_EQ(word, 1u);
    // Unplugged endpoints are read-invisible but written.
    Seed(unplugged, PKEY_MSY_HpMode, 1);
    EXPECT_EQ(ReadWord(PKEY_MSY_HpMode, &word), static_cast<DWORD>(ERROR_NOT_FOUND));

    ASSERT_EQ(WriteWord(PKEY_MSY_SyPower_SP, 300), 0u);
    for (const auto& id : {first, second, unplugged}) EXPECT_EQ(Stored(id, PKEY_MSY_SyPower_SP), std::make_pair(VARTYPE(VT_UI4), 300u));
    PROPVARIANT pv;
    PropVariantInit(&pv);
    // The result is not checked because pv tells enough: it was initialised to VT_EMPTY and must
    // still be that.
    win32::audio::read_effect(hdmi, PKEY_MSY_SyPower_SP, &pv);
    EXPECT_EQ(pv.vt, VT_EMPTY);
}

TEST_P(FxStore, NoQualifyingEndpointFailsReadsAndWrites) {
    EXPECT_EQ(WriteWord(PKEY_MSY_Mode_SP, 1), static_cast<DWORD>(ERROR_NOT_FOUND));  // no endpoint at all
    const auto hdmi = Add(eRender, 1, u"HDMI Output");
    // The name contains Realtek, but マイク together with 外付け keeps it from qualifying for capture.
    Add(eCapture, 2, u"マイク (外付け Realtek High Definition Audio)");
    EXPECT_EQ(WriteWord(PKEY_MSY_Mode_SP, 1), static_cast<DWORD>(ERROR_NOT_FOUND));
    EXPECT_EQ(WriteCaptureWord(PKEY_KWT_MTGMIC_AutoMute, 1), static_cast<DWORD>(ERROR_NOT_FOUND));
    DWORD word = 5;
    EXPECT_EQ(ReadWord(PKEY_MSY_Mode_SP, &word), static_cast<DWORD>(ERROR_NOT_FOUND));
    // ReadWord clears its output on failure: the 5 becomes 0, so a caller that ignores the status
    // does not see a stale value.
    EXPECT_EQ(word, 0u);
    // No endpoint qualifies here either, so this result shows that a null size pointer is reported
    // ahead of ERROR_NOT_FOUND.
    EXPECT_EQ(GetFxPropertiesValue(&PKEY_MSY_Mode_SP, &word, nullptr), static_cast<DWORD>(ERROR_BAD_ARGUMENTS));
    EXPECT_EQ(GetFxCapturePropertiesValue(&PKEY_MSY_Mode_SP, &word, nullptr), static_cast<DWORD>(ERROR_BAD_ARGUMENTS));
    PROPVARIANT pv;
    PropVariantInit(&pv);
    win32::audio::read_effect(hdmi, PKEY_MSY_Mode_SP, &pv);
    EXPECT_EQ(pv.vt, VT_EMPTY);
}

// Fixes the name rule by example, then the endpoint states. In the rows, 外付け disqualifies a name
// that also has マイク but not one with English words only. Realtek is not required, as the
// microphone array row shows.
TEST_P(FxStore, CaptureSelectionRule) {
    struct Case {
        const char16_t* name;
        bool qualifies;
    } cases[] = {
        {u"マイク配列 (デジタルマイク向けインテル)", true},
        {u"Mic (Realtek High Definition Audio)", true},
        {u"外付けマイク (Realtek High Definition Audio)", false},
        {u"外付け Realtek Microphone", true},
        {u"Realtek Audio Jack 外付け", true},
        {u"USB Microphone", false},
        {u"realtek microphone", false},  // case-sensitive
    };
    for (const auto& c : cases) EXPECT_EQ(IsBuiltInCaptureName(c.name), c.qualifies) << win32::utf16_to_utf8(c.name);
    EXPECT_TRUE(IsBuiltInRenderName(u"スピーカー (Realtek Speaker)"));
    EXPECT_FALSE(IsBuiltInRenderName(u"Realtek Microphone"));

    const auto external = Add(eCapture, 1, u"外付けマイク (Realtek High Definition Audio)");
    const auto absent = Add(eCapture, 2, u"Realtek Microphone", DEVICE_STATE_NOTPRESENT);
    const auto unplugged = Add(eCapture, 3, u"Realtek Microphone 2", DEVICE_STATE_UNPLUGGED);
    Seed(external, PKEY_KWT_MTGMIC_NsLevel, 7);
    Seed(unplugged, PKEY_KWT_MTGMIC_NsLevel, 8);
    DWORD word = 0;
    // The external endpoint holds 7 but its name fails, and the unplugged one holds 8 but reads
    // skip that state, so nothing is found.
    EXPECT_EQ(ReadCaptureWord(PKEY_KWT_MTGMIC_NsLevel, &word), static_cast<DWORD>(ERROR_NOT_FOUND));
    Seed(absent, PKEY_KWT_MTGMIC_NsLevel, 2);
    // A not-present endpoint is readable, unlike an unplugged one, so its 2 is returned.
    ASSERT_EQ(ReadCaptureWord(PKEY_KWT_MTGMIC_NsLevel, &word), 0u);
    EXPECT_EQ(word, 2u);
    ASSERT_EQ(WriteCaptureWord(PKEY_KWT_MTGMIC_AutoMute, 1), 0u);
    EXPECT_EQ(Stored(absent, PKEY_KWT_MTGMIC_AutoMute).second, 1u);
    EXPECT_EQ(Stored(unplugged, PKEY_KWT_MTGMIC_AutoMute).second, 1u);
}

TEST_P(FxStore, ValueFormsKeepTheStoredType) {
    const auto id = Add(eRender, 1, u"Realtek Speaker");
    // A word written to a blob key stays a blob of the new size; a blob written to a word key
    // stays a word.
    SeedBlob(id, PKEY_MSY_Level_SP(0), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    // The stored value sets the type and the new data sets the size: the 12-byte blob shrinks to
    // the word's 4 bytes.
    ASSERT_EQ(WriteWord(PKEY_MSY_Level_SP(0), 7), 0u);
    ULONG size = 0;
    EXPECT_EQ(Stored(id, PKEY_MSY_Level_SP(0), &size).first, VT_BLOB);
    EXPECT_EQ(size, 4u);
    Seed(id, PKEY_MSY_Mode_HP, 2);
    const DWORD pair[2] = {4, 9};
    // A word key keeps only the first DWORD: {4, 9} is stored as 4 and the 9 is dropped.
    ASSERT_EQ(WriteBlob(PKEY_MSY_Mode_HP, pair, sizeof pair), 0u);
    EXPECT_EQ(Stored(id, PKEY_MSY_Mode_HP), std::make_pair(VARTYPE(VT_UI4), 4u));
    // Absent keys take the caller's type; an unknown type stores nothing.
    ASSERT_EQ(WriteWord(PKEY_MSY_HpMode, 1), 0u);
    EXPECT_EQ(Stored(id, PKEY_MSY_HpMode), std::make_pair(VARTYPE(VT_UI4), 1u));
    const std::u16string text = u"AA:BB";
    // The length is in bytes and includes the terminator: (5 + 1) * 2 = 12.
    ASSERT_EQ(SetFxPropertiesValue(&PKEY_MSY_LastDeviceID, text.c_str(), DWORD((text.size() + 1) * 2), REG_SZ), 0u);
    EXPECT_EQ(Stored(id, PKEY_MSY_LastDeviceID).first, VT_LPWSTR);
    DWORD word = 1;
    EXPECT_EQ(SetFxPropertiesValue(&PKEY_MSY_SSOSpot, &word, 4, 11), static_cast<DWORD>(ERROR_INVALID_DATA));
    EXPECT_EQ(ReadWord(PKEY_MSY_SSOSpot, &word), static_cast<DWORD>(ERROR_NOT_FOUND));

    // Blob reads: truncated to the buffer; a shorter blob leaves the rest as it was.
    std::vector<BYTE> big(34224);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = BYTE(i);
    SeedBlob(id, PKEY_MSY_Parameters_SPSSO, big);
    std::vector<BYTE> buffer(33928, 0xEE);
    // The stored blob has 34224 bytes and the buffer 33928, so the last 296 are cut off and the
    // call still succeeds.
    ASSERT_EQ(ReadBlob(PKEY_MSY_Parameters_SPSSO, buffer.data(), DWORD(buffer.size())), 0u);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), big.begin()));
    std::vector<BYTE> wide(16, 0xEE);
    // The key holds the word 7 written above, bytes 07 00 00 00. Byte 3 is therefore delivered as
    // 0, and byte 4 keeps its 0xEE filler.
    ASSERT_EQ(ReadBlob(PKEY_MSY_Level_SP(0), wide.data(), DWORD(wide.size())), 0u);
    EXPECT_EQ(wide[3], 0u);
    EXPECT_EQ(wide[4], 0xEE);
    // The read reports how many bytes it delivered.
    DWORD delivered = DWORD(wide.size());
    const PROPERTYKEY level_key = PKEY_MSY_Level_SP(0);
    // The count goes in as the buffer's capacity, 16, and comes back as the 4 bytes copied. With
    // 100 passed below, the copy stops at 100 although the blob is longer.
    ASSERT_EQ(GetFxPropertiesValue(&level_key, wide.data(), &delivered), 0u);
    EXPECT_EQ(delivered, 4u);
    delivered = 100;
    ASSERT_EQ(GetFxPropertiesValue(&PKEY_MSY_Parameters_SPSSO, buffer.data(), &delivered), 0u);
    EXPECT_EQ(delivered, 100u);

    // Strings: bounded by the caller's length in characters; an over-long one is refused
    // without touching the buffer.
    SeedText(id, REGKEY_DEVID, u"uuid:1234");
    WCHAR name[10];
    DWORD chars = 10;
    ASSERT_EQ(GetFxPropertiesValue(&REGKEY_DEVID, name, &chars), 0u);
    EXPECT_EQ(std::u16string(name), u"uuid:1234");
    // One character short: the nine letters would fit but not their terminator. Unlike a blob, a
    // string is refused rather than truncated.
    WCHAR small[9];
    std::fill(std::begin(small), std::end(small), u'x');
    chars = 9;
    EXPECT_EQ(GetFxPropertiesValue(&REGKEY_DEVID, small, &chars), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(small[0], u'x');

    // Types no setting is kept in are refused both ways.
    PROPVARIANT pv;
    PropVariantInit(&pv);
    pv.vt = VT_R4;
    pv.fltVal = 1.5f;
    ASSERT_EQ(win32::audio::write_effect(id, PKEY_MSY_DEQEffect, pv, true), S_OK);
    word = 0xAB;
    DWORD four = 4;
    EXPECT_EQ(GetFxPropertiesValue(&PKEY_MSY_DEQEffect, &word, &four), static_cast<DWORD>(ERROR_INVALID_DATA));
    // This refusal leaves the caller's buffer alone, whereas a failed ReadWord zeroes its output.
    EXPECT_EQ(word, 0xABu);
    // The stored type decides: the key refuses a word while it holds a float, though an absent key
    // would have taken one.
    EXPECT_EQ(WriteWord(PKEY_MSY_DEQEffect, 1), static_cast<DWORD>(ERROR_INVALID_DATA));
}

TEST_P(FxStore, FxPropertiesRegistryWords) {
    Add(eRender, 1, u"Realtek Speaker");
    const std::u16string guid = u"{5eed0000-1111-2222-3333-444444444401}";
    // The reader returns the word itself without a status, so a missing value looks the same as a
    // stored 0.
    EXPECT_EQ(ReadFxRegistryWord(guid.c_str(), FxRegistryStore::Windows10, FxRegistryValue::HeadphoneMode), 0u);
    const auto path = win32::audio::endpoint_key(eRender, Endpoint(1)) + u"\\FxProperties";
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
    const DWORD one = 1;
    ASSERT_EQ(RegSetValueExW(key, u"{3ba0cd54-830f-4551-a6eb-f3eab68e3700},6", 0, REG_DWORD,
                             reinterpret_cast<const BYTE*>(&one), 4), 0);
    // The same four bytes as above, but typed REG_BINARY, so DisableSysFx reads as 0 below.
    ASSERT_EQ(RegSetValueExW(key, u"{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},5", 0, REG_BINARY,
                             reinterpret_cast<const BYTE*>(&one), 4), 0);
    RegCloseKey(key);
    EXPECT_EQ(ReadFxRegistryWord(guid.c_str(), FxRegistryStore::Windows10, FxRegistryValue::InternalSpeaker), 1u);
    EXPECT_EQ(ReadFxRegistryWord(guid.c_str(), FxRegistryStore::Windows10, FxRegistryValue::DisableSysFx), 0u);
    // The value was written where the Windows10 store looks; the Windows11User lookup does not
    // fall back to it.
    EXPECT_EQ(ReadFxRegistryWord(guid.c_str(), FxRegistryStore::Windows11User, FxRegistryValue::InternalSpeaker), 0u);
}

// The suffix function names the runs; without it gtest would number them 0 and 1.
INSTANTIATE_TEST_SUITE_P(Layouts, FxStore, ::testing::Values(Layout::windows10, Layout::windows11),
                         [](const auto& info) { return info.param == Layout::windows11 ? "Windows11" : "Windows10"; });

}  // namespace
