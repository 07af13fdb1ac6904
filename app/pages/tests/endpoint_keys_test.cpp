// The endpoint keys by which the meeting pages match listed endpoints to the driver's stored
// choice, the driver's 520-byte field, and the recording profile chosen by the file's type.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "endpoint_keys.h"
#include "main_page_mtg.h"
#include "winrt/media.h"

namespace endpoint_keys_test {

using namespace MarlowSyStore;

constexpr std::u16string_view kEndpoint = u"{0.0.1.00000000}.{6f2c1d9e-51b4-4c1a-9a53-0e3f2b7d8a11}";

struct KeyCase {
    const char* what;
    // Only views are kept, so every text and key needs static storage: literals or the
    // namespace-scope strings below. A key of nullopt means that no key may be found.
    std::u16string_view text;
    std::optional<std::u16string_view> key;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's description instead of
// the raw bytes of the struct.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.what; }

class PageApo20EndpointKeys : public testing::TestWithParam<KeyCase> {};

TEST_P(PageApo20EndpointKeys, PageKeyOfAnInterfaceId) {
    const KeyCase& c = GetParam();
    EXPECT_EQ(PageEndpointKey(c.text), c.key) << c.what;
}

const std::u16string kInterfaceId =
    std::u16string(u"\\\\?\\SWD#MMDEVAPI#") + std::u16string(kEndpoint) + u"#{2eef81be-33fa-4800-9670-1cd474972c3f}";

// The key runs from the brace of the first "#{" to the brace of the "}#" after it, both braces
// included. In "SWD#{abc}#tail" that gives "{abc}"; a missing marker, or a closing one that comes
// first, gives no key.
INSTANTIATE_TEST_SUITE_P(
    PageApo20, PageApo20EndpointKeys,
    testing::Values(KeyCase{"audio endpoint", kInterfaceId, kEndpoint},
                    KeyCase{"no opening marker", u"SWD{0.0.1}.{x}#{class}", std::nullopt},
                    KeyCase{"no closing marker", u"SWD#{0.0.1}.{x}", std::nullopt},
                    KeyCase{"closing marker first", u"a}#b#{c}", std::nullopt},
                    KeyCase{"one group", u"SWD#{abc}#tail", u"{abc}"},
                    KeyCase{"empty", u"", std::nullopt}),
    [](const testing::TestParamInfo<KeyCase>& info) { return "case" + std::to_string(info.index); });

class PageApo20DriverKey : public testing::TestWithParam<KeyCase> {};

TEST_P(PageApo20DriverKey, DriverKeyOfAStoredText) {
    const KeyCase& c = GetParam();
    EXPECT_EQ(DriverEndpointKey(c.text), c.key) << c.what;
}

// Padded to 260 units, which is the whole 520-byte field as the driver hands it over.
const std::u16string kStoredWithZeros = std::u16string(kEndpoint) + std::u16string(260 - kEndpoint.size(), u'\0');

// These cases fit one rule: from the first opening brace to the second closing brace, wherever
// that stands. "{ab}xx}" is therefore taken whole, "{abc}" has one closing brace too few, and in
// "}ab{c}" the leading brace counts as the first.
INSTANTIATE_TEST_SUITE_P(
    PageApo20, PageApo20DriverKey,
    testing::Values(KeyCase{"two groups, zero-filled", kStoredWithZeros, kEndpoint},
                    KeyCase{"no brace", u"plain text", std::nullopt},
                    KeyCase{"opening only", u"{0.0.1.00000000", std::nullopt},
                    KeyCase{"one group", u"{abc}", std::nullopt},
                    KeyCase{"second group open", u"{abc}.{def", std::nullopt},
                    KeyCase{"one group with a tail", u"{ab}xx}", u"{ab}xx}"},
                    KeyCase{"closing before opening", u"}ab{c}", u"{c}"}),
    [](const testing::TestParamInfo<KeyCase>& info) { return "case" + std::to_string(info.index); });

TEST(PageApo20EndpointField, RoundTripsAndStaysInsideTheField) {
    std::array<std::uint8_t, kEndpointIdBytes> field;
    // A non-zero filling, so that bytes the encoder failed to clear would show up below.
    field.fill(0xAB);
    ASSERT_TRUE(EncodeEndpointField(kEndpoint, field));
    EXPECT_EQ(EndpointFieldText(field), kEndpoint);
    EXPECT_EQ(DecodeEndpointField(field), kStoredWithZeros);
    // The text has 55 units, so byte 110 is the first one behind it. DecodeEndpointField returns
    // all 260 units with the zeros, while EndpointFieldText stops at the first zero unit.
    EXPECT_EQ(field[kEndpoint.size() * 2], 0);
    EXPECT_EQ(field.back(), 0);

    // 260 units fill the field with no terminator; the text stops at the field's end.
    const std::u16string full(kEndpointIdUnits, u'x');
    ASSERT_TRUE(EncodeEndpointField(full, field));
    EXPECT_EQ(EndpointFieldText(field), full);

    // One unit more does not fit and leaves the field as it was.
    EXPECT_FALSE(EncodeEndpointField(full + u"y", field));
    EXPECT_EQ(EndpointFieldText(field), full);
}

TEST(PageApo20EndpointField, ShortOrOddAnswersAreReadWithinTheirBytes) {
    // Five bytes hold two whole units; the odd fifth byte is dropped, not read as half a unit.
    const std::array<std::uint8_t, 5> odd{'{', 0, '}', 0, 'x'};
    EXPECT_EQ(DecodeEndpointField(odd), u"{}");
    // Little-endian 0xD800 and 0x007B: an unpaired surrogate passes through unchanged, since the
    // units are copied without being checked as text.
    const std::array<std::uint8_t, 4> loneSurrogate{0x00, 0xD8, 0x7B, 0x00};
    EXPECT_EQ(EndpointFieldText(loneSurrogate), std::u16string(u"\xD800{"));
    EXPECT_EQ(DecodeEndpointField(std::span<const std::uint8_t>{}), u"");
}

TEST(MeetingActionsProfile, ChosenByTheFileTypeInAnyCase) {
    using winrt::Windows::Storage::StorageFile;
    EXPECT_EQ(MainPage_MTG::CreateMediaEncodingProfile(StorageFile(u"C:\\t\\New Audio Track.wav")).Container(), u"WAVE");
    EXPECT_EQ(MainPage_MTG::CreateMediaEncodingProfile(StorageFile(u"C:\\t\\a.MP3")).Container(), u"MP3");
    EXPECT_EQ(MainPage_MTG::CreateMediaEncodingProfile(StorageFile(u"C:\\t\\a.Wma")).Container(), u"ASF");
    // An unlisted type and a missing one both throw; there is no default profile to fall back on.
    for (const char16_t* path : {u"C:\\t\\a.ogg", u"C:\\t\\noextension"}) {
        EXPECT_THROW(MainPage_MTG::CreateMediaEncodingProfile(StorageFile(path)), winrt::hresult_invalid_argument);
    }
}

}  // namespace endpoint_keys_test
