// The stand-in of the outside programs, one mode by the image name it runs under:
//
//   powershell.exe   the launcher: "start shell:AppsFolder\<family name>!<application>" starts
//                    that installed application in the launcher's session and returns 0;
//                    anything else, or an application that is not installed: a message on
//                    standard error and exit code 1.
//   any other name   an idle process ("MarlowApp.exe", "MarlowVelPlayer.exe", ...) that runs
//                    until it is ended.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sim/packages.h"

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

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
    const auto self = win32::find_process(GetCurrentProcessId());
    if (self && win32::equals_ignore_case(self->image, u"powershell.exe"))
        return launch(win32::split_command_line(GetCommandLineW()));
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    WaitForSingleObject(never, INFINITE);
    return 0;
}
