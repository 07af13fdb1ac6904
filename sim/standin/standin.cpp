// The stand-in of the outside programs, one mode by the image name it runs under:
//
//   powershell.exe   the launcher: "start shell:AppsFolder\<family name>!<application>" starts
//                    that installed application in the launcher's session and returns 0;
//                    anything else, or an application that is not installed: a message on
//                    standard error and exit code 1.
//   devcon.exe       the driver-kit tool over the machine's driver store: "dp_delete oem<N>.inf"
//                    deletes a published package (exit 0; not published or in use: a message,
//                    exit 1), "dp_enum" lists them; anything else: usage, exit 2, nothing
//                    touched. Each run is recorded in system/devcon.log (sim/driverstore.h).
//   any other name   an idle process ("MarlowApp.exe", "MarlowVelPlayer.exe", ...) that runs
//                    until it is ended.
// Run by hand (from a shell, through one of the links that init puts on the machine), the
// process carries no image name from a creator: it takes the name it was called by. Only the
// launcher and devcon do anything then; any other name prints the usage and exits 2, since no
// one would end an idle process that the machine did not start.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sim/driverstore.h"
#include "sim/packages.h"
#include "win32/machine_root.h"

#include <filesystem>
#include <fstream>

namespace {

constexpr std::u16string_view kAppsFolder = u"shell:AppsFolder\\";

int fail(const std::string& text) {
    std::fprintf(stderr, "powershell: %s\n", text.c_str());
    return 1;
}

int launch(const std::vector<std::u16string>& args) {
    const std::string usage = "only \"start shell:AppsFolder\\<family name>!<application>\" is understood here";
    if (args.size() != 3 || !win32::equals_ignore_case(args[1], u"start") || args[2].size() <= kAppsFolder.size() ||
        !win32::equals_ignore_case(std::u16string_view(args[2]).substr(0, kAppsFolder.size()), kAppsFolder))
        return fail(usage);
    const std::u16string target = args[2].substr(kAppsFolder.size());
    const auto bang = target.find(u'!');
    if (bang == std::u16string::npos || bang == 0 || bang + 1 == target.size()) return fail(usage);
    const auto package = sim::find_package(std::u16string_view(target).substr(0, bang),
                                           std::u16string_view(target).substr(bang + 1));
    if (!package)
        return fail("no application \"" + win32::utf16_to_utf8(target) + "\" is installed");
    std::u16string line = win32::join_command_line({package->image});
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return fail("\"" + win32::utf16_to_utf8(target) + "\" cannot be started (error " +
                    std::to_string(GetLastError()) + ")");
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return 0;
}

void record_devcon_call(const win32::ProcessEntry* self) {
    std::error_code ec;
    const std::u16string folder = win32::to_windows_path(std::filesystem::current_path(ec));
    std::ofstream log(win32::machine_dir("system") / "devcon.log", std::ios::app | std::ios::binary);
    char flags[16];
    std::snprintf(flags, sizeof flags, "0x%08X", self ? self->creation_flags : 0u);
    log << win32::utf16_to_utf8(GetCommandLineW()) << '\t' << win32::utf16_to_utf8(folder) << '\t'
        << (self ? win32::utf16_to_utf8(self->path) : std::string()) << '\t' << flags << '\t'
        << (self && self->inherit_handles ? "inherit" : "no-inherit") << '\n';
}

int devcon(const std::vector<std::u16string>& args) {
    if (args.size() == 2 && args[1] == u"dp_enum") {
        const auto packages = sim::driver_packages();
        if (packages.empty()) {
            std::printf("There are no third-party driver packages on this computer.\n");
            return 0;
        }
        std::printf("The following third-party driver packages are on this computer:\n");
        for (const auto& p : packages) std::printf("%s\n    Original name: %s\n", p.published.c_str(), p.original.c_str());
        return 0;
    }
    if (args.size() == 3 && args[1] == u"dp_delete") {
        const std::string name = win32::utf16_to_utf8(args[2]);
        switch (sim::delete_driver_package(name)) {
        case sim::DeleteResult::deleted:
            std::printf("Driver package '%s' deleted.\n", name.c_str());
            return 0;
        case sim::DeleteResult::not_published:
            std::printf("Deleting the driver package failed: '%s' is not a published driver package.\n", name.c_str());
            return 1;
        case sim::DeleteResult::locked:
            std::printf("Deleting the driver package failed: '%s' is in use by a device.\n", name.c_str());
            return 1;
        case sim::DeleteResult::failed:
            std::printf("Deleting the driver package '%s' failed.\n", name.c_str());
            return 1;
        case sim::DeleteResult::bad_name:
            break;
        }
    }
    std::fprintf(stderr, "usage: devcon dp_delete oem<N>.inf\n       devcon dp_enum\n");
    return 2;
}

// The file name at the end of a host or Windows path, with ".exe" added when it has none.
std::u16string exe_name_of(std::u16string_view path) {
    const auto slash = path.find_last_of(u"/\\");
    std::u16string name(slash == std::u16string_view::npos ? path : path.substr(slash + 1));
    if (name.size() < 4 || !win32::equals_ignore_case(std::u16string_view(name).substr(name.size() - 4), u".exe"))
        name += u".exe";
    return name;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
    const auto self = win32::find_process(GetCurrentProcessId());
    const auto args = win32::split_command_line(GetCommandLineW());
    // A process that the machine started runs under the image name its creator gave it; one
    // started by hand is entered under this program's own name.
    const std::u16string own = exe_name_of(win32::utf8_to_utf16(sim::standin_program().filename().string()));
    const bool by_hand = !self || win32::equals_ignore_case(self->image, own);
    const std::u16string image = !by_hand ? self->image : args.empty() ? own : exe_name_of(args[0]);
    if (win32::equals_ignore_case(image, u"powershell.exe")) return launch(args);
    if (win32::equals_ignore_case(image, u"devcon.exe")) {
        record_devcon_call(self ? &*self : nullptr);
        return devcon(args);
    }
    if (by_hand) {
        std::fprintf(stderr,
                     "usage: devcon dp_delete oem<N>.inf | devcon dp_enum | powershell start shell:AppsFolder\\<family name>!<application>\n"
                     "(under any other name this program idles, and only as a process that the machine starts)\n");
        return 2;
    }
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    WaitForSingleObject(never, INFINITE);
    return 0;
}
