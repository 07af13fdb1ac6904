// Names of the network remote-control device, shared by the driver that registers it, the module
// that implements it and its description documents: the one vendor domain of its URNs, the
// device type, and the short name of each service, from which its serviceId
// ("urn:DOMAIN:serviceId:NAME1.0") and its service type ("urn:DOMAIN:service:NAME:1") are made.
#pragma once

// The vendor domain (the URN form of marlow-soundry.com).
#define SOUNDRY_REMOTE_DOMAIN "marlow-soundry-com"

namespace remote {

inline constexpr char16_t kVendorDomain[] = u"" SOUNDRY_REMOTE_DOMAIN;
inline constexpr char16_t kDeviceType[] = u"urn:" SOUNDRY_REMOTE_DOMAIN ":device:SyRemoteDevice:1";
// The template UDN of the root device in its description; the device host assigns the real one.
inline constexpr char16_t kTemplateUdn[] = u"uuid:RootDevice";

// The services in device order, with their serviceIds and service types.
struct ServiceNames {
    const char16_t* name;
    const char16_t* service_id;
    const char16_t* service_type;
};
#define SOUNDRY_REMOTE_SERVICE(name)                                      \
    ServiceNames {                                                        \
        u"" name, u"urn:" SOUNDRY_REMOTE_DOMAIN ":serviceId:" name "1.0", \
            u"urn:" SOUNDRY_REMOTE_DOMAIN ":service:" name ":1"           \
    }
inline constexpr ServiceNames kServices[] = {
    SOUNDRY_REMOTE_SERVICE("SyRemoteService"),    SOUNDRY_REMOTE_SERVICE("SSOControlService"),
    SOUNDRY_REMOTE_SERVICE("PlayControlService"), SOUNDRY_REMOTE_SERVICE("Msy_ContentDirectory"),
    SOUNDRY_REMOTE_SERVICE("Msy_AVTransport"),
};
#undef SOUNDRY_REMOTE_SERVICE

// Positions in kServices.
enum ServiceIndex : unsigned {
    kSyRemoteService = 0,
    kSSOControlService = 1,
    kPlayControlService = 2,
    kContentDirectoryService = 3,
    kAVTransportService = 4,
    kServiceCount = 5,
};

}  // namespace remote
