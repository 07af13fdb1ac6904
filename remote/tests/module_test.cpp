// The module as a COM server: its registration, class objects, lock count and type library.
#include <optional>

#include "synet_support.h"

namespace synet_test {
namespace {

// Relative to a classes root, so it works under HKEY_CLASSES_ROOT as it stands and under either
// hive with one of the prefixes below.
const std::u16string kClassKey = u"CLSID\\{F88016FF-D342-4CC4-B4CB-3BC334DAFA50}";
const std::u16string kTypeLibId = u"{5AB86E7F-A5F1-4BA4-82E8-B1B75695EBE3}";
// HKEY_CLASSES_ROOT shows the user's and the machine's classes merged. Telling where an install
// wrote needs these two branches, each read under its own hive.
const std::u16string kUserClasses = u"Software\\Classes\\";
const std::u16string kMachineClasses = u"SOFTWARE\\Classes\\";

// Without a name it reads the key's default value. A missing key, a value that is not a plain
// string and a text too long for the buffer all give nullopt, so comparing the result with a text
// fails in each case.
std::optional<std::u16string> text_value(HKEY root, const std::u16string& key,
                                         const char16_t* name = nullptr) {
    WCHAR data[1024];
    // The size is in bytes, not characters.
    DWORD size = sizeof data;
    if (RegGetValueW(root, key.c_str(), name, RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS)
        return std::nullopt;
    return std::u16string(data);
}
// Reports false for any failure to open the key, not only for a missing one.
bool exists(HKEY root, const std::u16string& key) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
    RegCloseKey(h);
    return true;
}
// Goes through the registry, as a client would, and asks for version 1.0. Only success matters, so
// the library is released at once.
bool library_registered() {
    ITypeLib* library = nullptr;
    if (LoadRegTypeLib(LIBID_SyRemoteLib, 1, 0, 0, &library) != S_OK) return false;
    library->Release();
    return true;
}

using Server = SynetTest;

// Several scripts write to the same class identifier, so the key shows what the last of them left,
// while the ProgID keys still name the device. Unregistering must then remove all of this but not
// the type library.
TEST_F(Server, RegistrationLeavesTheLastServiceScriptsClassKeyAndTheProgIds) {
    ASSERT_EQ(module.register_server(), S_OK);
    // The class is the device's, yet its description is a service's, because that script ran last
    // over the same key.
    EXPECT_EQ(text_value(HKEY_CLASSES_ROOT, kClassKey), u"SyRemoteService Class");
    WCHAR path[MAX_PATH];
    // The path is taken from the loaded module itself, so the check holds wherever the test copy
    // lies.
    ASSERT_GT(GetModuleFileNameW(module.handle, path, MAX_PATH), 0u);
    EXPECT_EQ(text_value(HKEY_CLASSES_ROOT, kClassKey + u"\\InprocServer32"), std::u16string(path));
    EXPECT_EQ(text_value(HKEY_CLASSES_ROOT, kClassKey + u"\\InprocServer32", u"ThreadingModel"),
              u"Both");
    EXPECT_EQ(text_value(HKEY_CLASSES_ROOT, kClassKey + u"\\Version"), u"1.0");
    EXPECT_EQ(text_value(HKEY_CLASSES_ROOT, kClassKey + u"\\TypeLib"), kTypeLibId);
    EXPECT_TRUE(exists(HKEY_CLASSES_ROOT, kClassKey + u"\\Programmable"));
    // The class key has no link to the ProgIDs, although the ProgIDs below do point to the class.
    // Clients can go from name to class but not back.
    EXPECT_FALSE(exists(HKEY_CLASSES_ROOT, kClassKey + u"\\ProgID"));
    EXPECT_FALSE(exists(HKEY_CLASSES_ROOT, kClassKey + u"\\VersionIndependentProgID"));
    EXPECT_EQ(text_value(HKEY_CLASSES_ROOT, u"SyRemoteDevice.SyRemoteDevice.1"),
              u"SyRemoteDevice Class");
    EXPECT_EQ(text_value(HKEY_CLASSES_ROOT, u"SyRemoteDevice.SyRemoteDevice.1\\CLSID"),
              u"{F88016FF-D342-4CC4-B4CB-3BC334DAFA50}");
    // The name without a version leads to the current one through CurVer.
    EXPECT_EQ(text_value(HKEY_CLASSES_ROOT, u"SyRemoteDevice.SyRemoteDevice\\CurVer"),
              u"SyRemoteDevice.SyRemoteDevice.1");
    EXPECT_TRUE(library_registered());

    ASSERT_EQ(module.unregister_server(), S_OK);
    EXPECT_FALSE(exists(HKEY_CLASSES_ROOT, kClassKey));
    EXPECT_FALSE(exists(HKEY_CLASSES_ROOT, u"SyRemoteDevice.SyRemoteDevice.1"));
    EXPECT_FALSE(exists(HKEY_CLASSES_ROOT, u"SyRemoteDevice.SyRemoteDevice"));
    // Guards against removing too much: the parent of all class keys must survive.
    EXPECT_TRUE(exists(HKEY_CLASSES_ROOT, u"CLSID"));
    EXPECT_TRUE(library_registered());  // the library stays
}

// Runs install, a later registration and uninstall for each command line, and looks in both hives
// after each step to see which one was used.
TEST_F(Server, InstallForTheUserOnlyWithTheWordAlone) {
    struct Case {
        const char16_t* command_line;
        bool per_user;
    };
    // The second word begins with the first, so a comparison of the beginning alone would wrongly
    // pick the user's hive.
    const Case cases[] = {{u"User", true}, {u"USERS", false}};
    for (const Case& c : cases) {
        const std::string word = narrow(std::u16string_view(c.command_line));
        SCOPED_TRACE(word);
        // The switch stays for later calls: each case has a module copy of its own.
        Module copy = load("." + word);
        ASSERT_EQ(copy.install(TRUE, c.command_line), S_OK);
        // The two checks are opposites: the key must be in exactly one hive. Looking in the merged
        // classes root could not tell them apart.
        EXPECT_EQ(exists(HKEY_CURRENT_USER, kUserClasses + kClassKey), c.per_user);
        EXPECT_EQ(exists(HKEY_LOCAL_MACHINE, kMachineClasses + kClassKey), !c.per_user);
        // This call carries no command line. After the word User, the module must remember its
        // choice, or the key would now turn up under the machine's hive.
        ASSERT_EQ(copy.register_server(), S_OK);
        EXPECT_EQ(exists(HKEY_LOCAL_MACHINE, kMachineClasses + kClassKey), !c.per_user);
        // Uninstalling gets no command line either, so it too depends on the remembered choice to
        // clear the right hive.
        ASSERT_EQ(copy.install(FALSE, nullptr), S_OK);
        EXPECT_FALSE(exists(HKEY_CURRENT_USER, kUserClasses + kClassKey));
        EXPECT_FALSE(exists(HKEY_LOCAL_MACHINE, kMachineClasses + kClassKey));
    }
}

TEST_F(Server, AFailedInstallUnregisters) {
    // Makes registering the type library fail, so that the install breaks off with an error.
    win32::fault::inject("RegisterTypeLib", 1, static_cast<std::uint32_t>(TYPE_E_REGISTRYACCESS));
    // The caller must see the original error, not the result of the clean-up that follows it.
    EXPECT_EQ(module.install(TRUE, nullptr), TYPE_E_REGISTRYACCESS);
    EXPECT_FALSE(exists(HKEY_CLASSES_ROOT, kClassKey));
    EXPECT_FALSE(exists(HKEY_CLASSES_ROOT, u"SyRemoteDevice.SyRemoteDevice.1"));
}

// Covers what the class object answers and refuses, then releases the things that keep the module
// loaded one by one: device, lock, factory. can_unload must stay S_FALSE until the last is gone.
TEST_F(Server, TheClassObjectIsTheDevicesFactoryAndLocksCount) {
    ASSERT_EQ(module.register_server(), S_OK);
    EXPECT_EQ(module.can_unload(), S_OK);

    CComPtr<IClassFactory> factory, again;
    ASSERT_EQ(module.get_class_object(CLSID_SyRemoteConf, IID_IClassFactory,
                                      reinterpret_cast<void**>(&factory)),
              S_OK);
    ASSERT_EQ(module.get_class_object(CLSID_SyRemoteConf, IID_IClassFactory,
                                      reinterpret_cast<void**>(&again)),
              S_OK);
    // Both requests must give the same factory. The extra reference is then dropped, because the
    // counting below assumes that one pointer holds it.
    EXPECT_EQ(factory.p, again.p);
    again.Release();
    // An interface, a library and another component's class: none of them is a class of this
    // module, although the first two identifiers do belong to it.
    for (const IID* other : {&IID_ISyRemoteService, &LIBID_SyRemoteLib, &CLSID_UPnPRegistrar}) {
        // Starts as a non-null value so that the check below shows the call clears the output when
        // it fails.
        void* none = reinterpret_cast<void*>(1);
        EXPECT_EQ(module.get_class_object(*other, IID_IClassFactory, &none),
                  CLASS_E_CLASSNOTAVAILABLE);
        EXPECT_EQ(none, nullptr);
    }

    // Of the six entries on the identifier, the device's answers.
    CComPtr<IUPnPDeviceControl> device;
    ASSERT_EQ(
        factory->CreateInstance(nullptr, IID_IUPnPDeviceControl, reinterpret_cast<void**>(&device)),
        S_OK);
    CComPtr<IUnknown> not_a_service;
    // Device and service are separate objects: IDispatch belongs to the services, so neither a
    // query on the device nor a direct creation may deliver it.
    EXPECT_EQ(device->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&not_a_service)),
              E_NOINTERFACE);
    EXPECT_EQ(
        factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&not_a_service)),
        E_NOINTERFACE);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUPnPDeviceControl, nullptr), E_POINTER);

    // Initialising comes before the counting so that the services exist as well, and releasing the
    // device has to let go of them too.
    ASSERT_EQ(device->Initialize(description(), CComBSTR(u"device-1"), nullptr), S_OK);
    // The lock belongs to the module and not to this pointer, so it outlives the release on the
    // next line.
    factory->LockServer(TRUE);
    factory.Release();
    EXPECT_EQ(module.can_unload(), S_FALSE);  // the device and its services
    device.Release();
    EXPECT_EQ(module.can_unload(), S_FALSE);  // the lock
    // The lock can only be taken back through a factory, so the module has to hand one out again
    // while it is locked.
    ASSERT_EQ(module.get_class_object(CLSID_SyRemoteConf, IID_IClassFactory,
                                      reinterpret_cast<void**>(&factory)),
              S_OK);
    // Lock and unlock must balance. After this the factory pointer is all that keeps the module
    // loaded.
    factory->LockServer(FALSE);
    EXPECT_EQ(module.can_unload(), S_FALSE);  // the factory held here
    factory.Release();
    EXPECT_EQ(module.can_unload(), S_OK);
}

// A controlling object: hands out its inner object's interfaces.
class Outer : public IUnknown {
public:
    // Holds the inner object's own IUnknown as a raw pointer. It owns one reference, which the
    // test releases by hand.
    IUnknown* inner = nullptr;
    // Starts at 1 for the test's own hold. The object lives on the stack, so Release only counts
    // and does not delete at zero.
    ULONG refs = 1;
    STDMETHOD(QueryInterface)(REFIID iid, void** ppv) override {
        // The outer object answers IUnknown itself, because an aggregate has one identity and that
        // is the controlling object's. Everything else is passed to the inner object.
        if (iid == IID_IUnknown) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        // Nothing is counted here: the inner object's interfaces call AddRef on the controlling
        // object, which is how refs grows.
        return inner ? inner->QueryInterface(iid, ppv) : E_NOINTERFACE;
    }
    STDMETHOD_(ULONG, AddRef)() override { return ++refs; }
    STDMETHOD_(ULONG, Release)() override { return --refs; }
};

// Creates the device inside a controlling object and checks that references to its interfaces land
// on the outer count, while the inner object's own lifetime stays with the pointer kept in Outer.
TEST_F(Server, TheDeviceCanBeAggregated) {
    ASSERT_EQ(module.register_server(), S_OK);
    CComPtr<IClassFactory> factory;
    ASSERT_EQ(module.get_class_object(CLSID_SyRemoteConf, IID_IClassFactory,
                                      reinterpret_cast<void**>(&factory)),
              S_OK);
    Outer outer;
    // COM allows only IUnknown to be requested when aggregating. The pointer returned is the inner
    // object's private one, which controls its lifetime and does not delegate.
    ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.inner)),
              S_OK);
    IUPnPDeviceControl* control = nullptr;
    ASSERT_EQ(outer.QueryInterface(IID_IUPnPDeviceControl, reinterpret_cast<void**>(&control)),
              S_OK);
    // One reference is the test's own and one belongs to control. Had creation itself kept a
    // reference on the outer object, this would be 3.
    EXPECT_EQ(outer.refs, 2u);  // the aggregated object counts on its controlling object
    // This goes through the outer object and brings it back to 1; the next line, on the inner
    // pointer, is what frees the device.
    control->Release();
    outer.inner->Release();
    EXPECT_EQ(module.can_unload(), S_FALSE);  // the factory
    factory.Release();
    EXPECT_EQ(module.can_unload(), S_OK);
}

// Checks each resource by type, number and language, then reads the string and the version block
// for their contents.
TEST_F(Server, CarriesItsResourcesInTheJapaneseBlock) {
    struct Resource {
        const char16_t* type;
        UINT id;
        WORD language;
    };
    // Strings are stored in blocks of 16 and found by block number: for string 100, 100 / 16 is 6,
    // plus 1 gives block 7, which holds strings 96 to 111. The manifest is the one entry under US
    // English, 0x0409; the others are under Japanese, 0x0411.
    const Resource resources[] = {
        {u"REGISTRY", 201, 0x0411}, {u"REGISTRY", 202, 0x0411},        {u"REGISTRY", 203, 0x0411},
        {u"REGISTRY", 204, 0x0411}, {u"REGISTRY", 205, 0x0411},        {u"REGISTRY", 206, 0x0411},
        {u"TYPELIB", 1, 0x0411},    {RT_STRING, 100 / 16 + 1, 0x0411}, {RT_VERSION, 1, 0x0411},
        {RT_MANIFEST, 2, 0x0409},
    };
    for (const Resource& r : resources) {
        SCOPED_TRACE(r.id);
        EXPECT_NE(FindResourceExW(module.handle, r.type, MAKEINTRESOURCEW(r.id), r.language),
                  nullptr);
    }
    WCHAR text[64] = {};
    ASSERT_GT(LoadStringW(module.handle, 100, text, 64), 0);
    EXPECT_EQ(std::u16string(text), u"SyRemote");

    HRSRC version = FindResourceExW(module.handle, RT_VERSION, MAKEINTRESOURCEW(1), 0x0411);
    ASSERT_NE(version, nullptr);
    const auto* bytes =
        static_cast<const char*>(LockResource(LoadResource(module.handle, version)));
    // Built with an explicit length because the block is full of zero bytes, and a string made
    // from the pointer alone would stop at the first.
    const std::string block(bytes, SizeofResource(module.handle, version));
    // The fixed file information: its signature, its structure version, then file version 2.0.3.0.
    const std::size_t fixed = block.find("\xBD\x04\xEF\xFE");
    ASSERT_NE(fixed, std::string::npos);
    // The signature and the structure version take 8 bytes and the file version the next 8, so 16
    // must be there before the substring is taken.
    ASSERT_GE(block.size(), fixed + 16);
    // The version is two little-endian 32-bit values, high half first: 2.0 is 0x00020000, stored
    // as 0 0 2 0, and 3.0 is stored as 0 0 3 0. The length 8 is needed because the literal begins
    // with a zero byte.
    EXPECT_EQ(block.substr(fixed + 8, 8), std::string("\0\0\2\0\0\0\3\0", 8));
    const std::u16string name = u"Msy_Synet.dll";
    // Version texts are UTF-16, so the name is searched as raw bytes, two for each character: 13
    // characters make 26 bytes.
    EXPECT_NE(block.find(std::string(reinterpret_cast<const char*>(name.data()), name.size() * 2)),
              std::string::npos);
}

// --- The type library
// -----------------------------------------------------------------------------

class Library : public SynetTest {
protected:
    // Loaded anew for each test and released with the fixture.
    CComPtr<ITypeLib> library;
    // The base set-up comes first because the module is used here, and registration must precede
    // loading, which finds the library through the registry. A failed assertion here keeps the
    // test body from running.
    void SetUp() override {
        SynetTest::SetUp();
        ASSERT_EQ(module.register_server(), S_OK);
        ASSERT_EQ(LoadRegTypeLib(LIBID_SyRemoteLib, 1, 0, 0, &library), S_OK);
    }
    // Uses EXPECT because ASSERT works only in functions returning void. The result owns its
    // reference, so a temporary passed straight to help or names lives until that call is done.
    CComPtr<ITypeInfo> info(const GUID& guid) {
        CComPtr<ITypeInfo> i;
        EXPECT_EQ(library->GetTypeInfoOfGuid(guid, &i), S_OK);
        return i;
    }
    // MEMBERID_NIL in place of a member gives the help text of the type itself.
    static std::string help(ITypeInfo* info, MEMBERID id) {
        CComBSTR text;
        EXPECT_EQ(info->GetDocumentation(id, nullptr, &text, nullptr, nullptr), S_OK);
        return narrow(text.m_str);
    }
    // The names of member `id` and its parameters.
    static std::vector<std::string> names(ITypeInfo* info, MEMBERID id) {
        // GetNames puts the member's own name first and its parameters after it, in order. The
        // caller owns each string, hence the freeing in the loop. The array must have room for the
        // longest member asked for, which here has 38 names.
        BSTR all[80] = {};
        UINT count = 0;
        EXPECT_EQ(info->GetNames(id, all, 80, &count), S_OK);
        std::vector<std::string> result;
        for (UINT i = 0; i < count; ++i) {
            result.push_back(narrow(all[i]));
            SysFreeString(all[i]);
        }
        return result;
    }
    // The declared type of each parameter of the function with DISPID `id` ("PTR BSTR" for a
    // pointer), with "out" after an out parameter.
    static std::vector<std::string> param_types(ITypeInfo* info, MEMBERID id) {
        // Searches all functions by identifier, without stopping at the first match. If a getter
        // and a setter shared one, the parameters of both would be listed one after the other; an
        // unknown identifier gives an empty list.
        TYPEATTR* attr = nullptr;
        EXPECT_EQ(info->GetTypeAttr(&attr), S_OK);
        std::vector<std::string> types;
        for (UINT f = 0; f < attr->cFuncs; ++f) {
            FUNCDESC* desc = nullptr;
            EXPECT_EQ(info->GetFuncDesc(f, &desc), S_OK);
            if (desc->memid == id) {
                for (SHORT p = 0; p < desc->cParams; ++p) {
                    const ELEMDESC& e = desc->lprgelemdescParam[p];
                    // Unwraps one pointer level, so a BSTR* reads as PTR BSTR. A pointer to a
                    // pointer would show the number of the inner pointer type.
                    const VARTYPE vt = e.tdesc.vt == VT_PTR ? e.tdesc.lptdesc->vt : e.tdesc.vt;
                    std::string t = e.tdesc.vt == VT_PTR ? "PTR " : "";
                    // A type not named here appears as its number, so an unexpected declaration
                    // shows up in the failure message instead of being skipped.
                    t += vt == VT_BSTR       ? "BSTR"
                         : vt == VT_R4       ? "R4"
                         : vt == VT_UI4      ? "UI4"
                         : vt == VT_I4       ? "I4"
                         : vt == VT_DISPATCH ? "DISPATCH"
                                             : std::to_string(vt);
                    if (e.paramdesc.wParamFlags & PARAMFLAG_FOUT) t += " out";
                    types.push_back(t);
                }
            }
            // Each description is released whether it matched or not. The type attributes go last,
            // since the loop reads its limit from them.
            info->ReleaseFuncDesc(desc);
        }
        info->ReleaseTypeAttr(attr);
        return types;
    }
};

// Pins the position of every type. Each service contributes four in a row: its identifiers, its
// interface, its event identifiers and its event interface. The class closes the list.
TEST_F(Library, HoldsItsTypesInOrder) {
    const char* expected[] = {"MSY_CONTENT_DIRECTORY_SCPD_DISPIDS",
                              "IMsyContentDirectoryService",
                              "MSY_CONTENT_DIRECTORY_SCPD_DISPEVENTIDS",
                              "_IMsyContentDirectoryServiceEvents",
                              "MSY_AV_TRANSPORT_SCPD_DISPIDS",
                              "IMsyAVTransportService",
                              "MSY_AV_TRANSPORT_SCPD_DISPEVENTIDS",
                              "_IMsyAVTransportServiceEvents",
                              "SY_REMOTE_SERVICE_SCPD_DISPIDS",
                              "ISyRemoteService",
                              "SY_REMOTE_SERVICE_SCPD_DISPEVENTIDS",
                              "_ISyRemoteServiceEvents",
                              "SSO_CONTROL_SERVICE_SCPD_DISPIDS",
                              "ISSOControlService",
                              "_SSOCTRL_SERVICE_SCPD_DISPEVENTIDS",
                              "_ISSOControlServiceEvents",
                              "PLAY_CONTROL_SERVICE_SCPD_DISPIDS",
                              "IPlayControlService",
                              "_PLYCTRL_SERVICE_SCPD_DISPEVENTIDS",
                              "_IPlayControlServiceEvents",
                              "SyRemoteConf"};
    // Checked first and fatally, so that the loop below does not index past the end of the
    // library.
    ASSERT_EQ(library->GetTypeInfoCount(), std::size(expected));
    std::vector<int> enumeration_sizes;
    for (UINT i = 0; i < std::size(expected); ++i) {
        CComBSTR name;
        ASSERT_EQ(library->GetDocumentation(static_cast<INT>(i), &name, nullptr, nullptr, nullptr),
                  S_OK);
        EXPECT_EQ(narrow(name.m_str), expected[i]);
        CComPtr<ITypeInfo> type;
        ASSERT_EQ(library->GetTypeInfo(i, &type), S_OK);
        TYPEATTR* attr = nullptr;
        ASSERT_EQ(type->GetTypeAttr(&attr), S_OK);
        if (attr->typekind == TKIND_ENUM) enumeration_sizes.push_back(attr->cVars);
        type->ReleaseTypeAttr(attr);
    }
    // Two sizes for each service, in the order of the list above: SY_REMOTE_SERVICE_SCPD_DISPIDS,
    // the fifth enumeration, has 108 members and its event enumeration 27. Adding an identifier to
    // the library means changing its number here.
    EXPECT_EQ(enumeration_sizes, (std::vector<int>{6, 1, 21, 7, 108, 27, 6, 2, 15, 9}));

    TLIBATTR* attr = nullptr;
    ASSERT_EQ(library->GetLibAttr(&attr), S_OK);
    // The library's own locale is US English, although the resource that holds it is stored under
    // Japanese.
    EXPECT_EQ(attr->lcid, 0x409u);
    EXPECT_EQ(attr->wMajorVerNum, 1);
    EXPECT_EQ(attr->wMinorVerNum, 0);
    library->ReleaseTLibAttr(attr);
    CComBSTR text;
    // Index -1 stands for the library itself and not for one of its types.
    ASSERT_EQ(library->GetDocumentation(-1, nullptr, &text, nullptr, nullptr), S_OK);
    EXPECT_EQ(narrow(text.m_str), "UPnP Device for Soundry Remote Configurration Library");
}

// The class names only three of the five services; the content directory and AV transport
// interfaces are in the library but not listed here. Each service is followed by its events,
// marked as a source.
TEST_F(Library, CoclassListsThreeServicesWithTheirEvents) {
    CComPtr<ITypeInfo> coclass = info(CLSID_SyRemoteConf);
    EXPECT_EQ(help(coclass, MEMBERID_NIL), "UPNP Device for Soundry Remote Configuration");
    struct Entry {
        const char* name;
        INT flags;
    };
    // One incoming and one source interface carry the default flag, both belonging to
    // ISyRemoteService. Flags are compared whole, so an extra flag fails as well.
    const Entry expected[] = {
        {"ISyRemoteService", IMPLTYPEFLAG_FDEFAULT},
        {"_ISyRemoteServiceEvents", IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE},
        {"ISSOControlService", 0},
        {"_ISSOControlServiceEvents", IMPLTYPEFLAG_FSOURCE},
        {"IPlayControlService", 0},
        {"_IPlayControlServiceEvents", IMPLTYPEFLAG_FSOURCE},
    };
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(coclass->GetTypeAttr(&attr), S_OK);
    ASSERT_EQ(attr->cImplTypes, std::size(expected));
    coclass->ReleaseTypeAttr(attr);
    for (UINT i = 0; i < std::size(expected); ++i) {
        // An implemented type is reached in two steps: the index gives a reference handle, and the
        // handle gives the type information the name is read from.
        HREFTYPE ref = 0;
        ASSERT_EQ(coclass->GetRefTypeOfImplType(i, &ref), S_OK);
        CComPtr<ITypeInfo> implemented;
        ASSERT_EQ(coclass->GetRefTypeInfo(ref, &implemented), S_OK);
        CComBSTR name;
        ASSERT_EQ(implemented->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr),
                  S_OK);
        EXPECT_EQ(narrow(name.m_str), expected[i].name);
        // Starts at -1 because 0 is a valid expected value, and a call that wrote nothing would
        // otherwise pass for it.
        INT flags = -1;
        ASSERT_EQ(coclass->GetImplTypeFlags(i, &flags), S_OK);
        EXPECT_EQ(flags, expected[i].flags);
    }
}

// Compares names and help texts letter for letter, so the unusual spellings are part of what is
// fixed here. Changing one in the library means changing it in this test too.
TEST_F(Library, HelpStringsAndParameterNamesAsSpelt) {
    struct Help {
        const IID* type;
        MEMBERID id;
        const char* text;
    };
    const Help helps[] = {
        {&IID_ISyRemoteService, DISPID_SY_DEVICE, "Property Sy_Device"},
        {&IID_ISyRemoteService, DISPID_SY_HP_SEL, "Property Sy_HPSel"},
        {&IID_ISyRemoteService, DISPID_SY_ISP_MODE, "Property Sy_ISPMode"},
        {&IID_ISyRemoteService, DISPID_SY_SET_DEVICE, "Method SetSy_Device"},
        {&IID_ISyRemoteService, DISPID_SY_SOUND_EFFECT_INT, "Method SetSy_SoundEffectInt"},
        {&IID_ISyRemoteService, DISPID_SY_SET_OUTPUT_DEVICE_INT, "Method SetSy_OutputDeivceInt"},
        {&IID_ISyRemoteService, DISPID_SY_SET_PAIRED_DEVICE_INT, "Method SetPairedDeviceInt"},
        {&IID_ISyRemoteService, DISPID_SY_SETALLSP, "Method SetAllSP"},
        {&IID_ISSOControlService, DISPID_SSO_START_PROC, "Method SSO StartProc"},
        {&IID_ISSOControlService, DISPID_SSO_VERSION, "Property SSO_Version"},
        {&IID_IPlayControlService, DISPID_PLYCTRL_SET_MUTE_INT, "Method PLYCTRL SetMuteInt"},
        {&IID_IMsyAVTransportService, DISPID_MSYAVT_PLAY, "Method MsyAVT_Play"},
        {&DIID__ISyRemoteServiceEvents, DISPEVENTID_SY_DEVICE, "Method ChangedSy_Device"},
        {&DIID__IMsyContentDirectoryServiceEvents, DISPEVENTID_MSYCDS_BROWSE,
         "Method ChangedMsyCDS_Browse"},
    };
    for (const Help& h : helps) {
        SCOPED_TRACE(h.text);
        EXPECT_EQ(help(info(*h.type), h.id), h.text);
    }
    // The first entry is the member and the rest are its parameters, so an event shows pService
    // directly after its own name.
    EXPECT_EQ(names(info(DIID__ISyRemoteServiceEvents), DISPEVENTID_SY_MODE),
              (std::vector<std::string>{"changedSy_Mode", "pService", "Devince", "Val"}));
    EXPECT_EQ(names(info(IID_IMsyContentDirectoryService), DISPID_MSYCDS_BROWSE_RSP_INT),
              (std::vector<std::string>{"MsyCDS_BrowseRspInt", "RequestIdentity", "Result",
                                        "NuberReturned", "TotalMatches", "UpdateID"}));
    const std::vector<std::string> params =
        names(info(IID_ISyRemoteService), DISPID_SY_GETSSO_PARAM);
    // 38 names are the member and its 37 parameters, so an index here equals the parameter's
    // position: 7 is the seventh and 37 the last. The assertion keeps both lookups inside the
    // list.
    ASSERT_EQ(params.size(), 38u);
    EXPECT_EQ(params[7], "pReverveCut");
    EXPECT_EQ(params[37], "pTargetFReqProp29");
    // No member on DISPID_SY_GET_MODULE_VERSION.
    BSTR none = nullptr;
    UINT count = 0;
    EXPECT_NE(info(IID_ISyRemoteService)->GetNames(DISPID_SY_GET_MODULE_VERSION, &none, 1, &count),
              S_OK);
}

// Samples one event for each shape of argument list. In all four the first parameter is the
// dispatch pointer, and the values follow it. GET_SSO_SETTING_STRING differs in direction: its
// last parameter is an out string, which the sink fills in for the service.
TEST_F(Library, EventsAreDeclaredAsTheServicesSendThem) {
    EXPECT_EQ(
        param_types(info(DIID__IMsyContentDirectoryServiceEvents), DISPEVENTID_MSYCDS_BROWSE),
        (std::vector<std::string>{"DISPATCH", "BSTR", "BSTR", "BSTR", "I4", "I4", "BSTR", "BSTR"}));
    EXPECT_EQ(
        param_types(info(DIID__ISyRemoteServiceEvents), DISPEVENTID_SY_SETSSOCONFIG),
        (std::vector<std::string>{"DISPATCH", "R4", "R4", "R4", "R4", "R4", "R4", "R4", "R4"}));
    EXPECT_EQ(
        param_types(info(DIID__ISyRemoteServiceEvents), DISPEVENTID_SY_GET_SSO_SETTING_STRING),
        (std::vector<std::string>{"DISPATCH", "UI4", "PTR BSTR out"}));
    EXPECT_EQ(param_types(info(DIID__IPlayControlServiceEvents), DISPEVENTID_PLYCTRL_VOLUME),
              (std::vector<std::string>{"DISPATCH", "UI4"}));
}

}  // namespace
}  // namespace synet_test
