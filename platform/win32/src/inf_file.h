// The INF reader behind SetupAPI's INF queries: sections of "key = value, value" lines.
//
// A file is UTF-16LE when it starts with the byte-order mark FF FE, else narrow text (UTF-8,
// or single bytes where it is not valid UTF-8). Lines end at LF (a CR before it is dropped);
// a line whose last non-blank character outside quotes is "\" continues on the next one; ";"
// outside quotes starts a comment; "[name]" starts a section (a section of the same name met
// again goes on with the first); quotes group text ("" inside them is one quote, an open quote
// runs to the end of the line); "=" outside quotes ends the key; "," outside quotes separates
// values; blanks around keys and values are dropped; NUL characters are dropped. Lines
// before the first section are ignored. %name% in keys and values is replaced by the value of
// name in [Strings] (names ignore case; %% is one percent sign; an unknown name stays as
// written).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win32/types.h"

namespace win32 {
namespace detail {

// Text of a file as INF and profile files are stored: UTF-16LE after an FF FE mark (a last odd
// byte is dropped), else UTF-8 where valid and otherwise one character a byte. `utf16` tells
// which form it was.
std::u16string decode_text(std::string_view bytes, bool* utf16 = nullptr);

// The bytes of a file of at most `max` bytes; nullopt with `error` set otherwise.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t max, DWORD& error);

}  // namespace detail

namespace inf {

// Largest INF file read (larger ones are refused with ERROR_FILE_TOO_LARGE).
inline constexpr std::size_t kMaxFile = 16u * 1024u * 1024u;

struct Line {
    std::u16string key;  // empty for a line without "="
    std::vector<std::u16string> values;
};

struct Section {
    std::u16string name;
    std::vector<Line> lines;
};

// A parsed file. The text is taken apart into sections at once; the lines of a section are
// split into keys and values when the section is first asked for, so that a query of a few
// sections does not pay for the rest of the file.
class File {
public:
    // The section of that name (ignoring case), or null.
    const Section* section(std::u16string_view name) const;
    // The first value of the first line of `section` whose key is `key` (ignoring case), with
    // strings substituted; nullopt when there is none.
    std::optional<std::u16string> value(std::u16string_view section, std::u16string_view key) const;

private:
    friend File parse(std::string_view bytes);
    struct Part {
        Section section;
        std::vector<std::size_t> starts;  // where each of its lines starts in text_
        bool split = false;
    };
    void split(Part& part) const;

    std::u16string text_;
    mutable std::vector<Part> parts_;
};

// Parses a whole file's bytes (strings substituted).
File parse(std::string_view bytes);

// Reads and parses a file; nullopt with `error` set (ERROR_FILE_NOT_FOUND, ERROR_FILE_TOO_LARGE,
// ...) when it cannot be read.
std::optional<File> load(const std::filesystem::path& path, DWORD& error);

}  // namespace inf
}  // namespace win32
