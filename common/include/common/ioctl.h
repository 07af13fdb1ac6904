// The control requests of the control device: one family of buffered codes (device type
// 0x8000, read and write access), each with its name and the minimum buffer sizes the driver
// demands. A size of 0 means the driver does not retrieve that buffer.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "win32/device.h"

// Builds a driver's control codes and a searchable description of them from one macro table, so a
// constant, its printed name and its buffer minimums come from the same row. The table is expanded
// twice: first into global DWORD constants, then, inside namespace msy, into the kIoctls array,
// which uses those constants and so must follow them. The two find_ioctl overloads scan that array
// and return a pointer into it, or null. Everything is constexpr, so there is no start-up order to
// respect and nothing to free.
inline constexpr DWORD MSY_DEVICE_TYPE = 0x8000;
inline constexpr DWORD MSY_FUNC_FIRST = 0x800;  // the family's function base

// Packs the fields as CTL_CODE lays them out: device type from bit 16, access from bit 14,
// function from bit 2, method in the two lowest bits. Function 0x808 gives 0x80000000 + 0xC000 +
// 0x2020 + 0 = 0x8000E020, and the next function number gives a code 4 higher. The function must
// fit 12 bits (at most 0xFFF), since a larger one would spill into the access bits.
constexpr DWORD MsyControlCode(DWORD function) {
    // Asking for both access rights means the system passes the request on only for a handle
    // opened for reading and writing. With METHOD_BUFFERED, input and output share one system
    // buffer.
    return CTL_CODE(MSY_DEVICE_TYPE, function, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
}

// The driver bridge's own exit request; it never reaches the driver.
inline constexpr DWORD MSY_SET_APP_EXIT = MsyControlCode(0x87F);

// Strings in requests: endpoint identifiers, folders and file names.
inline constexpr std::size_t MSY_STRING_CHARS = 260;
// Request sizes count bytes, not characters: 260 characters of 2 bytes give 520, the size in rows
// such as IOCTL_MSY_GET_DEVICEID.
inline constexpr std::size_t MSY_STRING_BYTES = MSY_STRING_CHARS * sizeof(WCHAR);

// X(name, function, input bytes, output bytes)
#define MSY_IOCTL_TABLE(X)                                                  \
    X(IOCTL_MSY_SET_ALL_SP, 0x808, 72, 0)                                   \
    X(IOCTL_MSY_GET_ALL_SP, 0x809, 0, 68)                                   \
    X(IOCTL_MSY_RESET_SP, 0x80A, 4, 0)                                      \
    X(IOCTL_MSY_SET_ALL_HP, 0x80B, 76, 0)                                   \
    X(IOCTL_MSY_GET_ALL_HP, 0x80C, 0, 72)                                   \
    X(IOCTL_MSY_RESET_HP, 0x80D, 8, 0)                                      \
    X(IOCTL_MSY_GET_INFO, 0x80E, 0, 8)                                      \
    X(IOCTL_MSY_GET_RLTK_INFO, 0x80F, 4, 8)                                 \
    X(IOCTL_MSY_GET_VELPLAYERS_API, 0x810, 0, 4)                            \
    X(IOCTL_MSY_GET_RLTK_DEVICE_ID, 0x811, 0, 308)                          \
    X(IOCTL_MSY_GET_SYDRV_GENERATION, 0x812, 0, 4)                          \
    X(IOCTL_MSY_GET_HP_MODE, 0x814, 0, 4)                                   \
    X(IOCTL_MSY_SET_ALL_ISP, 0x815, 28, 0)                                  \
    X(IOCTL_MSY_GET_ALL_ISP, 0x816, 0, 24)                                  \
    X(IOCTL_MSY_RESET_ISP, 0x817, 4, 0)                                     \
    X(IOCTL_MSY_SET_HP_MODE, 0x818, 8, 0)                                   \
    X(IOCTL_MSY_SY_MODE, 0x819, 8, 0)                                       \
    X(IOCTL_MSY_SY_HP_SEL, 0x81A, 4, 0)                                     \
    X(IOCTL_MSY_SY_ISP_MODE, 0x81B, 4, 0)                                   \
    X(IOCTL_MSY_SY_LEVEL, 0x81C, 16, 0)                                     \
    X(IOCTL_MSY_SY_POWER, 0x81D, 8, 0)                                      \
    X(IOCTL_MSY_SY_HP_TYPE, 0x81F, 4, 0)                                    \
    X(IOCTL_MSY_SY_ISP_LEVEL, 0x821, 12, 0)                                 \
    X(IOCTL_MSY_SY_SET_ALL_SSO, 0x822, 392, 0)                              \
    X(IOCTL_MSY_SY_SET_SSO_CONFG, 0x823, 32, 0)                             \
    X(IOCTL_MSY_SY_GET_SSO_SETTING_STRING, 0x824, 4, 130)                   \
    X(IOCTL_MSY_SY_DELETE_SSO_SETTING, 0x825, 4, 0)                         \
    X(IOCTL_MSY_SY_SET_SSO_SETTING_NO, 0x826, 4, 0)                         \
    X(IOCTL_MSY_SY_GET_SSO_SETTING_NO, 0x827, 0, 4)                         \
    X(IOCTL_MSY_SY_GET_SSO_SETTING_CNT, 0x828, 0, 4)                        \
    X(IOCTL_MSY_SY_GET_DEQ_EFFECT, 0x829, 0, 4)                             \
    X(IOCTL_MSY_SY_SET_DEQ_EFFECT, 0x82A, 4, 0)                             \
    X(IOCTL_MSY_NET_EVENT_NOTIFY, 0x82B, 0, 0)                              \
    X(IOCTL_MSY_NET_EVENT_CANCEL, 0x82C, 0, 0)                              \
    X(IOCTL_MSY_CD_BROWSE, 0x82D, 1048720, 0)                               \
    X(IOCTL_MSY_CD_UPDATE_ID, 0x82E, 4, 0)                                  \
    X(IOCTL_MSY_CD_SORT_CRITERIA, 0x82F, 128, 0)                            \
    X(IOCTL_MSY_TP_STATE, 0x830, 4, 0)                                      \
    X(IOCTL_MSY_TP_STATUS, 0x831, 4, 0)                                     \
    X(IOCTL_MSY_TP_PLAY_MODE, 0x832, 4, 0)                                  \
    X(IOCTL_MSY_TP_TRACK_DURATION, 0x833, 12, 0)                            \
    X(IOCTL_MSY_TP_TRACK, 0x834, 4, 0)                                      \
    X(IOCTL_MSY_TP_TRACK_URI, 0x835, 4000, 0)                               \
    X(IOCTL_MSY_TP_ABS_TIME_POS, 0x836, 12, 0)                              \
    X(IOCTL_MSY_PLAY_PLAYER_OFF, 0x837, 0, 0)                               \
    X(IOCTL_MSY_SERVICE_EVENT_NOTIFY, 0x839, 0, 0)                          \
    X(IOCTL_MSY_SERVICE_EVENT_CANCEL, 0x83A, 0, 0)                          \
    X(IOCTL_MSY_GET_DEVICEID, 0x83C, 0, 520)                                \
    X(IOCTL_MSY_SY_GET_SSO_CONFIGPARAM, 0x83D, 0, 148)                      \
    X(IOCTL_MSY_SY_GET_ALL_SSO, 0x83E, 130, 260)                            \
    X(IOCTL_MSY_SET_LAST_DEVICEID, 0x83F, 520, 0)                           \
    X(IOCTL_MSY_GET_LAST_DEVICEID, 0x840, 0, 520)                           \
    X(IOCTL_MSY_GET_SYDRIVER_VER, 0x841, 0, 4)                              \
    X(IOCTL_MSY_SET_VELPLAYER_VER, 0x842, 4, 0)                             \
    X(IOCTL_MSY_GET_VELPLAYER_VER, 0x843, 0, 4)                             \
    X(IOCTL_MSY_GET_SPHP_INFO, 0x844, 4, 8)                                 \
    X(IOCTL_MSY_GET_VISUAL_EFFECT, 0x845, 0, 16)                            \
    X(IOCTL_MSY_SY_SET_DEQ_EFFECT_NFADE, 0x846, 4, 0)                       \
    X(IOCTL_MSY_SET_LAUNCHED_VELP, 0x847, 4, 0)                             \
    X(IOCTL_MSY_GET_LAUNCHED_VELP, 0x848, 0, 4)                             \
    X(IOCTL_MSY_SET_LAUNCHED_MTG, 0x849, 4, 0)                              \
    X(IOCTL_MSY_GET_LAUNCHED_MTG, 0x84A, 0, 4)                              \
    X(IOCTL_MSY_SET_ALL_SP_MTG, 0x84B, 4, 0)                                \
    X(IOCTL_MSY_GET_ALL_SP_MTG, 0x84C, 0, 4)                                \
    X(IOCTL_MSY_SET_AUTO_EXIT_MTG, 0x84D, 4, 0)                             \
    X(IOCTL_MSY_GET_AUTO_EXIT_MTG, 0x84E, 0, 4)                             \
    X(IOCTL_MSY_GET_FUNCTION, 0x84F, 0, 4)                                  \
    X(IOCTL_MSY_SET_VOL_UNIFORM_MTG, 0x850, 4, 0)                           \
    X(IOCTL_MSY_GET_VOL_UNIFORM_MTG, 0x851, 0, 4)                           \
    X(IOCTL_MSY_SET_DEV_SPK_MTG, 0x852, 520, 0)                             \
    X(IOCTL_MSY_GET_DEV_SPK_MTG, 0x853, 0, 520)                             \
    X(IOCTL_MSY_SET_DEV_MIC_MTG, 0x854, 520, 0)                             \
    X(IOCTL_MSY_GET_DEV_MIC_MTG, 0x855, 0, 520)                             \
    X(IOCTL_MSY_SET_AUTO_MUTE_MTG, 0x856, 4, 0)                             \
    X(IOCTL_MSY_GET_AUTO_MUTE_MTG, 0x857, 0, 4)                             \
    X(IOCTL_MSY_SET_ALL_HP_MTG, 0x858, 4, 0)                                \
    X(IOCTL_MSY_GET_FUNCTION_MIC, 0x859, 0, 4)                              \
    X(IOCTL_MSY_GET_GENERATION_MIC, 0x85A, 0, 4)                            \
    X(IOCTL_MSY_SET_MODE_MTG, 0x85B, 4, 0)                                  \
    X(IOCTL_MSY_SET_2ndLAUNCHED_MTG, 0x85C, 4, 0)                           \
    X(IOCTL_MSY_SET_LEVDET_MTG, 0x85D, 32, 0)                               \
    X(IOCTL_MSY_GET_LEVDET_MTG, 0x85E, 0, 32)                               \
    X(IOCTL_MSY_SET_KEYCANSEL_MTG, 0x85F, 4, 0)                             \
    X(IOCTL_MSY_GET_KEYCANSEL_MTG, 0x860, 0, 4)                             \
    X(IOCTL_MSY_SET_KEYCANSEL_UI_MTG, 0x861, 4, 0)                          \
    X(IOCTL_MSY_GET_KEYCANSEL_UI_MTG, 0x862, 0, 4)                          \
    X(IOCTL_MSY_SET_BEAMFORMING_MTG, 0x863, 4, 0)                           \
    X(IOCTL_MSY_GET_BEAMFORMING_MTG, 0x864, 0, 4)                           \
    X(IOCTL_MSY_SET_BEAMFORMING_UI_MTG, 0x865, 4, 0)                        \
    X(IOCTL_MSY_GET_BEAMFORMING_UI_MTG, 0x866, 0, 4)                        \
    X(IOCTL_MSY_SET_NS_LEVEL_MTG, 0x867, 4, 0)                              \
    X(IOCTL_MSY_GET_NS_LEVEL_MTG, 0x868, 0, 4)                              \
    X(IOCTL_MSY_SET_AISPEECHENHANCE_MTG, 0x869, 4, 0)                       \
    X(IOCTL_MSY_GET_AISPEECHENHANCE_MTG, 0x86A, 0, 4)                       \
    X(IOCTL_MSY_SET_AISPEECHENHANCE_WAV_MTG, 0x86B, 4, 0)                   \
    X(IOCTL_MSY_GET_AISPEECHENHANCE_WAV_MTG, 0x86C, 0, 520)                 \
    X(IOCTL_MSY_SET_AISPEECHENHANCE_WAV_FOLDER_MTG, 0x86D, 4, 0)            \
    X(IOCTL_MSY_GET_AISPEECHENHANCE_WAV_FOLDER_MTG, 0x86E, 0, 520)          \
    X(IOCTL_MSY_SET_AISPEECHENHANCE_PMODEL_MTG, 0x86F, 4, 0)                \
    X(IOCTL_MSY_GET_AISPEECHENHANCE_PMODEL_MTG, 0x870, 0, 520)              \
    X(IOCTL_MSY_SET_AISPEECHENHANCE_PMODEL_FOLDER_MTG, 0x871, 4, 0)         \
    X(IOCTL_MSY_GET_AISPEECHENHANCE_PMODEL_FOLDER_MTG, 0x872, 0, 520)       \
    X(IOCTL_MSY_SET_AISPEECHENHANCE_MODELNO, 0x873, 4, 0)                   \
    X(IOCTL_MSY_GET_AISPEECHENHANCE_MODELNO, 0x874, 0, 4)                   \
    X(IOCTL_MSY_SET_AISPEECHENHANCE_REGISTRATION_MTG, 0x875, 4, 0)          \
    X(IOCTL_MSY_GET_AISPEECHENHANCE_REGISTRATION_MTG, 0x876, 0, 4)          \
    X(IOCTL_MSY_SET_AISPEECHENHANCE_SETAIMODEL_MTG, 0x877, 4, 0)            \
    X(IOCTL_MSY_GET_AISPEECHENHANCE_SETAIMODEL_MTG, 0x878, 0, 4)            \
    X(IOCTL_MSY_SET_AISPEECHENHANCE_UI_MTG, 0x879, 4, 0)                    \
    X(IOCTL_MSY_GET_AISPEECHENHANCE_UI_MTG, 0x87A, 0, 4)                    \
    X(IOCTL_MSY_SET_AISPEECHENHANCE_UI_SETAIMODEL_MTG, 0x87B, 4, 0)         \
    X(IOCTL_MSY_GET_AISPEECHENHANCE_UI_SETAIMODEL_MTG, 0x87C, 0, 4)         \
    X(IOCTL_MSY_SET_AISPEECHENHANCE_REGDIALOG_OPEN_MTG, 0x87D, 4, 0)        \
    X(IOCTL_MSY_GET_AISPEECHENHANCE_REGDIALOG_OPEN_MTG, 0x87E, 0, 4)

// Takes only the name and the function from a row; the sizes are used by the second expansion. The
// semicolon belongs to the macro because the table puts nothing between its rows. The inline
// keyword lets several source files include the header without duplicate definitions.
#define MSY_IOCTL_DEFINE_CODE(name, function, in, out) inline constexpr DWORD name = MsyControlCode(function);
// Expanded at global scope, so the codes are used without the msy prefix. A new row is enough to
// get both a constant and a lookup entry. A repeated name stops the build here as a redefinition,
// but a repeated function number compiles and would hide the later row from lookup by code.
MSY_IOCTL_TABLE(MSY_IOCTL_DEFINE_CODE)
#undef MSY_IOCTL_DEFINE_CODE

namespace msy {

// One table row in searchable form. Entries are filled by position, so these fields must keep the
// order used in MSY_IOCTL_INFO; the two sizes have the same type, and swapping them would still
// compile.
struct IoctlInfo {
    DWORD code;
    // Views the string literal made from the row's name, which lives as long as the program, so
    // the view can be kept.
    std::string_view name;
    std::uint32_t input_size;   // minimum input bytes; 0: not retrieved
    std::uint32_t output_size;  // minimum output bytes; 0: not retrieved
};

// The first use of name is the constant itself, which supplies the full code; #name turns the same
// identifier into text, so the two cannot drift apart. The trailing comma separates the array
// elements and is allowed after the last one.
#define MSY_IOCTL_INFO(name, function, in, out) IoctlInfo{name, #name, in, out},
// The length is deduced from the table, so no count needs updating. Elements keep the order of the
// rows and live for the whole program, which lets find_ioctl hand out pointers to them.
inline constexpr IoctlInfo kIoctls[] = {MSY_IOCTL_TABLE(MSY_IOCTL_INFO)};
#undef MSY_IOCTL_INFO

// The request of that code, or null for a code outside the table (its holes included).
constexpr const IoctlInfo* find_ioctl(DWORD code) {
    // Compares the whole code in a linear scan and stops at the first match: 0x8000E020 finds
    // IOCTL_MSY_SET_ALL_SP, but the bare function number 0x808 finds nothing. The loop variable
    // must be a reference, because the address of a copy would be invalid after the return.
    for (const IoctlInfo& info : kIoctls)
        if (info.code == code) return &info;
    // Callers must test for null before use: function 0x813 has no row, so 0x8000E04C ends here,
    // as does MSY_SET_APP_EXIT.
    return nullptr;
}

// The request of that name ("IOCTL_MSY_GET_INFO"), or null.
constexpr const IoctlInfo* find_ioctl(std::string_view name) {
    // Matches the exact text, including case and prefix, so "MSY_GET_INFO" is not found. A string
    // literal converts to string_view and not to DWORD, so it selects this overload, while a
    // number selects the other.
    for (const IoctlInfo& info : kIoctls)
        if (info.name == name) return &info;
    return nullptr;
}

}  // namespace msy
