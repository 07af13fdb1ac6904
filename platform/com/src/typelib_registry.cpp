// Loading type libraries from modules, and their registration under HKEY_CLASSES_ROOT or, for
// the current user alone, under HKEY_CURRENT_USER\Software\Classes.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "com/typelib.h"
#include "win32/fault.h"
#include "win32/guid.h"
#include "win32/module.h"
#include "win32/registry.h"
#include "win32/unicode.h"

namespace soundry::com::typelib {
namespace {

// Lower-case hexadecimal with no prefix or padding, the form the registry key names take here: 10
// gives "a" and 0x409 gives "409". parse_hex reads it back.
std::u16string hex(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return win32::utf8_to_utf16(text);
}

// Both numbers are hexadecimal in the key, so version 1.10 lives under "1.a". Registration,
// removal and lookup share this one function; a different form here would no longer find keys
// already registered.
std::u16string version_key(const GUID& libid, WORD major, WORD minor) {
    return u"TypeLib\\" + win32::guid_to_string(libid) + u"\\" + hex(major) + u"." + hex(minor);
}

// Creates the key along with missing parents, or opens the existing one, then writes one string. A
// null `name` addresses the key's default value.
bool set_text(HKEY classes, const std::u16string& key, const WCHAR* name, std::u16string_view value) {
    HKEY handle = nullptr;
    if (RegCreateKeyExW(classes, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &handle, nullptr) !=
        ERROR_SUCCESS)
        return false;
    // The copy supplies the terminating zero that a string_view need not have. REG_SZ data is
    // counted in bytes with the terminator, so "1.0" is written as (3 + 1) * 2 = 8 bytes.
    const std::u16string text(value);
    const LSTATUS status = RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                          static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(handle);
    return status == ERROR_SUCCESS;
}

// A text value of at most 1023 characters, or nullopt.
std::optional<std::u16string> get_text(HKEY classes, const std::u16string& key, const WCHAR* name = nullptr) {
    WCHAR buffer[1024];
    // The size is in bytes both going in and coming out, hence the division below. A value too
    // long for the buffer makes the call fail instead of returning a cut text, so it reads as
    // absent.
    DWORD size = sizeof buffer;
    if (RegGetValueW(classes, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS)
        return std::nullopt;
    return std::u16string(win32::wide_view_bounded(buffer, size / sizeof(WCHAR)));
}

// Gathers the names and closes the key before returning, so callers may delete keys while walking
// the list without upsetting the enumeration index. A key that cannot be opened gives an empty
// list, just like one without subkeys.
std::vector<std::u16string> subkeys(HKEY classes, const std::u16string& key) {
    std::vector<std::u16string> names;
    HKEY handle = nullptr;
    if (RegOpenKeyExW(classes, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) return names;
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        // Must be set again in each round, because the call replaces it with the length of the
        // name found. Registry key names have at most 255 characters, which leaves room for the
        // terminator.
        DWORD length = 256;
        if (RegEnumKeyExW(handle, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        names.emplace_back(name, length);
    }
    RegCloseKey(handle);
    return names;
}

std::optional<unsigned> parse_hex(std::u16string_view text) {
    // Eight digits are the most that fit 32 bits, so the sum below cannot overflow. Rejecting
    // other characters also lets callers tell locale keys such as "409" from "FLAGS" and
    // "HELPDIR".
    if (text.empty() || text.size() > 8) return std::nullopt;
    unsigned value = 0;
    for (char16_t c : text) {
        unsigned digit;
        if (c >= u'0' && c <= u'9') digit = c - u'0';
        else if (c >= u'a' && c <= u'f') digit = c - u'a' + 10;
        else if (c >= u'A' && c <= u'F') digit = c - u'A' + 10;
        else return std::nullopt;
        // For "1a" the value goes from 1 to 1 * 16 + 10 = 26.
        value = value * 16 + digit;
    }
    return value;
}

// "path\N": the module's path and N; else the whole text and 1.
std::optional<std::pair<std::u16string, WORD>> resource_suffix(std::u16string_view file) {
    const auto cut = file.find_last_of(u"\\/");
    // The distance from the separator to the end counts the separator itself, so 6 allows five
    // digits. That covers 65535 and keeps the sum below small.
    if (cut == std::u16string_view::npos || cut == 0 || cut + 1 == file.size() || file.size() - cut > 6)
        return std::nullopt;
    unsigned n = 0;
    for (char16_t c : file.substr(cut + 1)) {
        if (c < u'0' || c > u'9') return std::nullopt;
        n = n * 10 + (c - u'0');
    }
    // Resource numbers are 16 bits wide and start at 1 here. `C:\a.dll\2` gives `C:\a.dll` and 2,
    // while `C:\a.dll\70000` is refused.
    if (n == 0 || n > 0xFFFF) return std::nullopt;
    return std::pair{std::u16string(file.substr(0, cut)), static_cast<WORD>(n)};
}

// Loads the module, finds its TYPELIB resource and builds the library from it. `registered_path`
// receives the text to store in the registry. Failures after loading free the module again; on
// success it stays loaded, since the library was created with its handle.
HRESULT load(std::u16string_view file, std::u16string& registered_path, ITypeLib** out) {
    std::u16string path(file);
    WORD index = 1;
    HMODULE module = LoadLibraryW(path.c_str());
    // The text is first tried as a plain file name, so a real file whose name is a number wins.
    // Only when no such module exists is the last part taken as a resource number; other load
    // errors are not retried.
    if (!module && GetLastError() == ERROR_MOD_NOT_FOUND) {
        if (auto split = resource_suffix(file)) {
            path = split->first;
            index = split->second;
            module = LoadLibraryW(path.c_str());
        }
    }
    if (!module) return TYPE_E_CANTLOADLIBRARY;
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(index), u"TYPELIB");
    const void* data = found ? LockResource(LoadResource(module, found)) : nullptr;
    if (!data) {
        FreeLibrary(module);
        return TYPE_E_CANTLOADLIBRARY;
    }
    const auto* resource = static_cast<const Resource*>(data);
    // The size is compared first, so that no field is read from a resource too short to hold it.
    // The function pointer is called below, so magic, layout and the pointer itself must all hold
    // before that.
    if (SizeofResource(module, found) != sizeof(Resource) || resource->magic != kResourceMagic ||
        resource->layout != kLayoutVersion || !resource->library) {
        FreeLibrary(module);
        return TYPE_E_INVALIDSTATE;
    }
    WCHAR name[1024];
    const DWORD length = GetModuleFileNameW(module, name, 1024);
    // A return of 1024 means the name was cut to fit the buffer, so it is dropped instead of being
    // kept incomplete.
    registered_path.assign(name, length < 1024 ? length : 0);
    // Puts the resource number back, so that a later load of the registered path finds the same
    // resource through resource_suffix. Number 1 is what load assumes anyway and is left out.
    if (index != 1) registered_path += u"\\" + win32::utf8_to_utf16(std::to_string(index));
    const HRESULT hr = create_type_lib(resource->library(), module, out);
    if (FAILED(hr)) FreeLibrary(module);
    return hr;
}

}  // namespace
}  // namespace soundry::com::typelib

namespace tl = soundry::com::typelib;

HRESULT WINAPI LoadTypeLibEx(LPCOLESTR szFile, REGKIND regkind, ITypeLib** pptlib) {
    if (!pptlib) return E_INVALIDARG;
    *pptlib = nullptr;
    if (!szFile || !*szFile || regkind < REGKIND_DEFAULT || regkind > REGKIND_NONE) return E_INVALIDARG;
    if (auto e = win32::fault::check("LoadTypeLibEx")) return static_cast<HRESULT>(*e);
    const std::u16string_view file = win32::wide_view(szFile);
    std::u16string path;
    ITypeLib* lib = nullptr;
    if (HRESULT hr = tl::load(file, path, &lib); FAILED(hr)) return hr;
    // With REGKIND_DEFAULT a name without any path part, such as "a.dll", is also registered,
    // while `C:\a.dll` is only loaded. The colon catches drive-relative names such as "C:a.dll".
    const bool bare_name = file.find_first_of(u"\\/:") == std::u16string_view::npos;
    if (regkind == REGKIND_REGISTER || (regkind == REGKIND_DEFAULT && bare_name)) {
        // A failed registration fails the whole load: the library is released and the caller's
        // pointer stays null.
        if (HRESULT hr = RegisterTypeLib(lib, path.c_str(), nullptr); FAILED(hr)) {
            lib->Release();
            return hr;
        }
    }
    *pptlib = lib;
    return S_OK;
}

HRESULT WINAPI LoadTypeLib(LPCOLESTR szFile, ITypeLib** pptlib) { return LoadTypeLibEx(szFile, REGKIND_DEFAULT, pptlib); }

namespace soundry::com::typelib {
namespace {

// Registers the library and its interfaces under `classes` (a classes root).
HRESULT register_into(HKEY classes, ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir) {
    TLIBATTR* attr = nullptr;
    if (HRESULT hr = ptlib->GetLibAttr(&attr); FAILED(hr)) return hr;
    // The copy lets the attribute block go back to the library at once, so the returns below have
    // nothing to release.
    const TLIBATTR a = *attr;
    ptlib->ReleaseTLibAttr(attr);
    BSTR name = nullptr, doc = nullptr;
    if (HRESULT hr = ptlib->GetDocumentation(-1, &name, &doc, nullptr, nullptr); FAILED(hr)) return hr;
    // The description is preferred as the title, with the library's name standing in when it is
    // null or empty. The text is copied before both strings are freed.
    const std::u16string title(win32::wide_view(doc && *doc ? doc : name));
    SysFreeString(name);
    SysFreeString(doc);

    const std::u16string libid = win32::guid_to_string(a.guid);
    const std::u16string key = version_key(a.guid, a.wMajorVerNum, a.wMinorVerNum);
    const std::u16string version = hex(a.wMajorVerNum) + u"." + hex(a.wMinorVerNum);
    // The && chain stops at the first failed write, and `ok` then also keeps the interface loop
    // from starting. The locale is a hexadecimal key name, but FLAGS holds a decimal number.
    bool ok = set_text(classes, key, nullptr, title) &&
              set_text(classes, key + u"\\" + hex(a.lcid) + u"\\win64", nullptr, win32::wide_view(szFullPath)) &&
              set_text(classes, key + u"\\FLAGS", nullptr, win32::utf8_to_utf16(std::to_string(a.wLibFlags))) &&
              set_text(classes, key + u"\\HELPDIR", nullptr, win32::wide_view(szHelpDir));
    for (UINT i = 0, n = ptlib->GetTypeInfoCount(); ok && i < n; ++i) {
        TYPEKIND kind;
        // Only dispatch and plain interfaces get an Interface key. An entry whose kind or type
        // info cannot be read is passed over without failing the registration; only a failed
        // registry write does that.
        if (FAILED(ptlib->GetTypeInfoType(i, &kind)) || (kind != TKIND_DISPATCH && kind != TKIND_INTERFACE)) continue;
        ITypeInfo* info = nullptr;
        if (FAILED(ptlib->GetTypeInfo(i, &info))) continue;
        TYPEATTR* type = nullptr;
        BSTR type_name = nullptr;
        if (SUCCEEDED(info->GetTypeAttr(&type)) &&
            SUCCEEDED(info->GetDocumentation(MEMBERID_NIL, &type_name, nullptr, nullptr, nullptr))) {
            // The TypeLib subkey ties the interface to its library, and unregister_from compares
            // that value before it deletes the interface.
            const std::u16string iface = u"Interface\\" + win32::guid_to_string(type->guid);
            ok = set_text(classes, iface, nullptr, win32::wide_view(type_name)) &&
                 set_text(classes, iface + u"\\TypeLib", nullptr, libid) &&
                 set_text(classes, iface + u"\\TypeLib", u"Version", version);
        }
        SysFreeString(type_name);
        // `type` and `type_name` start out null, so this cleanup is right whichever of the two
        // calls above failed.
        if (type) info->ReleaseTypeAttr(type);
        info->Release();
    }
    return ok ? S_OK : TYPE_E_REGISTRYACCESS;
}

// Removes what register_into wrote under `classes`.
HRESULT unregister_from(HKEY classes, REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid, SYSKIND syskind) {
    const std::u16string libid = win32::guid_to_string(libID);
    const std::u16string key = version_key(libID, wVerMajor, wVerMinor);
    const std::u16string locale_key = key + u"\\" + hex(lcid);
    const std::u16string platform_key = locale_key + (syskind == SYS_WIN64 ? u"\\win64" : u"\\win32");
    // Doubles as the test for being registered: without a path for this version, locale and
    // platform nothing is deleted. It must be read before its key goes, since it names the file to
    // load.
    const auto path = get_text(classes, platform_key);
    if (!path) return TYPE_E_REGISTRYACCESS;
    // The interfaces it registered, when the library can still be loaded.
    ITypeLib* lib = nullptr;
    // REGKIND_NONE matters here, as any other kind could write back the entries being removed. If
    // the load fails, the interface keys stay and the library's own keys are still removed.
    if (SUCCEEDED(LoadTypeLibEx(path->c_str(), REGKIND_NONE, &lib))) {
        for (UINT i = 0, n = lib->GetTypeInfoCount(); i < n; ++i) {
            ITypeInfo* info = nullptr;
            TYPEATTR* type = nullptr;
            if (FAILED(lib->GetTypeInfo(i, &info))) continue;
            if (SUCCEEDED(info->GetTypeAttr(&type)) &&
                (type->typekind == TKIND_DISPATCH || type->typekind == TKIND_INTERFACE)) {
                const std::u16string iface = u"Interface\\" + win32::guid_to_string(type->guid);
                const auto owner = get_text(classes, iface + u"\\TypeLib");
                // An interface that now names a different library is left alone, because another
                // registration has taken it over.
                if (owner && win32::equals_ignore_case(*owner, libid)) RegDeleteTreeW(classes, iface.c_str());
            }
            if (type) info->ReleaseTypeAttr(type);
            info->Release();
        }
        lib->Release();
    }
    // Removal runs from the leaf upwards, and each parent goes only once nothing else needs it.
    // The locale key, for example, survives while it still holds another platform.
    RegDeleteTreeW(classes, platform_key.c_str());
    if (subkeys(classes, locale_key).empty()) RegDeleteTreeW(classes, locale_key.c_str());
    bool locales_left = false;
    for (const std::u16string& sub : subkeys(classes, key))
        locales_left = locales_left || parse_hex(sub).has_value();
    if (!locales_left) RegDeleteTreeW(classes, key.c_str());
    const std::u16string lib_key = u"TypeLib\\" + libid;
    if (subkeys(classes, lib_key).empty()) RegDeleteTreeW(classes, lib_key.c_str());
    return S_OK;
}

// HKEY_CURRENT_USER\Software\Classes, made when `create`; null when it cannot be opened.
HKEY user_classes(bool create) {
    // The caller must close the key returned.
    HKEY key = nullptr;
    const LSTATUS status =
        create ? RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Classes", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                 &key, nullptr)
               : RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Classes", 0, KEY_ALL_ACCESS, &key);
    return status == ERROR_SUCCESS ? key : nullptr;
}

}  // namespace
}  // namespace soundry::com::typelib

HRESULT WINAPI RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir) {
    if (!ptlib || !szFullPath || !*szFullPath) return E_INVALIDARG;
    if (auto e = win32::fault::check("RegisterTypeLib")) return static_cast<HRESULT>(*e);
    // LoadTypeLibEx registers through here as well, so its registrations also go to
    // HKEY_CLASSES_ROOT.
    return tl::register_into(HKEY_CLASSES_ROOT, ptlib, szFullPath, szHelpDir);
}

HRESULT WINAPI RegisterTypeLibForUser(ITypeLib* ptlib, OLECHAR* szFullPath, OLECHAR* szHelpDir) {
    if (!ptlib || !szFullPath || !*szFullPath) return E_INVALIDARG;
    if (auto e = win32::fault::check("RegisterTypeLibForUser")) return static_cast<HRESULT>(*e);
    HKEY classes = tl::user_classes(true);
    if (!classes) return TYPE_E_REGISTRYACCESS;
    const HRESULT hr = tl::register_into(classes, ptlib, szFullPath, szHelpDir);
    RegCloseKey(classes);
    return hr;
}

HRESULT WINAPI UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid, SYSKIND syskind) {
    if (syskind != SYS_WIN64 && syskind != SYS_WIN32) return E_INVALIDARG;
    return tl::unregister_from(HKEY_CLASSES_ROOT, libID, wVerMajor, wVerMinor, lcid, syskind);
}

HRESULT WINAPI UnRegisterTypeLibForUser(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid, SYSKIND syskind) {
    if (syskind != SYS_WIN64 && syskind != SYS_WIN32) return E_INVALIDARG;
    // Opened without creating: if the user has no classes key, there is nothing to remove.
    HKEY classes = tl::user_classes(false);
    if (!classes) return TYPE_E_REGISTRYACCESS;
    const HRESULT hr = tl::unregister_from(classes, libID, wVerMajor, wVerMinor, lcid, syskind);
    RegCloseKey(classes);
    return hr;
}

HRESULT WINAPI LoadRegTypeLib(REFGUID rguid, WORD wVerMajor, WORD wVerMinor, LCID lcid, ITypeLib** pptlib) {
    if (!pptlib) return E_INVALIDARG;
    *pptlib = nullptr;
    const std::u16string lib_key = u"TypeLib\\" + win32::guid_to_string(rguid);
    // The highest minor version that is at least the one asked for, within the same major version.
    // With 1.2 and 1.a registered, a request for 1.0 picks 1.a, since the parts are compared as
    // numbers and a is 10.
    std::optional<unsigned> best;
    for (const std::u16string& version : tl::subkeys(HKEY_CLASSES_ROOT, lib_key)) {
        const auto dot = version.find(u'.');
        if (dot == std::u16string::npos) continue;
        const auto major = tl::parse_hex(std::u16string_view(version).substr(0, dot));
        const auto minor = tl::parse_hex(std::u16string_view(version).substr(dot + 1));
        if (!major || !minor || *major != wVerMajor || *minor < wVerMinor || *minor > 0xFFFF) continue;
        if (!best || *minor > *best) best = *minor;
    }
    if (!best) return TYPE_E_LIBNOTREGISTERED;
    const std::u16string key = tl::version_key(rguid, wVerMajor, static_cast<WORD>(*best));
    const LCID wanted = (lcid == LOCALE_USER_DEFAULT || lcid == LOCALE_SYSTEM_DEFAULT) ? 0x409 : lcid;
    std::optional<std::u16string> path;
    // Goes from the exact locale to its primary language to neutral: 0x409 is tried as 409, then
    // 9, then 0.
    for (LCID candidate : {wanted, static_cast<LCID>(PRIMARYLANGID(wanted)), static_cast<LCID>(0)}) {
        if ((path = tl::get_text(HKEY_CLASSES_ROOT, key + u"\\" + tl::hex(candidate) + u"\\win64"))) break;
    }
    // Last, any locale the version is registered in.
    for (const std::u16string& locale : tl::subkeys(HKEY_CLASSES_ROOT, key)) {
        if (path) break;
        if (tl::parse_hex(locale)) path = tl::get_text(HKEY_CLASSES_ROOT, key + u"\\" + locale + u"\\win64");
    }
    if (!path || path->empty()) return TYPE_E_LIBNOTREGISTERED;
    ITypeLib* lib = nullptr;
    // The library is already registered, so loading it must not write to the registry again.
    if (HRESULT hr = LoadTypeLibEx(path->c_str(), REGKIND_NONE, &lib); FAILED(hr)) return hr;
    // The file registered there must still hold that library.
    TLIBATTR* attr = nullptr;
    bool same = false;
    if (SUCCEEDED(lib->GetLibAttr(&attr))) {
        // The minor version is not compared, so a file since replaced by another minor version is
        // still accepted.
        same = attr->guid == rguid && attr->wMajorVerNum == wVerMajor;
        lib->ReleaseTLibAttr(attr);
    }
    if (!same) {
        lib->Release();
        return TYPE_E_LIBNOTREGISTERED;
    }
    *pptlib = lib;
    return S_OK;
}
