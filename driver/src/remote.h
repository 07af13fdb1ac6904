// The driver's side of the network remote-control device: the host-side setters of its
// services (the dispatcher pushes changed values through them), the detaching of its event
// sinks and its unregistration. A service object exists only while the device is registered;
// until then the pointers are null and pushes are skipped.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

// A COM string made from a request's text for one call and freed after it.
class ComString {
public:
    // Null when it cannot be allocated.
    static std::optional<ComString> make(std::u16string_view text);
    const WCHAR* get() const { return text_.c_str(); }

private:
    explicit ComString(std::u16string text) : text_(std::move(text)) {}
    std::u16string text_;
};

// The effect-settings service (ISyRemoteService) setters the driver calls.
class SyRemoteServiceHost {
public:
    virtual ~SyRemoteServiceHost() = default;
    virtual HRESULT SetSSOSettingCountInt(DWORD count) = 0;
    virtual HRESULT SetSSOSettingNoInt(DWORD number) = 0;
    virtual HRESULT SetSSOPowerInt(DWORD value) = 0;
    virtual HRESULT SetSyModuleVersionInt(DWORD value) = 0;
    virtual HRESULT SetVelPlayerVersionInt(DWORD value) = 0;
    virtual HRESULT SetSyPairedDeviceInt(const WCHAR* device_id) = 0;
};

// The content-directory service (IMsyContentDirectoryService) setters.
class ContentDirectoryServiceHost {
public:
    virtual ~ContentDirectoryServiceHost() = default;
    virtual HRESULT MsyCDS_BrowseRspInt(const WCHAR* request_identity, const WCHAR* result, DWORD number_returned,
                                        DWORD total_matches, DWORD update_id) = 0;
    virtual HRESULT MsyCDS_SetSystemUpdateIDInt(LONG value) = 0;
    virtual HRESULT MsyCDS_SetCurrentSortCriteriaInt(const WCHAR* value) = 0;
};

// The AV-transport service (IMsyAVTransportService) setters.
class AvTransportServiceHost {
public:
    virtual ~AvTransportServiceHost() = default;
    virtual HRESULT MsyAVT_SetTransportStateInt(DWORD value) = 0;
    virtual HRESULT MsyAVT_SetTransportStatusInt(DWORD value) = 0;
    virtual HRESULT MsyAVT_SetCurrentPlayModeInt(DWORD value) = 0;
    virtual HRESULT MsyAVT_SetCurrentTrackDurationInt(DWORD hour, DWORD minute, DWORD second) = 0;
    virtual HRESULT MsyAVT_SetCurrentTrackInt(DWORD value) = 0;
    virtual HRESULT MsyAVT_SetCurrentTrackURIInt(const WCHAR* value) = 0;
    virtual HRESULT MsyAVT_SetAbsoluteTimePositionInt(DWORD hour, DWORD minute, DWORD second) = 0;
};

// The registered device's service objects, or null. Set and cleared by the registration.
extern SyRemoteServiceHost* g_pSyRemoteService;
extern ContentDirectoryServiceHost* g_pContentDirectoryService;
extern AvTransportServiceHost* g_pAvTransportService;

// Detaches the event sinks of the remote-control services.
void CloseEventHandle();
// Unregisters the remote-control device.
void UPnPClean();
