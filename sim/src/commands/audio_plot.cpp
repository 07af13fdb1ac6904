// soundry-sim audio plot: a microphone's input against what was recorded from it, as a PNG.
#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "audio/engine_wav.h"
#include "sim/command.h"

namespace sim {

namespace {

// Both recordings are brought to this rate, so a sample index divided by it is a time in seconds
// and the two can share one axis.
constexpr unsigned kPlotRate = 48000;
// 48000 / 50 = 960 samples. PlotCanvas::Levels places window i at i / 50 seconds, so a different
// divisor here must be changed there as well.
constexpr std::size_t kPlotWindow = kPlotRate / 50;  // 20 ms
// The bottom of the level panel, and also the divisor that turns a level into a height, so it must
// stay below zero.
constexpr double kPlotFloorDb = -80.0;
constexpr int kPlotWidth = 1600, kPlotHeight = 900;
constexpr double kPlotLeft = 90, kPlotRight = 30, kPlotTop = 40, kPlotGap = 34, kPlotBottom = 50;

struct PlotMark {
    bool key = false;  // a keystroke; else an action with its label
    double seconds = 0;
    std::string text;
};

// The first channel of a WAV file at 48 kHz, or an error text.
std::optional<std::vector<float>> ReadFirstChannel(const std::string& path, std::string& error) {
    win32::audio::engine::WavFile file;
    if (FAILED(win32::audio::engine::read_wav(path, &file))) {
        error = path + ": not a readable WAV file";
        return std::nullopt;
    }
    const unsigned channels = file.format.channels;
    const std::vector<float> frames = win32::audio::engine::frames_at(file, kPlotRate, channels);
    std::vector<float> first(frames.size() / channels);
    // Frames are interleaved, so the first channel is found at every multiple of the channel
    // count: in a stereo file first[3] comes from frames[6].
    for (std::size_t i = 0; i < first.size(); ++i) first[i] = frames[i * channels];
    return first;
}

// The marks file: "key SECONDS" or "click SECONDS [TEXT]" a line; blank lines and # comments skipped.
std::optional<std::vector<PlotMark>> ReadMarks(const std::string& path, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = path + ": cannot be read";
        return std::nullopt;
    }
    std::vector<PlotMark> marks;
    std::string line;
    // Counts skipped lines as well, so the number in an error message matches the line in the
    // file.
    for (int number = 1; std::getline(in, line); ++number) {
        std::istringstream fields(line);
        std::string kind;
        // A blank line makes the extraction fail, and the short circuit then keeps kind[0] from
        // being read on an empty string.
        if (!(fields >> kind) || kind[0] == '#') continue;
        PlotMark mark;
        mark.key = kind == "key";
        std::string seconds;
        fields >> seconds;
        char* end = nullptr;
        mark.seconds = std::strtod(seconds.c_str(), &end);
        // The whole word must be a finite number of zero or more, so "1.5s", "inf" and "nan" are
        // refused. The empty test is needed on its own: for a missing time strtod leaves end at
        // the start, which is also the end of an empty string.
        const bool number_ok = !seconds.empty() && end == seconds.c_str() + seconds.size() && std::isfinite(mark.seconds) &&
                               mark.seconds >= 0;
        if ((kind != "key" && kind != "click") || !number_ok) {
            error = path + ":" + std::to_string(number) + ": expected \"key SECONDS\" or \"click SECONDS [TEXT]\"";
            return std::nullopt;
        }
        // Takes the rest of the line with its inner spaces. When nothing but blanks follows the
        // time, getline fails and the text stays empty, so trailing spaces after a keystroke do no
        // harm.
        std::getline(fields >> std::ws, mark.text);
        if (mark.key && !mark.text.empty()) {
            error = path + ":" + std::to_string(number) + ": a keystroke mark takes no text";
            return std::nullopt;
        }
        marks.push_back(std::move(mark));
    }
    return marks;
}

// Level per 20 ms window in dBFS (RMS), floored.
std::vector<double> WindowLevels(const std::vector<float>& x) {
    std::vector<double> levels;
    // Only full windows count: 1000 samples give one level, and the last 40 are left out.
    for (std::size_t at = 0; at + kPlotWindow <= x.size(); at += kPlotWindow) {
        double sum = 0;
        for (std::size_t i = at; i < at + kPlotWindow; ++i) sum += double(x[i]) * x[i];
        const double rms = std::sqrt(sum / kPlotWindow);
        // Silence has no finite logarithm and gets the floor directly. An RMS of 0.1 gives -20 dB;
        // one of 0.00001 would give -100 and is raised to -80.
        levels.push_back(std::max(kPlotFloorDb, rms > 0 ? 20 * std::log10(rms) : kPlotFloorDb));
    }
    return levels;
}

// A horizontal band of the picture in pixels, with y growing downwards. Left and right edges are
// the same for all panels, which keeps equal times in line above one another.
struct PlotPanel {
    double top, height;
};

// Maps seconds to pixels and draws the parts of the plot through a borrowed cairo context, which
// the caller must keep alive. Colour, line width and dashes are state of that context and outlast
// a call, so each method sets what it needs. Later drawing covers earlier drawing: Frame fills its
// panel with white and must therefore come before the curves in it.
class PlotCanvas {
public:
    // The minimum of one 20 ms window keeps X from dividing by zero when both recordings are
    // empty.
    PlotCanvas(cairo_t* cr, double seconds) : cr_(cr), seconds_(std::max(seconds, 0.02)) {}
    // The plot area is 1600 - 90 - 30 = 1480 pixels wide, so in a 10 s plot the time 5 s lands at
    // 90 + 740 = 830.
    double X(double s) const { return kPlotLeft + s / seconds_ * (kPlotWidth - kPlotLeft - kPlotRight); }

    // Draws in the colour the caller has set last. y is the baseline; with right set, x is where
    // the text ends, so its advance is measured and subtracted first.
    void Text(double x, double y, const std::string& text, double size = 14, bool right = false) {
        cairo_set_font_size(cr_, size);
        cairo_text_extents_t e;
        cairo_text_extents(cr_, text.c_str(), &e);
        cairo_move_to(cr_, right ? x - e.x_advance : x, y);
        cairo_show_text(cr_, text.c_str());
    }
    void Frame(const PlotPanel& p, const std::string& title) {
        cairo_set_source_rgb(cr_, 1, 1, 1);
        cairo_rectangle(cr_, kPlotLeft, p.top, X(seconds_) - kPlotLeft, p.height);
        // Keeps the rectangle as the current path, so that the stroke below can outline it.
        cairo_fill_preserve(cr_);
        cairo_set_source_rgb(cr_, 0.55, 0.55, 0.55);
        cairo_set_line_width(cr_, 1);
        cairo_stroke(cr_);
        cairo_set_source_rgb(cr_, 0.1, 0.1, 0.1);
        Text(kPlotLeft, p.top - 8, title, 15);
    }
    // Min/max of the samples under each pixel column, between -1 and 1.
    void Wave(const PlotPanel& p, const std::vector<float>& x, double r, double g, double b) {
        const double mid = p.top + p.height / 2, half = p.height / 2 - 2;
        const int columns = int(X(seconds_) - kPlotLeft);
        cairo_set_source_rgb(cr_, r, g, b);
        cairo_set_line_width(cr_, 1);
        for (int c = 0; c < columns; ++c) {
            // Each column covers its share of the time span: at 10 s, 480000 samples over 1480
            // columns make about 324 for each.
            const auto a = std::size_t(double(c) / columns * seconds_ * kPlotRate);
            const auto e = std::min(x.size(), std::size_t(double(c + 1) / columns * seconds_ * kPlotRate));
            // Skips columns past the end of the shorter recording, and those that hold no sample
            // in a very short plot; minmax_element would otherwise return an end iterator to be
            // dereferenced.
            if (a >= e) continue;
            const auto [lo, hi] = std::minmax_element(x.begin() + a, x.begin() + e);
            // The half pixel added at both ends gives a flat signal, where hi equals lo, a line
            // one pixel high instead of none. Clamping keeps samples beyond full scale inside the
            // panel.
            cairo_move_to(cr_, kPlotLeft + c + 0.5, mid - std::clamp(double(*hi), -1.0, 1.0) * half - 0.5);
            cairo_line_to(cr_, kPlotLeft + c + 0.5, mid - std::clamp(double(*lo), -1.0, 1.0) * half + 0.5);
        }
        cairo_stroke(cr_);
    }
    void Levels(const PlotPanel& p, const std::vector<double>& levels, double r, double g, double b) {
        cairo_set_source_rgb(cr_, r, g, b);
        cairo_set_line_width(cr_, 1.5);
        // Draws a staircase: each window is a horizontal piece, joined to the next by a vertical
        // one. A level of -20 dB lies 20 / 80, a quarter of the height, below the top.
        for (std::size_t i = 0; i < levels.size(); ++i) {
            const double x0 = X(double(i) / 50), x1 = X(double(i + 1) / 50);
            const double y = p.top + (levels[i] / kPlotFloorDb) * p.height;
            if (i == 0) cairo_move_to(cr_, x0, y);
            else cairo_line_to(cr_, x0, y);
            cairo_line_to(cr_, x1, y);
        }
        cairo_stroke(cr_);
    }
    void LevelScale(const PlotPanel& p) {
        cairo_set_line_width(cr_, 1);
        // Gives lines at 0, -20, -40, -60 and -80 dB. They are drawn before the level curves so
        // that the curves stay on top.
        for (double db = 0; db >= kPlotFloorDb; db -= 20) {
            const double y = p.top + db / kPlotFloorDb * p.height;
            cairo_set_source_rgb(cr_, 0.88, 0.88, 0.88);
            cairo_move_to(cr_, kPlotLeft, y);
            cairo_line_to(cr_, X(seconds_), y);
            cairo_stroke(cr_);
            cairo_set_source_rgb(cr_, 0.2, 0.2, 0.2);
            Text(kPlotLeft - 8, y + 5, std::to_string(int(db)) + " dB", 12, true);
        }
    }
    void TimeAxis(double y) {
        // Widens the label spacing with the length: a 3 s plot is labelled every 0.5 s with one
        // decimal, a 12 s plot every second, a 90 s plot every 10 s.
        const double step = seconds_ > 60 ? 10 : seconds_ > 20 ? 5 : seconds_ > 5 ? 1 : 0.5;
        cairo_set_source_rgb(cr_, 0.2, 0.2, 0.2);
        for (double s = 0; s <= seconds_ + 1e-9; s += step) {
            char label[32];
            std::snprintf(label, sizeof label, step < 1 ? "%.1f" : "%.0f", s);
            Text(X(s) - 8, y + 18, label, 12);
        }
        Text(X(seconds_), y + 38, "time (s)", 13, true);
    }
    void Marks(const std::vector<PlotMark>& marks, double top, double bottom) {
        for (const PlotMark& m : marks) {
            // A mark later than the longer recording would fall to the right of the panels.
            if (m.seconds > seconds_) continue;
            const double x = X(m.seconds);
            if (m.key) {
                cairo_set_source_rgba(cr_, 0.95, 0.5, 0.0, 0.55);
                cairo_set_line_width(cr_, 1.5);
                cairo_set_dash(cr_, nullptr, 0, 0);
            } else {
                cairo_set_source_rgba(cr_, 0.1, 0.35, 0.85, 0.9);
                cairo_set_line_width(cr_, 2);
                const double dash[] = {6, 4};
                cairo_set_dash(cr_, dash, 2, 0);
            }
            cairo_move_to(cr_, x, top);
            cairo_line_to(cr_, x, bottom);
            cairo_stroke(cr_);
            // The dash pattern stays in the context, so it is cleared to keep later lines solid.
            cairo_set_dash(cr_, nullptr, 0, 0);
            if (!m.key && !m.text.empty()) Text(x + 4, top + 14, m.text, 13);
        }
    }

private:
    cairo_t* cr_;
    double seconds_;
};

int RunAudioPlot(const Arguments& args, std::ostream& out, std::ostream& err) {
    std::vector<std::string> files;
    std::optional<std::string> marks_path;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // The option may stand anywhere among the files, and a later one replaces an earlier one.
        if (args[i] == "--marks" && i + 1 < args.size()) marks_path = args[++i];
        else files.push_back(args[i]);
    }
    if (files.size() != 3) {
        err << "usage: soundry-sim audio plot IN.wav OUT.wav [--marks FILE] PLOT.png\n";
        return kUsageError;
    }
    std::string error;
    const auto in = ReadFirstChannel(files[0], error);
    const auto recorded = in ? ReadFirstChannel(files[1], error) : std::nullopt;
    // Each step runs only if the one before succeeded, so error holds the first failure, and a set
    // marks value implies that in and recorded are set too. Without --marks an empty list stands
    // in, which differs from the nullopt of a failure.
    const auto marks = !recorded ? std::nullopt : marks_path ? ReadMarks(*marks_path, error) : std::vector<PlotMark>{};
    if (!marks) {
        err << "soundry-sim audio plot: " << error << "\n";
        return 1;
    }
    // The longer of the two sets the time axis, so neither is cut off.
    const double seconds = double(std::max(in->size(), recorded->size())) / kPlotRate;

    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, kPlotWidth, kPlotHeight), &cairo_surface_destroy);
    std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cr(cairo_create(surface.get()), &cairo_destroy);
    cairo_select_font_face(cr.get(), "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_source_rgb(cr.get(), 0.96, 0.96, 0.97);
    cairo_paint(cr.get());

    PlotCanvas canvas(cr.get(), seconds);
    // 900 - 40 - 50 - 2 * 34 = 742 pixels are left for the panels: 185.5 for each wave and 371 for
    // the levels. The last panel ends at 850, leaving the bottom margin to the time axis.
    const double inner = kPlotHeight - kPlotTop - kPlotBottom - 2 * kPlotGap;
    const PlotPanel wave_in{kPlotTop, inner * 0.25}, wave_out{wave_in.top + wave_in.height + kPlotGap, inner * 0.25},
        level{wave_out.top + wave_out.height + kPlotGap, inner * 0.5};
    canvas.Frame(wave_in, "microphone input: " + files[0]);
    canvas.Wave(wave_in, *in, 0.25, 0.25, 0.3);
    canvas.Frame(wave_out, "recorded: " + files[1]);
    canvas.Wave(wave_out, *recorded, 0.0, 0.45, 0.3);
    canvas.Frame(level, "level per 20 ms window (dBFS): input grey, recorded green; keystrokes orange, actions blue");
    canvas.LevelScale(level);
    canvas.Levels(level, WindowLevels(*in), 0.55, 0.55, 0.6);
    canvas.Levels(level, WindowLevels(*recorded), 0.0, 0.55, 0.3);
    // Drawn after the curves, and from the top of the first panel to the bottom of the last, so
    // one line marks the same moment in all three.
    canvas.Marks(*marks, wave_in.top, level.top + level.height);
    canvas.TimeAxis(level.top + level.height);

    cairo_surface_flush(surface.get());
    // Only stored here and judged after the clean-up, so that a failed write releases everything
    // as well.
    const cairo_status_t written = cairo_surface_write_to_png(surface.get(), files[2].c_str());
    // The font caches go with the picture: this command is the process's only drawing.
    cr.reset();
    // cairo_debug_reset_static_data needs all cairo objects gone, hence the explicit resets,
    // context first, instead of leaving them to the end of the scope. FcFini follows once cairo
    // has let go of its fonts.
    surface.reset();
    cairo_debug_reset_static_data();
    FcFini();
    if (written != CAIRO_STATUS_SUCCESS) {
        err << "soundry-sim audio plot: " << files[2] << ": cannot be written\n";
        return 1;
    }
    out << files[2] << ": " << kPlotWidth << "x" << kPlotHeight << ", " << seconds << " s, " << marks->size()
        << " marks\n";
    return 0;
}

}  // namespace

// audio.cpp declares this function itself, without a shared header, so a change of its parameters
// must be made there too or the program will not link.
int run_audio_plot(const Arguments& args, std::ostream& out, std::ostream& err) { return RunAudioPlot(args, out, err); }

}  // namespace sim
