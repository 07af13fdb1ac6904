/*
 * Tests type libraries that are declared as C++ tables, stored as module resources and used for
 * registration and for IDispatch::Invoke. Two sources feed them: the sample module, loaded by path
 * or through its class identifier, and this program's own resources, one good and several each
 * broken in one way. The fixture supplies a machine root for registry and files and initializes
 * COM around each test. Args and the small VARIANT helpers build argument lists that own their
 * contents. Several tests end by expecting a final Release to return 0, so a reference leaked
 * earlier in such a test shows up there.
 */
#include <gtest/gtest.h>

#include <objbase.h>
#include <oleauto.h>
#include <windows.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "com/dispatch.h"
#include "com/typelib.h"
#include "sample/sample.h"
#include "win32/test_support.h"

namespace typelib_test {

namespace fs = std::filesystem;
namespace tl = soundry::com::typelib;

namespace {

// --- The program's own type libraries ------------------------------------------------------------

// {5E0C3B7A-61D2-4C8E-8F1A-2D4B6C8E0A01}
constexpr GUID LIBID_ProbeLib{0x5E0C3B7A, 0x61D2, 0x4C8E, {0x8F, 0x1A, 0x2D, 0x4B, 0x6C, 0x8E, 0x0A, 0x01}};
// {5E0C3B7A-61D2-4C8E-8F1A-2D4B6C8E0A02}
constexpr IID IID_IProbe{0x5E0C3B7A, 0x61D2, 0x4C8E, {0x8F, 0x1A, 0x2D, 0x4B, 0x6C, 0x8E, 0x0A, 0x02}};

// Covers parameter shapes that ISample lacks: a VARIANT taken as it comes, an out that is not the
// return value, an interface pointer and an optional argument.
interface IProbe : IDispatch {
    // Text: the value as text; the result: its variant type.
    STDMETHOD(Describe)(VARIANT Value, BSTR* Text, LONG* pType) PURE;
    // The variant type of Extra (VT_ERROR when it was left out).
    STDMETHOD(Touch)(IDispatch* Peer, VARIANT Extra, LONG* pType) PURE;

protected:
    ~IProbe() = default;
};

// Returns a fresh value on each call, so a broken table can start from the good interface and add
// its own fault. The tests call the members by these numbers, 1 and 2.
tl::Type probe_interface() {
    return tl::dual(u"IProbe", IID_IProbe)
        .method<&IProbe::Describe>(1, u"Describe", {{u"Value"}, {u"Text", tl::out}, {u"pType", tl::out | tl::retval}})
        .method<&IProbe::Touch>(2, u"Touch", {{u"Peer"}, {u"Extra", tl::in | tl::optional}, {u"pType", tl::out | tl::retval}});
}
// The common start of the good and the bad tables: version 2.1 with locale 0. Keeping it the same
// means that a refusal comes from the types or the layout number added afterwards.
tl::Library probe_base() { return tl::Library(LIBID_ProbeLib, 2, 1, 0, u"ProbeLib", u"Probe Library").import_stdole2(); }

const tl::Library& probe_library() {
    static const tl::Library library = probe_base().add(probe_interface());
    return library;
}
const tl::Library& duplicate_dispid() {
    // DISPID 2 already belongs to Touch. The added member has its own name and a full parameter
    // list, so the repeated number is what is left to refuse.
    static const tl::Library library =
        probe_base().add(probe_interface().method<&IProbe::Describe>(2, u"Again", {{u"V"}, {u"T", tl::out}, {u"R", tl::out | tl::retval}}));
    return library;
}
const tl::Library& missing_name() {
    static const tl::Library library = probe_base().add(
        tl::dual(u"IProbe", IID_IProbe)
            .method<&IProbe::Describe>(1, u"Describe", {{u""}, {u"Text", tl::out}, {u"pType", tl::out | tl::retval}}));
    return library;
}
const tl::Library& wrong_layout() {
    // The lambda changes the layout number after the table is complete but before it becomes the
    // const static. The types themselves stay those of the good library.
    static const tl::Library library = [] {
        tl::Library l = probe_base().add(probe_interface());
        l.layout = tl::kLayoutVersion + 1;
        return l;
    }();
    return library;
}
const tl::Library& wrong_count() {
    // Describe takes three parameters and two are named here; the entry for pType is left out.
    static const tl::Library library = probe_base().add(
        tl::dual(u"IProbe", IID_IProbe).method<&IProbe::Describe>(1, u"Describe", {{u"Value"}, {u"Text", tl::out}}));
    return library;
}

// The first number is the resource index. The tests select one by adding it to the program's path,
// as in a path ending in \3; without an index resource 1 is loaded.
SOUNDRY_TYPELIB(1, 0, probe_library);
SOUNDRY_TYPELIB(2, 0, duplicate_dispid);
SOUNDRY_TYPELIB(3, 0, missing_name);
SOUNDRY_TYPELIB(4, 0, wrong_layout);
SOUNDRY_TYPELIB(5, 0, wrong_count);
// A resource written by another layout of the tables.
const tl::Resource g_future_resource{tl::kResourceMagic, tl::kLayoutVersion + 1, &probe_library};
// This resource leads to the good probe_library, so its refusal must come from the version in the
// resource header. Resource 4 tests the other place, the number kept in the library itself.
SOUNDRY_RESOURCE(u"TYPELIB", 6, 0, &g_future_resource, sizeof g_future_resource);

class Probe : public win32::com::Object<soundry::com::Dispatch<IProbe>> {
public:
    // A constructor cannot use the ASSERT macros, which return from the function, so a failure is
    // recorded here and the test goes on.
    explicit Probe(ITypeLib* lib) { EXPECT_EQ(set_type_info(lib, IID_IProbe), S_OK); }
    HRESULT STDMETHODCALLTYPE Describe(VARIANT Value, BSTR* Text, LONG* pType) override {
        VARIANT text;
        // VariantChangeType clears its destination before writing, so the variant must be a valid
        // empty one first.
        VariantInit(&text);
        // VARIANT_ALPHABOOL turns a boolean into a word such as True instead of a number. On
        // success the new string passes to the caller through Text, which is why text is not
        // cleared afterwards.
        const HRESULT hr = VariantChangeType(&text, &Value, VARIANT_ALPHABOOL, VT_BSTR);
        *Text = SUCCEEDED(hr) ? text.bstrVal : SysAllocString(u"?");
        *pType = Value.vt;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Touch(IDispatch* Peer, VARIANT Extra, LONG* pType) override {
        // Kept without AddRef, for comparing addresses. The pointer must not be called through
        // once the caller may have released the object.
        peer_seen = Peer;
        *pType = Extra.vt;
        return S_OK;
    }
    IDispatch* peer_seen = nullptr;

private:
    void* query(REFIID riid) override {
        return riid == IID_IProbe || riid == IID_IDispatch ? static_cast<IProbe*>(this) : nullptr;
    }
};

std::u16string program_path() {
    WCHAR path[MAX_PATH];
    // A null module means the running executable, which is where the numbered resources above are
    // linked in.
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return path;
}

// The length comes from the BSTR's own prefix, so embedded zeros survive. For a null BSTR
// SysStringLen gives 0 and the literal stands in as a valid pointer.
std::u16string text_of(BSTR b) { return std::u16string(b ? b : u"", SysStringLen(b)); }

// An owning argument list for IDispatch::Invoke, given in call order.
struct Args {
    std::vector<VARIANT> values;  // stored last first, as Invoke takes them
    std::vector<DISPID> named;
    DISPPARAMS params{};
    // VariantClear frees an owned BSTR and releases an interface pointer, but leaves the target of
    // a VT_BYREF argument alone. The list owns what was added to it, so it must not be copied:
    // both copies would clear the same values.
    ~Args() {
        for (VARIANT& v : values) VariantClear(&v);
    }
    Args& add(VARIANT v) {
        // Inserting at the front reverses the order: adding Mode, Gain, Name stores Name at 0,
        // Gain at 1 and Mode at 2. Those are the positions that Invoke reports for a bad argument.
        values.insert(values.begin(), v);
        return *this;
    }
    DISPPARAMS* get() {
        // The pointers are taken anew on each call because growing a vector may move its storage.
        // Call this after the last add and after setting named, and use the result while the Args
        // object lives.
        params.rgvarg = values.data();
        params.cArgs = static_cast<UINT>(values.size());
        params.rgdispidNamedArgs = named.data();
        params.cNamedArgs = static_cast<UINT>(named.size());
        return &params;
    }
};
// An argument of the automation type of T (a BSTR argument owns its text).
template <class T>
VARIANT arg(T value) {
    VARIANT v;
    VariantInit(&v);
    // The tag and the union member come from the same trait, so they cannot disagree: a FLOAT is
    // marked and stored as R4, a ULONG as UI4.
    v.vt = tl::detail::Arg<T>::vt;
    tl::detail::Arg<T>::field(v) = value;
    return v;
}
VARIANT bstr(const char16_t* s) { return arg(SysAllocString(s)); }
VARIANT r4(FLOAT f) { return arg(f); }
VARIANT ui4(ULONG u) { return arg(u); }
VARIANT i4(LONG l) { return arg(l); }

class TypeLibraries : public ::testing::Test {
protected:
    // As a member it is built before SetUp and destroyed after TearDown, so the root is there for
    // as long as COM is initialized.
    win32::testing::TempMachineRoot root;
    // S_OK is demanded, not just success: S_FALSE would mean that COM was already initialized on
    // this thread.
    void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }
    void TearDown() override { CoUninitialize(); }

    // The test module, registered as the in-process server of CLSID_Sample under `path`.
    void register_sample_server(const std::u16string& path) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{7C1D5E60-2B4A-4F3E-9A61-3E0B5D2C8F13}\\InprocServer32",
                                  0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // A null value name sets the key's default value, which is where COM looks for the
        // server's path. The size is in bytes and includes the terminator: a path of 10 characters
        // gives (10 + 1) * 2 = 22.
        ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                                 static_cast<DWORD>((path.size() + 1) * 2)),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    std::u16string sample_path() { return win32::utf8_to_utf16(SOUNDRY_TYPELIB_SAMPLE); }

    IDispatch* create_sample() {
        IDispatch* sample = nullptr;
        // A function that returns a value cannot use ASSERT, so a failure gives back null and
        // callers check for it before going on. The caller owns the returned reference.
        EXPECT_EQ(CoCreateInstance(CLSID_Sample, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                   reinterpret_cast<void**>(&sample)),
                  S_OK);
        return sample;
    }
    static void state(IDispatch* sample, ULONG& mode, FLOAT& gain, ULONG& calls) {
        ISampleState* s = nullptr;
        // Goes to the object's own state interface instead of Invoke, so the values seen do not
        // depend on the dispatch code under test.
        ASSERT_EQ(sample->QueryInterface(IID_ISampleState, reinterpret_cast<void**>(&s)), S_OK);
        s->GetState(&mode, &gain, &calls);
        s->Release();
    }
};

// --- The sample library as the module's resource describes it --------------------------------

std::string vt_text(const TYPEDESC& t) {
    auto base = [](VARTYPE vt) -> std::string {
        switch (vt) {
        case VT_I4: return "I4";
        case VT_UI4: return "UI4";
        case VT_R4: return "R4";
        case VT_BSTR: return "BSTR";
        case VT_DISPATCH: return "DISPATCH";
        case VT_VARIANT: return "VARIANT";
        default: return "vt" + std::to_string(vt);
        }
    };
    // Follows one pointer level: VT_PTR to VT_UI4 gives "UI4*". lptdesc is a valid union member
    // for VT_PTR here, so it is read in that case alone. A type without a name above shows its
    // number, for example VT_BOOL as "vt11".
    return t.vt == VT_PTR ? base(t.lptdesc->vt) + "*" : base(t.vt);
}

TEST_F(TypeLibraries, SampleLibraryFromTheModulesResource) {
    ITypeLib* lib = nullptr;
    // REGKIND_NONE loads the library without writing to the registry.
    ASSERT_EQ(LoadTypeLibEx(sample_path().c_str(), REGKIND_NONE, &lib), S_OK);
    TLIBATTR* attr = nullptr;
    ASSERT_EQ(lib->GetLibAttr(&attr), S_OK);
    EXPECT_EQ(attr->guid, LIBID_SampleLib);
    EXPECT_EQ(attr->lcid, 0x409u);
    EXPECT_EQ(attr->wMajorVerNum, 1);
    lib->ReleaseTLibAttr(attr);
    BSTR name = nullptr, help = nullptr;
    // Index -1 asks for the documentation of the library itself and not of one of its types.
    ASSERT_EQ(lib->GetDocumentation(-1, &name, &help, nullptr, nullptr), S_OK);
    EXPECT_EQ(text_of(name), u"SampleLib");
    EXPECT_EQ(text_of(help), u"Sample 1.0 Type Library");
    SysFreeString(name);
    SysFreeString(help);

    // Type infos in declared order, each with its kind.
    const std::vector<std::pair<std::u16string, TYPEKIND>> order = {
        {u"SAMPLE_DISPIDS", TKIND_ENUM}, {u"ISample", TKIND_DISPATCH},
        {u"_ISampleEvents", TKIND_DISPATCH}, {u"Sample", TKIND_COCLASS}};
    // Fatal on a mismatch, because the loop below and the later lookups of types 0, 2 and 3 rely
    // on these positions.
    ASSERT_EQ(lib->GetTypeInfoCount(), order.size());
    for (UINT i = 0; i < order.size(); ++i) {
        ITypeInfo* info = nullptr;
        ASSERT_EQ(lib->GetTypeInfo(i, &info), S_OK);
        ASSERT_EQ(info->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr), S_OK);
        EXPECT_EQ(text_of(name), order[i].first);
        SysFreeString(name);
        TYPEATTR* type = nullptr;
        ASSERT_EQ(info->GetTypeAttr(&type), S_OK);
        // A dual interface reports its dispatch side, so ISample has the same kind as the event
        // interface. TYPEFLAG_FDUAL, checked further down, is what marks it as dual.
        EXPECT_EQ(type->typekind, order[i].second);
        info->ReleaseTypeAttr(type);
        info->Release();
    }

    // The dual interface's members: DISPIDs, kinds, names, parameter types and flags, help.
    ITypeInfo* sample = nullptr;
    ASSERT_EQ(lib->GetTypeInfoOfGuid(IID_ISample, &sample), S_OK);
    TYPEATTR* type = nullptr;
    ASSERT_EQ(sample->GetTypeAttr(&type), S_OK);
    // The get and the put of Level are two functions although they share DISPID 1; SetAll is the
    // third. The methods inherited from IDispatch are not counted.
    EXPECT_EQ(type->cFuncs, 3);
    EXPECT_TRUE(type->wTypeFlags & TYPEFLAG_FDUAL);
    EXPECT_EQ(type->cImplTypes, 1);  // IDispatch, from stdole2
    sample->ReleaseTypeAttr(type);
    struct Expected {
        MEMBERID id;
        INVOKEKIND kind;
        std::u16string name;
        std::vector<std::pair<std::string, USHORT>> params;
        std::u16string help;
    };
    const std::vector<Expected> members = {
        {1, INVOKE_PROPERTYGET, u"Level", {{"UI4*", PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}}, u"Property Level"},
        {1, INVOKE_PROPERTYPUT, u"Level", {{"UI4", PARAMFLAG_FIN}}, u"Property Level"},
        {2, INVOKE_FUNC, u"SetAll",
         {{"UI4", PARAMFLAG_FIN}, {"R4", PARAMFLAG_FIN}, {"BSTR", PARAMFLAG_FIN},
          {"BSTR*", PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}},
         u"Method SetAll"},
    };
    for (UINT i = 0; i < members.size(); ++i) {
        SCOPED_TRACE(i);
        FUNCDESC* f = nullptr;
        ASSERT_EQ(sample->GetFuncDesc(i, &f), S_OK);
        EXPECT_EQ(f->memid, members[i].id);
        EXPECT_EQ(f->invkind, members[i].kind);
        // Must be fatal: the loop uses the described count to index the expected parameters.
        ASSERT_EQ(static_cast<std::size_t>(f->cParams), members[i].params.size());
        for (SHORT p = 0; p < f->cParams; ++p) {
            EXPECT_EQ(vt_text(f->lprgelemdescParam[p].tdesc), members[i].params[p].first);
            EXPECT_EQ(f->lprgelemdescParam[p].paramdesc.wParamFlags, members[i].params[p].second);
        }
        BSTR doc = nullptr;
        // The lookup is by DISPID, which cannot tell the get from the put. The first two rows
        // therefore have to expect the same name and help text.
        ASSERT_EQ(sample->GetDocumentation(f->memid, &name, &doc, nullptr, nullptr), S_OK);
        EXPECT_EQ(text_of(name), members[i].name);
        EXPECT_EQ(text_of(doc), members[i].help);
        SysFreeString(name);
        SysFreeString(doc);
        sample->ReleaseFuncDesc(f);
    }
    BSTR names[5] = {};
    UINT count = 0;
    // The member's name comes first and its parameters follow in order: SetAll, Mode, Gain, Name,
    // pOld. That makes five, with Name at index 3.
    ASSERT_EQ(sample->GetNames(2, names, 5, &count), S_OK);
    ASSERT_EQ(count, 5u);
    EXPECT_EQ(text_of(names[0]), u"SetAll");
    EXPECT_EQ(text_of(names[3]), u"Name");
    for (BSTR& n : names) SysFreeString(n);
    // The odd spelling shows that case is ignored. The first name is looked up as a member and
    // gives its DISPID, 2; the next is looked up among that member's parameters and gives its
    // position from 0, so GAIN is 1.
    LPOLESTR lookup[] = {const_cast<LPOLESTR>(u"setall"), const_cast<LPOLESTR>(u"GAIN")};
    MEMBERID ids[2] = {};
    ASSERT_EQ(sample->GetIDsOfNames(lookup, 2, ids), S_OK);
    EXPECT_EQ(ids[0], 2);
    EXPECT_EQ(ids[1], 1);
    sample->Release();

    // The enumeration's constants, the event interface's described types, the coclass.
    ITypeInfo* info = nullptr;
    ASSERT_EQ(lib->GetTypeInfo(0, &info), S_OK);
    VARDESC* var = nullptr;
    // Index 1 is the second constant declared. Its value sits in lpvarValue, which is the part of
    // the description that applies to VAR_CONST.
    ASSERT_EQ(info->GetVarDesc(1, &var), S_OK);
    EXPECT_EQ(var->varkind, VAR_CONST);
    EXPECT_EQ(var->lpvarValue->lVal, DISPID_SAMPLE_SETALL);
    ASSERT_EQ(info->GetDocumentation(var->memid, &name, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(text_of(name), u"DISPID_SAMPLE_SETALL");
    SysFreeString(name);
    info->ReleaseVarDesc(var);
    info->Release();

    ASSERT_EQ(lib->GetTypeInfo(2, &info), S_OK);
    FUNCDESC* event = nullptr;
    ASSERT_EQ(info->GetFuncDesc(0, &event), S_OK);
    // Events have no C++ signature to take types from; these are the VARTYPEs written in the
    // table.
    EXPECT_EQ(vt_text(event->lprgelemdescParam[0].tdesc), "DISPATCH");
    EXPECT_EQ(vt_text(event->lprgelemdescParam[1].tdesc), "UI4");
    info->ReleaseFuncDesc(event);
    info->Release();

    ASSERT_EQ(lib->GetTypeInfo(3, &info), S_OK);
    ASSERT_EQ(info->GetTypeAttr(&type), S_OK);
    EXPECT_EQ(type->cImplTypes, 2);
    EXPECT_TRUE(type->wTypeFlags & TYPEFLAG_FCANCREATE);
    info->ReleaseTypeAttr(type);
    INT flags = 0;
    // Implemented interface 1 is the event interface. The source flag says that the class calls it
    // on its clients and does not implement it itself.
    ASSERT_EQ(info->GetImplTypeFlags(1, &flags), S_OK);
    EXPECT_EQ(flags, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE);
    HREFTYPE ref = 0;
    ASSERT_EQ(info->GetRefTypeOfImplType(1, &ref), S_OK);
    ITypeInfo* events = nullptr;
    // The reference number has a meaning just for the type info that issued it, so the same info
    // has to resolve it.
    ASSERT_EQ(info->GetRefTypeInfo(ref, &events), S_OK);
    ASSERT_EQ(events->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(text_of(name), u"_ISampleEvents");
    SysFreeString(name);
    ITypeLib* containing = nullptr;
    UINT index = 0;
    ASSERT_EQ(events->GetContainingTypeLib(&containing, &index), S_OK);
    // The way back from a type must lead to the very same library object, with the type's declared
    // position. The call adds a reference, which is released below.
    EXPECT_EQ(containing, lib);
    EXPECT_EQ(index, 2u);
    containing->Release();
    events->Release();
    info->Release();

    // Zero proves that the type infos and the containing library fetched above gave back every
    // hold on the library.
    EXPECT_EQ(lib->Release(), 0u);
}

TEST_F(TypeLibraries, ProgramResourcesAndBadTables) {
    const std::u16string program = program_path();
    ITypeLib* lib = nullptr;
    ASSERT_EQ(LoadTypeLibEx(program.c_str(), REGKIND_NONE, &lib), S_OK);  // resource 1
    EXPECT_EQ(lib->GetTypeInfoCount(), 1u);
    lib->Release();
    struct Case {
        const char* name;
        std::u16string file;
        HRESULT hr;
    };
    // The stream is a temporary, so the file is written and closed by the end of this statement,
    // before any case loads it.
    std::ofstream(root.path() / "README.md") << "# not a module\n";
    // Two kinds of failure are kept apart: TYPE_E_INVALIDSTATE when the resource was found but its
    // contents were refused, TYPE_E_CANTLOADLIBRARY when no such resource or no module could be
    // reached.
    const std::vector<Case> cases = {
        {"duplicate DISPID", program + u"\\2", TYPE_E_INVALIDSTATE},
        {"missing parameter name", program + u"\\3", TYPE_E_INVALIDSTATE},
        {"table of another layout", program + u"\\4", TYPE_E_INVALIDSTATE},
        {"names for fewer parameters than the signature has", program + u"\\5", TYPE_E_INVALIDSTATE},
        {"resource of another layout", program + u"\\6", TYPE_E_INVALIDSTATE},
        {"no such resource", program + u"\\9", TYPE_E_CANTLOADLIBRARY},
        {"plain file", win32::utf8_to_utf16((root.path() / "README.md").string()), TYPE_E_CANTLOADLIBRARY},
        {"missing file", u"C:\\Windows\\System32\\nothing.so", TYPE_E_CANTLOADLIBRARY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from a pointer that is not null, so the check below proves that a failed load
        // sets the output to null. It must not be used as an object.
        lib = reinterpret_cast<ITypeLib*>(1);
        EXPECT_EQ(LoadTypeLibEx(c.file.c_str(), REGKIND_NONE, &lib), c.hr);
        EXPECT_EQ(lib, nullptr);
    }
}

TEST_F(TypeLibraries, RegisterThenLoadByIdentifier) {
    ITypeLib* lib = nullptr;
    EXPECT_EQ(LoadRegTypeLib(LIBID_SampleLib, 1, 0, 0x409, &lib), TYPE_E_LIBNOTREGISTERED);
    ASSERT_EQ(LoadTypeLibEx(sample_path().c_str(), REGKIND_REGISTER, &lib), S_OK);
    lib->Release();

    WCHAR value[MAX_PATH];
    DWORD size = sizeof value;
    ASSERT_EQ(RegGetValueW(HKEY_CLASSES_ROOT, u"TypeLib\\{7C1D5E60-2B4A-4F3E-9A61-3E0B5D2C8F10}\\1.0", nullptr,
                           RRF_RT_REG_SZ, nullptr, value, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(value), u"Sample 1.0 Type Library");
    // RegGetValueW takes the buffer size in bytes and overwrites it with the length it found, so
    // it has to be reset before each call.
    size = sizeof value;
    ASSERT_EQ(RegGetValueW(HKEY_CLASSES_ROOT, u"TypeLib\\{7C1D5E60-2B4A-4F3E-9A61-3E0B5D2C8F10}\\1.0\\409\\win64",
                           nullptr, RRF_RT_REG_SZ, nullptr, value, &size),
              ERROR_SUCCESS);
    // The registered path is turned back into a host path first. The canonical form on the other
    // side resolves links in the build's path, which would otherwise spoil the comparison.
    EXPECT_EQ(*win32::to_host_path(value), fs::canonical(SOUNDRY_TYPELIB_SAMPLE));
    size = sizeof value;
    ASSERT_EQ(RegGetValueW(HKEY_CLASSES_ROOT, u"Interface\\{7C1D5E60-2B4A-4F3E-9A61-3E0B5D2C8F11}\\TypeLib", nullptr,
                           RRF_RT_REG_SZ, nullptr, value, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(value), u"{7C1D5E60-2B4A-4F3E-9A61-3E0B5D2C8F10}");

    struct Case {
        WORD major, minor;
        LCID lcid;
        HRESULT hr;
    };
    // The major version has to match, and the registered minor must be at least the one asked for:
    // with 1.0 registered, 1.1, 2.0 and 0.0 all fail. The locale is looser, since 0x411 still
    // finds the library stored under 0x409.
    for (const Case& c : {Case{1, 0, 0x409, S_OK}, Case{1, 0, LOCALE_USER_DEFAULT, S_OK},
                          Case{1, 0, 0x411, S_OK} /* the one locale there is */,
                          Case{1, 1, 0x409, TYPE_E_LIBNOTREGISTERED}, Case{2, 0, 0x409, TYPE_E_LIBNOTREGISTERED},
                          Case{0, 0, 0x409, TYPE_E_LIBNOTREGISTERED}}) {
        SCOPED_TRACE(testing::Message() << c.major << "." << c.minor << " lcid " << c.lcid);
        // Reset for each case, so that the test for a loaded library below cannot see a pointer
        // left by the case before.
        lib = nullptr;
        EXPECT_EQ(LoadRegTypeLib(LIBID_SampleLib, c.major, c.minor, c.lcid, &lib), c.hr);
        if (lib) {
            ITypeInfo* info = nullptr;
            EXPECT_EQ(lib->GetTypeInfoOfGuid(DIID__ISampleEvents, &info), S_OK);
            if (info) info->Release();
            lib->Release();
        }
    }

    ASSERT_EQ(UnRegisterTypeLib(LIBID_SampleLib, 1, 0, 0x409, SYS_WIN64), S_OK);
    EXPECT_EQ(LoadRegTypeLib(LIBID_SampleLib, 1, 0, 0x409, &lib), TYPE_E_LIBNOTREGISTERED);
    HKEY key = nullptr;
    // Unregistering also has to remove the entries of the library's interfaces, not just its own
    // key.
    EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"Interface\\{7C1D5E60-2B4A-4F3E-9A61-3E0B5D2C8F11}", 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
    // A second removal finds nothing to remove and reports that as an error.
    EXPECT_EQ(UnRegisterTypeLib(LIBID_SampleLib, 1, 0, 0x409, SYS_WIN64), TYPE_E_REGISTRYACCESS);

    // A registration whose file no longer holds the library is not taken for it.
    ASSERT_EQ(LoadTypeLibEx(program_path().c_str(), REGKIND_NONE, &lib), S_OK);
    ASSERT_EQ(RegisterTypeLib(lib, sample_path().c_str(), nullptr), S_OK);  // ProbeLib 2.1 under the sample's path
    lib->Release();
    // Version 2.0 is asked for while 2.1 is registered, which the version rule allows. The refusal
    // thus comes from the file: the path leads to the sample module, which holds SampleLib.
    EXPECT_EQ(LoadRegTypeLib(LIBID_ProbeLib, 2, 0, 0, &lib), TYPE_E_LIBNOTREGISTERED);
}

TEST_F(TypeLibraries, LoadTypeLibRegistersOnlyForABareName) {
    fs::create_directories(root.path() / "system");
    // The root's system directory is what the program sees as C:\Windows\System32, so the copy can
    // be loaded by that path or by its bare name.
    fs::copy_file(SOUNDRY_TYPELIB_SAMPLE, root.path() / "system" / "libsample_reg.so");
    ITypeLib* lib = nullptr;
    ASSERT_EQ(LoadTypeLib(u"C:\\Windows\\System32\\libsample_reg.so", &lib), S_OK);
    lib->Release();
    // A load by full path must leave no registration behind; the bare name loaded next does
    // register.
    EXPECT_EQ(LoadRegTypeLib(LIBID_SampleLib, 1, 0, 0x409, &lib), TYPE_E_LIBNOTREGISTERED);
    ASSERT_EQ(LoadTypeLib(u"libsample_reg.so", &lib), S_OK);
    lib->Release();
    WCHAR value[MAX_PATH];
    DWORD size = sizeof value;
    ASSERT_EQ(RegGetValueW(HKEY_CLASSES_ROOT, u"TypeLib\\{7C1D5E60-2B4A-4F3E-9A61-3E0B5D2C8F10}\\1.0\\409\\win64",
                           nullptr, RRF_RT_REG_SZ, nullptr, value, &size),
              ERROR_SUCCESS);
    // What is registered is the full path that the bare name was resolved to, so a later load does
    // not depend on a search.
    EXPECT_EQ(std::u16string(value), u"C:\\Windows\\System32\\libsample_reg.so");
    ASSERT_EQ(LoadRegTypeLib(LIBID_SampleLib, 1, 0, 0x409, &lib), S_OK);
    lib->Release();
}

// --- Invoke through the generated stubs ----------------------------------------------------------

TEST_F(TypeLibraries, InvokeThroughTheStubs) {
    register_sample_server(sample_path());  // a host path
    IDispatch* sample = create_sample();
    ASSERT_NE(sample, nullptr);
    UINT infos = 0;
    ASSERT_EQ(sample->GetTypeInfoCount(&infos), S_OK);
    EXPECT_EQ(infos, 1u);
    ITypeInfo* info = nullptr;
    ASSERT_EQ(sample->GetTypeInfo(0, 0x409, &info), S_OK);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
    EXPECT_EQ(attr->guid, IID_ISample);
    info->ReleaseTypeAttr(attr);
    info->Release();
    // One type info is offered, so index 0 is the only valid one.
    EXPECT_EQ(sample->GetTypeInfo(1, 0x409, &info), DISP_E_BADINDEX);
    LPOLESTR names[] = {const_cast<LPOLESTR>(u"SetAll")};
    DISPID set_all = 0;
    ASSERT_EQ(sample->GetIDsOfNames(IID_NULL, names, 1, 0x409, &set_all), S_OK);
    EXPECT_EQ(set_all, DISPID_SAMPLE_SETALL);
    LPOLESTR unknown[] = {const_cast<LPOLESTR>(u"SetNothing")};
    DISPID none = 0;
    EXPECT_EQ(sample->GetIDsOfNames(IID_NULL, unknown, 1, 0x409, &none), DISP_E_UNKNOWNNAME);
    // The output is set even on failure, so a caller that looks at the DISPID cannot mistake it
    // for a real member.
    EXPECT_EQ(none, DISPID_UNKNOWN);

    // Text for the UI4 Mode is coerced; the R4 arrives exact; the retval is the old name.
    const FLOAT gain = 0.1f + 1e-8f;
    {
        Args args;
        args.add(bstr(u"12")).add(r4(gain)).add(bstr(u"Realtek Speaker"));
        VARIANT result;
        VariantInit(&result);
        UINT arg_err = 99;
        ASSERT_EQ(sample->Invoke(set_all, IID_NULL, 0x409, DISPATCH_METHOD, args.get(), &result, nullptr, &arg_err), S_OK);
        ASSERT_EQ(result.vt, VT_BSTR);
        EXPECT_EQ(text_of(result.bstrVal), u"none");
        VariantClear(&result);
        ULONG mode = 0, calls = 0;
        FLOAT seen = 0;
        state(sample, mode, seen, calls);
        EXPECT_EQ(mode, 12u);
        // Compares the bits, because this value is the next FLOAT above 0.1f: a detour through
        // rounded text could lose that last step.
        EXPECT_EQ(std::memcmp(&seen, &gain, sizeof gain), 0);
        EXPECT_EQ(calls, 1u);
    }

    // Failures, each before the member is called.
    struct Case {
        const char* name;
        DISPID id;
        WORD flags;
        std::vector<VARIANT> args;  // in call order
        HRESULT hr;
        UINT arg_err;  // index in rgvarg, or 99 when not set
        bool named_put = false;
    };
    // VT_ERROR with DISP_E_PARAMNOTFOUND is automation's way of passing an argument that the
    // caller left out.
    VARIANT missing;
    VariantInit(&missing);
    missing.vt = VT_ERROR;
    missing.scode = DISP_E_PARAMNOTFOUND;
    // Positions count from the end: with three arguments Mode is 2, Gain 1 and Name 0. A wrong
    // count or an unknown member concerns no single argument, so those rows expect the 99 put
    // there beforehand.
    const std::vector<Case> cases = {
        {"bad text for UI4", set_all, DISPATCH_METHOD, {bstr(u"twelve"), r4(1), bstr(u"x")}, DISP_E_TYPEMISMATCH, 2},
        {"negative for UI4", set_all, DISPATCH_METHOD, {i4(-1), r4(1), bstr(u"x")}, DISP_E_OVERFLOW, 2},
        {"bad text for R4", set_all, DISPATCH_METHOD, {ui4(1), bstr(u"loud"), bstr(u"x")}, DISP_E_TYPEMISMATCH, 1},
        {"too few", set_all, DISPATCH_METHOD, {ui4(1), r4(1)}, DISP_E_BADPARAMCOUNT, 99},
        {"too many", set_all, DISPATCH_METHOD, {ui4(1), r4(1), bstr(u"x"), bstr(u"y")}, DISP_E_BADPARAMCOUNT, 99},
        {"left out", set_all, DISPATCH_METHOD, {missing, r4(1), bstr(u"x")}, DISP_E_PARAMNOTOPTIONAL, 2},
        {"unknown DISPID", 77, DISPATCH_METHOD, {}, DISP_E_MEMBERNOTFOUND, 99},
        {"a method called as a property", set_all, DISPATCH_PROPERTYGET, {}, DISP_E_MEMBERNOTFOUND, 99},
        {"put without its named argument", DISPID_SAMPLE_LEVEL, DISPATCH_PROPERTYPUT, {ui4(5)}, DISP_E_PARAMNOTFOUND, 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Args args;
        // The VARIANTs are copied bit by bit, so Args takes over their strings and frees them. The
        // ones in the case are stale after this round and must not be used again.
        for (const VARIANT& v : c.args) args.add(v);
        VARIANT result;
        VariantInit(&result);
        UINT arg_err = 99;
        EXPECT_EQ(sample->Invoke(c.id, IID_NULL, 0x409, c.flags, args.get(), &result, nullptr, &arg_err), c.hr);
        EXPECT_EQ(arg_err, c.arg_err);
        // A failed call must leave the caller's result as it was initialized.
        EXPECT_EQ(result.vt, VT_EMPTY);
    }
    ULONG mode = 0, calls = 0;
    FLOAT seen = 0;
    state(sample, mode, seen, calls);
    EXPECT_EQ(calls, 1u);  // none of them reached the member

    // Named arguments other than a put's value.
    {
        Args args;
        args.add(ui4(1)).add(r4(1)).add(bstr(u"x"));
        // Marks the first stored argument, the one for Name, as a named argument for parameter 0.
        args.named = {0};
        EXPECT_EQ(sample->Invoke(set_all, IID_NULL, 0x409, DISPATCH_METHOD, args.get(), nullptr, nullptr, nullptr),
                  DISP_E_NONAMEDARGS);
    }
    // A property put through DISPID_PROPERTYPUT, a get as method-or-property, the member's failure.
    auto put_level = [&](VARIANT value) {
        Args args;
        args.add(value);
        // The new value of a property has to carry this special name. Without it the same call
        // fails with DISP_E_PARAMNOTFOUND, as the last case above shows.
        args.named = {DISPID_PROPERTYPUT};
        return sample->Invoke(DISPID_SAMPLE_LEVEL, IID_NULL, 0x409, DISPATCH_PROPERTYPUT, args.get(), nullptr, nullptr,
                              nullptr);
    };
    EXPECT_EQ(put_level(bstr(u"73")), S_OK);
    // 101 is a valid UI4, so it gets through the conversion and reaches put_Level. The member's
    // own error comes back as the result of Invoke, and the get below still reads 73.
    EXPECT_EQ(put_level(ui4(101)), E_INVALIDARG);
    {
        Args args;
        VARIANT result;
        VariantInit(&result);
        // Callers that cannot tell a method from a property read pass both flags; the member's get
        // must be found all the same.
        ASSERT_EQ(sample->Invoke(DISPID_SAMPLE_LEVEL, IID_NULL, 0x409, DISPATCH_METHOD | DISPATCH_PROPERTYGET,
                                 args.get(), &result, nullptr, nullptr),
                  S_OK);
        EXPECT_EQ(result.vt, VT_UI4);
        EXPECT_EQ(result.ulVal, 73u);
    }
    // The interface argument of Invoke is reserved and must be IID_NULL. The temporary Args lives
    // until the whole expression ends, so the pointer from get stays valid during the call.
    EXPECT_EQ(sample->Invoke(DISPID_SAMPLE_LEVEL, IID_ISample, 0x409, DISPATCH_PROPERTYGET, Args().get(), nullptr,
                             nullptr, nullptr),
              DISP_E_UNKNOWNINTERFACE);
    EXPECT_EQ(sample->Release(), 0u);
}

TEST_F(TypeLibraries, OutParametersVariantsAndOptionalArguments) {
    ITypeLib* lib = nullptr;
    ASSERT_EQ(LoadTypeLibEx(program_path().c_str(), REGKIND_NONE, &lib), S_OK);
    auto* probe = new Probe(lib);
    // The test's own hold on the library ends here, so the calls below work on what the probe
    // keeps for itself.
    lib->Release();
    IDispatch* dispatch = probe;

    // A VARIANT parameter takes the argument as given; the out text comes back through its
    // reference, the retval in the result.
    BSTR text = nullptr;
    Args args;
    VARIANT out;
    VariantInit(&out);
    // The argument refers to the local text pointer. Clearing such a variant does not free what it
    // refers to, so the string that Describe returns is freed by hand below.
    out.vt = VT_BYREF | VT_BSTR;
    out.pbstrVal = &text;
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_BOOL;
    value.boolVal = VARIANT_TRUE;
    args.add(value).add(out);
    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(dispatch->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, args.get(), &result, nullptr, nullptr), S_OK);
    EXPECT_EQ(text_of(text), u"True");
    EXPECT_EQ(result.vt, VT_I4);
    // The member reports the type it received: still VT_BOOL, so the argument was not converted on
    // the way.
    EXPECT_EQ(result.lVal, VT_BOOL);
    SysFreeString(text);

    // An out without the caller's storage is refused.
    Args by_value;
    // The first argument suits the VARIANT parameter, which leaves the second as the one at fault.
    // Being last, it is at index 0.
    by_value.add(i4(1)).add(bstr(u"no reference"));
    UINT arg_err = 99;
    EXPECT_EQ(dispatch->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, by_value.get(), &result, nullptr, &arg_err),
              DISP_E_TYPEMISMATCH);
    EXPECT_EQ(arg_err, 0u);

    // An optional VARIANT may be left out, wholly or as VT_ERROR; an interface arrives as it is.
    for (bool omit_whole : {true, false}) {
        Args touch;
        VARIANT peer;
        VariantInit(&peer);
        peer.vt = VT_DISPATCH;
        peer.pdispVal = dispatch;
        // The argument list releases the pointer when it is cleared. Without this extra reference
        // that would use up the test's own and destroy the probe too early.
        dispatch->AddRef();
        touch.add(peer);
        // In the first round the argument list is one entry short and the stub has to fill in the
        // VT_ERROR value; in the second the caller passes it. The member sees the same in both.
        if (!omit_whole) {
            VARIANT missing;
            VariantInit(&missing);
            missing.vt = VT_ERROR;
            missing.scode = DISP_E_PARAMNOTFOUND;
            touch.add(missing);
        }
        VariantInit(&result);
        ASSERT_EQ(dispatch->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, touch.get(), &result, nullptr, nullptr), S_OK);
        EXPECT_EQ(result.lVal, VT_ERROR);
        EXPECT_EQ(probe->peer_seen, dispatch);
    }
    // Zero shows that the stubs and the argument lists of both rounds gave back every reference
    // they took on the probe.
    EXPECT_EQ(dispatch->Release(), 0u);
}

TEST_F(TypeLibraries, ClassObjectsLoadThroughWindowsPaths) {
    fs::create_directories(root.path() / "system");
    fs::copy_file(SOUNDRY_TYPELIB_SAMPLE, root.path() / "system" / "libsample_com.so");
    register_sample_server(u"C:\\Windows\\System32\\libsample_com.so");
    IDispatch* sample = create_sample();
    ASSERT_NE(sample, nullptr);
    // GetModuleHandleW finds a module that is already loaded and adds no reference, so this is
    // checked while the sample object is still alive.
    HMODULE module = GetModuleHandleW(u"libsample_com.so");
    ASSERT_NE(module, nullptr);
    WCHAR name[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(module, name, MAX_PATH), 0u);
    // The module must be known by the Windows path it was registered under, not by the host path
    // in the temporary root from which the file was read.
    EXPECT_EQ(std::u16string(name), u"C:\\Windows\\System32\\libsample_com.so");
    sample->Release();
}

}  // namespace

}  // namespace typelib_test
