// The module table: libraries loaded through LoadLibraryW, and the program.
#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "module_internal.h"
#include "win32/error.h"
#include "win32/fault.h"
#include "win32/file.h"
#include "win32/machine_root.h"
#include "win32/module.h"
#include "win32/unicode.h"

namespace fs = std::filesystem;

namespace win32 {
namespace {

// One known module, owned by the table under its base address. Code outside the lock must not keep
// a pointer to it, because FreeLibrary destroys the record.
struct Module {
    void* base = nullptr;   // the handle: where the module is mapped
    void* dl = nullptr;     // the dynamic loader's handle
    fs::path path;          // host path
    unsigned loads = 0;     // LoadLibrary and GetModuleHandleEx references not yet freed
    bool pinned = false;    // never unloaded (the program, GET_MODULE_HANDLE_EX_FLAG_PIN)
    bool attached = false;  // DllMain has seen DLL_PROCESS_ATTACH
    bool thread_calls = true;
};

// The loader lock: held while DllMain runs, which may itself load or look up modules.
struct Modules {
    // Recursive because DllMain runs under it and may call back into these functions, and because
    // GetModuleHandleExW calls GetModuleHandleW while holding it.
    std::recursive_mutex lock;
    // The unique_ptr keeps a Module at one address while entries come and go; program points at an
    // entry that stays, since FreeLibrary never removes a pinned module.
    std::map<void*, std::unique_ptr<Module>> by_base;
    Module* program = nullptr;
};

// Never destroyed, so the table can still be used by code that runs during process exit.
Modules& modules() {
    static auto* m = new Modules;
    return *m;
}

BOOL fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}
// For functions whose failure value is a null handle or a count rather than FALSE.
template <class T>
T fail(DWORD error, T value) {
    SetLastError(error);
    return value;
}

// Where the object containing `address` is mapped, or null.
void* base_of(const void* address) {
    Dl_info info{};
    if (!::dladdr(address, &info)) return nullptr;
    return info.dli_fbase;
}

// Links and ".." are resolved so that two spellings of one file compare equal in the table. If
// that fails, the path is only made absolute and tidied as text.
fs::path host_canonical(const fs::path& path) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(path, ec);
    return ec ? fs::absolute(path, ec).lexically_normal() : p;
}

// Finds the program's record, making it on first use; the caller holds the lock. Lookups go
// through here first so that the program is in the table before it is searched.
Module& program_locked(Modules& m) {
    if (m.program) return *m.program;
    // The first object the dynamic loader reports is the program.
    const void* inside = nullptr;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) -> int {
            // The start of the first loaded segment is an address certain to lie in the program,
            // which base_of then turns into the handle.
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                if (info->dlpi_phdr[i].p_type == PT_LOAD) {
                    *static_cast<const void**>(out) =
                        reinterpret_cast<const void*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
                    break;
                }
            }
            // A non-zero answer ends the walk after the first object.
            return 1;
        },
        &inside);
    auto record = std::make_unique<Module>();
    record->base = base_of(inside);
    // This handle also searches the libraries the program was started with, so own_symbol must
    // check where a symbol was found.
    record->dl = ::dlopen(nullptr, RTLD_NOW);
    std::error_code ec;
    record->path = host_canonical(fs::read_symlink("/proc/self/exe", ec));
    record->pinned = true;
    // Marked as attached so that loading the program's own path never calls a DllMain in it.
    record->attached = true;
    m.program = record.get();
    m.by_base[record->base] = std::move(record);
    return *m.program;
}

// A null handle means the program. Callers that must refuse null, such as FreeLibrary, test for it
// before coming here.
Module* find_locked(Modules& m, HMODULE handle) {
    if (!handle) return &program_locked(m);
    program_locked(m);
    auto it = m.by_base.find(handle);
    return it == m.by_base.end() ? nullptr : it->second.get();
}

// A module loaded by other means (linked, or opened by a host's own loader), known from now on
// without a DllMain call of ours; null when it is not loaded.
Module* adopt_locked(Modules& m, void* base, const char* file) {
    // RTLD_NOLOAD succeeds only for an object already loaded, yet it takes a reference, which the
    // dlclose in FreeLibrary gives back. The record starts with no loads and not attached;
    // GetModuleHandleExW then counts or pins it as its flags ask.
    void* dl = file && *file ? ::dlopen(file, RTLD_NOW | RTLD_NOLOAD) : nullptr;
    if (!dl) return nullptr;
    auto record = std::make_unique<Module>();
    record->base = base;
    record->dl = dl;
    record->path = host_canonical(file);
    Module* module = record.get();
    m.by_base[base] = std::move(record);
    return module;
}

// The address of `symbol` in `module` itself (not in a library it depends on).
void* own_symbol(const Module& module, const char* symbol) {
    void* address = ::dlsym(module.dl, symbol);
    // dlsym also looks in the module's dependencies. Without this test, a library lacking DllMain
    // could run the one of a library it links to.
    if (!address || base_of(address) != module.base) return nullptr;
    return address;
}

bool has_folder(std::u16string_view name) {
    // A colon counts too, so "C:x.dll" is taken as a path and not searched for by name.
    return name.find_first_of(u"\\/:") != std::u16string_view::npos;
}

bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// The host file that a LoadLibrary name means, or an error.
std::optional<fs::path> locate(std::u16string_view name, Modules& m, DWORD& error) {
    error = ERROR_MOD_NOT_FOUND;
    if (name.empty()) {
        error = ERROR_INVALID_PARAMETER;
        return std::nullopt;
    }
    // Host paths must be tested first, because has_folder is also true for a leading "/" and would
    // send them through the Windows path conversion.
    if (name.front() == u'/') {
        fs::path path = utf16_to_utf8(name);
        if (is_file(path)) return host_canonical(path);
        return std::nullopt;
    }
    if (has_folder(name)) {
        auto path = to_host_path(name);
        if (!path) {
            error = ERROR_BAD_PATHNAME;
            return std::nullopt;
        }
        if (is_file(*path)) return host_canonical(*path);
        return std::nullopt;
    }
    std::error_code ec;
    // A bare name is looked for in the program's folder, then the machine's system folder, then
    // the current directory; the first regular file wins.
    for (const fs::path& folder :
         {program_locked(m).path.parent_path(), machine_dir("system"), fs::current_path(ec)}) {
        fs::path candidate = resolve_name_ignoring_case(folder, name);
        if (is_file(candidate)) return host_canonical(candidate);
    }
    return std::nullopt;
}

// The loader reports its reason only as text, so the cause is read from its wording. A missing
// dependency gives the same "cannot open" text as a missing library; other reasons, or none, count
// as a bad image.
DWORD dlopen_error(const char* reason) {
    const std::string_view text = reason ? reason : "";
    if (text.find("undefined symbol") != std::string_view::npos) return ERROR_PROC_NOT_FOUND;
    if (text.find("cannot open shared object file") != std::string_view::npos) return ERROR_MOD_NOT_FOUND;
    return ERROR_BAD_EXE_FORMAT;
}

// Calls DllMain with `reason` when the module has one; its answer (TRUE without one).
BOOL call_dll_main(const Module& module, DWORD reason) {
    auto entry = reinterpret_cast<PFN_DLLMAIN>(own_symbol(module, "DllMain"));
    return entry ? entry(module.base, reason, nullptr) : TRUE;
}

}  // namespace

// Gives two kinds of failure: nullopt when the handle is no known module, and a null pointer when
// the module lacks the symbol. GetProcAddress turns them into different errors.
std::optional<void*> module_symbol(HMODULE handle, const char* symbol) {
    Modules& m = modules();
    std::lock_guard lock(m.lock);
    Module* module = find_locked(m, handle);
    if (!module) return std::nullopt;
    return own_symbol(*module, symbol);
}

}  // namespace win32

namespace w = win32;

HMODULE WINAPI LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags) {
    if (auto e = w::fault::check("LoadLibraryExW")) return w::fail<HMODULE>(*e, nullptr);
    constexpr DWORD known = DONT_RESOLVE_DLL_REFERENCES | LOAD_LIBRARY_AS_DATAFILE | LOAD_WITH_ALTERED_SEARCH_PATH |
                            LOAD_LIBRARY_AS_IMAGE_RESOURCE | LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR |
                            LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32 |
                            LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
    if (!lpLibFileName || hFile || (dwFlags & ~known)) return w::fail<HMODULE>(ERROR_INVALID_PARAMETER, nullptr);
    // A library loaded for its resources only is loaded all the same (its code cannot be
    // mapped without it), but DllMain is not called.
    const bool run_entry =
        !(dwFlags & (DONT_RESOLVE_DLL_REFERENCES | LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));

    w::Modules& m = w::modules();
    std::lock_guard lock(m.lock);
    DWORD error = 0;
    const auto path = w::locate(w::wide_view(lpLibFileName), m, error);
    if (!path) return w::fail<HMODULE>(error, nullptr);
    // A file already in the table is not opened again; the canonical path from locate decides, so
    // the program and adopted modules match as well.
    for (auto& [base, module] : m.by_base) {
        if (module->path != *path) continue;
        // A module first loaded as a data file gets its DllMain call here, at its first ordinary
        // load.
        if (run_entry && !module->attached) {
            module->attached = true;  // before DllMain, which may ask for its own handle
            if (!w::call_dll_main(*module, DLL_PROCESS_ATTACH)) {
                // Cleared so that a later load calls DllMain again; the load count has not been
                // raised yet.
                module->attached = false;
                return w::fail<HMODULE>(ERROR_DLL_INIT_FAILED, nullptr);
            }
        }
        ++module->loads;
        return base;
    }

    // RTLD_NOW makes an unresolved function fail here, where it can be reported, and not at its
    // first call. RTLD_LOCAL keeps the library's symbols from resolving those of libraries loaded
    // later.
    void* dl = ::dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!dl) return w::fail<HMODULE>(w::dlopen_error(::dlerror()), nullptr);
    link_map* map = nullptr;
    void* base = nullptr;
    // l_ld points at the dynamic section inside the mapping, so base_of gives the same base that
    // an address lookup in GetModuleHandleExW finds.
    if (::dlinfo(dl, RTLD_DI_LINKMAP, &map) == 0 && map) base = w::base_of(map->l_ld);
    if (!base) {
        ::dlclose(dl);
        return w::fail<HMODULE>(ERROR_BAD_EXE_FORMAT, nullptr);
    }
    auto record = std::make_unique<w::Module>();
    record->base = base;
    record->dl = dl;
    record->path = *path;
    record->loads = 1;
    w::Module& module = *record;
    // Entered before DllMain runs, so that the library can look up its own handle from there.
    m.by_base[base] = std::move(record);
    if (run_entry) {
        module.attached = true;
        if (!w::call_dll_main(module, DLL_PROCESS_ATTACH)) {
            // The record goes first, so the table never names an unmapped library; the reference
            // module is dead from here on.
            m.by_base.erase(base);
            ::dlclose(dl);
            return w::fail<HMODULE>(ERROR_DLL_INIT_FAILED, nullptr);
        }
    }
    return base;
}

HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName) { return LoadLibraryExW(lpLibFileName, nullptr, 0); }

BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
    w::Modules& m = w::modules();
    std::lock_guard lock(m.lock);
    w::Module* module = hLibModule ? w::find_locked(m, hLibModule) : nullptr;
    if (!module) return w::fail(ERROR_INVALID_HANDLE);
    if (module->pinned) return TRUE;
    // With two loads the first call stops here at one; the second brings the count to zero and
    // goes on to unload.
    if (module->loads > 0 && --module->loads > 0) return TRUE;
    // Detach is sent only where attach was, and before dlclose, while the code is still mapped.
    if (module->attached) w::call_dll_main(*module, DLL_PROCESS_DETACH);
    // Copied out because erasing the record destroys the module that holds it.
    void* dl = module->dl;
    m.by_base.erase(module->base);
    ::dlclose(dl);
    return TRUE;
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    // A value that fits in the low 16 bits is an ordinal, not a pointer, so it must be refused
    // before anything reads it as a string.
    if (!lpProcName || IS_INTRESOURCE(lpProcName)) return w::fail<FARPROC>(ERROR_PROC_NOT_FOUND, nullptr);
    const auto address = w::module_symbol(hModule, lpProcName);
    if (!address) return w::fail<FARPROC>(ERROR_MOD_NOT_FOUND, nullptr);
    if (!*address) return w::fail<FARPROC>(ERROR_PROC_NOT_FOUND, nullptr);
    return reinterpret_cast<FARPROC>(*address);
}

HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName) {
    w::Modules& m = w::modules();
    std::lock_guard lock(m.lock);
    w::Module& program = w::program_locked(m);
    if (!lpModuleName) return program.base;
    const std::u16string_view name = w::wide_view(lpModuleName);
    std::optional<fs::path> wanted;
    // A name with a folder must match the whole canonical path; a bare name is compared with file
    // names only, ignoring case. The table is ordered by address, so among equal file names the
    // lowest base wins.
    if (w::has_folder(name)) {
        DWORD error = 0;
        wanted = w::locate(name, m, error);
        if (!wanted) return w::fail<HMODULE>(ERROR_MOD_NOT_FOUND, nullptr);
    }
    for (auto& [base, module] : m.by_base) {
        const bool match = wanted ? module->path == *wanted
                                  : w::equals_ignore_case(w::utf8_to_utf16(module->path.filename().string()), name);
        if (match) return base;
    }
    return w::fail<HMODULE>(ERROR_MOD_NOT_FOUND, nullptr);
}

BOOL WINAPI GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule) {
    if (!phModule) return w::fail(ERROR_INVALID_PARAMETER);
    *phModule = nullptr;
    constexpr DWORD known = GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT |
                            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS;
    // Pinning and leaving the reference count unchanged exclude each other.
    if ((dwFlags & ~known) || ((dwFlags & GET_MODULE_HANDLE_EX_FLAG_PIN) &&
                               (dwFlags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT)))
        return w::fail(ERROR_INVALID_PARAMETER);
    w::Modules& m = w::modules();
    std::lock_guard lock(m.lock);
    w::Module* module = nullptr;
    if (dwFlags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
        Dl_info info{};
        // With this flag lpModuleName is not a string but an address somewhere inside the wanted
        // module.
        if (!lpModuleName || !::dladdr(lpModuleName, &info) || !info.dli_fbase) return w::fail(ERROR_MOD_NOT_FOUND);
        // Must come before the search, or an address in the program could be adopted as a second
        // record for it.
        w::program_locked(m);
        auto it = m.by_base.find(info.dli_fbase);
        if (it != m.by_base.end()) {
            module = it->second.get();
        } else {
            module = w::adopt_locked(m, info.dli_fbase, info.dli_fname);
            if (!module) return w::fail(ERROR_MOD_NOT_FOUND);
        }
    } else {
        // The lock is already held, so the handle cannot be freed before find_locked looks it up;
        // on failure the error is already set.
        HMODULE handle = GetModuleHandleW(lpModuleName);
        if (!handle) return FALSE;
        module = w::find_locked(m, handle);
    }
    // A pin adds no load, as the module never unloads; without either flag the caller gets a
    // reference to give back through FreeLibrary.
    if (dwFlags & GET_MODULE_HANDLE_EX_FLAG_PIN) module->pinned = true;
    else if (!(dwFlags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT)) ++module->loads;
    *phModule = module->base;
    return TRUE;
}

DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
    if (auto e = w::fault::check("GetModuleFileNameW")) return w::fail<DWORD>(*e, 0u);
    // The path is copied out under the lock, so the caller's buffer is filled after the lock is
    // released.
    std::u16string text;
    {
        w::Modules& m = w::modules();
        std::lock_guard lock(m.lock);
        w::Module* module = w::find_locked(m, hModule);
        if (!module) return w::fail<DWORD>(ERROR_MOD_NOT_FOUND, 0u);
        text = w::to_windows_path(module->path);
    }
    if (!lpFilename || nSize == 0) return w::fail<DWORD>(ERROR_INSUFFICIENT_BUFFER, 0u);
    // The terminator needs room too. A path of 10 characters with nSize 10 is cut to 9 and returns
    // 10; with nSize 11 it fits and also returns 10. A cut path therefore shows as a result equal
    // to nSize.
    if (text.size() >= nSize) {
        std::copy_n(text.begin(), nSize - 1, lpFilename);
        lpFilename[nSize - 1] = 0;
        return w::fail<DWORD>(ERROR_INSUFFICIENT_BUFFER, nSize);
    }
    std::copy(text.begin(), text.end(), lpFilename);
    lpFilename[text.size()] = 0;
    return static_cast<DWORD>(text.size());
}

BOOL WINAPI DisableThreadLibraryCalls(HMODULE hLibModule) {
    w::Modules& m = w::modules();
    std::lock_guard lock(m.lock);
    // Null is refused here, since find_locked would take it for the program.
    w::Module* module = hLibModule ? w::find_locked(m, hLibModule) : nullptr;
    if (!module) return w::fail(ERROR_INVALID_HANDLE);
    module->thread_calls = false;
    return TRUE;
}
