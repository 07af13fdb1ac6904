// The relay table against the control protocol's own table.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "common/ioctl.h"
#include "relay.h"
#include "winrt/base.h"

namespace relay_table_test {
namespace {

// Walks the bridge's table, looks each code up in the protocol's table and checks that the entry's
// kind agrees with the sizes and name found there. The totals per kind come last, so an added or
// reclassified entry also needs its count changed below.
TEST(RelayTable, KindsAndSizesMatchTheProtocol) {
    std::map<RelayKind, int> counts;
    for (const RelayEntry& e : RelayTable()) {
        // Counted before the Exit shortcut, so the exit entry is in the tally too.
        ++counts[e.kind];
        if (e.kind == RelayKind::Exit) {
            EXPECT_EQ(e.code, MSY_SET_APP_EXIT);
            continue;
        }
        const auto* request = msy::find_ioctl(e.code);
        // An assertion rather than an expectation, because the lines below read through the
        // pointer. A code the protocol lacks ends the whole test here.
        ASSERT_NE(request, nullptr) << std::hex << e.code;
        SCOPED_TRACE(std::string(request->name));
        switch (e.kind) {
            case RelayKind::Set:
                EXPECT_GT(request->input_size, 0u);
                EXPECT_EQ(request->output_size, 0u);
                // Both searches are needed: "_RESET_" does not contain "_SET_", since its S
                // follows an E and not an underscore.
                EXPECT_TRUE(request->name.find("_SET_") != std::string_view::npos ||
                            request->name.find("_RESET_") != std::string_view::npos);
                break;
            case RelayKind::Read:
            case RelayKind::TextRead:
                EXPECT_EQ(request->input_size, 0u);
                EXPECT_EQ(e.output, request->output_size);
                break;
            case RelayKind::ReadWithInput:
                EXPECT_EQ(e.output, request->output_size);
                EXPECT_GT(request->input_size, 0u);
                break;
            case RelayKind::TextReadWithInput:
                EXPECT_EQ(e.output, MSY_STRING_BYTES);  // more room than the driver's minimum
                EXPECT_GT(request->input_size, 0u);
                break;
            // NoCall entries end up here: the protocol must know their code, but their sizes are
            // not compared.
            default:
                break;
        }
    }
    // The seven counts add up to 76: the 75 protocol codes that the next test finds relayed, plus
    // the exit code.
    EXPECT_EQ(counts[RelayKind::Set], 36);
    EXPECT_EQ(counts[RelayKind::Read], 29);  // 25 of 4 bytes, and 24, 32, 68, 72
    EXPECT_EQ(counts[RelayKind::ReadWithInput], 1);
    EXPECT_EQ(counts[RelayKind::TextRead], 6);
    EXPECT_EQ(counts[RelayKind::TextReadWithInput], 1);
    EXPECT_EQ(counts[RelayKind::NoCall], 2);
    EXPECT_EQ(counts[RelayKind::Exit], 1);
    // A multiset keeps repeated sizes, so 25 reads of 4 bytes stay 25 elements and the comparison
    // below covers all 29 reads.
    std::multiset<std::uint32_t> reads;
    for (const RelayEntry& e : RelayTable())
        if (e.kind == RelayKind::Read) reads.insert(e.output);
    EXPECT_EQ(reads.count(4), 25u);
    EXPECT_EQ(reads, (std::multiset<std::uint32_t>{4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 24, 32, 68, 72}));
}

TEST(RelayTable, EveryOtherCodeOfTheProtocolIsNotRelayed) {
    // A code added to the protocol must either be relayed, which raises the 75 below, or have its
    // name listed here.
    const std::set<std::string_view> unrelayed = {
        "IOCTL_MSY_GET_VELPLAYERS_API", "IOCTL_MSY_GET_RLTK_DEVICE_ID", "IOCTL_MSY_SY_MODE", "IOCTL_MSY_SY_HP_SEL",
        "IOCTL_MSY_SY_ISP_MODE", "IOCTL_MSY_SY_LEVEL", "IOCTL_MSY_SY_POWER", "IOCTL_MSY_SY_HP_TYPE",
        "IOCTL_MSY_SY_ISP_LEVEL", "IOCTL_MSY_SY_SET_ALL_SSO", "IOCTL_MSY_SY_SET_SSO_CONFG",
        "IOCTL_MSY_SY_DELETE_SSO_SETTING", "IOCTL_MSY_NET_EVENT_NOTIFY", "IOCTL_MSY_NET_EVENT_CANCEL",
        "IOCTL_MSY_CD_BROWSE", "IOCTL_MSY_CD_UPDATE_ID", "IOCTL_MSY_CD_SORT_CRITERIA", "IOCTL_MSY_TP_STATE",
        "IOCTL_MSY_TP_STATUS", "IOCTL_MSY_TP_PLAY_MODE", "IOCTL_MSY_TP_TRACK_DURATION", "IOCTL_MSY_TP_TRACK",
        "IOCTL_MSY_TP_TRACK_URI", "IOCTL_MSY_TP_ABS_TIME_POS", "IOCTL_MSY_PLAY_PLAYER_OFF",
        "IOCTL_MSY_SERVICE_EVENT_NOTIFY", "IOCTL_MSY_SERVICE_EVENT_CANCEL", "IOCTL_MSY_GET_DEVICEID",
        "IOCTL_MSY_SY_GET_SSO_CONFIGPARAM", "IOCTL_MSY_SY_GET_ALL_SSO", "IOCTL_MSY_SET_LAST_DEVICEID",
        "IOCTL_MSY_GET_LAST_DEVICEID", "IOCTL_MSY_GET_SYDRIVER_VER", "IOCTL_MSY_SET_VELPLAYER_VER",
        "IOCTL_MSY_GET_VELPLAYER_VER", "IOCTL_MSY_GET_SPHP_INFO", "IOCTL_MSY_GET_VISUAL_EFFECT",
        "IOCTL_MSY_SY_SET_DEQ_EFFECT_NFADE", "IOCTL_MSY_SET_LAUNCHED_VELP"};
    std::size_t relayed = 0;
    for (const msy::IoctlInfo& request : msy::kIoctls) {
        SCOPED_TRACE(std::string(request.name));
        const bool expected_unrelayed = unrelayed.count(request.name) > 0;
        // Compares two truth values, so it fails both for a listed code that is relayed and for an
        // unlisted one that is not.
        EXPECT_EQ(FindRelay(request.code).kind == RelayKind::NotRelayed, expected_unrelayed);
        relayed += expected_unrelayed ? 0 : 1;
    }
    EXPECT_EQ(relayed, 75u);
    // Codes between and around the relayed ones. 0x8000E025 is one above the relayed 0x8000E024,
    // so a lookup that dropped the low bits would fail here.
    for (DWORD hole : {0x8000E04Cu, 0x8000E078u, 0x8000E080u, 0x8000E0E0u, 0x8000E0ECu, 0x8000E01Cu, 0x8000E200u,
                       0x8000E025u, 0u, 0xFFFFFFFFu})
        EXPECT_EQ(FindRelay(hole).kind, RelayKind::NotRelayed) << std::hex << hole;
}

TEST(RelayTable, RequestTextsParseAsUnsignedDecimal32) {
    // 2147541028 is 2147483648 (0x80000000) plus 57380 (0xE024).
    EXPECT_EQ(ParseRequestCode(u"2147541028"), 0x8000E024u);
    EXPECT_EQ(ParseRequestCode(u"0"), 0u);
    EXPECT_EQ(ParseRequestCode(u"4294967295"), 0xFFFFFFFFu);
    // 4294967296 is one past the largest 32-bit value, and the twenty nines overflow 64 bits as
    // well, so a parser that wraps round would be caught by one or the other.
    for (const char16_t* bad : {u"", u"12a", u"-1", u"4294967296", u"99999999999999999999", u"True", u" 1", u"+1", u"0x10",
                                u"System.Byte[]", u"1.5"})
        EXPECT_FALSE(ParseRequestCode(bad)) << winrt::to_string(bad);
}

}  // namespace
}  // namespace relay_table_test
