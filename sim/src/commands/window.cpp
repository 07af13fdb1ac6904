// soundry-sim window: the desktop's windows; posting and sending to them; their pictures.
#include <windows.h>

#include <cstdio>
#include <ostream>
#include <string>

#include "sim/command.h"
#include "win32/ui.h"
#include "win32/unicode.h"

namespace {

constexpr std::string_view kWindowUsage =
    "usage: soundry-sim window list\n"
    "       soundry-sim window post|send WINDOW MSG [WPARAM [LPARAM]]\n"
    "       soundry-sim window snapshot WINDOW FILE.png\n";

struct NamedMessage {
    std::string_view name;
    UINT value;
};
// Names are compared exactly, including case. A message that is not listed can still be given by
// its number.
constexpr NamedMessage kMessages[] = {
    {"WM_NULL", WM_NULL},       {"WM_CLOSE", WM_CLOSE},       {"WM_PAINT", WM_PAINT},
    {"WM_DESTROY", WM_DESTROY}, {"WM_KEYDOWN", WM_KEYDOWN},   {"WM_KEYUP", WM_KEYUP},
    {"WM_TIMER", WM_TIMER},     {"WM_SYSCOMMAND", WM_SYSCOMMAND}, {"WM_USER", WM_USER},
    {"WM_APP", WM_APP},         {"WM_QUERYENDSESSION", WM_QUERYENDSESSION},
    {"WM_ENDSESSION", WM_ENDSESSION}, {"WM_DEVICECHANGE", WM_DEVICECHANGE},
    {"WM_POWERBROADCAST", WM_POWERBROADCAST},
};

// A number: decimal, 0x hexadecimal, or negative decimal (for LPARAM).
std::optional<long long> number(const std::string& text) {
    if (text.empty()) return std::nullopt;
    try {
        std::size_t used = 0;
        // Base 0 lets the prefix choose the base, so "0x540" gives 1344. Texts without a minus
        // sign are parsed as unsigned, so that a full 64-bit pattern fits: 0xFFFFFFFFFFFFFFFF is
        // accepted and becomes -1 in the result.
        const long long v = text[0] == '-' ? std::stoll(text, &used, 0)
                                           : static_cast<long long>(std::stoull(text, &used, 0));
        // stoll and stoull stop at the first character they cannot use; for "12x" `used` is 2 of
        // 3, and the text is refused.
        if (used != text.size()) return std::nullopt;
        return v;
    } catch (...) {
        // Text without digits and values out of range arrive here as exceptions and become "no
        // number".
        return std::nullopt;
    }
}

// Tries the table first and then a number, which has to fit the 32 bits of a UINT. Negative
// results are refused, among them the large unsigned values that number() turns negative.
std::optional<UINT> message(const std::string& text) {
    for (const auto& m : kMessages)
        if (m.name == text) return m.value;
    auto v = number(text);
    if (!v || *v < 0 || *v > 0xFFFFFFFFLL) return std::nullopt;
    return static_cast<UINT>(*v);
}

std::string hex(const void* h) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(h)));
    return text;
}

// A rectangle is stored by its edges but printed as position and size: left 10 and right 110
// appear as x 10 and width 100.
int list(std::ostream& out) {
    for (const auto& w : win32::ui::windows()) {
        out << hex(w.hwnd) << ' ' << w.pid << ' ' << win32::utf16_to_utf8(w.class_name) << " \""
            << win32::utf16_to_utf8(w.title) << "\" " << w.rect.left << ',' << w.rect.top << ','
            << (w.rect.right - w.rect.left) << ',' << (w.rect.bottom - w.rect.top) << ' '
            << (w.visible ? "visible" : "hidden") << (w.foreground ? " *" : "") << '\n';
    }
    return 0;
}

// The window is looked up before the remaining arguments are checked, so an unknown window is
// reported even if the message is wrong too. "list" with extra arguments fails the first test and
// ends in the usage.
int run_window(const sim::Arguments& args, std::ostream& out, std::ostream& err) {
    if (args.size() == 1 && args[0] == "list") return list(out);
    if (args.size() < 2 || (args[0] != "post" && args[0] != "send" && args[0] != "snapshot")) {
        err << kWindowUsage;
        return sim::kUsageError;
    }
    const auto window = win32::ui::find_window(win32::utf8_to_utf16(args[1]));
    if (!window) {
        err << "soundry-sim: no window is named \"" << args[1] << "\" (a handle or a class name)\n";
        return 1;
    }
    if (args[0] == "snapshot") {
        if (args.size() != 3) {
            err << kWindowUsage;
            return sim::kUsageError;
        }
        if (!win32::ui::save_png(window->hwnd, args[2])) {
            err << "soundry-sim: the picture of " << hex(window->hwnd) << " cannot be written to " << args[2]
                << " (error " << GetLastError() << ")\n";
            return 1;
        }
        return 0;
    }
    // The upper limit also protects `words` below: with at most five arguments, the index i - 3 is
    // 0 or 1.
    if (args.size() < 3 || args.size() > 5) {
        err << kWindowUsage;
        return sim::kUsageError;
    }
    const auto msg = message(args[2]);
    if (!msg) {
        err << "soundry-sim: no message is named \"" << args[2] << "\"\n";
        return 1;
    }
    // Parameters left out are sent as 0.
    long long words[2] = {0, 0};
    for (std::size_t i = 3; i < args.size(); ++i) {
        auto v = number(args[i]);
        if (!v) {
            err << "soundry-sim: \"" << args[i] << "\" is not a number\n";
            return 1;
        }
        words[i - 3] = *v;
    }
    if (args[0] == "post") {
        // Posting only queues the message, so success says nothing about how the window handles
        // it.
        if (!PostMessageW(window->hwnd, *msg, static_cast<WPARAM>(words[0]), static_cast<LPARAM>(words[1]))) {
            err << "soundry-sim: the message did not reach " << hex(window->hwnd) << "\n";
            return 1;
        }
        return 0;
    }
    // Waits until the window procedure has returned and prints its result. The exit code is 0
    // whatever that answer is.
    out << SendMessageW(window->hwnd, *msg, static_cast<WPARAM>(words[0]), static_cast<LPARAM>(words[1])) << '\n';
    return 0;
}

}  // namespace

SOUNDRY_SIM_COMMAND(window, {"window", "list the desktop's windows, post or send to one, take its picture",
                             "usage: soundry-sim window list\n"
                             "       soundry-sim window post|send WINDOW MSG [WPARAM [LPARAM]]\n"
                             "       soundry-sim window snapshot WINDOW FILE.png\n"
                             "\n"
                             "list: one line a window, top of the z-order first:\n"
                             "  HANDLE PID CLASS \"TITLE\" X,Y,W,H visible|hidden [*: the foreground window]\n"
                             "WINDOW is a handle (0x10004) or a class name. MSG is a number (0x540) or a\n"
                             "name (WM_CLOSE, WM_APP, ...); WPARAM and LPARAM are numbers. send prints the\n"
                             "window's answer. snapshot writes the window's surface as a PNG file.\n",
                             &run_window});
