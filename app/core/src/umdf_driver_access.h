// The control codes the settings pages send, as custom-device I/O control codes.
#pragma once

#include <windows.h>

#include <span>
#include <string_view>

#include "common/device_interface.h"
#include "common/ioctl.h"
#include "winrt/values.h"

namespace MarlowSyStore {

// X(name, request): the 75 codes in their order of declaration, each from the request of the
// control protocol it names.
#define MARLOW_UMDF_CODES(X)                                                                                    \
    X(MSY_SET_ALL_SP, IOCTL_MSY_SET_ALL_SP)                                                                     \
    X(MSY_GET_ALL_SP, IOCTL_MSY_GET_ALL_SP)                                                                     \
    X(MSY_RESET_SP, IOCTL_MSY_RESET_SP)                                                                         \
    X(MSY_SET_ALL_HP, IOCTL_MSY_SET_ALL_HP)                                                                     \
    X(MSY_GET_ALL_HP, IOCTL_MSY_GET_ALL_HP)                                                                     \
    X(MSY_RESET_HP, IOCTL_MSY_RESET_HP)                                                                         \
    X(MSY_GET_INFO, IOCTL_MSY_GET_INFO)                                                                         \
    X(MSY_GET_RLTK_INFO, IOCTL_MSY_GET_RLTK_INFO)                                                               \
    X(MSY_GET_SYDRV_GENERATION, IOCTL_MSY_GET_SYDRV_GENERATION)                                                 \
    X(MSY_SET_HP_MODE, IOCTL_MSY_SET_HP_MODE)                                                                   \
    X(MSY_GET_HP_MODE, IOCTL_MSY_GET_HP_MODE)                                                                   \
    X(MSY_SET_ALL_ISP, IOCTL_MSY_SET_ALL_ISP)                                                                   \
    X(MSY_GET_ALL_ISP, IOCTL_MSY_GET_ALL_ISP)                                                                   \
    X(MSY_RESET_ISP, IOCTL_MSY_RESET_ISP)                                                                       \
    X(MSY_SY_GET_SSO_SETTING_STRING, IOCTL_MSY_SY_GET_SSO_SETTING_STRING)                                       \
    X(MSY_SY_SET_SSO_SETTING_NO, IOCTL_MSY_SY_SET_SSO_SETTING_NO)                                               \
    X(MSY_SY_GET_SSO_SETTING_NO, IOCTL_MSY_SY_GET_SSO_SETTING_NO)                                               \
    X(MSY_SY_GET_SSO_SETTING_CNT, IOCTL_MSY_SY_GET_SSO_SETTING_CNT)                                             \
    X(MSY_SY_GET_DEQ_EFFECT, IOCTL_MSY_SY_GET_DEQ_EFFECT)                                                       \
    X(MSY_SY_SET_DEQ_EFFECT, IOCTL_MSY_SY_SET_DEQ_EFFECT)                                                       \
    X(MSY_GET_LAUNCHED_VELP, IOCTL_MSY_GET_LAUNCHED_VELP)                                                       \
    X(MSY_SET_LAUNCHED_MTG, IOCTL_MSY_SET_LAUNCHED_MTG)                                                         \
    X(MSY_GET_LAUNCHED_MTG, IOCTL_MSY_GET_LAUNCHED_MTG)                                                         \
    X(MSY_SET_ALL_SP_MTG, IOCTL_MSY_SET_ALL_SP_MTG)                                                             \
    X(MSY_GET_ALL_SP_MTG, IOCTL_MSY_GET_ALL_SP_MTG)                                                             \
    X(MSY_SET_AUTO_EXIT_MTG, IOCTL_MSY_SET_AUTO_EXIT_MTG)                                                       \
    X(MSY_GET_AUTO_EXIT_MTG, IOCTL_MSY_GET_AUTO_EXIT_MTG)                                                       \
    X(MSY_GET_FUNCTION, IOCTL_MSY_GET_FUNCTION)                                                                 \
    X(MSY_SET_VOL_UNIFORM_MTG, IOCTL_MSY_SET_VOL_UNIFORM_MTG)                                                   \
    X(MSY_GET_VOL_UNIFORM_MTG, IOCTL_MSY_GET_VOL_UNIFORM_MTG)                                                   \
    X(MSY_SET_DEV_SPK_MTG, IOCTL_MSY_SET_DEV_SPK_MTG)                                                           \
    X(MSY_GET_DEV_SPK_MTG, IOCTL_MSY_GET_DEV_SPK_MTG)                                                           \
    X(MSY_SET_DEV_MIC_MTG, IOCTL_MSY_SET_DEV_MIC_MTG)                                                           \
    X(MSY_GET_DEV_MIC_MTG, IOCTL_MSY_GET_DEV_MIC_MTG)                                                           \
    X(MSY_SET_AUTO_MUTE_MTG, IOCTL_MSY_SET_AUTO_MUTE_MTG)                                                       \
    X(MSY_GET_AUTO_MUTE_MTG, IOCTL_MSY_GET_AUTO_MUTE_MTG)                                                       \
    X(MSY_SET_ALL_HP_MTG, IOCTL_MSY_SET_ALL_HP_MTG)                                                             \
    X(MSY_GET_FUNCTION_MIC, IOCTL_MSY_GET_FUNCTION_MIC)                                                         \
    X(MSY_GET_GENERATION_MIC, IOCTL_MSY_GET_GENERATION_MIC)                                                     \
    X(MSY_SET_MODE_MTG, IOCTL_MSY_SET_MODE_MTG)                                                                 \
    X(MSY_SET_2ndLAUNCHED_MTG, IOCTL_MSY_SET_2ndLAUNCHED_MTG)                                                   \
    X(MSY_SET_LEVDET_MTG, IOCTL_MSY_SET_LEVDET_MTG)                                                             \
    X(MSY_GET_LEVDET_MTG, IOCTL_MSY_GET_LEVDET_MTG)                                                             \
    X(MSY_SET_KEYCANSEL_MTG, IOCTL_MSY_SET_KEYCANSEL_MTG)                                                       \
    X(MSY_GET_KEYCANSEL_MTG, IOCTL_MSY_GET_KEYCANSEL_MTG)                                                       \
    X(MSY_SET_KEYCANSEL_UI_MTG, IOCTL_MSY_SET_KEYCANSEL_UI_MTG)                                                 \
    X(MSY_GET_KEYCANSEL_UI_MTG, IOCTL_MSY_GET_KEYCANSEL_UI_MTG)                                                 \
    X(MSY_SET_BEAMFORMING_MTG, IOCTL_MSY_SET_BEAMFORMING_MTG)                                                   \
    X(MSY_GET_BEAMFORMING_MTG, IOCTL_MSY_GET_BEAMFORMING_MTG)                                                   \
    X(MSY_SET_BEAMFORMING_UI_MTG, IOCTL_MSY_SET_BEAMFORMING_UI_MTG)                                             \
    X(MSY_GET_BEAMFORMING_UI_MTG, IOCTL_MSY_GET_BEAMFORMING_UI_MTG)                                             \
    X(MSY_SET_NS_LEVEL_MTG, IOCTL_MSY_SET_NS_LEVEL_MTG)                                                         \
    X(MSY_GET_NS_LEVEL_MTG, IOCTL_MSY_GET_NS_LEVEL_MTG)                                                         \
    X(MSY_SET_AISPEECHENHANCE_MTG, IOCTL_MSY_SET_AISPEECHENHANCE_MTG)                                           \
    X(MSY_GET_AISPEECHENHANCE_MTG, IOCTL_MSY_GET_AISPEECHENHANCE_MTG)                                           \
    X(MSY_SET_AISPEECHENHANCE_WAV_MTG, IOCTL_MSY_SET_AISPEECHENHANCE_WAV_MTG)                                   \
    X(MSY_GET_AISPEECHENHANCE_WAV_MTG, IOCTL_MSY_GET_AISPEECHENHANCE_WAV_MTG)                                   \
    X(MSY_SET_AISPEECHENHANCE_WAV_FOLDER_MTG, IOCTL_MSY_SET_AISPEECHENHANCE_WAV_FOLDER_MTG)                     \
    X(MSY_GET_AISPEECHENHANCE_WAV_FOLDER_MTG, IOCTL_MSY_GET_AISPEECHENHANCE_WAV_FOLDER_MTG)                     \
    X(MSY_SET_AISPEECHENHANCE_PMODEL_MTG, IOCTL_MSY_SET_AISPEECHENHANCE_PMODEL_MTG)                             \
    X(MSY_GET_AISPEECHENHANCE_PMODEL_MTG, IOCTL_MSY_GET_AISPEECHENHANCE_PMODEL_MTG)                             \
    X(MSY_SET_AISPEECHENHANCE_PMODEL_FOLDER_MTG, IOCTL_MSY_SET_AISPEECHENHANCE_PMODEL_FOLDER_MTG)               \
    X(MSY_GET_AISPEECHENHANCE_PMODEL_FOLDER_MTG, IOCTL_MSY_GET_AISPEECHENHANCE_PMODEL_FOLDER_MTG)               \
    X(MSY_SET_AISPEECHENHANCE_MODELNO, IOCTL_MSY_SET_AISPEECHENHANCE_MODELNO)                                   \
    X(MSY_GET_AISPEECHENHANCE_MODELNO, IOCTL_MSY_GET_AISPEECHENHANCE_MODELNO)                                   \
    X(MSY_SET_AISPEECHENHANCE_REGISTRATION_MTG, IOCTL_MSY_SET_AISPEECHENHANCE_REGISTRATION_MTG)                 \
    X(MSY_GET_AISPEECHENHANCE_REGISTRATION_MTG, IOCTL_MSY_GET_AISPEECHENHANCE_REGISTRATION_MTG)                 \
    X(MSY_SET_AISPEECHENHANCE_SETAIMODEL_MTG, IOCTL_MSY_SET_AISPEECHENHANCE_SETAIMODEL_MTG)                     \
    X(MSY_GET_AISPEECHENHANCE_SETAIMODEL_MTG, IOCTL_MSY_GET_AISPEECHENHANCE_SETAIMODEL_MTG)                     \
    X(MSY_SET_AISPEECHENHANCE_UI_MTG, IOCTL_MSY_SET_AISPEECHENHANCE_UI_MTG)                                     \
    X(MSY_GET_AISPEECHENHANCE_UI_MTG, IOCTL_MSY_GET_AISPEECHENHANCE_UI_MTG)                                     \
    X(MSY_SET_AISPEECHENHANCE_UI_SETAIMODEL_MTG, IOCTL_MSY_SET_AISPEECHENHANCE_UI_SETAIMODEL_MTG)               \
    X(MSY_GET_AISPEECHENHANCE_UI_SETAIMODEL_MTG, IOCTL_MSY_GET_AISPEECHENHANCE_UI_SETAIMODEL_MTG)               \
    X(MSY_SET_AISPEECHENHANCE_REGDIALOG_OPEN_MTG, IOCTL_MSY_SET_AISPEECHENHANCE_REGDIALOG_OPEN_MTG)             \
    X(MSY_SET_APP_EXIT, ::MSY_SET_APP_EXIT)

// The table of control codes (statics only).
class UmdfDriverAccess {
public:
    using IOControlCode = winrt::Windows::Devices::Custom::IOControlCode;

    // Device types from 0x8000 up are the range Windows leaves to vendors. The device type fills
    // the top 16 bits of a control code, so the codes made with this value start from 0x80000000.
    // Code puts it in place of whatever device type the protocol request carries, because Function
    // drops those bits.
    static constexpr std::uint16_t MSY_DEVICE_TYPE = 0x8000;
    // Function numbers from 0x800 up are the vendor range; the lower ones are reserved for
    // Microsoft. The field is 12 bits wide, so the range ends at 0xFFF and holds 0x1000 - 0x800 =
    // 2048 numbers. A request added to the list has to stay in that span, since Function keeps the
    // 12 bits whatever number they form.
    static constexpr std::uint16_t MSY_FUNC_FIRST = 0x800;
    // The control device's interface class.
    static constexpr GUID DeviceInterfaceGuid = GUID_DEVINTERFACE_MSY;

    // A code of the family from its function number: read-and-write access, buffered.
    static IOControlCode Code(std::uint16_t function) {
        // The four parts land in one 32-bit word in the CTL_CODE layout: device type from bit 16,
        // access from bit 14, function from bit 2, buffering method in bits 0 and 1.
        // Read-and-write access is 3 and buffered is 0, so function 0x801 becomes 0x80000000 +
        // 0xC000 + 0x2004 = 0x8000E004. The receiver compares whole codes, so a request defined
        // with another access or method cannot be expressed through this helper.
        return IOControlCode(MSY_DEVICE_TYPE, function, winrt::Windows::Devices::Custom::IOControlAccessMode::ReadWrite,
                             winrt::Windows::Devices::Custom::IOControlBufferingMethod::Buffered);
    }
    // The function number of a protocol request code.
    static constexpr std::uint16_t Function(DWORD code) { return static_cast<std::uint16_t>((code >> 2) & 0xFFF); }

// Function shifts out the two method bits and keeps the next twelve, so 0x8000E004 gives 0x801,
// and Code builds the word again from that. A request with this family's device type, access and
// method comes back unchanged; from one that differs, just the function number survives. Code is
// not constexpr, so these constants get their values at program start and cannot serve as case
// labels or template arguments.
#define MARLOW_UMDF_DECLARE(name, request) static inline const IOControlCode name = Code(Function(request));
    // Must stay below Code and Function, because the initializer of a static member sees just the
    // names declared above it in the class. The leading :: in the list's last entry matters here:
    // inside the initializer the plain name would already mean the member being declared, not the
    // protocol constant. The same list feeds the table behind Codes, so a new entry gets its
    // constant and its row together, and a repeated name does not compile.
    MARLOW_UMDF_CODES(MARLOW_UMDF_DECLARE)
#undef MARLOW_UMDF_DECLARE

    struct Entry {
        // Views the string literal made by stringizing the macro's first argument, so it lasts as
        // long as the program. The text is exactly the member's identifier, without the IOCTL_
        // prefix of the request. Renaming a member therefore changes this text too, and code that
        // finds a row by its name has to follow.
        std::string_view name;
        // The address of the static member itself, not a copy: there is nothing to free, and in
        // the rows that Codes returns it is not null. Since a row holds an address, the table can
        // be built before the codes have their values; the value is read when the caller
        // dereferences the pointer, which must therefore wait until static initialisation is done.
        const IOControlCode* code;
    };
    // Every code with its name, in the order of declaration.
    static std::span<const Entry> Codes();
};

}  // namespace MarlowSyStore
