// The INF reader (inf_file.h) and the text decoding shared with profile files.
#include "inf_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "common/regular_file.h"
#include "win32/error.h"
#include "win32/unicode.h"

namespace fs = std::filesystem;

namespace win32 {
namespace detail {

namespace {

// The length of the UTF-8 sequence at `i`, or 0 when none starts there.
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& out) {
    // `i` must be inside `s`. The lead byte gives the length and the top bits, and each
    // continuation byte adds six more; `out` is written only on success.
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    char32_t c = 0;
    if (b < 0x80) return out = b, 1;
    if ((b & 0xE0) == 0xC0) n = 2, c = b & 0x1F;
    else if ((b & 0xF0) == 0xE0) n = 3, c = b & 0x0F;
    else if ((b & 0xF8) == 0xF0) n = 4, c = b & 0x07;
    else return 0;
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const auto t = static_cast<unsigned char>(s[i + k]);
        if ((t & 0xC0) != 0x80) return 0;
        c = (c << 6) | (t & 0x3F);
    }
    // Smallest value allowed for each length, indexed by n. The bytes C0 AF decode to 0x2F, below
    // the 0x80 needed for two bytes, so the overlong form is rejected, as are surrogates and
    // values above 0x10FFFF.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kMin[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    out = c;
    return n;
}

void append_code_point(std::u16string& out, char32_t c) {
    if (c < 0x10000) {
        out += static_cast<char16_t>(c);
    } else {
        // Splits the remaining 20 bits into a surrogate pair: U+1F600 leaves 0xF600, giving 0xD83D
        // and 0xDE00.
        c -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (c >> 10));
        out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    }
}

}  // namespace

// Picks the encoding from the byte order mark: FF FE means little-endian UTF-16, anything else is
// read as UTF-8 with a per-byte fallback. It has no failure result, and `utf16` may be null.
std::u16string decode_text(std::string_view bytes, bool* utf16) {
    std::u16string out;
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
        if (utf16) *utf16 = true;
        // Integer division drops an odd trailing byte: 5 bytes hold the mark and one unit.
        out.resize((bytes.size() - 2) / 2);
        const auto* b = reinterpret_cast<const unsigned char*>(bytes.data()) + 2;
        for (std::size_t k = 0; k < out.size(); ++k)
            out[k] = static_cast<char16_t>(b[2 * k] | (b[2 * k + 1] << 8));
        return out;
    }
    if (utf16) *utf16 = false;
    std::size_t i = 0;
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") i = 3;
    out.reserve(bytes.size() - i);
    while (i < bytes.size()) {
        // Runs of ASCII are taken as they are.
        std::size_t ascii = i;
        while (ascii < bytes.size() && static_cast<unsigned char>(bytes[ascii]) < 0x80) ++ascii;
        if (ascii > i) {
            out.append(bytes.begin() + static_cast<std::ptrdiff_t>(i), bytes.begin() + static_cast<std::ptrdiff_t>(ascii));
            i = ascii;
            continue;
        }
        char32_t c = 0;
        const std::size_t n = utf8_sequence(bytes, i, c);
        if (n == 0) {
            // A byte that starts no valid sequence becomes the code unit of the same number, so E9
            // alone gives U+00E9. Advancing by one byte lets decoding pick up again right after
            // it.
            out += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]));
            ++i;
        } else {
            append_code_point(out, c);
            i += n;
        }
    }
    return out;
}

// Returns the whole file if it holds at most `max` bytes. `error` is written only on failure, and
// each path after a successful open closes the descriptor.
std::optional<std::string> read_small_file(const fs::path& path, std::size_t max, DWORD& error) {
    // A pipe or device under the name is refused, not waited on.
    const soundry::RegularFile opened = soundry::open_regular_file_fd(path.c_str());
    if (opened.fd < 0) {
        const int cause = opened.open_errno;
        std::error_code ec;
        // Permission problems and non-regular files come first; otherwise the parent directory
        // decides between a missing file and a missing path. With `ec`, a failed existence check
        // counts as false instead of throwing.
        error = opened.not_regular || cause == EACCES || cause == EPERM ? ERROR_ACCESS_DENIED
                : fs::exists(path.parent_path(), ec)                    ? ERROR_FILE_NOT_FOUND
                                                                        : ERROR_PATH_NOT_FOUND;
        return std::nullopt;
    }
    const int fd = opened.fd;
    const struct stat& st = opened.status;
    if (static_cast<std::uint64_t>(st.st_size) > max) {
        ::close(fd);
        error = ERROR_FILE_TOO_LARGE;
        return std::nullopt;
    }
    // Read up to one byte more than allowed, so a file that grows meanwhile is still refused.
    std::string bytes;
    // The extra byte leaves room for the read that returns 0, so a file of stable size needs no
    // regrowth.
    bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t got = 0;
    for (;;) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            error = ERROR_READ_FAULT;
            return std::nullopt;
        }
        got += static_cast<std::size_t>(n);
        if (n == 0 || got > max) break;
        // Reached only with got <= max, so the new size is larger than the old one and the next
        // read has a nonzero length. A zero length would return 0 and pass for end of file.
        if (got == bytes.size()) bytes.resize(std::min(bytes.size() * 2, max + 1));
    }
    ::close(fd);
    bytes.resize(got);
    if (bytes.size() > max) {
        error = ERROR_FILE_TOO_LARGE;
        return std::nullopt;
    }
    return bytes;
}

}  // namespace detail

namespace inf {
namespace {

bool is_inf_blank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\f' || c == u'\v'; }

std::u16string_view trimmed(std::u16string_view s) {
    std::size_t a = 0, b = s.size();
    while (a < b && is_inf_blank(s[a])) ++a;
    while (b > a && is_inf_blank(s[b - 1])) --b;
    return s.substr(a, b - a);
}

// The logical line that starts at `pos`: physical lines joined while they end in a
// continuation, its comment removed, blanks around it dropped. `pos` moves past it; a line
// that continues is joined in `joined`, which the result may then point into.
std::u16string_view logical_line(std::u16string_view text, std::size_t& pos, std::u16string& joined) {
    joined.clear();
    bool continued = false;
    for (;;) {
        // The physical line up to its comment; quotes count only before the comment.
        bool quoted = false;
        std::size_t end = pos, cut = std::u16string_view::npos;
        for (; end < text.size() && text[end] != u'\n'; ++end) {
            // Once the comment has begun, only the newline matters: quotes and semicolons in it
            // are skipped.
            if (cut != std::u16string_view::npos) continue;
            if (text[end] == u'"') quoted = !quoted;
            else if (!quoted && text[end] == u';') cut = end;
        }
        const std::u16string_view body = text.substr(pos, (cut == std::u16string_view::npos ? end : cut) - pos);
        pos = end < text.size() ? end + 1 : end;
        std::size_t last = body.size();
        while (last > 0 && is_inf_blank(body[last - 1])) --last;
        // The backslash must be the last nonblank before any comment and outside quotes. On the
        // final line there is nothing to join, so it stays as text.
        const bool continues = !quoted && last > 0 && body[last - 1] == u'\\' && pos < text.size();
        if (continues) {
            // Drops the backslash but keeps the blanks before it; the next line's indentation is
            // kept too, so `a, \` followed by `  b` joins as `a,   b`.
            joined.append(body.substr(0, last - 1));
            continued = true;
            continue;
        }
        if (!continued) return trimmed(body);
        joined.append(body);
        return trimmed(joined);
    }
}

// One field being collected: quoted parts are kept as written, unquoted ones lose their
// leading and trailing blanks.
struct Field {
    std::u16string text;
    std::size_t keep = 0;  // text[0, keep) ends in a quoted part: never trimmed
    // Set by the first kept character or by a quote, even an empty pair; from then on blanks are
    // no longer leading ones.
    bool any = false;

    void add(char16_t c, bool quoted) {
        if (!quoted && !any && is_inf_blank(c)) return;
        any = true;
        text += c;
        if (quoted) keep = text.size();
    }
    std::u16string take() {
        // Trailing blanks go only back to `keep`: `"a " ` yields `a ` with the quoted blank
        // intact. Resetting the field afterwards readies it for the next one.
        std::size_t end = text.size();
        while (end > keep && is_inf_blank(text[end - 1])) --end;
        std::u16string out = text.substr(0, end);
        *this = Field{};
        return out;
    }
};

// Splits one logical line (continuations joined, comment removed) into key and values.
Line split_line(std::u16string_view text, bool& has_key) {
    Line line;
    Field field;
    bool quoted = false;
    has_key = false;
    std::vector<std::u16string> values;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c == u'"') {
            // Inside quotes a doubled quote is one literal quote: `"a""b"` gives `a"b`. The second
            // one is skipped so it does not close the string.
            if (quoted && i + 1 < text.size() && text[i + 1] == u'"') {
                field.add(u'"', true);
                ++i;
            } else {
                quoted = !quoted;
                field.any = true;
                field.keep = field.text.size();
            }
            continue;
        }
        // Only the first unquoted `=` ends a key, so `a=b=c` has key `a` and value `b=c`. Without
        // one the key stays empty.
        if (!quoted && c == u'=' && !has_key) {
            has_key = true;
            line.key = field.take();
            continue;
        }
        if (!quoted && c == u',') {
            values.push_back(field.take());
            continue;
        }
        field.add(c, quoted);
    }
    std::u16string last = field.take();
    // A trailing comma adds an empty value, but a lone empty field adds none: `a=b,` has two
    // values, `a=` and `a=""` have zero.
    if (!last.empty() || !values.empty()) values.push_back(std::move(last));
    line.values = std::move(values);
    return line;
}

// Replaces each `%name%` with the first value of the matching line in `strings`, which may be
// null. Inserted text is not scanned again, so a replacement cannot trigger another.
std::u16string substitute(std::u16string_view text, const Section* strings) {
    std::u16string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != u'%') {
            out += text[i++];
            continue;
        }
        const auto close = text.find(u'%', i + 1);
        if (close == std::u16string_view::npos) {
            out += text.substr(i);
            break;
        }
        const std::u16string_view name = text.substr(i + 1, close - i - 1);
        // `%%` stands for one percent sign.
        if (name.empty()) {
            out += u'%';
            i = close + 1;
            continue;
        }
        const Line* found = nullptr;
        if (strings)
            for (const auto& l : strings->lines)
                if (!l.key.empty() && equals_ignore_case(l.key, name)) {
                    found = &l;
                    break;
                }
        if (found) {
            out += found->values.empty() ? std::u16string() : found->values.front();
            i = close + 1;
        } else {
            // In `100%x%name%` with `x` unknown, `%x` is copied and scanning resumes at the second
            // percent sign, so `%name%` is still replaced.
            out += text.substr(i, close - i);  // the name stays; its closing % may open the next
            i = close;
        }
    }
    return out;
}

void substitute_in_place(std::u16string& text, const Section* strings) {
    if (text.find(u'%') != std::u16string::npos) text = substitute(text, strings);
}

}  // namespace

// Turns a part's recorded offsets into lines the first time the section is asked for, so sections
// that are not looked up cost no splitting.
void File::split(Part& part) const {
    part.split = true;
    // Strings are substituted everywhere but in [Strings] itself.
    const bool strings = equals_ignore_case(part.section.name, u"Strings");
    // This lookup may itself split [Strings]. That nested call takes the null branch, which ends
    // the recursion after one level.
    const Section* table = strings ? nullptr : section(u"Strings");
    std::u16string joined;
    part.section.lines.reserve(part.starts.size());
    // `pos` is a copy, so logical_line can advance it without disturbing the stored offset.
    for (std::size_t pos : part.starts) {
        bool has_key = false;
        Line line = split_line(logical_line(text_, pos, joined), has_key);
        if (table) {
            substitute_in_place(line.key, table);
            for (auto& v : line.values) substitute_in_place(v, table);
        }
        part.section.lines.push_back(std::move(line));
    }
}

// Section names compare without regard to case. The pointer refers to storage inside this File, so
// it must not outlive it.
const Section* File::section(std::u16string_view name) const {
    for (auto& p : parts_)
        if (equals_ignore_case(p.section.name, name)) {
            if (!p.split) split(p);
            return &p.section;
        }
    return nullptr;
}

// The first matching line wins and gives its first value. A key without values gives an empty
// string, which differs from nullopt for a missing section or key.
std::optional<std::u16string> File::value(std::u16string_view section_name, std::u16string_view key) const {
    const Section* s = section(section_name);
    if (!s) return std::nullopt;
    for (const auto& l : s->lines)
        if (!l.key.empty() && equals_ignore_case(l.key, key))
            return l.values.empty() ? std::u16string() : l.values.front();
    return std::nullopt;
}

// Only finds sections and notes where their lines start; splitting waits for File::section.
// Sections repeated under the same name collect into one part, in file order.
File parse(std::string_view bytes) {
    File file;
    file.text_ = detail::decode_text(bytes);
    // Done before offsets are taken, because they index the text as it is after this erasure.
    std::erase(file.text_, u'\0');
    const std::u16string_view text = file.text_;
    File::Part* current = nullptr;
    std::u16string joined;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // An offset is kept rather than the line itself, since a joined line lives in `joined` and
        // is overwritten by the next call. Offsets also stay right when the File is moved.
        const std::size_t start = pos;
        const std::u16string_view line = logical_line(text, pos, joined);
        if (line.empty()) continue;
        if (line[0] == u'[') {
            const auto close = line.find(u']');
            // Cleared first so that lines after a header without `]` are dropped instead of
            // joining the previous section.
            current = nullptr;
            if (close == std::u16string_view::npos) continue;  // a malformed section line: its lines are not any section's
            const std::u16string_view name = trimmed(line.substr(1, close - 1));
            for (auto& p : file.parts_)
                if (equals_ignore_case(p.section.name, name)) current = &p;
            if (!current) {
                file.parts_.push_back({{std::u16string(name), {}}, {}, false});
                current = &file.parts_.back();
            }
            continue;
        }
        // Lines ahead of the first section header have no part and are ignored.
        if (current) current->starts.push_back(start);
    }
    return file;
}

// Fails only when reading does, with `error` set by read_small_file; parsing accepts whatever
// bytes it gets.
std::optional<File> load(const fs::path& path, DWORD& error) {
    auto bytes = detail::read_small_file(path, kMaxFile, error);
    if (!bytes) return std::nullopt;
    return parse(*bytes);
}

}  // namespace inf
}  // namespace win32
