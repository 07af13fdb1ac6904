/*
 * Measures, wraps and trims UTF-8 text for layout and drawing, and manages the shutdown of cairo
 * and fontconfig. All widths come from one shared Metrics object, which measures each character
 * once per weight at a large reference size; callers scale the result to the size they need. The
 * object is created on first use, after check_font has confirmed the font. Its character caches
 * are guarded by a lock that the public functions take. At exit the registered release callbacks
 * run before the libraries drop their own data.
 */
#include "text.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <stdexcept>
#include <unordered_map>

#include "xaml/render.h"

namespace soundry::xaml {

// The lookup runs once, but its outcome is kept, so each call throws again while the font is
// missing. Throwing inside call_once would instead leave the flag unset and repeat the search.
void check_font() {
    static std::once_flag once;
    static std::string failure;
    std::call_once(once, [] {
        FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(detail::kFontFamily));
        FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
        FcDefaultSubstitute(pattern);
        FcResult result = FcResultNoMatch;
        FcPattern* match = FcFontMatch(nullptr, pattern, &result);
        FcChar8* family = nullptr;
        // Fontconfig answers with the nearest font it has, so a match alone proves nothing; the
        // family name has to be equal. That name belongs to the match, which is why it is compared
        // before the match is destroyed.
        bool found = match && FcPatternGetString(match, FC_FAMILY, 0, &family) == FcResultMatch &&
                     std::string_view(reinterpret_cast<const char*>(family)) == detail::kFontFamily;
        if (match) FcPatternDestroy(match);
        FcPatternDestroy(pattern);
        if (!found)
            failure = std::string("the font ") + detail::kFontFamily +
                      " is not installed (Debian package fonts-ipafont-gothic; scripts/setup installs it)";
    });
    if (!failure.empty()) throw std::runtime_error(failure);
}

namespace detail {

namespace {
// Freed by release_all itself, so that no static destructor runs before it.
std::vector<void (*)()>*& releases() {
    static std::vector<void (*)()>* list = new std::vector<void (*)()>;
    return list;
}
void release_all() {
    // Taking the pointer out leaves null behind, which tells at_cairo_exit that it is too late to
    // register.
    auto* list = std::exchange(releases(), nullptr);
    // The latest registration is released first.
    for (auto it = list->rbegin(); it != list->rend(); ++it) (*it)();
    delete list;
    // Comes after the callbacks, since cairo expects its fonts and surfaces to be gone by then.
    // Fontconfig follows last because cairo's font data uses it.
    cairo_debug_reset_static_data();
    FcFini();
}
}  // namespace

void at_cairo_exit(void (*release)()) {
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(&release_all); });
    // Once release_all has started, a new callback is dropped and will not run.
    if (releases()) releases()->push_back(release);
}

namespace {

// Advances are measured at this size and divided by it, which gives widths for size 1.
constexpr double kReference = 1000;

// Holds a regular font at index 0 and a bold one at index 1, with the advances already measured
// for each. The tiny surface exists only because cairo needs a context to select a font.
struct Metrics {
    cairo_surface_t* surface = nullptr;
    cairo_t* cr = nullptr;
    cairo_scaled_font_t* fonts[2] = {nullptr, nullptr};
    double ascent = 0, height = 0;
    std::unordered_map<char32_t, double> advances[2];
    double ascii[2][128];  // the same for the first 128 code points (negative: not yet known)
    std::mutex lock;

    Metrics() {
        std::fill(&ascii[0][0], &ascii[0][0] + 2 * 128, -1.0);
        // Throws before any cairo object is created, so a missing font leaves nothing to release.
        check_font();
        surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
        cr = cairo_create(surface);
        cairo_font_options_t* options = cairo_font_options_create();
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
        cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
        for (int bold = 0; bold < 2; ++bold) {
            cairo_select_font_face(cr, kFontFamily, CAIRO_FONT_SLANT_NORMAL,
                                   bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
            cairo_set_font_size(cr, kReference);
            cairo_set_font_options(cr, options);
            // Cairo lends this font to the caller and the next round replaces it in the context,
            // so a reference of its own is needed.
            fonts[bold] = cairo_scaled_font_reference(cairo_get_scaled_font(cr));
        }
        cairo_font_options_destroy(options);
        cairo_font_extents_t extents;
        // The regular font's height and ascent serve bold text as well, so both weights share one
        // line grid.
        cairo_scaled_font_extents(fonts[0], &extents);
        ascent = extents.ascent / kReference;
        height = (extents.ascent + extents.descent) / kReference;
    }
    // The caller must hold the lock, since a miss writes to the cache.
    double advance(char32_t c, bool bold) {
        if (c < 128) {
            double& known = ascii[bold ? 1 : 0][c];
            if (known < 0) known = measure(c, bold);
            return known;
        }
        auto& cache = advances[bold ? 1 : 0];
        if (auto it = cache.find(c); it != cache.end()) return it->second;
        const double a = measure(c, bold);
        cache.emplace(c, a);
        return a;
    }
    // Encodes the character as UTF-8 because cairo takes text in that form: U+2026 becomes E2 80
    // A6. The zeroed fifth byte ends even the longest sequence.
    double measure(char32_t c, bool bold) {
        char buffer[5] = {};
        int n = 0;
        if (c < 0x80) buffer[n++] = static_cast<char>(c);
        else if (c < 0x800) {
            buffer[n++] = static_cast<char>(0xC0 | (c >> 6));
            buffer[n++] = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            buffer[n++] = static_cast<char>(0xE0 | (c >> 12));
            buffer[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            buffer[n++] = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            buffer[n++] = static_cast<char>(0xF0 | (c >> 18));
            buffer[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            buffer[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            buffer[n++] = static_cast<char>(0x80 | (c & 0x3F));
        }
        cairo_text_extents_t extents;
        cairo_scaled_font_text_extents(fonts[bold ? 1 : 0], buffer, &extents);
        return extents.x_advance / kReference;
    }
};

Metrics*& metrics_instance() {
    static Metrics* m = nullptr;
    return m;
}

Metrics& metrics() {
    static std::once_flag once;
    // If the constructor throws, call_once counts as not done and the next call tries again.
    std::call_once(once, [] {
        metrics_instance() = new Metrics;
        at_cairo_exit([] {
            Metrics* m = std::exchange(metrics_instance(), nullptr);
            for (auto* f : m->fonts) cairo_scaled_font_destroy(f);
            cairo_destroy(m->cr);
            cairo_surface_destroy(m->surface);
            delete m;
        });
    });
    return *metrics_instance();
}

}  // namespace

// Needs pos < s.size() and always advances by at least one byte, so loops over broken text still
// end. A malformed sequence gives U+FFFD, and the byte that broke it is left to be decoded on its
// own.
char32_t next_code_point(std::string_view s, std::size_t& pos) {
    const auto b = static_cast<unsigned char>(s[pos++]);
    if (b < 0x80) return b;
    int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : -1;
    if (extra < 0 || pos + extra > s.size()) return 0xFFFD;
    // Keeps the payload bits of the lead byte: five for a two-byte sequence, four for three bytes,
    // three for four.
    char32_t c = b & (0x3F >> extra);
    for (int i = 0; i < extra; ++i) {
        const auto n = static_cast<unsigned char>(s[pos]);
        if ((n & 0xC0) != 0x80) return 0xFFFD;
        c = (c << 6) | (n & 0x3F);
        ++pos;
    }
    return c;
}

double text_width(std::string_view utf8, double size, bool bold) {
    auto& m = metrics();
    std::lock_guard lock(m.lock);
    double width = 0;
    for (std::size_t pos = 0; pos < utf8.size();) width += m.advance(next_code_point(utf8, pos), bold);
    return width * size;
}

double line_height(double size) { return std::max(metrics().height, kLineSpacing) * size; }
double ascent(double size) {
    auto& m = metrics();
    // When the line spacing exceeds the font's height, half of the surplus goes above the glyphs.
    // With a height of 1, a spacing of 1.2 and size 10, the baseline moves down by 1.
    return (std::max(m.height, kLineSpacing) - m.height) / 2 * size + m.ascent * size;
}

// Breaks at the last space that fits, or before the current character when the line has none, as
// in Japanese text. The result has at least one line, even for empty text. The lock is not
// recursive, so advances are read directly and not through text_width.
std::vector<std::string> wrap_text(std::string_view text, double size, bool bold, double width) {
    std::vector<std::string> lines;
    auto& m = metrics();
    std::lock_guard lock(m.lock);
    std::size_t line_start = 0, last_break = std::string::npos, pos = 0;
    double line_width = 0, width_at_break = 0;
    while (pos < text.size()) {
        const std::size_t at = pos;
        const char32_t c = next_code_point(text, pos);
        if (c == '\n') {
            lines.emplace_back(text.substr(line_start, at - line_start));
            line_start = pos;
            last_break = std::string::npos;
            line_width = 0;
            continue;
        }
        const double a = m.advance(c, bold) * size;
        if (c == ' ') {
            last_break = at;
            width_at_break = line_width;
        }
        // A space never starts a new line by itself; it may hang over the edge. The test on at
        // keeps at least one character on each line however narrow the width, so the loop cannot
        // produce empty lines forever.
        if (line_width + a > width && at > line_start && c != ' ') {
            if (last_break != std::string::npos && last_break > line_start) {
                lines.emplace_back(text.substr(line_start, last_break - line_start));
                line_start = last_break + 1;
                // What follows the space moves to the new line. If 40 units preceded a space of 5
                // and the line had reached 75, the new line starts with 30.
                line_width -= width_at_break + m.advance(' ', bold) * size;
            } else {
                lines.emplace_back(text.substr(line_start, at - line_start));
                line_start = at;
                line_width = 0;
            }
            last_break = std::string::npos;
        }
        line_width += a;
    }
    lines.emplace_back(text.substr(line_start));
    return lines;
}

// Returns the text unchanged if it fits. Otherwise it is cut between characters, and spaces before
// the cut are dropped so that the ellipsis follows a word directly.
std::string trim_to_width(std::string_view text, double size, bool bold, double width) {
    static constexpr std::string_view kEllipsis = "\u2026";
    auto& m = metrics();
    std::lock_guard lock(m.lock);
    double whole = 0;
    for (std::size_t pos = 0; pos < text.size();) whole += m.advance(next_code_point(text, pos), bold) * size;
    if (whole <= width) return std::string(text);
    // The longest beginning that leaves room for the ellipsis (nothing but the ellipsis when none does).
    const double room = width - m.advance(U'\u2026', bold) * size;
    std::size_t end = 0;
    double used = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const double a = m.advance(next_code_point(text, pos), bold) * size;
        if (used + a > room) break;
        used += a;
        // Moved only after a character has fitted, so the cut never lands inside a UTF-8 sequence.
        end = pos;
    }
    std::string_view kept = text.substr(0, end);
    while (!kept.empty() && kept.back() == ' ') kept.remove_suffix(1);
    return std::string(kept) + std::string(kEllipsis);
}

}  // namespace detail
}  // namespace soundry::xaml
