// soundry-sim deviceinfo: devices as the apps' device enumeration sees them.
#include <ostream>
#include <string>

#include "sim/command.h"
#include "win32/clock.h"
#include "win32/guid.h"
#include "win32/synch.h"
#include "win32/unicode.h"
#include "winrt/devices.h"

namespace {

using namespace winrt::Windows::Devices::Enumeration;

// Turns a class word or a GUID into a device selector, then either lists the matching devices once
// or follows them with a watcher. In watch mode the handlers share one mutex for the output and
// one event that marks the end. The handlers are in place before the watcher starts, and the
// function leaves after the stopped handler has signalled, because they all refer to its local
// variables.
constexpr const char* kDeviceInfoHelp =
    "usage: soundry-sim deviceinfo list audiocapture|audiorender|GUID\n"
    "       soundry-sim deviceinfo watch audiocapture|audiorender|GUID [--seconds S]\n"
    "\n"
    "list   prints the id and the name of every present device of the class, one a line:\n"
    "       audio endpoints as \\\\?\\SWD#MMDEVAPI#{endpoint id}#{class} with their friendly names,\n"
    "       or the present interfaces of the device interface class GUID\n"
    "watch  runs a device watcher and prints its events as they come (added ID NAME, updated ID\n"
    "       NAME, removed ID, enumeration completed, stopped), for S seconds or until interrupted\n";

// The two audio words are tried before GUID parsing; text that is neither gives an empty result,
// which the caller answers with the usage text.
std::optional<winrt::hstring> selector_of(const std::string& what) {
    if (what == "audiocapture") return winrt::Windows::Media::Devices::MediaDevice::GetAudioCaptureSelector();
    if (what == "audiorender") return winrt::Windows::Media::Devices::MediaDevice::GetAudioRenderSelector();
    if (auto guid = win32::guid_from_utf8(what, true)) return winrt::Windows::Devices::Custom::CustomDevice::GetDeviceSelector(*guid);
    return std::nullopt;
}

int run_deviceinfo(const sim::Arguments& args, std::ostream& out, std::ostream& err) {
    auto usage = [&] {
        err << kDeviceInfoHelp;
        return sim::kUsageError;
    };
    if (args.size() < 2) return usage();
    const auto selector = selector_of(args[1]);
    if (!selector) return usage();
    if (args[0] == "list" && args.size() == 2) {
        for (auto const& d : DeviceInformation::FindAllAsync(*selector).get())
            out << winrt::to_string(d.Id()) << "\t" << winrt::to_string(d.Name()) << "\n";
        return 0;
    }
    // A "list" with extra arguments ends up here too and gets the usage text.
    if (args[0] != "watch") return usage();
    std::optional<double> seconds;
    if (args.size() == 4 && args[2] == "--seconds") {
        try {
            seconds = std::stod(args[3]);
        } catch (...) {
        }
        // Text that stod refuses leaves seconds empty. The range test is written as a negation so
        // that NaN fails it as well, and the upper bound keeps the milliseconds (86400000) within
        // a DWORD.
        if (!seconds || !(*seconds >= 0 && *seconds <= 86400)) return usage();
    } else if (args.size() != 2) {
        return usage();
    }
    // Handlers may run on other threads, so each line is written and flushed under the lock.
    std::mutex lock;
    auto print = [&](const std::string& line) {
        std::lock_guard guard(lock);
        out << line << std::endl;
    };
    // Manual-reset, so the signal stays set for whichever of the two waits below sees it.
    HANDLE stopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    auto watcher = DeviceInformation::CreateWatcher(*selector);
    watcher.Added([&](auto const&, DeviceInformation const& d) {
        print("added " + winrt::to_string(d.Id()) + " " + winrt::to_string(d.Name()));
    });
    watcher.Updated([&](auto const&, DeviceInformationUpdate const& u) {
        print("updated " + winrt::to_string(u.Id()) + " " + winrt::to_string(u.NewName().value_or(u"")));
    });
    watcher.Removed([&](auto const&, DeviceInformationUpdate const& u) { print("removed " + winrt::to_string(u.Id())); });
    watcher.EnumerationCompleted([&](auto const&, auto const&) { print("enumeration completed"); });
    watcher.Stopped([&](auto const&, auto const&) {
        print("stopped");
        SetEvent(stopped);
    });
    watcher.Start();
    // Without a time the watch runs until the process is interrupted.
    if (WaitForSingleObject(stopped, seconds ? static_cast<DWORD>(*seconds * 1000) : INFINITE) == WAIT_TIMEOUT) {
        // A stop request completes later, hence the second wait: the handlers still use print, the
        // lock and the event. With 1.5 seconds the first wait lasts 1500 ms.
        watcher.Stop();
        WaitForSingleObject(stopped, INFINITE);
    }
    CloseHandle(stopped);
    return watcher.Status() == DeviceWatcherStatus::Aborted ? 1 : 0;
}

}  // namespace

SOUNDRY_SIM_COMMAND(deviceinfo, {"deviceinfo", "list or watch devices as the apps' enumeration sees them", kDeviceInfoHelp,
                                 &run_deviceinfo});
