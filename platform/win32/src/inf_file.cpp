// The INF reader (inf_file.h) and the text decoding shared with profile files.
#include "inf_file.h"

#include <algorithm>
#include <fstream>

#include "win32/error.h"
#include "win32/unicode.h"

namespace fs = std::filesystem;

namespace win32 {
namespace detail {

namespace {

// The length of the UTF-8 sequence at `i`, or 0 when none starts there.
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& out) {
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
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kMin[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    out = c;
    return n;
}

void append_code_point(std::u16string& out, char32_t c) {
    if (c < 0x10000) {
        out += static_cast<char16_t>(c);
    } else {
        c -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (c >> 10));
        out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    }
}

}  // namespace

std::u16string decode_text(std::string_view bytes, bool* utf16) {
    std::u16string out;
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
        if (utf16) *utf16 = true;
        out.reserve((bytes.size() - 2) / 2);
        for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
            out += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                         (static_cast<unsigned char>(bytes[i + 1]) << 8));
        return out;
    }
    if (utf16) *utf16 = false;
    std::size_t i = 0;
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") i = 3;
    out.reserve(bytes.size() - i);
    while (i < bytes.size()) {
        char32_t c = 0;
        const std::size_t n = utf8_sequence(bytes, i, c);
        if (n == 0) {
            out += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]));
            ++i;
        } else {
            append_code_point(out, c);
            i += n;
        }
    }
    return out;
}

std::optional<std::string> read_small_file(const fs::path& path, std::size_t max, DWORD& error) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) {
        error = fs::exists(path.parent_path(), ec) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
        return std::nullopt;
    }
    if (!fs::is_regular_file(status)) {
        error = ERROR_ACCESS_DENIED;
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = ERROR_ACCESS_DENIED;
        return std::nullopt;
    }
    const auto size = fs::file_size(path, ec);
    if (!ec && size > max) {
        error = ERROR_FILE_TOO_LARGE;
        return std::nullopt;
    }
    // Read up to one byte more than allowed, so a file that grows meanwhile is still refused.
    std::string bytes;
    bytes.resize(ec ? 64 * 1024 : static_cast<std::size_t>(size) + 1);
    std::size_t got = 0;
    for (;;) {
        in.read(bytes.data() + got, static_cast<std::streamsize>(bytes.size() - got));
        got += static_cast<std::size_t>(in.gcount());
        if (got < bytes.size() || got > max) break;
        bytes.resize(std::min(bytes.size() * 2, max + 1));
    }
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

std::u16string trimmed(std::u16string_view s) {
    std::size_t a = 0, b = s.size();
    while (a < b && is_inf_blank(s[a])) ++a;
    while (b > a && is_inf_blank(s[b - 1])) --b;
    return std::u16string(s.substr(a, b - a));
}

// One field being collected: quoted parts are kept as written, unquoted ones lose their
// leading and trailing blanks.
struct Field {
    std::u16string text;
    std::size_t keep = 0;  // text[0, keep) ends in a quoted part: never trimmed
    bool any = false;

    void add(char16_t c, bool quoted) {
        if (!quoted && !any && is_inf_blank(c)) return;
        any = true;
        text += c;
        if (quoted) keep = text.size();
    }
    std::u16string take() {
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
    if (!last.empty() || !values.empty()) values.push_back(std::move(last));
    line.values = std::move(values);
    return line;
}

std::u16string substitute(std::u16string_view text, const Section* strings) {
    if (text.find(u'%') == std::u16string_view::npos) return std::u16string(text);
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
            out += text.substr(i, close - i);  // the name stays; its closing % may open the next
            i = close;
        }
    }
    return out;
}

}  // namespace

const Section* File::section(std::u16string_view name) const {
    for (const auto& s : sections)
        if (equals_ignore_case(s.name, name)) return &s;
    return nullptr;
}

std::optional<std::u16string> File::value(std::u16string_view section_name, std::u16string_view key) const {
    const Section* s = section(section_name);
    if (!s) return std::nullopt;
    for (const auto& l : s->lines)
        if (!l.key.empty() && equals_ignore_case(l.key, key))
            return l.values.empty() ? std::u16string() : l.values.front();
    return std::nullopt;
}

File parse(std::string_view bytes) {
    std::u16string text = detail::decode_text(bytes);
    std::erase(text, u'\0');
    File file;
    Section* current = nullptr;
    std::u16string logical;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // One logical line: physical lines joined while they end in a continuation.
        logical.clear();
        for (;;) {
            std::size_t end = text.find(u'\n', pos);
            if (end == std::u16string::npos) end = text.size();
            const std::u16string_view physical = std::u16string_view(text).substr(pos, end - pos);
            pos = end < text.size() ? end + 1 : end;
            // The comment and the continuation mark, both outside quotes.
            bool quoted = false;
            std::size_t cut = physical.size();
            for (std::size_t i = 0; i < physical.size(); ++i) {
                if (physical[i] == u'"') quoted = !quoted;
                else if (!quoted && physical[i] == u';') {
                    cut = i;
                    break;
                }
            }
            std::u16string_view body = physical.substr(0, cut);
            std::size_t last = body.size();
            while (last > 0 && is_inf_blank(body[last - 1])) --last;
            const bool continues = !quoted && last > 0 && body[last - 1] == u'\\' && pos < text.size();
            if (continues) {
                logical.append(body.substr(0, last - 1));
                continue;
            }
            logical.append(body);
            break;
        }
        const std::u16string line = trimmed(logical);
        if (line.empty()) continue;
        if (line[0] == u'[') {
            const auto close = line.find(u']');
            if (close == std::u16string::npos) {
                current = nullptr;  // a malformed section line: its lines are not any section's
                continue;
            }
            const std::u16string name = trimmed(std::u16string_view(line).substr(1, close - 1));
            current = nullptr;
            for (auto& s : file.sections)
                if (equals_ignore_case(s.name, name)) current = &s;
            if (!current) {
                file.sections.push_back({name, {}});
                current = &file.sections.back();
            }
            continue;
        }
        if (!current) continue;
        bool has_key = false;
        current->lines.push_back(split_line(line, has_key));
    }
    // Strings are substituted everywhere but in [Strings] itself.
    const Section* strings_section = file.section(u"Strings");
    if (strings_section) {
        const Section strings = *strings_section;
        for (auto& s : file.sections) {
            if (equals_ignore_case(s.name, u"Strings")) continue;
            for (auto& l : s.lines) {
                l.key = substitute(l.key, &strings);
                for (auto& v : l.values) v = substitute(v, &strings);
            }
        }
    }
    return file;
}

std::optional<File> load(const fs::path& path, DWORD& error) {
    auto bytes = detail::read_small_file(path, kMaxFile, error);
    if (!bytes) return std::nullopt;
    return parse(*bytes);
}

}  // namespace inf
}  // namespace win32
