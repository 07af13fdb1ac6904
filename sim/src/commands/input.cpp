// soundry-sim input: keys and mouse events injected as SendInput does.
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <ostream>
#include <string>

#include "sim/command.h"

namespace {

// Translates key names and mouse actions into INPUT records and injects them one at a time through
// SendInput. The first argument picks the key or the mouse branch, which checks the rest of its
// arguments before sending the events. Bad syntax gives the usage error code; an unknown key, a
// bad point or an event that was not inserted gives 1.
constexpr std::string_view kInputUsage =
    "usage: soundry-sim input key NAME [down|up] [--alt]\n"
    "       soundry-sim input mouse move X Y\n"
    "       soundry-sim input mouse down|up|click left|right [X Y]\n";

struct NamedKey {
    std::string_view name;
    WORD vk;
};
// Names are in upper case because key_named raises its input to upper case before comparing.
// Several names may share one code, as RETURN and ENTER do.
constexpr NamedKey kKeys[] = {
    {"TAB", VK_TAB},       {"RETURN", VK_RETURN}, {"ENTER", VK_RETURN}, {"ESCAPE", VK_ESCAPE}, {"ESC", VK_ESCAPE},
    {"SPACE", VK_SPACE},   {"LEFT", VK_LEFT},     {"RIGHT", VK_RIGHT},  {"UP", VK_UP},         {"DOWN", VK_DOWN},
    {"LWIN", VK_LWIN},     {"RWIN", VK_RWIN},     {"ALT", VK_MENU},     {"MENU", VK_MENU},     {"SHIFT", VK_SHIFT},
    {"CONTROL", VK_CONTROL}, {"CTRL", VK_CONTROL}, {"BACK", VK_BACK},   {"DELETE", VK_DELETE}, {"HOME", VK_HOME},
    {"END", VK_END},
};

std::optional<WORD> key_named(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
    // An optional VK_ prefix is dropped, so "vk_tab", "VK_TAB" and "tab" find the same entry.
    if (name.rfind("VK_", 0) == 0) name.erase(0, 3);
    for (const auto& k : kKeys)
        if (k.name == name) return k.vk;
    // The virtual-key codes of A-Z and 0-9 equal their ASCII characters, so the upper-cased
    // character is the code. A lone "F" is taken here as the letter.
    if (name.size() == 1 && std::isalnum(static_cast<unsigned char>(name[0]))) return static_cast<WORD>(name[0]);
    if (name.size() >= 2 && name.size() <= 3 && name[0] == 'F' && std::isdigit(static_cast<unsigned char>(name[1]))) {
        const int n = std::stoi(name.substr(1));
        // The function keys have consecutive codes: F5 gives VK_F1 + 4.
        if (n >= 1 && n <= 12) return static_cast<WORD>(VK_F1 + n - 1);
    }
    return std::nullopt;
}

// SendInput returns the number of events it inserted, so with one event anything but 1 is a
// failure.
bool send(INPUT in) { return SendInput(1, &in, sizeof in) == 1; }

bool key(WORD vk, bool up) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = vk;
    in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    return send(in);
}

bool mouse(DWORD flags, LONG x = 0, LONG y = 0) {
    INPUT in{};
    in.type = INPUT_MOUSE;
    in.mi.dwFlags = flags;
    // Absolute moves use a 0 to 65535 scale across the primary screen, so pixels are converted,
    // with half the divisor added to round. On a 1920 wide screen x = 960 gives (62914560 + 960) /
    // 1920 = 32768.
    if (flags & MOUSEEVENTF_ABSOLUTE) {
        const LONG w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
        in.mi.dx = (x * 65536 + w / 2) / w;
        in.mi.dy = (y * 65536 + h / 2) / h;
    }
    return send(in);
}

std::optional<LONG> coordinate(const std::string& text) {
    try {
        std::size_t used = 0;
        const long v = std::stol(text, &used);
        // Trailing text and negative values are refused. The bound also keeps the scaling in
        // mouse() within a 32-bit LONG: 16384 * 65536 is 2^30.
        if (used != text.size() || v < 0 || v > 16384) return std::nullopt;
        return static_cast<LONG>(v);
    } catch (...) {
        return std::nullopt;
    }
}

int run_key(const sim::Arguments& args, std::ostream& err) {
    auto vk = key_named(args[1]);
    if (!vk) {
        err << "soundry-sim: no key is named \"" << args[1] << "\"\n";
        return 1;
    }
    // Both halves of a key press are sent by default; "down" cancels the release and "up" the
    // press. Giving both words cancels everything, which is reported as a usage error below.
    bool down = true, up = true, alt = false;
    for (std::size_t i = 2; i < args.size(); ++i) {
        if (args[i] == "down") up = false;
        else if (args[i] == "up") down = false;
        else if (args[i] == "--alt") alt = true;
        else {
            err << kInputUsage;
            return sim::kUsageError;
        }
    }
    if (!down && !up) {
        err << kInputUsage;
        return sim::kUsageError;
    }
    // Each call stands before "&& ok", so later events are still sent after a failure; otherwise a
    // failed key could leave Alt held down.
    bool ok = true;
    if (alt) ok = key(VK_MENU, false) && ok;
    if (down) ok = key(*vk, false) && ok;
    if (up) ok = key(*vk, true) && ok;
    if (alt) ok = key(VK_MENU, true) && ok;
    return ok ? 0 : 1;
}

int run_mouse(const sim::Arguments& args, std::ostream& err) {
    // Index where the optional point starts: after "move", or after the button name for the other
    // actions.
    std::size_t at = args[1] == "move" ? 2 : 3;
    if (args[1] != "move" && (args.size() < 3 || (args[2] != "left" && args[2] != "right"))) {
        err << kInputUsage;
        return sim::kUsageError;
    }
    std::optional<LONG> x, y;
    // Two arguments beyond that index are a point. Without them a button action works at the
    // current cursor position, while "move" is a usage error.
    if (args.size() == at + 2) {
        x = coordinate(args[at]);
        y = coordinate(args[at + 1]);
        if (!x || !y) {
            err << "soundry-sim: \"" << args[at] << ' ' << args[at + 1] << "\" is not a point on the screen\n";
            return 1;
        }
    } else if (args.size() != at || args[1] == "move") {
        err << kInputUsage;
        return sim::kUsageError;
    }
    // The cursor moves before the button event, so the click lands on the given point; if the move
    // fails, no button event is sent.
    if (x && !mouse(MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE, *x, *y)) return 1;
    if (args[1] == "move") return 0;
    const bool left = args[2] == "left";
    const DWORD down_flag = left ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_RIGHTDOWN;
    const DWORD up_flag = left ? MOUSEEVENTF_LEFTUP : MOUSEEVENTF_RIGHTUP;
    if (args[1] == "down") return mouse(down_flag) ? 0 : 1;
    if (args[1] == "up") return mouse(up_flag) ? 0 : 1;
    if (args[1] == "click") return mouse(down_flag) && mouse(up_flag) ? 0 : 1;
    err << kInputUsage;
    return sim::kUsageError;
}

// Both branches read args[1] without checking, so the size test here is their precondition.
int run_input(const sim::Arguments& args, std::ostream&, std::ostream& err) {
    if (args.size() >= 2 && args[0] == "key") return run_key(args, err);
    if (args.size() >= 2 && args[0] == "mouse") return run_mouse(args, err);
    err << kInputUsage;
    return sim::kUsageError;
}

}  // namespace

SOUNDRY_SIM_COMMAND(input, {"input", "inject keys and mouse events",
                            "usage: soundry-sim input key NAME [down|up] [--alt]\n"
                            "       soundry-sim input mouse move X Y\n"
                            "       soundry-sim input mouse down|up|click left|right [X Y]\n"
                            "\n"
                            "Events run through the desktop's low-level hooks, then keys go to the\n"
                            "foreground window and mouse messages to the window under the cursor.\n"
                            "A key without down or up is pressed and released; --alt holds Alt around\n"
                            "it. NAME: A-Z, 0-9, F1-F12, TAB, RETURN, ESCAPE, SPACE, LEFT, RIGHT, UP,\n"
                            "DOWN, LWIN, RWIN, ALT, SHIFT, CONTROL, BACK, DELETE, HOME, END. With X Y a\n"
                            "button event moves the cursor there first.\n",
                            &run_input});
