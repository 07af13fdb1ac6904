// Reader of the noise-cancel parameter text (.par) files.
//
// A .par file is a list of lines "key = value"; every lookup opens the file, scans it from the
// first line for the first line that begins with the key, and closes it again. Messages go to
// standard output; callers see only the result codes.
//
// Result conventions: the value readers (par_read_*) return 1 when the key was found and 0
// otherwise; the path readers and the table loader return 0 on success and 1 on failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace soundry::dsp {

// Size of one binary filter table referenced from a .par file.
inline constexpr std::size_t kParTableBytes = 3072;

// Number token: the first run of digits, '+', '-' and '.' after the '='.
int par_read_number(const std::string& path, const std::string& key, std::string& token);
// Word: runs to the next blank, tab or comma; a word that ends the line keeps its line break.
int par_read_word(const std::string& path, const std::string& key, std::string& word);
// Double-quoted text, optionally followed by a '#' comment.
int par_read_quoted(const std::string& path, const std::string& key, std::string& text);
// Everything after the first '=' of the first line that begins with key (a plain prefix test).
// Leaves text untouched on failure.
int par_read_raw(const std::string& path, const std::string& key, std::string& text);
// As par_read_raw, printing nothing.
int par_read_raw_quiet(const std::string& path, const std::string& key, std::string& text);

// value as a signed 16-bit (32-bit) integer: truncated toward zero, clipped with a message.
std::int16_t par_clip_short(double value, const std::string& key);
std::int32_t par_clip_long(double value, const std::string& key);
// The shift k (0..16) for which 1 - 2^-k is nearest to coef.
std::uint16_t par_coef_to_shift(double coef, const std::string& key);

// Path-valued keys; a leading '~' stands for $HOME. 0 on success, 1 on failure.
int par_read_path(const std::string& path, const std::string& key, std::string& out);
int par_read_quoted_path(const std::string& path, const std::string& key, std::string& out);
int par_read_path_quiet(const std::string& path, const std::string& key, std::string& out);

// Loads the first 3072 bytes of the table file named by key; a name without '~' is relative to
// the folder of the .par file. 0 when all bytes were read, 1 otherwise.
int par_load_table(std::span<std::byte, kParTableBytes> table, const std::string& par_path,
                   const std::string& key);

namespace par_detail {
// Decimal conversion of a token or raw text: leading blanks, optional sign, digits, point,
// digits (no exponent). Converts as far as the text forms a number; a lone sign gives 0.
double to_decimal(const std::string& text);
// Integer conversion: leading blanks, optional sign, digits; saturates at the 64-bit range.
std::int64_t to_integer(const std::string& text);
// Expands a leading '~' with $HOME; false (after the message) when HOME is not set.
bool expand_home(std::string& value);
// Removes one trailing line break.
void strip_line_break(std::string& value);
// Formats pattern with one integer: the first "%d" becomes the number and "%%" becomes '%'.
std::string format_index(const std::string& pattern, int index);
// Prints "fmt" with one text argument in place of "%s" to standard output.
void say(const char* fmt, const std::string& arg);
}  // namespace par_detail

}  // namespace soundry::dsp
