// Text values, the object base and transforms.
#include <charconv>
#include <cstdio>

#include "util.h"

namespace soundry::xaml {

// Turns attribute text into typed values and back, and gives objects access to their properties by
// name. The parsers trim blanks and throw PropertyValueError on text they can't read, so a bad
// value is reported and not replaced by a default. SetValue and GetValue pass the name to
// set_property and get_property; an answer of false or nullopt means the object has no such
// property and becomes UnknownPropertyError. TranslateTransform shows the whole path: text goes
// through parse_double to set_number, then to X or Y, which tells the owner.
bool NullableBool::Value() const {
    if (!value_) throw winrt::hresult_invalid_operation(u"Nullable object must have a value.");
    return *value_;
}

namespace {

// Returns a view into the caller's text, so the result lives only as long as that text. A string
// of nothing but blanks comes back empty, which callers have to handle themselves.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Compares ASCII letters without regard to case. The cast to unsigned char is needed because
// std::tolower is undefined for the negative values a plain char can hold with UTF-8 bytes.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

struct NamedColor {
    std::string_view name;
    std::uint32_t argb;
};
// Each value has alpha in its top byte, then red, green and blue. Some colours appear under two
// names (Gray and Grey, Cyan and Aqua, Magenta and Fuchsia), and parse_color returns the first
// name that matches.
constexpr NamedColor kColors[] = {
    {"Transparent", 0x00FFFFFF}, {"Black", 0xFF000000},     {"White", 0xFFFFFFFF},    {"Red", 0xFFFF0000},
    {"Green", 0xFF008000},       {"Lime", 0xFF00FF00},      {"Blue", 0xFF0000FF},     {"Yellow", 0xFFFFFF00},
    {"Gray", 0xFF808080},        {"Grey", 0xFF808080},      {"DarkGray", 0xFFA9A9A9}, {"LightGray", 0xFFD3D3D3},
    {"Silver", 0xFFC0C0C0},      {"Orange", 0xFFFFA500},    {"Purple", 0xFF800080},   {"Cyan", 0xFF00FFFF},
    {"Magenta", 0xFFFF00FF},     {"Navy", 0xFF000080},      {"Maroon", 0xFF800000},   {"Olive", 0xFF808000},
    {"Teal", 0xFF008080},        {"Brown", 0xFFA52A2A},     {"Pink", 0xFFFFC0CB},     {"Gold", 0xFFFFD700},
    {"DimGray", 0xFF696969},     {"WhiteSmoke", 0xFFF5F5F5}, {"DarkBlue", 0xFF00008B}, {"DarkRed", 0xFF8B0000},
    {"DarkGreen", 0xFF006400},   {"SkyBlue", 0xFF87CEEB},   {"Aqua", 0xFF00FFFF},     {"Fuchsia", 0xFFFF00FF},
};

}  // namespace

Color parse_color(std::string_view text) {
    text = trim(text);
    auto from = [](std::uint32_t argb) {
        return Color{static_cast<std::uint8_t>(argb >> 24), static_cast<std::uint8_t>(argb >> 16),
                     static_cast<std::uint8_t>(argb >> 8), static_cast<std::uint8_t>(argb)};
    };
    // A leading # decides the form for good: when the digits are bad, the text is never tried as a
    // colour name.
    if (!text.empty() && text[0] == '#') {
        std::uint32_t v = 0;
        const auto digits = text.substr(1);
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 16);
        // The end check refuses trailing characters: "#12345G" stops at the G. Other lengths, such
        // as the three digits of "#F00", fall through to the throw.
        if (ec == std::errc() && end == digits.data() + digits.size()) {
            // Six digits carry no alpha, so the colour is made opaque: "#102030" becomes
            // 0xFF102030.
            if (digits.size() == 6) return from(0xFF000000u | v);
            if (digits.size() == 8) return from(v);
        }
        throw PropertyValueError("\"" + std::string(text) + "\" is no colour (#RRGGBB or #AARRGGBB)");
    }
    for (auto const& c : kColors)
        if (iequals(c.name, text)) return from(c.argb);
    throw PropertyValueError("\"" + std::string(text) + "\" is no colour name");
}

double parse_double(std::string_view text) {
    text = trim(text);
    // Most values in markup are small whole numbers: read those directly.
    if (const bool negative = !text.empty() && text[0] == '-'; text.size() - negative - 1 < 9) {
        // At most nine digits get here, so the largest value, 999999999, fits in 32 bits. For
        // empty text or a lone "-" the unsigned subtraction above wraps to a huge number, which
        // skips this branch.
        std::uint32_t v = 0;
        std::size_t i = negative;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') v = v * 10 + static_cast<std::uint32_t>(text[i++] - '0');
        // Only text that was digits to its end is answered here. "12.5" stops at the point with i
        // at 2 of 4 and goes on to the general path.
        if (i == text.size()) return negative ? -static_cast<double>(v) : static_cast<double>(v);
    }
    if (text == "Auto" || text == "NaN") return kAuto;
    if (text == "Infinity") return kInfinity;
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars also understands spellings such as "inf" and "nan"; the isfinite test refuses
    // them, so the special values come only from the exact words above. The end check refuses
    // units, as in "12px".
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v))
        throw PropertyValueError("\"" + std::string(text) + "\" is no number");
    return v;
}

Thickness parse_thickness(std::string_view text) {
    std::vector<double> parts;
    std::size_t start = 0;
    while (true) {
        // A comma and a space both separate, so "1, 2" yields "1", an empty piece and "2". Empty
        // pieces are dropped below, which leaves two numbers.
        const auto comma = text.find_first_of(", ", start);
        const auto piece = trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (!piece.empty()) {
            const double v = parse_double(piece);
            // parse_double accepts "Auto", which has no meaning for a side, so it is refused here.
            if (std::isnan(v)) throw PropertyValueError("\"" + std::string(text) + "\" is no thickness");
            parts.push_back(v);
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    if (parts.size() == 1) return {parts[0], parts[0], parts[0], parts[0]};
    // Two numbers are horizontal, then vertical: "4,8" gives left 4, top 8, right 4, bottom 8.
    if (parts.size() == 2) return {parts[0], parts[1], parts[0], parts[1]};
    if (parts.size() == 4) return {parts[0], parts[1], parts[2], parts[3]};
    throw PropertyValueError("\"" + std::string(text) + "\" is no thickness (1, 2 or 4 numbers)");
}

bool parse_bool(std::string_view text) {
    text = trim(text);
    if (iequals(text, "True")) return true;
    if (iequals(text, "False")) return false;
    throw PropertyValueError("\"" + std::string(text) + "\" is neither True nor False");
}

winrt::Windows::Foundation::TimeSpan parse_time(std::string_view text) {
    text = trim(text);
    double parts[3] = {0, 0, 0};
    int count = 0;
    std::size_t start = 0;
    while (count < 3) {
        const auto colon = text.find(':', start);
        const auto piece = text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
        double v = 0;
        auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
        // from_chars skips no blanks, so "0: 1:30" is refused. Minutes and seconds have no upper
        // limit: "0:90:0" is an hour and a half.
        if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size() || v < 0)
            throw PropertyValueError("\"" + std::string(text) + "\" is no time (h:m:s)");
        parts[count++] = v;
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    // Fewer than three parts are refused, since "1:30" could be read as hours and minutes or as
    // minutes and seconds.
    if (count != 3) throw PropertyValueError("\"" + std::string(text) + "\" is no time (h:m:s)");
    const double seconds = parts[0] * 3600 + parts[1] * 60 + parts[2];
    // A TimeSpan counts 100-nanosecond ticks, ten million to the second: "0:0:0.5" becomes
    // 5000000. Rounding keeps a fraction that binary can't hold exactly from losing a tick.
    return winrt::Windows::Foundation::TimeSpan(static_cast<std::int64_t>(std::llround(seconds * 1e7)));
}

GridLength parse_grid_length(std::string_view text) {
    text = trim(text);
    if (text == "Auto") return {GridLength::Unit::Auto, 0};
    if (!text.empty() && text.back() == '*') {
        const auto n = text.substr(0, text.size() - 1);
        // A bare "*" weighs 1, and "2*" weighs 2.
        return {GridLength::Unit::Star, n.empty() ? 1.0 : parse_double(n)};
    }
    const double v = parse_double(text);
    // "Auto" was answered above, but "NaN" still comes through parse_double as a value and has to
    // be stopped here.
    if (std::isnan(v) || v < 0) throw PropertyValueError("\"" + std::string(text) + "\" is no grid length");
    return {GridLength::Unit::Pixel, v};
}

namespace detail {

std::string format_number(double v) {
    // NaN stands for an automatic size and is written as the word parse_double reads back.
    if (std::isnan(v)) return "Auto";
    if (std::isinf(v)) return "Infinity";
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.2f", v);
    std::string s = buffer;
    while (s.back() == '0') s.pop_back();
    // Removing zeros stops at the point, which then goes too: "100.00" becomes "100." and then
    // "100", while "1.50" becomes "1.5".
    if (s.back() == '.') s.pop_back();
    // Small negative numbers round to a signed zero: -0.001 prints as "-0.00", is cut to "-0" and
    // ends as "0".
    if (s == "-0") s = "0";
    return s;
}

std::string format_color(Color c) {
    char buffer[16];
    // Alpha comes first, as in the eight-digit form parse_color reads, so the text can be parsed
    // again.
    std::snprintf(buffer, sizeof buffer, "#%02X%02X%02X%02X", c.A, c.R, c.G, c.B);
    return buffer;
}

std::string format_thickness(Thickness t) {
    return format_number(t.Left) + "," + format_number(t.Top) + "," + format_number(t.Right) + "," + format_number(t.Bottom);
}

}  // namespace detail

// ---- DependencyObject --------------------------------------------------------------------
hstring DependencyObject::runtime_class_name() const {
    const auto name = class_name();
    // Names that match none of the groups below keep this namespace. The Animation group is
    // matched by substring, so "DoubleAnimation" needs no entry of its own.
    std::string ns = "Windows.UI.Xaml.Controls.";
    if (name == "Grid" || name == "Canvas" || name == "StackPanel" || name == "Border" || name == "Viewbox" ||
        name == "Image" || name == "TextBlock" || name == "ScrollViewer" || name == "Page" || name == "Frame" ||
        name == "RowDefinition" || name == "ColumnDefinition")
        ns = "Windows.UI.Xaml.Controls.";
    else if (name == "TranslateTransform")
        ns = "Windows.UI.Xaml.Media.";
    else if (name.find("Animation") != std::string_view::npos || name == "Storyboard" || name == "DiscreteObjectKeyFrame")
        ns = "Windows.UI.Xaml.Media.Animation.";
    else if (name == "VisualState" || name == "VisualStateGroup" || name == "Setter")
        ns = "Windows.UI.Xaml.";
    else if (name == "ToggleButton" || name == "ButtonBase")
        ns = "Windows.UI.Xaml.Controls.Primitives.";
    return winrt::to_hstring(ns + std::string(name));
}

// A false from set_property means an unknown name; a known name with bad text throws
// PropertyValueError from the parser instead. Overrides must keep the two apart.
void DependencyObject::SetValue(std::string_view property, std::string_view text) {
    if (!set_property(property, text))
        throw UnknownPropertyError(std::string(class_name()) + " has no property " + std::string(property));
}

std::string DependencyObject::GetValue(std::string_view property) const {
    auto v = get_property(property);
    if (!v) throw UnknownPropertyError(std::string(class_name()) + " has no readable property " + std::string(property));
    return *v;
}

// The base knows no properties and takes no children. Types that override these return the same
// false or nullopt for names they don't know.
bool DependencyObject::set_number(std::string_view, double) { return false; }
std::optional<double> DependencyObject::get_number(std::string_view) const { return std::nullopt; }
bool DependencyObject::add_child(std::string_view, std::shared_ptr<DependencyObject>) { return false; }
bool DependencyObject::set_property(std::string_view, std::string_view) { return false; }
std::optional<std::string> DependencyObject::get_property(std::string_view) const { return std::nullopt; }

// ---- TranslateTransform ------------------------------------------------------------------
void TranslateTransform::X(double v) {
    x_ = v;
    // The owner is held weakly, so a transform doesn't keep its element alive, and one without an
    // owner just stores the number. It is told after the store, so that it reads the new value.
    if (auto o = owner.lock()) o->changed();
}
void TranslateTransform::Y(double v) {
    y_ = v;
    if (auto o = owner.lock()) o->changed();
}
bool TranslateTransform::set_number(std::string_view p, double v) {
    // Goes through the setters and not straight to the fields, so that the owner hears of the
    // change.
    if (p == "X") X(v);
    else if (p == "Y") Y(v);
    else return false;
    return true;
}
std::optional<double> TranslateTransform::get_number(std::string_view p) const {
    if (p == "X") return x_;
    if (p == "Y") return y_;
    return std::nullopt;
}
bool TranslateTransform::set_property(std::string_view name, std::string_view value) {
    // Bad text throws in parse_double before the old value is touched.
    if (name == "X" || name == "Y") return set_number(name, parse_double(value));
    return false;
}
std::optional<std::string> TranslateTransform::get_property(std::string_view name) const {
    if (auto v = get_number(name)) return detail::format_number(*v);
    return std::nullopt;
}

}  // namespace soundry::xaml
