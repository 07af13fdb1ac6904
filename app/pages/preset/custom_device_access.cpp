/*
 * Carries the sound-preset page's requests to the control driver as IO control calls, with one
 * device for the whole app held in static members. CreateDeviceAccessInstance has to finish first:
 * it finds and opens the device, and until then every request answers its default. The numeric
 * requests hand a control code and a static buffer to GetWord or SetWord, which move one 32-bit
 * word; preset names need a larger answer, which DecodeName turns into a string.
 */
#include "custom_device_access.h"

#include <cstring>

#include "app_connection.h"
#include "settings_page.h"
#include "umdf_driver_access.h"
#include "winrt/devices.h"

using namespace winrt;
using namespace winrt::Windows::Foundation;

namespace MarlowSyStore {

IAsyncOperation<bool> CCustomDeviceAccess::CreateDeviceAccessInstance() {
    if (m_bIsInitialized) co_return true;
    // Set before the search: one that finds nothing is not made again in this run.
    m_bIsInitialized = true;
    try {
        const hstring selector = Windows::Devices::Custom::CustomDevice::GetDeviceSelector(UmdfDriverAccess::DeviceInterfaceGuid);
        const auto devices = co_await Windows::Devices::Enumeration::DeviceInformation::FindAllAsync(selector);
        const auto connection = App_Connection::Get(ConnectionSlot::CCustomDeviceAccess);
        if (!devices.empty() && connection) {
            // The search only shows that the driver's interface is present; the device itself is
            // opened through the app service connection, not by this id.
            m_CustomDeviceId = devices.front().Id();
            m_CustomDevice = co_await AppServiceCustomDevice::FromIdAsync(connection);
        }
    } catch (...) {
        // no device: every request answers its default
    }
    co_return true;
}

void CCustomDeviceAccess::Reset() {
    m_CustomDevice.reset();
    m_CustomDeviceId = {};
    m_bIsInitialized = false;
}

// The buffer is zeroed first, so bytes the driver leaves unwritten read as 0. The word is returned
// as signed: a driver value of 0xFFFFFFFF cannot be told from the -1 of a failure.
IAsyncOperation<std::int32_t> CCustomDeviceAccess::GetWord(Windows::Devices::Custom::IOControlCode code, Buffer* output) {
    // The local shared_ptr keeps the device alive across the co_await, even if Reset clears the
    // static one meanwhile.
    const auto device = m_CustomDevice;
    if (!device) co_return -1;
    try {
        Buffer out(4);
        std::memset(out.data(), 0, 4);
        *output = out;
        co_await device->SendIOControlAsync(code, nullptr, out);
        co_return static_cast<std::int32_t>(ReadWord(out));
    } catch (...) {
    }
    co_return -1;
}

IAsyncOperation<bool> CCustomDeviceAccess::SetWord(Windows::Devices::Custom::IOControlCode code, std::int32_t value, Buffer* input) {
    const auto device = m_CustomDevice;
    if (!device) co_return false;
    try {
        *input = WordBuffer(static_cast<std::uint32_t>(value));
        co_await device->SendIOControlAsync(code, *input, nullptr);
        co_return true;
    } catch (...) {
    }
    co_return false;
}

IAsyncOperation<std::int32_t> CCustomDeviceAccess::GetSSOSettingCount() {
    return GetWord(UmdfDriverAccess::MSY_SY_GET_SSO_SETTING_CNT, &m_OutbufGetSSOSettingCount);
}
IAsyncOperation<std::int32_t> CCustomDeviceAccess::GetSSOSettingNo() {
    return GetWord(UmdfDriverAccess::MSY_SY_GET_SSO_SETTING_NO, &m_OutbufGetSSOSettingNo);
}
IAsyncOperation<std::int32_t> CCustomDeviceAccess::GetDEQEffect() { return GetWord(UmdfDriverAccess::MSY_SY_GET_DEQ_EFFECT, &m_OutbufGetDEQEffect); }
IAsyncOperation<bool> CCustomDeviceAccess::SetSSOSettingNo(std::int32_t no) {
    return SetWord(UmdfDriverAccess::MSY_SY_SET_SSO_SETTING_NO, no, &m_InbufSetSSOSettingNo);
}
IAsyncOperation<bool> CCustomDeviceAccess::SetDEQEffect(std::int32_t val) {
    return SetWord(UmdfDriverAccess::MSY_SY_SET_DEQ_EFFECT, val, &m_InbufSetDEQEffect);
}

// An empty result can mean a failed request or a preset without a name; the caller cannot tell
// which.
IAsyncOperation<hstring> CCustomDeviceAccess::GetSSOSettingString(std::int32_t no) {
    const auto device = m_CustomDevice;
    if (!device) co_return hstring{};
    try {
        Buffer out(MaxSSOPathSize * 2);
        std::memset(out.data(), 0, MaxSSOPathSize * 2);
        m_OutbufGetSSOSettingString = out;
        m_InbufGetSSOSettingString = WordBuffer(static_cast<std::uint32_t>(no));
        co_await device->SendIOControlAsync(UmdfDriverAccess::MSY_SY_GET_SSO_SETTING_STRING, m_InbufGetSSOSettingString, out);
        co_return DecodeName(out);
    } catch (...) {
    }
    co_return hstring{};
}

hstring CCustomDeviceAccess::DecodeName(Buffer const& answer) {
    std::u16string units;
    const std::size_t length = answer ? std::min<std::size_t>(answer.Length(), MaxSSOPathSize * 2) : 0;
    // Low byte first: 0x41 0x00 gives 0x0041, "A". The bound i + 1 < length drops an odd last
    // byte.
    for (std::size_t i = 0; i + 1 < length; i += 2) {
        const char16_t unit = static_cast<char16_t>(answer.data()[i] | answer.data()[i + 1] << 8);
        if (unit == 0) break;
        units.push_back(unit);
    }
    // Lone surrogates become replacement characters.
    for (std::size_t i = 0; i < units.size(); ++i) {
        // A valid pair such as D83D DE00 is stepped over whole, while D83D followed by 0041
        // becomes FFFD 0041. A pair cut by the 65-unit limit leaves a lone first half, which is
        // replaced too.
        const char16_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            ++i;
            continue;
        }
        if (u >= 0xD800 && u <= 0xDFFF) units[i] = u'\uFFFD';
    }
    return hstring(units);
}

}  // namespace MarlowSyStore
