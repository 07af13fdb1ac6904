// soundry-sim regsvr: registers and unregisters COM servers, as the Windows tool does.
#include <objbase.h>
#include <windows.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "sim/command.h"
#include "sim/hresult.h"
#include "win32/unicode.h"

namespace {

constexpr const char* kRegsvrHelp =
    "usage: soundry-sim regsvr [/u] [/n] [/i[:CMDLINE]] PATH\n"
    "\n"
    "Loads the COM server PATH (a module path, Windows or host; a bare name is looked for as\n"
    "LoadLibrary does) and calls its DllRegisterServer.\n"
    "\n"
    "  /u            calls DllUnregisterServer instead\n"
    "  /i[:CMDLINE]  also calls DllInstall(TRUE, CMDLINE) after registering, or\n"
    "                DllInstall(FALSE, CMDLINE) before unregistering with /u\n"
    "  /n            does not call DllRegisterServer or DllUnregisterServer (needs /i)\n"
    "\n"
    "Exits 0 when every call answered S_OK; otherwise prints the call's HRESULT in hexadecimal\n"
    "and exits 1.\n";

// The parsed command line. The flags are independent of their order on the command line; parse
// refuses no_register without install.
struct Options {
    bool unregister = false;
    bool no_register = false;
    bool install = false;
    // Empty both for a plain /i and for "/i:" with nothing after the colon. DllInstall receives a
    // null pointer in either case.
    std::u16string command_line;
    std::string path;
};

// Ignores case, so /U and /u are the same switch.
bool lower_equals(const std::string& a, const char* b) {
    return win32::equals_ignore_case(win32::utf8_to_utf16(a), win32::utf8_to_utf16(b));
}

std::optional<Options> parse(const sim::Arguments& args) {
    Options o;
    bool have_path = false;
    for (const std::string& arg : args) {
        // A switch starts with '/' or '-' and has no further '/'. That tells "/u" from a host path
        // such as "/usr/lib/server.so", which also starts with a slash but contains more of them.
        const bool flag = arg.size() >= 2 && (arg[0] == '/' || arg[0] == '-') && arg.find('/', 1) == std::string::npos;
        if (flag && lower_equals(arg.substr(1), "u")) {
            o.unregister = true;
        } else if (flag && lower_equals(arg.substr(1), "n")) {
            o.no_register = true;
        } else if (flag && lower_equals(arg.substr(1, 1), "i") && (arg.size() == 2 || arg[2] == ':')) {
            o.install = true;
            // For "/i:abc" the text from index 3 on, "abc", is the command line. The condition
            // above demands a colon at index 2 when there is more than "/i", so "/install" is not
            // taken for this switch.
            if (arg.size() > 2) o.command_line = win32::utf8_to_utf16(arg.substr(3));
        } else if (!have_path) {
            // The first argument that is no known switch becomes the path, wherever it stands
            // among the switches. A second one makes the whole command line invalid.
            o.path = arg;
            have_path = true;
        } else {
            return std::nullopt;
        }
    }
    // A path is required, and /n without /i is refused because it would leave no entry point to
    // call.
    if (!have_path || (o.no_register && !o.install)) return std::nullopt;
    return o;
}

int run_regsvr(const sim::Arguments& args, std::ostream& out, std::ostream& err) {
    const std::optional<Options> options = parse(args);
    if (!options) {
        err << "usage: soundry-sim regsvr [/u] [/n] [/i[:CMDLINE]] PATH\n";
        return sim::kUsageError;
    }
    // A copy that may be rewritten for loading; options->path stays as typed and is what the
    // messages show.
    std::string path = options->path;
    // A relative host path names a file from the current folder.
    if (path.find('/') != std::string::npos && path[0] != '/') path = std::filesystem::absolute(path).string();

    // The result is kept because only a successful CoInitialize must be paired with
    // CoUninitialize. S_FALSE, for an apartment initialized already, is a success too and needs
    // its pair.
    const HRESULT init = CoInitialize(nullptr);
    HMODULE module = LoadLibraryW(win32::utf8_to_utf16(path).c_str());
    if (!module) {
        const HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
        err << options->path << ": the module could not be loaded: " << sim::hresult_text(hr) << '\n';
        if (SUCCEEDED(init)) CoUninitialize();
        return 1;
    }

    using Entry = HRESULT (*)();
    using Install = HRESULT (*)(BOOL, LPCWSTR);
    // Looks up one entry point, runs it through invoke, which knows its signature, and reports the
    // outcome. Only S_OK counts as success: another success code such as S_FALSE is printed as a
    // failure and gives false.
    auto call = [&](const char* name, auto invoke) {
        FARPROC entry = GetProcAddress(module, name);
        if (!entry) {
            err << options->path << ": the module has no entry point " << name << ": "
                << sim::hresult_text(HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND)) << '\n';
            return false;
        }
        const HRESULT hr = invoke(entry);
        if (hr != S_OK) {
            err << name << " in " << options->path << " failed: " << sim::hresult_text(hr) << '\n';
            return false;
        }
        out << name << " in " << options->path << " succeeded.\n";
        return true;
    };
    auto plain = [](FARPROC entry) { return reinterpret_cast<Entry>(entry)(); };
    auto install = [&](BOOL flag) {
        // flag is captured by value because it is a parameter of the outer lambda, which has
        // returned by the time this one runs. options belongs to run_regsvr and lives long enough
        // to be captured by reference.
        return [&, flag](FARPROC entry) {
            return reinterpret_cast<Install>(entry)(flag, options->install && !options->command_line.empty()
                                                              ? options->command_line.c_str()
                                                              : nullptr);
        };
    };

    bool ok = true;
    // Registering calls DllRegisterServer first and DllInstall second; unregistering reverses the
    // order. In both, a failed first call leaves ok false and the second is skipped.
    if (!options->unregister) {
        if (!options->no_register) ok = call("DllRegisterServer", plain);
        if (ok && options->install) ok = call("DllInstall", install(TRUE));
    } else {
        if (options->install) ok = call("DllInstall", install(FALSE));
        if (ok && !options->no_register) ok = call("DllUnregisterServer", plain);
    }
    // Comes after the last call, since the entry points lie inside the module, and before
    // CoUninitialize, so the module is released while COM is still initialized.
    FreeLibrary(module);
    if (SUCCEEDED(init)) CoUninitialize();
    return ok ? 0 : 1;
}

}  // namespace

SOUNDRY_SIM_COMMAND(regsvr, {"regsvr", "register or unregister a COM server (DllRegisterServer, DllInstall)", kRegsvrHelp,
                             &run_regsvr});
