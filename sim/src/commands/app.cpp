// soundry-sim app: lists and drives the running apps of the machine.
#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "sim/command.h"
#include "winrt/app_control.h"

namespace {

// The short form, written to err for malformed calls; the longer text registered at the end of the
// file is what help prints.
constexpr const char* kAppUsage =
    "usage: soundry-sim app list\n"
    "       soundry-sim app [--app FAMILY|PID] suspend|resume|close|dialogs|launched\n"
    "       soundry-sim app [--app FAMILY|PID] answer LABEL|--enter|--escape\n"
    "       soundry-sim app [--app FAMILY|PID] [--at SECONDS] COMMAND [ARGS...]\n";

// --at: seconds since the epoch (the system clock, as `date +%s.%N` prints them), fraction
// allowed; nothing when the text is not such a time.
std::optional<std::chrono::system_clock::time_point> epoch_time(const std::string& text) {
    std::size_t used = 0;
    double seconds = 0;
    // stod throws invalid_argument when there is no number at all and out_of_range when it does
    // not fit a double; both derive from std::exception and end as "no time".
    try {
        seconds = std::stod(text, &used);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // stod stops at the first character it cannot use, so the whole text must have been consumed:
    // "12.5s" yields 12.5 with used 4 of 5 and is refused. Writing the test as !(seconds >= 0)
    // refuses NaN as well, since NaN compares false with everything.
    if (used != text.size() || !(seconds >= 0) || seconds > 1e11) return std::nullopt;
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds)));
}

// Takes the options off the front in a fixed order, --app and then --at, and treats what is left
// as the command. Only list is answered here; other words travel to the app through
// send_app_command, whose output, error text and exit code are passed on. An empty app string
// means that none was named.
int run_app(const sim::Arguments& args_in, std::ostream& out, std::ostream& err) {
    sim::Arguments args = args_in;
    std::string app;
    // A lone --app without a value is left in place, so the check after the options catches it and
    // prints the usage.
    if (args.size() >= 2 && args[0] == "--app") {
        app = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    std::optional<std::chrono::system_clock::time_point> at;
    if (!args.empty() && args[0] == "--at") {
        // Three words are the least that make sense: the option, its time and a command. The
        // condition also stores the parsed time in at, which stays empty if parsing fails.
        if (args.size() < 3 || !(at = epoch_time(args[1]))) {
            err << kAppUsage;
            return sim::kUsageError;
        }
        args.erase(args.begin(), args.begin() + 2);
    }
    // An option still in front here is repeated, lacks its value or is out of order: "--at 5 --app
    // 12 close" loses its first two words above and then stops at --app.
    if (args.empty() || args[0] == "--app" || args[0] == "--at") {
        err << kAppUsage;
        return sim::kUsageError;
    }
    // Answered from the list of running apps and returned before the wait below, so it sends
    // nothing to an app.
    if (args[0] == "list") {
        if (args.size() != 1) {
            err << kAppUsage;
            return sim::kUsageError;
        }
        for (auto const& a : winrt::impl::running_apps())
            out << a.pid << '\t' << a.family << '\t' << a.app_id << '\t' << a.state << '\n';
        return 0;
    }
    // The app writes a snapshot where it runs: give it the caller's path in full.
    if (args.size() == 2 && args[0] == "snapshot") args[1] = std::filesystem::absolute(args[1]).string();
    // A command sent at a given time: this program's own start is behind it by then.
    if (at) std::this_thread::sleep_until(*at);
    // Comes after the path rewrite and the wait, so nothing but the sending itself remains to be
    // done at the requested moment. sleep_until returns at once for a time already past.
    const auto result = winrt::impl::send_app_command(app, args);
    out << result.out;
    // The app's error text gets the program's prefix but no line end, so it has to bring its own.
    if (!result.err.empty()) err << "soundry-sim: " << result.err;
    // The app side can reject a command's arguments too; its usage exit code then brings up the
    // same usage text as a local mistake.
    if (result.exit_code == sim::kUsageError) err << kAppUsage;
    return result.exit_code;
}

}  // namespace

// The fields are the name matched on the command line, the summary for the overview, the text for
// "help app" and the function to run. The help text is streamed and not used as a format string,
// so the %s in it needs no escaping.
SOUNDRY_SIM_COMMAND(app, {"app", "list the running apps, suspend, resume or close one, answer its dialogs",
                          "usage: soundry-sim app list\n"
                          "       soundry-sim app [--app FAMILY|PID] [--at SECONDS] COMMAND [ARGS...]\n"
                          "\n"
                          "Drives a running app (the only one, unless --app names its package family\n"
                          "or process id); --at sends the command at that time, in seconds since the\n"
                          "epoch (as date +%s.%N prints it), or at once when it has passed:\n"
                          "\n"
                          "  list                 the running apps: pid, family, app id, state\n"
                          "  suspend, resume      Suspending (after its deferrals) or Resuming\n"
                          "  close                the window hides, Suspending, background tasks are\n"
                          "                       cancelled (Terminating), dialogs cancelled; the app\n"
                          "                       exits once the deferrals are done (at most 5 s)\n"
                          "  dialogs              the open message dialogs: shown or waiting, title,\n"
                          "                       content, buttons\n"
                          "  answer LABEL         presses a button of the shown dialog\n"
                          "  answer --enter       its default button; --escape its cancel button\n"
                          "  launched             the URIs and full-trust processes the app launched\n"
                          "\n"
                          "  tree [--visible] [--ids]  the window's element tree, a line per element\n"
                          "  snapshot OUT.png     draws the window (with its dialogs) to a PNG file\n"
                          "  click NAME           pointer enters, presses and releases the named element\n"
                          "  hover NAME, leave NAME   the pointer enters or leaves it\n"
                          "  select NAME ITEM     picks an item (index or shown text) of a combo box\n"
                          "  set NAME VALUE       drags a slider to the value\n"
                          "  resize WxH           resizes the window\n"
                          "  navigate PAGE        shows a settings page (MarlowSyStore.MainPage_MTG, ...)\n"
                          "                       in the app's settings frame, with the capability\n"
                          "                       words and device lists the speaker page hands on;\n"
                          "                       an unknown page fails (exit 1)\n"
                          "\n"
                          "Other commands go to the app as they are (those its components serve).\n",
                          &run_app});
