// soundry-sim typelib: shows the type library of a module or of a registered library.
#include <oleauto.h>
#include <windows.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "com/oleauto.h"
#include "common/regular_file.h"
#include "sim/command.h"
#include "sim/hresult.h"
#include "win32/file.h"
#include "win32/guid.h"
#include "win32/unicode.h"

namespace {

constexpr const char* kTypelibHelp =
    "usage: soundry-sim typelib show MODULE|{LIBID}\n"
    "\n"
    "Prints the type library of MODULE (its TYPELIB resource 1, or N with \"MODULE\\N\"), or the\n"
    "registered library {LIBID} of the highest version. One line a type, in the library's\n"
    "order, then its members indented:\n"
    "\n"
    "  KIND NAME {GUID}                 KIND: enum, interface, dispinterface, coclass\n"
    "      DISPID INVOKEKIND NAME(FLAGS TYPE NAME, ...) \"help\"\n"
    "      VALUE const NAME \"help\"       (an enumeration's constants)\n"
    "      FLAGS NAME                   (a coclass's types: default, source, ...)\n"
    "\n"
    "A module's type library is built by the module's own code, so MODULE is loaded only when it\n"
    "is the registered module of a type library; any other module is refused (exit 1) without\n"
    "running any of its code. A file without a type library prints the failure's name and code\n"
    "and exits 1.\n";

// A null BSTR is a valid empty string: SysStringLen gives 0 for it, and the literal supplies a
// pointer that is not null. The length comes from the BSTR itself, not from a search for the
// terminator.
std::string utf8(BSTR text) { return win32::utf16_to_utf8(std::u16string_view(text ? text : u"", SysStringLen(text))); }

// Follows pointers recursively and adds one star a level, so a pointer to a pointer to VT_BSTR
// becomes "BSTR**". A pointer without a target description gives "?*", and a type not listed gives
// its number, such as "VT29" for VT_USERDEFINED.
std::string type_text(const TYPEDESC& t) {
    if (t.vt == VT_PTR) return t.lptdesc ? type_text(*t.lptdesc) + "*" : "?*";
    switch (t.vt) {
    case VT_I4: return "I4";
    case VT_UI4: return "UI4";
    case VT_R4: return "R4";
    case VT_R8: return "R8";
    case VT_BOOL: return "BOOL";
    case VT_BSTR: return "BSTR";
    case VT_DISPATCH: return "DISPATCH";
    case VT_UNKNOWN: return "UNKNOWN";
    case VT_VARIANT: return "VARIANT";
    case VT_HRESULT: return "HRESULT";
    default: return "VT" + std::to_string(t.vt);
    }
}

// Joins the names of the set bits with commas in the order of the table, so PARAMFLAG_FOUT with
// PARAMFLAG_FRETVAL gives "out,retval". Bits outside the table are ignored, and "none" stands for
// no match, which keeps the column filled.
std::string flags_text(USHORT flags) {
    std::string text;
    for (auto [bit, name] : {std::pair{PARAMFLAG_FIN, "in"}, {PARAMFLAG_FOUT, "out"}, {PARAMFLAG_FRETVAL, "retval"},
                             {PARAMFLAG_FOPT, "opt"}})
        if (flags & bit) text += (text.empty() ? "" : ",") + std::string(name);
    return text.empty() ? "none" : text;
}

// The leading space belongs to the result, so callers can append it unconditionally: a null or
// empty help text adds nothing to the line.
std::string help_text(BSTR help) { return help && *help ? " \"" + utf8(help) + "\"" : ""; }

// Prints the type's header line, then its constants, its functions and, for a coclass, its
// implemented types. attr holds the counts for all the loops and is released only at the end, so a
// member that cannot be read is skipped with continue rather than a return, which would leave attr
// unreleased.
void show_type(ITypeInfo* info, std::ostream& out) {
    TYPEATTR* attr = nullptr;
    BSTR name = nullptr;
    if (FAILED(info->GetTypeAttr(&attr))) return;
    info->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr);
    // The dual flag is tested as well as the kind, because a dual interface can be described as
    // TKIND_DISPATCH. It is shown as "interface", and "dispinterface" is what remains.
    const char* kind = attr->typekind == TKIND_ENUM       ? "enum"
                       : attr->typekind == TKIND_COCLASS  ? "coclass"
                       : (attr->wTypeFlags & TYPEFLAG_FDUAL) || attr->typekind == TKIND_INTERFACE ? "interface"
                                                                                                   : "dispinterface";
    out << kind << ' ' << utf8(name) << ' ' << win32::guid_to_utf8(attr->guid) << '\n';
    SysFreeString(name);
    for (WORD i = 0; i < attr->cVars; ++i) {
        VARDESC* var = nullptr;
        if (FAILED(info->GetVarDesc(i, &var))) continue;
        BSTR help = nullptr;
        // name is reused for each member. GetDocumentation hands over new strings, so name and
        // help are both freed before the next round.
        info->GetDocumentation(var->memid, &name, &help, nullptr, nullptr);
        // An enumeration's constant is read as a 32-bit integer through lVal; a variable without a
        // constant value prints 0.
        out << "    " << (var->lpvarValue ? var->lpvarValue->lVal : 0) << " const " << utf8(name) << help_text(help)
            << '\n';
        SysFreeString(name);
        SysFreeString(help);
        info->ReleaseVarDesc(var);
    }
    for (WORD i = 0; i < attr->cFuncs; ++i) {
        FUNCDESC* func = nullptr;
        if (FAILED(info->GetFuncDesc(i, &func))) continue;
        // One slot for the function's own name and one for each parameter, so a function with two
        // parameters gets three. Unfilled slots stay null, and count tells how many GetNames has
        // filled.
        std::vector<BSTR> names(func->cParams + 1, nullptr);
        UINT count = 0;
        info->GetNames(func->memid, names.data(), static_cast<UINT>(names.size()), &count);
        BSTR help = nullptr;
        // Only the help text is requested here, because the function's name already came from
        // GetNames.
        info->GetDocumentation(func->memid, nullptr, &help, nullptr, nullptr);
        const char* invoke = func->invkind == INVOKE_PROPERTYGET   ? "propget"
                             : func->invkind == INVOKE_PROPERTYPUT ? "propput"
                             : func->invkind == INVOKE_PROPERTYPUTREF ? "propputref"
                                                                     : "method";
        out << "    " << func->memid << ' ' << invoke << ' ' << (count ? utf8(names[0]) : "?") << '(';
        for (SHORT p = 0; p < func->cParams; ++p) {
            const ELEMDESC& e = func->lprgelemdescParam[p];
            out << (p ? ", " : "") << flags_text(e.paramdesc.wParamFlags) << ' ' << type_text(e.tdesc);
            // The names are those of the DISPID's first member; a property put's value has none.
            const bool put_value = func->invkind == INVOKE_PROPERTYPUT && p + 1 == func->cParams;
            // names[0] is the function, so parameter p has its name at p + 1. The comparison with
            // count keeps the lookup within the filled slots: with count 2, parameter 0 has a name
            // and parameter 1 is printed with its flags and type only.
            const std::string param = !put_value && static_cast<UINT>(p + 1) < count ? utf8(names[p + 1]) : "";
            if (!param.empty()) out << ' ' << param;
        }
        out << ')' << help_text(help) << '\n';
        for (UINT k = 0; k < count; ++k) SysFreeString(names[k]);
        SysFreeString(help);
        info->ReleaseFuncDesc(func);
    }
    if (attr->typekind == TKIND_COCLASS) {
        for (WORD i = 0; i < attr->cImplTypes; ++i) {
            HREFTYPE ref = 0;
            INT flags = 0;
            ITypeInfo* implemented = nullptr;
            // The second call needs the reference the first one yields, so the order matters and a
            // failure of the first skips the second. Either failure drops just this entry.
            if (FAILED(info->GetRefTypeOfImplType(i, &ref)) || FAILED(info->GetRefTypeInfo(ref, &implemented))) continue;
            info->GetImplTypeFlags(i, &flags);
            std::string words;
            // An interface marked both as default and as source prints "default,source"; one with
            // none of these bits prints "none".
            for (auto [bit, word] : {std::pair{IMPLTYPEFLAG_FDEFAULT, "default"}, {IMPLTYPEFLAG_FSOURCE, "source"},
                                     {IMPLTYPEFLAG_FRESTRICTED, "restricted"}})
                if (flags & bit) words += (words.empty() ? "" : ",") + std::string(word);
            implemented->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr);
            out << "    " << (words.empty() ? "none" : words) << ' ' << utf8(name) << '\n';
            SysFreeString(name);
            // GetRefTypeInfo returned an owned reference, which is given up once the name has been
            // printed.
            implemented->Release();
        }
    }
    info->ReleaseTypeAttr(attr);
}

// The registered library {LIBID} of the highest version.
HRESULT load_registered(const GUID& libid, ITypeLib** lib) {
    // The subkeys of this key are named by version, MAJOR.MINOR, and are enumerated below to find
    // the highest.
    const std::u16string key = u"TypeLib\\" + win32::guid_to_string(libid);
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS)
        return TYPE_E_LIBNOTREGISTERED;
    // Pairs compare by major first and minor second, as numbers. Versions are written in
    // hexadecimal, so "1.10" is minor 16 and beats "1.9", which a comparison of the texts would
    // get wrong.
    std::optional<std::pair<unsigned, unsigned>> best;
    for (DWORD i = 0;; ++i) {
        WCHAR name[64];
        // Set anew in each round, because RegEnumKeyExW overwrites it with the length of the name
        // it found.
        DWORD length = 64;
        if (RegEnumKeyExW(handle, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        unsigned major = 0, minor = 0;
        char tail = 0;
        // The trailing %c detects leftover characters: "1.0" converts two fields and is accepted,
        // "1.0x" converts three and "1" only one, so both are skipped. Parts above 0xFFFF are
        // skipped too, as they would lose bits in the casts to WORD below.
        if (std::sscanf(win32::utf16_to_utf8(std::u16string_view(name, length)).c_str(), "%x.%x%c", &major, &minor,
                        &tail) != 2 || major > 0xFFFF || minor > 0xFFFF)
            continue;
        if (!best || std::pair{major, minor} > *best) best = std::pair{major, minor};
    }
    // The key is closed before either return that follows, so no path leaves the handle open.
    RegCloseKey(handle);
    if (!best) return TYPE_E_LIBNOTREGISTERED;
    return LoadRegTypeLib(libid, static_cast<WORD>(best->first), static_cast<WORD>(best->second), LOCALE_USER_DEFAULT,
                          lib);
}

// "path\N" names resource N of the module at path.
std::filesystem::path typelib_module_file(std::filesystem::path file) {
    std::error_code ec;
    // An existing file is taken as it stands, so a file whose own name consists of digits is not
    // mistaken for a resource number.
    if (std::filesystem::exists(file, ec)) return file;
    std::string text = file.string();
    // Cuts a last component made only of digits: "server.dll\2" becomes "server.dll", while
    // "server.dll\2a" and a path ending in a separator stay unchanged. Either kind of slash may
    // stand before the number.
    const auto cut = text.find_last_of("\\/");
    if (cut != std::string::npos && cut + 1 < text.size() &&
        text.find_first_not_of("0123456789", cut + 1) == std::string::npos)
        text.resize(cut);
    return text;
}

// Resolves links and dot components, so two spellings of one file compare equal. weakly_canonical
// also accepts paths whose last parts do not exist; on any other error the path is returned as
// given.
std::filesystem::path resolved_path(const std::filesystem::path& file) {
    std::error_code ec;
    auto path = std::filesystem::weakly_canonical(file, ec);
    return ec ? file : path;
}

// Whether the file is the module of a registered type library (any version, language and
// the win64 platform, as RegisterTypeLib writes them).
bool registered_module(const std::filesystem::path& file) {
    // The wanted file and each registered path go through the same two steps, dropping the
    // resource number and resolving. Both sides must keep doing so, or the comparison below would
    // miss matches.
    const auto wanted = resolved_path(typelib_module_file(file));
    // Returns the names of a key's subkeys. A key that cannot be opened gives an empty list, so
    // the nested loops below pass over it. The names are copied out and the handle closed before
    // the walk goes deeper.
    const auto names = [](HKEY parent, const WCHAR* key) {
        std::vector<std::u16string> found;
        HKEY handle = nullptr;
        if (RegOpenKeyExW(parent, key, 0, KEY_READ, &handle) != ERROR_SUCCESS) return found;
        for (DWORD i = 0;; ++i) {
            WCHAR name[256];
            DWORD length = 256;
            if (RegEnumKeyExW(handle, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
            found.emplace_back(name, length);
        }
        RegCloseKey(handle);
        return found;
    };
    for (const auto& libid : names(HKEY_CLASSES_ROOT, u"TypeLib")) {
        const std::u16string lib = u"TypeLib\\" + libid;
        for (const auto& version : names(HKEY_CLASSES_ROOT, lib.c_str())) {
            const std::u16string ver = lib + u"\\" + version;
            // The subkeys of a version are not all languages: RegisterTypeLib also writes FLAGS
            // and HELPDIR there. They have no win64 key beneath them, so the read below fails and
            // they are skipped.
            for (const auto& lcid : names(HKEY_CLASSES_ROOT, ver.c_str())) {
                const std::u16string platform = ver + u"\\" + lcid + u"\\win64";
                WCHAR value[1024];
                // In bytes, not characters. It is declared inside the loop because RegGetValueW
                // replaces it with the size of the value it read.
                DWORD size = sizeof value;
                if (RegGetValueW(HKEY_CLASSES_ROOT, platform.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, value, &size) !=
                    ERROR_SUCCESS)
                    continue;
                // The returned size includes the terminator, which is taken off: a path of 4
                // characters comes back as 10 bytes, 5 units, and gives a view of 4. The test for
                // zero keeps the subtraction from wrapping around.
                const std::u16string_view text(value, size / sizeof(WCHAR) ? size / sizeof(WCHAR) - 1 : 0);
                // A host path as it stands, else a Windows path on the machine (as LoadLibrary takes them).
                std::filesystem::path path = win32::utf16_to_utf8(text);
                // If a Windows path has no counterpart on the host, path keeps the converted text
                // and is compared as that.
                if (!text.empty() && text.front() != u'/')
                    if (auto host = win32::to_host_path(text)) path = *host;
                if (resolved_path(typelib_module_file(path)) == wanted) return true;
            }
        }
    }
    return false;
}

// Whether the file starts as an executable or shared object of this system does; read as
// data, never loaded (and a FIFO or device under the name is not waited on).
bool looks_like_module(const std::filesystem::path& file) {
    const soundry::RegularFile opened = soundry::open_regular_file_fd(typelib_module_file(file).c_str());
    // A file that cannot be opened is not a module, and there is no descriptor to close on this
    // path.
    if (opened.fd < 0) return false;
    char magic[4] = {};
    // A file shorter than four bytes fails the read test, so memcmp sees only complete input. The
    // literal is in two pieces because E is a hexadecimal digit and would otherwise become part of
    // the \x7f escape.
    const bool module = ::read(opened.fd, magic, 4) == 4 && std::memcmp(magic, "\x7f" "ELF", 4) == 0;
    ::close(opened.fd);
    return module;
}

int run_typelib(const sim::Arguments& args, std::ostream& out, std::ostream& err) {
    if (args.size() != 2 || args[0] != "show") {
        err << "usage: soundry-sim typelib show MODULE|{LIBID}\n";
        return sim::kUsageError;
    }
    ITypeLib* lib = nullptr;
    HRESULT hr;
    // A leading brace selects the lookup by library identifier; everything else is treated as a
    // module path. An identifier that does not parse is a usage error, unlike one that parses but
    // is not registered, which exits 1.
    if (!args[1].empty() && args[1][0] == '{') {
        const auto libid = win32::guid_from_utf8(args[1]);
        if (!libid) {
            err << "soundry-sim: \"" << args[1] << "\" is not a library identifier\n";
            return sim::kUsageError;
        }
        hr = load_registered(*libid, &lib);
    } else if (registered_module(args[1])) {
        // Reached only after registered_module has matched the file, and that order must stay:
        // loading runs the module's own code. REGKIND_NONE loads the library without registering
        // it.
        hr = LoadTypeLibEx(win32::utf8_to_utf16(args[1]).c_str(), REGKIND_NONE, &lib);
    } else if (looks_like_module(args[1])) {
        // A module that is not registered gets its own explanation, since registering it first is
        // the way to have it shown. The file has only been read up to this point, not loaded.
        err << args[1] << ": not the module of a registered type library; its type library is built by its own code, "
                          "which is not run for an unregistered module (register it, then show it)\n";
        return 1;
    } else {
        // Neither a registered module nor an ELF file, so nothing is loaded and the failure is
        // reported through the common check below.
        hr = TYPE_E_CANTLOADLIBRARY;
    }
    if (FAILED(hr)) {
        err << args[1] << ": " << sim::hresult_text(hr) << '\n';
        return 1;
    }
    // Types are printed in the library's own order. One that cannot be fetched is skipped, and
    // each fetched one is released before the next, with the library itself released last.
    for (UINT i = 0, n = lib->GetTypeInfoCount(); i < n; ++i) {
        ITypeInfo* info = nullptr;
        if (FAILED(lib->GetTypeInfo(i, &info))) continue;
        show_type(info, out);
        info->Release();
    }
    lib->Release();
    return 0;
}

}  // namespace

SOUNDRY_SIM_COMMAND(typelib, {"typelib", "show a module's or a registered type library", kTypelibHelp, &run_typelib});
