/*
 * Finds one key at a time in a text file of "key = value" lines and returns its value as text, as
 * a path or as the bytes of a table file it names. LineReader supplies the lines, lookup matches
 * the key, extract cuts out the value and read_value reports failures on stdout; the raw readers
 * skip lookup and take all that follows the '='. Each call opens the file afresh and stops at the
 * first line that decides the result, so nothing is cached between calls. The text readers return
 * 1 for success, while the path readers and the table loader return 0.
 */
#include "par_reader.h"

#include <ext/stdio_filebuf.h>

#include "common/regular_file.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

#include "par_convert.h"

namespace soundry::dsp {
namespace par_detail {

// fmt must hold exactly one %s. Text from the file goes in as arg, not as the format, so a percent
// sign in it prints as it is. The flush makes the message appear at once even when stdout is a
// pipe.
void say(const char* fmt, const std::string& arg) {
    std::printf(fmt, arg.c_str());
    std::fflush(stdout);
}

// Collects sign, digits and one decimal point by hand, so strtod sees no exponent, hex, "inf" or
// "nan": "1.5e3" gives 1.5. Text without a digit, such as "-." or "--5", gives 0.
double to_decimal(const std::string& text) {
    std::size_t p = text.find_first_not_of(" \t\n\r\f\v");
    if (p == std::string::npos) return 0.0;
    std::string number;
    if (text[p] == '+' || text[p] == '-') number += text[p++];
    bool digits = false;
    while (p < text.size() && text[p] >= '0' && text[p] <= '9') number += text[p++], digits = true;
    if (p < text.size() && text[p] == '.') {
        number += text[p++];
        while (p < text.size() && text[p] >= '0' && text[p] <= '9')
            number += text[p++], digits = true;
    }
    if (!digits) return 0.0;
    return std::strtod(number.c_str(), nullptr);
}

// Stops at the first character that is not a digit, so "12.7" gives 12.
std::int64_t to_integer(const std::string& text) {
    std::size_t p = text.find_first_not_of(" \t\n\r\f\v");
    if (p == std::string::npos) return 0;
    bool negative = false;
    if (text[p] == '+' || text[p] == '-') negative = text[p++] == '-';
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    std::int64_t value = 0;
    for (; p < text.size() && text[p] >= '0' && text[p] <= '9'; ++p) {
        const int digit = text[p] - '0';
        // Comparing before multiplying keeps the arithmetic within 64 bits. Once kMax is reached,
        // further digits leave it there, and its negation below still fits.
        value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
    }
    return negative ? -value : value;
}

// Replaces a leading '~' by HOME: with HOME=/home/u, "~/t.tbl" becomes "/home/u/t.tbl". When HOME
// is not set, value stays as it was and the result is false.
bool expand_home(std::string& value) {
    if (value.empty() || value[0] != '~') return true;
    const char* home = std::getenv("HOME");
    if (home == nullptr) {
        std::printf("environment HOME is NULL\n");
        std::fflush(stdout);
        return false;
    }
    value = home + value.substr(1);
    return true;
}

void strip_line_break(std::string& value) {
    if (!value.empty() && value.back() == '\n') value.pop_back();
}

// Replaces the first "%d" and turns "%%" into "%"; everything else is copied, a second "%d"
// included. Index 2 turns "ch%d_%d" into "ch2_%d".
std::string format_index(const std::string& pattern, int index) {
    std::string out;
    bool done = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '%' && i + 1 < pattern.size()) {
            if (pattern[i + 1] == '%') {
                out += '%';
                ++i;
                continue;
            }
            if (pattern[i + 1] == 'd' && !done) {
                out += std::to_string(index);
                done = true;
                ++i;
                continue;
            }
        }
        out += pattern[i];
    }
    return out;
}

}  // namespace par_detail

namespace {

using par_detail::say;

// Selects how extract finds the end of a value and, in read_value, the wording of the messages.
enum class Form { kNumber, kWord, kQuoted };

enum class Scan { kCannotOpen, kFound, kAbsent, kBadFormat };

struct ScanResult {
    Scan scan = Scan::kAbsent;
    std::string line;  // the offending line for kBadFormat
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_separator(char c) { return c == ' ' || c == '\t' || c == ','; }
// No exponent letter is accepted, so the token of "1e3" is "1". Signs are accepted anywhere: "1-2"
// is a single token, which to_decimal reads as 1.
bool is_number_char(char c) { return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }

// An input stream over a descriptor it owns.
class DescriptorStream : public std::istream {
public:
    // The base class is built before buffer_ exists, so it starts with no buffer. rdbuf() then
    // attaches the real one and also clears the error state that the null buffer had set.
    explicit DescriptorStream(int fd)
        : std::istream(nullptr), buffer_(fd, std::ios::in | std::ios::binary) {
        rdbuf(&buffer_);
    }

private:
    __gnu_cxx::stdio_filebuf<char> buffer_;
};

// Opens a file for binary reading only when it is a regular file (never waiting on a FIFO or a
// device under the name). Null otherwise.
std::unique_ptr<std::istream> open_regular_file(const std::string& path) {
    const soundry::RegularFile file = soundry::open_regular_file_fd(path.c_str());
    if (file.fd < 0) return nullptr;
    return std::make_unique<DescriptorStream>(file.fd);
}

// Reads the file line by line, whatever a line's length. A line keeps its line break; a
// carriage return before the line break is dropped, so files with CRLF line ends read as they
// do on the system the files come from.
class LineReader {
public:
    explicit LineReader(const std::string& path) : in_(open_regular_file(path)) {}
    bool is_open() const { return in_ != nullptr; }
    // Call after is_open() has returned true, since in_ is dereferenced unchecked.
    bool next(std::string& line) {
        if (!std::getline(*in_, line)) return false;
        // eof here means that the last line ended without a line break, so none is added back.
        if (!in_->eof()) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            line += '\n';
        }
        return true;
    }

private:
    std::unique_ptr<std::istream> in_;
};

// Extracts the value after the '=' at position p of line; nullopt for a bad format.
std::optional<std::string> extract(Form form, std::string_view line, std::size_t p) {
    const std::size_t n = line.size();
    switch (form) {
        case Form::kNumber: {
            while (p < n && !is_number_char(line[p])) ++p;
            // Nothing but skipped characters after the '=' means that the line holds no number.
            if (p == n) return std::nullopt;
            std::size_t e = p;
            while (e < n && is_number_char(line[e])) ++e;
            return std::string(line.substr(p, e - p));
        }
        case Form::kWord: {
            while (p < n && is_separator(line[p])) ++p;
            if (p == n) return std::nullopt;
            std::size_t e = p;
            while (e < n && !is_separator(line[e])) ++e;
            return std::string(line.substr(p, e - p));
        }
        case Form::kQuoted: {
            while (p < n && is_blank(line[p])) ++p;
            if (p == n || line[p] != '"') return std::nullopt;
            const std::size_t close = line.find('"', p + 1);
            // A text without its closing quote on the same line is malformed.
            if (close == std::string_view::npos || close == p + 1) return std::nullopt;
            for (std::size_t r = close + 1; r < n && line[r] != '#'; ++r) {
                const char c = line[r];
                if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return std::nullopt;
            }
            return std::string(line.substr(p + 1, close - p - 1));
        }
    }
    return std::nullopt;
}

ScanResult lookup(const std::string& path, const std::string& key, Form form, std::string& out) {
    LineReader reader(path);
    if (!reader.is_open()) return {Scan::kCannotOpen, {}};
    const bool quoted = form == Form::kQuoted;
    std::string line;
    while (reader.next(line)) {
        // The length test keeps line[p] below in range when the key is the whole of a last line
        // without a line break.
        if (line.compare(0, key.size(), key) != 0 || line.size() == key.size()) continue;
        std::size_t p = key.size();
        const char after = line[p];
        // Keeps a longer name from matching: for key "gain" the line "gain2 = 1" has '2' here and
        // is passed over.
        if (!(is_blank(after) || after == '=' || (!quoted && after == ','))) continue;
        while (p < line.size() && (quoted ? is_blank(line[p]) : is_separator(line[p]))) ++p;
        if (p == line.size()) return {Scan::kBadFormat, line};
        if (line[p] != '=') continue;
        std::optional<std::string> value = extract(form, line, p + 1);
        // The first line with the key and an '=' decides. A malformed value ends the search even
        // if a later line repeats the key properly.
        if (!value) return {Scan::kBadFormat, line};
        out = std::move(*value);
        return {Scan::kFound, {}};
    }
    return {Scan::kAbsent, {}};
}

// Returns 1 when found and 0 otherwise; out is empty after a failure.
int read_value(const std::string& path, const std::string& key, Form form, std::string& out) {
    out.clear();
    ScanResult r = lookup(path, key, form, out);
    if (form == Form::kQuoted) {
        switch (r.scan) {
            case Scan::kFound:
                return 1;
            case Scan::kCannotOpen:
                say("%s:パラメータファイルが開けません\n", path);
                break;
            case Scan::kAbsent:
                say("%s: パラメータファイルに含まれません\n", key);
                break;
            case Scan::kBadFormat:
                say("%s: フォーマットが不正です\n", key);
                break;
        }
    } else {
        switch (r.scan) {
            case Scan::kFound:
                return 1;
            case Scan::kCannotOpen:
                say("can not open par file %s\n", path);
                break;
            case Scan::kAbsent:
                say("%s is not include par file\n", key);
                break;
            case Scan::kBadFormat:
                say("%s is bad format\n", r.line);
                break;
        }
    }
    out.clear();
    return 0;
}

// Unlike read_value, leaves text untouched on failure. On success text keeps its leading blanks
// and its line break.
int read_raw(const std::string& path, const std::string& key, std::string& text, bool quiet) {
    LineReader reader(path);
    if (!reader.is_open()) {
        if (!quiet) say("can not open par file %s\n", path);
        return 0;
    }
    std::string line;
    while (reader.next(line)) {
        if (line.compare(0, key.size(), key) != 0) continue;
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) {
            if (!quiet) say("%s is bad format\n", line);
            return 0;
        }
        text = line.substr(eq + 1);
        return 1;
    }
    if (!quiet) say("%s is not include par file\n", key);
    return 0;
}

// Turns a reader's 1 for found into 0 for success. out is untouched when the reader fails and
// cleared when HOME is missing.
template <class Reader>
int read_path(const std::string& path, const std::string& key, std::string& out, Reader reader) {
    std::string value;
    if (!reader(path, key, value)) return 1;
    par_detail::strip_line_break(value);
    if (!par_detail::expand_home(value)) {
        out.clear();
        return 1;
    }
    out = std::move(value);
    return 0;
}

}  // namespace

int par_read_number(const std::string& path, const std::string& key, std::string& token) {
    return read_value(path, key, Form::kNumber, token);
}

int par_read_word(const std::string& path, const std::string& key, std::string& word) {
    return read_value(path, key, Form::kWord, word);
}

int par_read_quoted(const std::string& path, const std::string& key, std::string& text) {
    return read_value(path, key, Form::kQuoted, text);
}

int par_read_raw(const std::string& path, const std::string& key, std::string& text) {
    return read_raw(path, key, text, false);
}

int par_read_raw_quiet(const std::string& path, const std::string& key, std::string& text) {
    return read_raw(path, key, text, true);
}

// Truncates toward zero, so rounding is up to the caller: 32767.9 gives 32767 without a message.
std::int16_t par_clip_short(double value, const std::string& key) {
    if (value >= 32768.0) {
        say("over flow : %s\n", key);
        return 32767;
    }
    if (value < -32768.0) {
        say("over flow : %s\n", key);
        return -32768;
    }
    // NaN fails both comparisons above and gets here; converting it to an integer would be
    // undefined.
    if (std::isnan(value)) return 0;
    return static_cast<std::int16_t>(value);
}

std::int32_t par_clip_long(double value, const std::string& key) {
    if (value > 2147483647.0) {
        say("over flow : %s\n", key);
        return std::numeric_limits<std::int32_t>::max();
    }
    if (value < -2147483648.0) {
        say("over flow : %s\n", key);
        return std::numeric_limits<std::int32_t>::min();
    }
    if (std::isnan(value)) return 0;
    return static_cast<std::int32_t>(value);
}

// Picks the shift k whose 1 - 2^-k is nearest to coef: 0.9 lies between 0.8125 and 0.90625, so k
// is 3 (0.875). At or below 0.25 the shift is 0, and from 1 upward it is 16.
std::uint16_t par_coef_to_shift(double coef, const std::string& key) {
    if (coef < 0.0 || coef > 1.0) say("warning %s: bad value\n", key);
    if (coef >= 1.0) return 16;
    if (coef <= 0.25) return 0;
    if (const std::optional<int> k = par_convert::nearest_leak_shift(coef, 15)) {
        return static_cast<std::uint16_t>(*k);
    }
    // Reached by NaN and by values below 1 but too near it for shift 15.
    say("warning %s: bad value\n", key);
    return 16;
}

int par_read_path(const std::string& path, const std::string& key, std::string& out) {
    return read_path(path, key, out, par_read_word);
}

int par_read_quoted_path(const std::string& path, const std::string& key, std::string& out) {
    return read_path(path, key, out, par_read_quoted);
}

// Takes the rest of the line after '=', blanks and commas included, where par_read_path stops at a
// separator.
int par_read_path_quiet(const std::string& path, const std::string& key, std::string& out) {
    return read_path(path, key, out, par_read_raw_quiet);
}

// Returns 0 once the table is full; bytes beyond its size are ignored. A file that is too short
// gives 1 with the start of the table already overwritten.
int par_load_table(std::span<std::byte, kParTableBytes> table, const std::string& par_path,
                   const std::string& key) {
    // The folder of the .par file as given, with its trailing separator.
    const std::size_t slash = par_path.rfind('/');
    // "data/a.par" gives "data/", and "a.par" gives an empty folder, so the table is then looked
    // for in the working directory.
    const std::string folder = slash == std::string::npos ? "" : par_path.substr(0, slash + 1);

    std::string value;
    if (!par_read_word(par_path, key, value)) return 1;
    par_detail::strip_line_break(value);
    std::string table_path;
    // A table is a file beside the par file (or under the home folder with a leading "~"): a
    // value that names a path from the root or a drive is not one, and only a regular file is
    // read, never a FIFO or a device.
    const bool rooted =
        !value.empty() && (value[0] == '/' || value[0] == '\\' ||
                           (value.size() > 1 &&
                            std::isalpha(static_cast<unsigned char>(value[0])) && value[1] == ':'));
    if (!value.empty() && value[0] == '~') {
        if (!par_detail::expand_home(value)) return 1;
        table_path = value;
    } else {
        table_path = folder + value;
    }

    // A rooted value is refused without opening anything and reported like a file that cannot be
    // opened.
    const std::unique_ptr<std::istream> in = rooted ? nullptr : open_regular_file(table_path);
    if (!in) {
        say("%s is bad value\n", key);
        say("can not open %s\n", table_path);
        return 1;
    }
    in->read(reinterpret_cast<char*>(table.data()), static_cast<std::streamsize>(table.size()));
    if (static_cast<std::size_t>(in->gcount()) < table.size()) {
        say("%s is bad value\n", key);
        say("can not read %s\n", table_path);
        return 1;
    }
    return 0;
}

}  // namespace soundry::dsp
