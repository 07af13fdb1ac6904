/*
 * Maps a control code to the way the bridge handles it, using one constant table sorted by code. A
 * request's code in text form goes through ParseRequestCode first, and the number it yields can
 * then be looked up with FindRelay. The lookup is a binary search, so the order of the rows is
 * part of its correctness and is checked at compile time. Nothing here changes at run time, so
 * lookups need no lock.
 */
#include "relay.h"

#include <algorithm>
#include <array>

#include "common/ioctl.h"

namespace {

// A size in bytes, not characters: the 520 bytes named in relay.h hold 260 WCHARs of two bytes
// each.
constexpr std::uint32_t kText = MSY_STRING_BYTES;

using K = RelayKind;
// A new row goes where its numeric code falls, whatever its name suggests. The name does not
// settle the kind either: IOCTL_MSY_GET_INFO is NoCall with no output, while
// IOCTL_MSY_GET_RLTK_INFO takes a payload and returns 8 bytes.
constexpr RelayEntry kRelay[] = {
    {IOCTL_MSY_SET_ALL_SP, K::Set, 0},
    {IOCTL_MSY_GET_ALL_SP, K::Read, 68},
    {IOCTL_MSY_RESET_SP, K::Set, 0},
    {IOCTL_MSY_SET_ALL_HP, K::Set, 0},
    {IOCTL_MSY_GET_ALL_HP, K::Read, 72},
    {IOCTL_MSY_RESET_HP, K::Set, 0},
    {IOCTL_MSY_GET_INFO, K::NoCall, 0},
    {IOCTL_MSY_GET_RLTK_INFO, K::ReadWithInput, 8},
    {IOCTL_MSY_GET_SYDRV_GENERATION, K::Read, 4},
    {IOCTL_MSY_GET_HP_MODE, K::Read, 4},
    {IOCTL_MSY_SET_ALL_ISP, K::Set, 0},
    {IOCTL_MSY_GET_ALL_ISP, K::Read, 24},
    {IOCTL_MSY_RESET_ISP, K::Set, 0},
    {IOCTL_MSY_SET_HP_MODE, K::Set, 0},
    {IOCTL_MSY_SY_GET_SSO_SETTING_STRING, K::TextReadWithInput, kText},
    {IOCTL_MSY_SY_SET_SSO_SETTING_NO, K::Set, 0},
    {IOCTL_MSY_SY_GET_SSO_SETTING_NO, K::Read, 4},
    {IOCTL_MSY_SY_GET_SSO_SETTING_CNT, K::Read, 4},
    {IOCTL_MSY_SY_GET_DEQ_EFFECT, K::Read, 4},
    {IOCTL_MSY_SY_SET_DEQ_EFFECT, K::Set, 0},
    {IOCTL_MSY_GET_LAUNCHED_VELP, K::NoCall, 0},
    {IOCTL_MSY_SET_LAUNCHED_MTG, K::Set, 0},
    {IOCTL_MSY_GET_LAUNCHED_MTG, K::Read, 4},
    {IOCTL_MSY_SET_ALL_SP_MTG, K::Set, 0},
    {IOCTL_MSY_GET_ALL_SP_MTG, K::Read, 4},
    {IOCTL_MSY_SET_AUTO_EXIT_MTG, K::Set, 0},
    {IOCTL_MSY_GET_AUTO_EXIT_MTG, K::Read, 4},
    {IOCTL_MSY_GET_FUNCTION, K::Read, 4},
    {IOCTL_MSY_SET_VOL_UNIFORM_MTG, K::Set, 0},
    {IOCTL_MSY_GET_VOL_UNIFORM_MTG, K::Read, 4},
    {IOCTL_MSY_SET_DEV_SPK_MTG, K::Set, 0},
    {IOCTL_MSY_GET_DEV_SPK_MTG, K::TextRead, kText},
    {IOCTL_MSY_SET_DEV_MIC_MTG, K::Set, 0},
    {IOCTL_MSY_GET_DEV_MIC_MTG, K::TextRead, kText},
    {IOCTL_MSY_SET_AUTO_MUTE_MTG, K::Set, 0},
    {IOCTL_MSY_GET_AUTO_MUTE_MTG, K::Read, 4},
    {IOCTL_MSY_SET_ALL_HP_MTG, K::Set, 0},
    {IOCTL_MSY_GET_FUNCTION_MIC, K::Read, 4},
    {IOCTL_MSY_GET_GENERATION_MIC, K::Read, 4},
    {IOCTL_MSY_SET_MODE_MTG, K::Set, 0},
    {IOCTL_MSY_SET_2ndLAUNCHED_MTG, K::Set, 0},
    {IOCTL_MSY_SET_LEVDET_MTG, K::Set, 0},
    {IOCTL_MSY_GET_LEVDET_MTG, K::Read, 32},
    {IOCTL_MSY_SET_KEYCANSEL_MTG, K::Set, 0},
    {IOCTL_MSY_GET_KEYCANSEL_MTG, K::Read, 4},
    {IOCTL_MSY_SET_KEYCANSEL_UI_MTG, K::Set, 0},
    {IOCTL_MSY_GET_KEYCANSEL_UI_MTG, K::Read, 4},
    {IOCTL_MSY_SET_BEAMFORMING_MTG, K::Set, 0},
    {IOCTL_MSY_GET_BEAMFORMING_MTG, K::Read, 4},
    {IOCTL_MSY_SET_BEAMFORMING_UI_MTG, K::Set, 0},
    {IOCTL_MSY_GET_BEAMFORMING_UI_MTG, K::Read, 4},
    {IOCTL_MSY_SET_NS_LEVEL_MTG, K::Set, 0},
    {IOCTL_MSY_GET_NS_LEVEL_MTG, K::Read, 4},
    {IOCTL_MSY_SET_AISPEECHENHANCE_MTG, K::Set, 0},
    {IOCTL_MSY_GET_AISPEECHENHANCE_MTG, K::Read, 4},
    {IOCTL_MSY_SET_AISPEECHENHANCE_WAV_MTG, K::Set, 0},
    {IOCTL_MSY_GET_AISPEECHENHANCE_WAV_MTG, K::TextRead, kText},
    {IOCTL_MSY_SET_AISPEECHENHANCE_WAV_FOLDER_MTG, K::Set, 0},
    {IOCTL_MSY_GET_AISPEECHENHANCE_WAV_FOLDER_MTG, K::TextRead, kText},
    {IOCTL_MSY_SET_AISPEECHENHANCE_PMODEL_MTG, K::Set, 0},
    {IOCTL_MSY_GET_AISPEECHENHANCE_PMODEL_MTG, K::TextRead, kText},
    {IOCTL_MSY_SET_AISPEECHENHANCE_PMODEL_FOLDER_MTG, K::Set, 0},
    {IOCTL_MSY_GET_AISPEECHENHANCE_PMODEL_FOLDER_MTG, K::TextRead, kText},
    {IOCTL_MSY_SET_AISPEECHENHANCE_MODELNO, K::Set, 0},
    {IOCTL_MSY_GET_AISPEECHENHANCE_MODELNO, K::Read, 4},
    {IOCTL_MSY_SET_AISPEECHENHANCE_REGISTRATION_MTG, K::Set, 0},
    {IOCTL_MSY_GET_AISPEECHENHANCE_REGISTRATION_MTG, K::Read, 4},
    {IOCTL_MSY_SET_AISPEECHENHANCE_SETAIMODEL_MTG, K::Set, 0},
    {IOCTL_MSY_GET_AISPEECHENHANCE_SETAIMODEL_MTG, K::Read, 4},
    {IOCTL_MSY_SET_AISPEECHENHANCE_UI_MTG, K::Set, 0},
    {IOCTL_MSY_GET_AISPEECHENHANCE_UI_MTG, K::Read, 4},
    {IOCTL_MSY_SET_AISPEECHENHANCE_UI_SETAIMODEL_MTG, K::Set, 0},
    {IOCTL_MSY_GET_AISPEECHENHANCE_UI_SETAIMODEL_MTG, K::Read, 4},
    {IOCTL_MSY_SET_AISPEECHENHANCE_REGDIALOG_OPEN_MTG, K::Set, 0},
    {IOCTL_MSY_GET_AISPEECHENHANCE_REGDIALOG_OPEN_MTG, K::Read, 4},
    {MSY_SET_APP_EXIT, K::Exit, 0},
};

// Equal neighbours fail as well as descending ones: with a duplicated code lower_bound would stop
// at the first of the two rows and the second would have no effect.
constexpr bool Ascending() {
    // Starts at 1 so that i - 1 stays inside the array.
    for (std::size_t i = 1; i < std::size(kRelay); ++i)
        if (kRelay[i - 1].code >= kRelay[i].code) return false;
    return true;
}
// An added or removed row must change the 76 here, and a misplaced row stops the build; at run
// time it would merely make FindRelay miss codes that are listed.
static_assert(std::size(kRelay) == 76 && Ascending());

}  // namespace

// The span refers to the static array, so it copies nothing and stays valid for the whole run.
std::span<const RelayEntry> RelayTable() { return kRelay; }

RelayEntry FindRelay(DWORD code) {
    const auto* end = std::end(kRelay);
    // Finds the first row whose code is not below the one sought, in about seven comparisons for
    // 76 rows.
    const auto* it = std::lower_bound(std::begin(kRelay), end, code,
                                      [](const RelayEntry& e, DWORD c) { return e.code < c; });
    // That row may hold a larger code, or be the end when the code is above the last row, so the
    // end is tested before the row is read.
    if (it != end && it->code == code) return *it;
    // Keeps the caller's code, so the returned entry carries the code asked for whether or not it
    // was found.
    return {code, RelayKind::NotRelayed, 0};
}

std::optional<DWORD> ParseRequestCode(std::u16string_view text) {
    // Without this check the loop would not run and empty text would come out as code 0.
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char16_t c : text) {
        // Signs, spaces and hex prefixes are refused: "0x10" fails at the x. Leading zeros pass,
        // so "007" gives 7.
        if (c < u'0' || c > u'9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - u'0');
        // Checking after each digit keeps the value within 32 bits before the next multiplication,
        // so even a very long text cannot wrap the 64-bit sum. "4294967295" is accepted, and
        // "4294967296" is refused at its last digit.
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<DWORD>(value);
}
