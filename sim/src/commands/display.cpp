// soundry-sim display: the screen size and the work area of the desktop.
#include <cstdio>
#include <ostream>

#include "sim/command.h"
#include "win32/ui.h"

namespace {

// Starts from the current display settings, overlays the size and work area given as arguments,
// stores the result if something changed and prints what then holds. The parsers write to their
// outputs after the whole text has matched, so a rejected argument leaves the settings as they
// were read.
bool parse_size(const std::string& text, LONG& w, LONG& h) {
    int a = 0, b = 0, n = 0;
    if (std::sscanf(text.c_str(), "%dx%d%n", &a, &b, &n) != 2 || n != static_cast<int>(text.size())) return false;
    w = a;
    h = b;
    return true;
}

bool parse_rect(const std::string& text, RECT& r) {
    int x = 0, y = 0, w = 0, h = 0, n = 0;
    // %n is not counted in sscanf's result; comparing it with the length rejects trailing text
    // such as "0,0,800,600x".
    if (std::sscanf(text.c_str(), "%d,%d,%d,%d%n", &x, &y, &w, &h, &n) != 4 || n != static_cast<int>(text.size()))
        return false;
    // A RECT holds edges, not a size: 100,50,800,600 becomes left 100, top 50, right 900, bottom
    // 650.
    r = {x, y, x + w, y + h};
    return true;
}

int run_display(const sim::Arguments& args, std::ostream& out, std::ostream& err) {
    win32::ui::Display d = win32::ui::display();
    std::size_t i = 0;
    bool changed = false, work_area_given = false;
    if (i < args.size() && args[i] != "workarea") {
        if (!parse_size(args[i], d.width, d.height)) {
            err << "soundry-sim: \"" << args[i] << "\" is not a size (WxH)\n";
            return 1;
        }
        ++i;
        changed = true;
    }
    if (i < args.size()) {
        // The work area must be the last thing on the line, with its four numbers in one argument.
        if (args[i] != "workarea" || i + 2 != args.size() || !parse_rect(args[i + 1], d.work_area)) {
            err << "usage: soundry-sim display [WxH] [workarea X,Y,W,H]\n";
            return sim::kUsageError;
        }
        changed = work_area_given = true;
    }
    // A new size alone resets the work area: 1280x720 gives 0,0,1280,680. The minimum of 1 keeps
    // the bottom edge positive on screens of 40 pixels or less.
    if (changed && !work_area_given) d.work_area = {0, 0, d.width, std::max<LONG>(1, d.height - 40)};
    if (changed && !win32::ui::set_display(d)) {
        err << "soundry-sim: the work area must lie within the screen\n";
        return 1;
    }
    const RECT& wa = d.work_area;
    out << d.width << 'x' << d.height << " workarea " << wa.left << ',' << wa.top << ',' << (wa.right - wa.left) << ','
        << (wa.bottom - wa.top) << '\n';
    return 0;
}

}  // namespace

SOUNDRY_SIM_COMMAND(display, {"display", "show or set the screen size and work area",
                              "usage: soundry-sim display [WxH] [workarea X,Y,W,H]\n"
                              "\n"
                              "Without arguments prints the screen and work area (default 1920x1080,\n"
                              "workarea 0,0,1920,1040). A new size without a work area leaves 40 pixels\n"
                              "at the bottom for the taskbar.\n",
                              &run_display});
