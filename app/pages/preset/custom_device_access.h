// The sound-preset page's own access to the control driver: the presets (how many, which one is
// active, each one's name, choosing one) and the DEQ effect (read and switch). Every operation
// reports a missing device or a failed request only through its default result (-1, "", false).
#pragma once

#include <cstdint>
#include <memory>

#include "app_service_custom_device.h"
#include "winrt/values.h"

namespace MarlowSyStore {

class CCustomDeviceAccess {
public:
    using Buffer = winrt::Windows::Storage::Streams::Buffer;
    // A preset name's length in UTF-16 units (the name buffer is 130 bytes).
    static constexpr std::size_t MaxSSOPathSize = 65;

    // Looks for the control device once per app run (a search that found nothing is not
    // repeated); true in every case.
    static winrt::Windows::Foundation::IAsyncOperation<bool> CreateDeviceAccessInstance();
    static winrt::Windows::Foundation::IAsyncOperation<std::int32_t> GetSSOSettingCount();
    static winrt::Windows::Foundation::IAsyncOperation<std::int32_t> GetSSOSettingNo();
    static winrt::Windows::Foundation::IAsyncOperation<winrt::hstring> GetSSOSettingString(std::int32_t no);
    static winrt::Windows::Foundation::IAsyncOperation<bool> SetSSOSettingNo(std::int32_t no);
    static winrt::Windows::Foundation::IAsyncOperation<std::int32_t> GetDEQEffect();
    static winrt::Windows::Foundation::IAsyncOperation<bool> SetDEQEffect(std::int32_t val);
    // Forgets the device and the search (as a new run of the app starts).
    static void Reset();

    // A name from the driver's 130 bytes: UTF-16 little-endian up to the first NUL (all 65 units
    // without one); a unit that is not valid UTF-16 shows as U+FFFD.
    static winrt::hstring DecodeName(Buffer const& answer);

    static inline std::shared_ptr<AppServiceCustomDevice> m_CustomDevice;
    static inline winrt::hstring m_CustomDeviceId;
    static inline bool m_bIsInitialized = false;
    static inline Buffer m_OutbufGetSSOSettingCount{nullptr}, m_OutbufGetSSOSettingNo{nullptr}, m_InbufGetSSOSettingString{nullptr},
        m_OutbufGetSSOSettingString{nullptr}, m_InbufSetSSOSettingNo{nullptr}, m_OutbufGetDEQEffect{nullptr},
        m_InbufSetDEQEffect{nullptr};

private:
    static winrt::Windows::Foundation::IAsyncOperation<std::int32_t> GetWord(winrt::Windows::Devices::Custom::IOControlCode code,
                                                                             Buffer* output);
    static winrt::Windows::Foundation::IAsyncOperation<bool> SetWord(winrt::Windows::Devices::Custom::IOControlCode code,
                                                                     std::int32_t value, Buffer* input);
};

}  // namespace MarlowSyStore
