// Text metrics of the one font (IPA P Gothic, proportional): advances per character, cached; lines wrapped at a
// width. Layout and drawing use the same numbers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace soundry::xaml::detail {

inline constexpr const char* kFontFamily = "IPAPGothic";
// A line is this many times the font size high (the glyphs sit in its middle).
inline constexpr double kLineSpacing = 1.3;

double text_width(std::string_view utf8, double size, bool bold);
double line_height(double size);
double ascent(double size);
// The text cut into lines no wider than `width` (at spaces, or between any two characters
// of a word too long for a line, as Japanese text breaks).
std::vector<std::string> wrap_text(std::string_view utf8, double size, bool bold, double width);
// The text as it is when it fits in `width`, else its longest beginning that fits with "…" after it.
std::string trim_to_width(std::string_view utf8, double size, bool bold, double width);
// Runs `release` when the process ends, before cairo's and fontconfig's own caches are freed
// (so that a leak checker sees nothing left behind).
void at_cairo_exit(void (*release)());

// Next code point of UTF-8 text (bad bytes read as U+FFFD).
char32_t next_code_point(std::string_view text, std::size_t& pos);

}  // namespace soundry::xaml::detail
