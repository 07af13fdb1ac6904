// The device-control object, with the test as the device host and its registrar.
#include "synet_support.h"

namespace synet_test {
namespace {

// Fixture for driving one device-control object through Initialize, GetServiceObject and release.
// The tests steer it by the registrar's unique name and failure code, and judge it by the results,
// the registrar's recorded calls and the lines written to the debugger.
class Device : public SynetTest {
protected:
    // The base set-up comes first, as the module is used right after it. A failed ASSERT here
    // keeps the test body from running.
    void SetUp() override {
        SynetTest::SetUp();
        ASSERT_EQ(module.register_server(), S_OK);
    }
    // Two debugger lines per service, in the order of creation, so five services give ten lines.
    std::vector<std::string> creation_lines(int services) {
        std::vector<std::string> lines;
        for (int i = 0; i < services; ++i) {
            lines.push_back("SyRemoteDevice: Creating the service object");
            lines.push_back("SyRemoteDevice: Querying the IDispatch for the service object");
        }
        return lines;
    }
    // Returns only the result, for tests that don't need the object: the reference is dropped on
    // return. Each call also checks that a service comes back exactly when the call succeeds.
    HRESULT lookup(IUPnPDeviceControl* device, const std::u16string& udn,
                   const std::u16string& service_id) {
        CComPtr<IDispatch> service;
        const HRESULT hr =
            device->GetServiceObject(CComBSTR(udn.c_str()), CComBSTR(service_id.c_str()), &service);
        EXPECT_EQ(SUCCEEDED(hr), service != nullptr);
        return hr;
    }
};

std::u16string upper(std::u16string_view text) { return win32::to_upper(text); }

TEST_F(Device, FindsItsServicesByTheUniqueNameInAnyCase) {
    registrar->unique_name = u"uuid:0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    CComPtr<IUPnPDeviceControl> device = create_device();
    ASSERT_TRUE(device);
    const std::u16string unique = registrar->unique_name;
    // Even the right pair of names finds nothing yet, since the device learns its unique name
    // during Initialize.
    EXPECT_EQ(lookup(device, unique, remote::kServices[0].service_id),
              E_FAIL);  // before Initialize
    ASSERT_EQ(device->Initialize(description(), CComBSTR(u"device-7"), nullptr), S_OK);
    // One request only, recorded as the device id given to Initialize followed by the name that
    // stands in the description.
    EXPECT_EQ(registrar->calls, (std::vector<std::string>{"device-7 uuid:RootDevice"}));

    // Must stay in the order of remote::kServices, because one index is used for both.
    const IID* interfaces[] = {&IID_ISyRemoteService, &IID_ISSOControlService,
                               &IID_IPlayControlService, &IID_IMsyContentDirectoryService,
                               &IID_IMsyAVTransportService};
    CComPtr<IDispatch> services[remote::kServiceCount];
    for (unsigned i = 0; i < remote::kServiceCount; ++i) {
        SCOPED_TRACE(narrow(std::u16string_view(remote::kServices[i].service_id)));
        // Both names go in upper case here and unchanged in the second lookup, so the two together
        // show that case doesn't matter. ASSERT guards the use of the pointer below.
        ASSERT_EQ(device->GetServiceObject(CComBSTR(upper(unique).c_str()),
                                           CComBSTR(upper(remote::kServices[i].service_id).c_str()),
                                           &services[i]),
                  S_OK);
        // GetServiceObject hands out a plain IDispatch; only the service's own interface proves
        // that the id led to the right object.
        CComPtr<IUnknown> own;
        EXPECT_EQ(services[i]->QueryInterface(*interfaces[i], reinterpret_cast<void**>(&own)),
                  S_OK);
        CComPtr<IDispatch> again;
        ASSERT_EQ(device->GetServiceObject(CComBSTR(unique.c_str()),
                                           CComBSTR(remote::kServices[i].service_id), &again),
                  S_OK);
        // The first reference is still held, so an equal address can't be a new object in freed
        // memory.
        EXPECT_EQ(again.p, services[i].p);  // one object per service
    }

    const std::u16string sso = remote::kServices[remote::kSSOControlService].service_id;
    // After Initialize the name from the description no longer finds a service, in either case;
    // only the unique name does, and only as a whole: one added character fails.
    EXPECT_EQ(lookup(device, u"uuid:RootDevice", sso), E_FAIL);
    EXPECT_EQ(lookup(device, u"UUID:ROOTDEVICE", sso), E_FAIL);
    EXPECT_EQ(lookup(device, unique + u"0", sso), E_FAIL);
    // The service id is compared whole too: another domain, or the right domain without the ending
    // 1.0, is refused.
    EXPECT_EQ(lookup(device, unique, u"urn:other-vendor-com:serviceId:SSOControlService1.0"),
              E_FAIL);
    EXPECT_EQ(lookup(device, unique, u"urn:" SOUNDRY_REMOTE_DOMAIN ":serviceId:SSOControlService"),
              E_FAIL);
    CComPtr<IDispatch> none;
    // A null device name fails and leaves the result null; a null result pointer gives E_FAIL as
    // well, not E_POINTER.
    EXPECT_EQ(device->GetServiceObject(nullptr, CComBSTR(sso.c_str()), &none), E_FAIL);
    EXPECT_EQ(none.p, nullptr);
    EXPECT_EQ(device->GetServiceObject(CComBSTR(unique.c_str()), CComBSTR(sso.c_str()), nullptr),
              E_FAIL);

    CComPtr<IUnknown> other;
    EXPECT_EQ(device->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&other)),
              E_NOINTERFACE);
    EXPECT_EQ(device->QueryInterface(IID_IUPnPEventSource, reinterpret_cast<void**>(&other)),
              E_NOINTERFACE);
}

// The description is checked before anything is made: the log holds just two lines, with none for
// a service, the registrar or the exit, and the registrar is never asked.
TEST_F(Device, ANullDescriptionCreatesNothing) {
    CComPtr<IUPnPDeviceControl> device = create_device();
    ASSERT_TRUE(device);
    {
        DebugOutput debug(root.path() / "debug.txt");
        EXPECT_EQ(device->Initialize(nullptr, CComBSTR(u"device-1"), nullptr), E_FAIL);
        EXPECT_EQ(debug.lines(), (std::vector<std::string>{"SyRemoteDevice: Entering Initialize",
                                                           "SyRemoteDevice: bstrXMLDesc is null"}));
    }
    EXPECT_TRUE(registrar->calls.empty());
    EXPECT_EQ(lookup(device, registrar->unique_name, remote::kServices[0].service_id), E_FAIL);
}

// Both failures strike after the services have been created, so Initialize has something to undo
// in each case.
TEST_F(Device, AFailedStepRollsBackToTheStateBefore) {
    struct Case {
        const char* name;
        std::function<void(FakeRegistrar&)> arrange;
        HRESULT expected;
        const char* text;
    };
    const Case cases[] = {
        {"registrar",
         [](FakeRegistrar&) {
             // Armed only after create_device has returned, so the failure falls on the creation
             // inside Initialize.
             win32::fault::inject("CoCreateInstance", 1,
                                  static_cast<std::uint32_t>(REGDB_E_CLASSNOTREG));
         },
         REGDB_E_CLASSNOTREG, "SyRemoteDevice: Can't create the registrar object"},
        {"unique name", [](FakeRegistrar& r) { r.failure = HRESULT_FROM_WIN32(ERROR_NOT_FOUND); },
         HRESULT_FROM_WIN32(ERROR_NOT_FOUND), "SyRemoteDevice: Can't get the unique device names"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CComPtr<IUPnPDeviceControl> device = create_device();
        ASSERT_TRUE(device);
        c.arrange(*registrar);
        std::vector<std::string> lines;
        {
            DebugOutput debug(root.path() / "debug.txt");
            EXPECT_EQ(device->Initialize(description(), CComBSTR(u"device-1"), nullptr),
                      c.expected);
            lines = debug.lines();
        }
        // Fourteen lines for five services: entry, ten for the services, the registrar, the case's
        // own text and the exit. Unlike with a null description, the exit is logged here.
        std::vector<std::string> expected = {"SyRemoteDevice: Entering Initialize"};
        for (const std::string& line : creation_lines(remote::kServiceCount))
            expected.push_back(line);
        expected.push_back("SyRemoteDevice: Creating the registrar object");
        expected.push_back(c.text);
        expected.push_back("SyRemoteDevice: Exiting the Initialize");
        EXPECT_EQ(lines, expected);
        EXPECT_EQ(lookup(device, registrar->unique_name, remote::kServices[0].service_id), E_FAIL);

        // The services made for the failed call are gone: a later Initialize makes new ones,
        // and once the device goes nothing of the module is left.
        win32::fault::clear();
        // Together with the cleared fault this removes either cause of failure, so the same object
        // can be initialized again.
        registrar->failure = S_OK;
        ASSERT_EQ(device->Initialize(description(), CComBSTR(u"device-1"), nullptr), S_OK);
        EXPECT_EQ(lookup(device, registrar->unique_name, remote::kServices[0].service_id), S_OK);
        // Drops the only reference still held, since lookup has let its own go; otherwise the
        // module would still be in use below.
        device.Release();
        EXPECT_EQ(module.can_unload(), S_OK);
    }
}

// The capture starts before the object is created, so the constructor's lines are included.
TEST_F(Device, WritesItsLifeToTheDebugger) {
    std::vector<std::string> lines;
    {
        DebugOutput debug(root.path() / "debug.txt");
        CComPtr<IUPnPDeviceControl> device = create_device();
        ASSERT_TRUE(device);
        ASSERT_EQ(device->Initialize(description(), CComBSTR(u"device-1"), nullptr), S_OK);
        // Must come before the lines are read, or the destructor's two would be lacking. This
        // Release also empties the pointer, so the end of the scope doesn't release again.
        device.Release();
        lines = debug.lines();
    }
    std::vector<std::string> expected = {
        "SyRemoteDevice: Entering SyRemoteDevice::SyRemoteDevice",
        "SyRemoteDevice: Exiting the SyRemoteDevice::SyRemoteDevice",
        "SyRemoteDevice: Entering Initialize"};
    for (const std::string& line : creation_lines(remote::kServiceCount)) expected.push_back(line);
    for (const char* line :
         {"SyRemoteDevice: Creating the registrar object", "SyRemoteDevice: Exiting the Initialize",
          "SyRemoteDevice: Entering SyRemoteDevice::~SyRemoteDevice",
          "SyRemoteDevice: Exiting the SyRemoteDevice::~SyRemoteDevice"})
        expected.push_back(line);
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(module.can_unload(), S_OK);
}

}  // namespace
}  // namespace synet_test
