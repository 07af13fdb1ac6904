// The driver's side of the network remote-control device: the five service objects of the
// registered device (typed as the module's interfaces), the COM strings handed to their
// setters, the detaching of the event sinks and the unregistration. A service object exists
// only while the device is registered; until then the pointers are null and pushes are skipped.
#pragma once

#include <windows.h>

#include <optional>
#include <string_view>

#include "com/com.h"
#include "remote/msy_synet.h"

// A COM string made from a request's text for one call and freed after it.
class ComString {
public:
    // Null when it cannot be allocated.
    static std::optional<ComString> make(std::u16string_view text);
    ComString(ComString&& other) noexcept : text_(other.text_) { other.text_ = nullptr; }
    ComString(const ComString&) = delete;
    ComString& operator=(const ComString&) = delete;
    ComString& operator=(ComString&&) = delete;
    ~ComString() { SysFreeString(text_); }
    BSTR get() const { return text_; }

private:
    explicit ComString(BSTR text) : text_(text) {}
    BSTR text_;
};

// The registered device's service objects, or null. Written only by the registration (before
// the sinks are advised) and by its undoing (after they are unadvised); read through
// RemoteService, which hands out a counted reference.
extern ISyRemoteService* pSyService;
extern ISSOControlService* pSSOService;
extern IPlayControlService* pPlyService;
extern IMsyContentDirectoryService* pCDSService;
extern IMsyAVTransportService* pAVTService;

// A counted reference to one of the pointers above, taken under the registration's lock and
// released when it goes out of scope; empty while the service is missing. While one is held,
// UPnPClean waits (bounded) before it releases the services.
template <class I>
class ServiceRef {
public:
    explicit ServiceRef(I* const& slot);
    ~ServiceRef();
    ServiceRef(const ServiceRef&) = delete;
    ServiceRef& operator=(const ServiceRef&) = delete;
    explicit operator bool() const { return p_ != nullptr; }
    I* operator->() const { return p_; }
    I* get() const { return p_; }

private:
    I* p_ = nullptr;
};
template <class I>
ServiceRef<I> RemoteService(I* const& slot) {
    return ServiceRef<I>(slot);
}

// Detaches the event sinks of the first three services before the driver leaves D0.
void CloseEventHandle();
// Unregisters the remote-control device; always 1.
DWORD UPnPClean();
