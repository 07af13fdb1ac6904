/*
 * Carries out the query, add, delete and export commands on the registry through the Win32 calls.
 * run_reg parses the options, splits the key into a root handle and a sub path, and checks that
 * the options suit the command before it opens a key. read_values and read_subkeys fetch a key's
 * contents for both query and export_key, which walk the tree recursively; shown formats values
 * for the console, exported for a registry-editor file. encode goes the other way, from
 * command-line text to the bytes that add stores.
 */
#include "sim/reg.h"

#include <windows.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace sim {

// The types, options and defaults listed here are coded in type_from_name, parse_options and
// run_reg; keep them in step.
const char* const kRegHelp =
    "usage: soundry-sim reg query  KEY [/v NAME | /ve] [/s]\n"
    "       soundry-sim reg add    KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]\n"
    "       soundry-sim reg delete KEY [/v NAME | /ve | /va] [/f]\n"
    "       soundry-sim reg export KEY FILE [/y]\n"
    "\n"
    "KEY is ROOT\\path, ROOT one of HKLM, HKCU, HKCR (or HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER,\n"
    "HKEY_CLASSES_ROOT). Names are compared ignoring case.\n"
    "\n"
    "  query   prints the key's values (or one value) and its subkeys; /s the whole subtree\n"
    "  add     creates the key, and with /v or /ve sets a value (/ve: the default value)\n"
    "          TYPE: REG_SZ (default), REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD,\n"
    "          REG_BINARY, REG_NONE. DWORD and QWORD data: decimal or 0x hexadecimal;\n"
    "          BINARY and NONE: hexadecimal digits; MULTI_SZ: strings split at SEPARATOR\n"
    "          (default \\0). An existing value is replaced.\n"
    "  delete  deletes the key with its subtree, or a value (/v, /ve), or all values (/va)\n"
    "  export  writes the key's subtree to FILE as a registry-editor file (UTF-8); an\n"
    "          existing FILE is kept unless /y is given\n"
    "\n"
    "Exit codes: 0 success, 1 failure (the reason on stderr), 2 usage error.\n";

namespace {

// A predefined root handle with its long name. Output uses that name, so HKLM and
// HKEY_LOCAL_MACHINE print the same path.
struct Root {
    HKEY key;
    const char* name;
};

// Splits at the first backslash: "HKLM\Software\X" gives the local machine root and "Software\X".
// Without a backslash the whole text is the root and the sub path is empty, meaning the root key
// itself. An unknown root gives nullopt.
std::optional<std::pair<Root, std::u16string>> parse_key(const std::string& text) {
    static const std::pair<const char*, Root> roots[] = {
        {"HKLM", {HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE"}},
        {"HKEY_LOCAL_MACHINE", {HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE"}},
        {"HKCU", {HKEY_CURRENT_USER, "HKEY_CURRENT_USER"}},
        {"HKEY_CURRENT_USER", {HKEY_CURRENT_USER, "HKEY_CURRENT_USER"}},
        {"HKCR", {HKEY_CLASSES_ROOT, "HKEY_CLASSES_ROOT"}},
        {"HKEY_CLASSES_ROOT", {HKEY_CLASSES_ROOT, "HKEY_CLASSES_ROOT"}},
    };
    const std::size_t slash = text.find('\\');
    const std::u16string head = win32::utf8_to_utf16(text.substr(0, slash));
    for (const auto& [name, root] : roots)
        if (win32::equals_ignore_case(head, win32::utf8_to_utf16(name)))
            return std::make_pair(root, slash == std::string::npos ? std::u16string()
                                                                   : win32::utf8_to_utf16(text.substr(slash + 1)));
    return std::nullopt;
}

// Returns null for a type without a name here; query then prints the type's number.
const char* type_name(DWORD type) {
    switch (type) {
        case REG_NONE: return "REG_NONE";
        case REG_SZ: return "REG_SZ";
        case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
        case REG_BINARY: return "REG_BINARY";
        case REG_DWORD: return "REG_DWORD";
        case REG_DWORD_BIG_ENDIAN: return "REG_DWORD_BIG_ENDIAN";
        case REG_LINK: return "REG_LINK";
        case REG_MULTI_SZ: return "REG_MULTI_SZ";
        case REG_QWORD: return "REG_QWORD";
        default: return nullptr;
    }
}

// Accepts fewer types than type_name knows: REG_LINK and REG_DWORD_BIG_ENDIAN can be shown but not
// added. Each type in the list must have a name in type_name, since its result is converted
// without a null check.
std::optional<DWORD> type_from_name(const std::string& name) {
    for (DWORD t : {REG_NONE, REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD, REG_MULTI_SZ, REG_QWORD})
        if (win32::equals_ignore_case(win32::utf8_to_utf16(name), win32::utf8_to_utf16(type_name(t)))) return t;
    return std::nullopt;
}

std::string error_text(LONG e) {
    switch (e) {
        case ERROR_FILE_NOT_FOUND: return "the key or value does not exist";
        case ERROR_ACCESS_DENIED: return "access denied";
        case ERROR_REGISTRY_CORRUPT: return "the hive file is damaged";
        case ERROR_REGISTRY_IO_FAILED: return "the hive file cannot be written";
        case ERROR_KEY_DELETED: return "the key was deleted";
        case ERROR_BAD_PATHNAME: return "bad key path";
        default: return "error " + std::to_string(e);
    }
}

// Reads the bytes as UTF-16 units. An odd last byte is dropped and null terminators are kept, so
// callers strip or test them.
std::u16string text_of(const std::vector<BYTE>& data) {
    std::u16string s(data.size() / 2, u'\0');
    std::memcpy(s.data(), data.data(), s.size() * 2);
    return s;
}

// The separator also selects the letter case: bytes 0A FF become "0a,ff" with a comma for export
// and "0AFF" without one for query.
std::string hex(const std::vector<BYTE>& data, const char* separator) {
    std::string out;
    char buf[4];
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i && *separator) out += separator;
        std::snprintf(buf, sizeof buf, *separator ? "%02x" : "%02X", data[i]);
        out += buf;
    }
    return out;
}

// Puts the first byte lowest: 34 12 00 00 gives 0x1234. Each byte is widened to T before the
// shift, which a 64-bit value needs for its upper bytes. Missing bytes count as zero, so callers
// check the size first.
template <class T>
T little_endian(const std::vector<BYTE>& data) {
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T) && i < data.size(); ++i) v |= static_cast<T>(data[i]) << (8 * i);
    return v;
}

// The data of a value as reg query shows it.
std::string shown(DWORD type, const std::vector<BYTE>& data) {
    char buf[32];
    switch (type) {
        case REG_SZ:
        case REG_EXPAND_SZ: {
            std::u16string s = text_of(data);
            while (!s.empty() && s.back() == u'\0') s.pop_back();
            return win32::utf16_to_utf8(s);
        }
        case REG_MULTI_SZ: {
            // Terminators at the end are removed and those between strings are written as a
            // visible \0, so "a" and "b" appear as a\0b.
            std::u16string s = text_of(data);
            while (!s.empty() && s.back() == u'\0') s.pop_back();
            std::string out;
            for (char16_t c : s) out += c ? win32::utf16_to_utf8(std::u16string(1, c)) : "\\0";
            return out;
        }
        case REG_DWORD:
            // Data of the wrong size leaves the switch and is shown as plain hexadecimal at the
            // end, so a malformed number stays visible.
            if (data.size() != 4) break;
            std::snprintf(buf, sizeof buf, "0x%x", little_endian<std::uint32_t>(data));
            return buf;
        case REG_QWORD:
            if (data.size() != 8) break;
            std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(little_endian<std::uint64_t>(data)));
            return buf;
        default: break;
    }
    return hex(data, "");
}

// A value as stored: an empty name stands for the key's default value, and data holds the raw
// bytes with any terminators.
struct ValueEntry {
    std::u16string name;
    DWORD type = 0;
    std::vector<BYTE> data;
};

// Enumerates by index until the registry reports no more items, which counts as success. Each
// value takes two calls, the first for the size of its data and the second for the data. After an
// error, values holds only what was read before it.
LONG read_values(HKEY key, std::vector<ValueEntry>& values) {
    values.clear();
    for (DWORD i = 0;; ++i) {
        // Value names can have up to 16383 characters, so this leaves room for the terminator.
        WCHAR name[16384];
        DWORD cch = 16384, type = 0, size = 0;
        LONG e = RegEnumValueW(key, i, name, &cch, nullptr, &type, nullptr, &size);
        if (e == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
        if (e) return e;
        ValueEntry v{std::u16string(name, cch), type, std::vector<BYTE>(size)};
        // The first call overwrote cch with the length of the name; the second needs the size of
        // the buffer again.
        cch = 16384;
        e = RegEnumValueW(key, i, name, &cch, nullptr, &type, v.data.data(), &size);
        if (e) return e;
        // Cuts the buffer to the number of bytes the second call delivered.
        v.data.resize(size);
        values.push_back(std::move(v));
    }
}

LONG read_subkeys(HKEY key, std::vector<std::u16string>& names) {
    names.clear();
    for (DWORD i = 0;; ++i) {
        // Key names are limited to 255 characters, plus the terminator.
        WCHAR name[256];
        DWORD cch = 256;
        const LONG e = RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
        if (e == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
        if (e) return e;
        names.emplace_back(name, cch);
    }
}

std::string display_name(const std::u16string& name) {
    return name.empty() ? "(Default)" : win32::utf16_to_utf8(name);
}

// What parse_options collected. The optional fields keep "not given" apart from "given but empty":
// value without content means no value was named, while an empty name means the default value.
struct Options {
    std::optional<std::u16string> value;  // /v NAME or /ve (empty)
    bool all_values = false;              // /va
    bool recursive = false;               // /s (query)
    std::optional<std::string> type, data, separator;
    bool force = false, overwrite = false;
    std::vector<std::string> positional;
};

// Options are reg.exe's; any other word is positional (export's FILE, which may be an absolute
// path), except an unknown /word for the commands that take no positional argument.
bool parse_options(const Arguments& args, std::size_t from, bool query, bool paths, Options& o,
                   std::ostream& err) {
    for (std::size_t i = from; i < args.size(); ++i) {
        std::string a = args[i];
        // Only the lower-case copy is compared with the option names; the original spelling is
        // kept for messages and positional words.
        std::string lower = a;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Moves the loop's own index on, so the argument is used up here and not read as an
        // option: after /d, the word /f is data.
        auto next = [&](std::optional<std::string>& slot) {
            if (i + 1 >= args.size()) {
                err << "soundry-sim reg: " << a << " needs an argument\n";
                return false;
            }
            slot = args[++i];
            return true;
        };
        if (lower == "/v") {
            std::optional<std::string> name;
            if (!next(name)) return false;
            o.value = win32::utf8_to_utf16(*name);
        } else if (lower == "/ve") {
            o.value = std::u16string();
        } else if (lower == "/va") {
            o.all_values = true;
        } else if (lower == "/s" && query) {
            // /s has two meanings: a plain switch for query, and for the other commands an option
            // that takes the separator. This test must come before the general one.
            o.recursive = true;
        } else if (lower == "/s") {
            if (!next(o.separator)) return false;
        } else if (lower == "/t") {
            if (!next(o.type)) return false;
        } else if (lower == "/d") {
            if (!next(o.data)) return false;
        } else if (lower == "/f") {
            o.force = true;
        } else if (lower == "/y") {
            o.overwrite = true;
        } else if (!paths && !a.empty() && a[0] == '/') {
            err << "soundry-sim reg: unknown option " << a << "\n";
            return false;
        } else {
            o.positional.push_back(a);
        }
    }
    return true;
}

int fail(std::ostream& err, const std::string& what, LONG e) {
    err << "soundry-sim reg: " << what << ": " << error_text(e) << "\n";
    return 1;
}

// Prints the key and, with /s, calls itself for each subkey. A named value prints alone and
// returns before the subkeys are reached. The caller keeps ownership of key; only the subkeys
// opened here are closed here.
int query(HKEY key, const std::string& path, const Options& o, std::ostream& out, std::ostream& err) {
    std::vector<ValueEntry> values;
    if (LONG e = read_values(key, values)) return fail(err, path, e);
    if (o.value) {
        for (const auto& v : values)
            if (win32::equals_ignore_case(v.name, *o.value)) {
                // For a type without a name, the pointer refers to a temporary string that lives
                // until the end of this statement, so it must not be moved out into a variable.
                out << "\n" << path << "\n    " << display_name(v.name) << "    "
                    << (type_name(v.type) ? type_name(v.type) : std::to_string(v.type).c_str()) << "    "
                    << shown(v.type, v.data) << "\n";
                return 0;
            }
        // Reading the values succeeded, so the "does not exist" error has to be supplied by hand.
        return fail(err, path + " " + display_name(*o.value), ERROR_FILE_NOT_FOUND);
    }
    out << "\n" << path << "\n";
    for (const auto& v : values) {
        const char* t = type_name(v.type);
        out << "    " << display_name(v.name) << "    " << (t ? t : std::to_string(v.type)) << "    "
            << shown(v.type, v.data) << "\n";
    }
    std::vector<std::u16string> subkeys;
    if (LONG e = read_subkeys(key, subkeys)) return fail(err, path, e);
    if (!o.recursive) {
        if (!subkeys.empty()) out << "\n";
        for (const auto& s : subkeys) out << path << "\\" << win32::utf16_to_utf8(s) << "\n";
        return 0;
    }
    for (const auto& s : subkeys) {
        HKEY sub = nullptr;
        if (LONG e = RegOpenKeyExW(key, s.c_str(), 0, KEY_READ, &sub)) return fail(err, path, e);
        // The subkey is closed before rc is looked at, so a failure deeper down leaves no handle
        // open. That call has already printed its message, and rc is just passed up.
        const int rc = query(sub, path + "\\" + win32::utf16_to_utf8(s), o, out, err);
        RegCloseKey(sub);
        if (rc) return rc;
    }
    return 0;
}

// Turns pairs of digits into bytes, "0aff" into 0A FF. An odd number of digits is refused, and
// empty text gives empty data.
std::optional<std::vector<BYTE>> parse_hex(const std::string& text) {
    if (text.size() % 2) return std::nullopt;
    std::vector<BYTE> out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned v = 0;
        // sscanf alone would take " 5" or "5g" as 5, so both characters are also checked to be
        // hexadecimal digits.
        if (std::sscanf(text.substr(i, 2).c_str(), "%2x", &v) != 1 || !std::isxdigit(static_cast<unsigned char>(text[i])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 1])))
            return std::nullopt;
        out.push_back(static_cast<BYTE>(v));
    }
    return out;
}

std::optional<unsigned long long> parse_number(const std::string& text, unsigned long long max) {
    // strtoull accepts a minus sign and wraps the result, turning -1 into the largest number, so
    // signs are refused beforehand.
    if (text.empty() || text[0] == '-' || text[0] == '+') return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // errno, cleared above, reports a number too large for 64 bits; *end catches trailing
    // characters, and max the narrower limit of a DWORD, so 4294967296 is refused there.
    if (errno || *end || v > max) return std::nullopt;
    return v;
}

// Converts text to the bytes stored for the type, or gives nullopt if the text does not suit it.
std::optional<std::vector<BYTE>> encode(DWORD type, const std::string& data, const std::string& separator) {
    auto bytes_of = [](const std::u16string& s) {
        std::vector<BYTE> b(s.size() * 2);
        std::memcpy(b.data(), s.data(), b.size());
        return b;
    };
    switch (type) {
        case REG_SZ:
        // The terminator is part of the stored data: "ab" takes 6 bytes.
        case REG_EXPAND_SZ: return bytes_of(win32::utf8_to_utf16(data) + u'\0');
        case REG_MULTI_SZ: {
            if (separator.empty()) return std::nullopt;  // nothing to split at
            std::u16string all;
            std::size_t start = 0;
            // data does not change in the loop; the condition only lets empty data skip it, and
            // the break after the last piece ends it. Split at the separator, "a" and "b" are
            // stored as a, null, b, null, followed by the closing null below.
            while (!data.empty()) {
                const std::size_t at = data.find(separator, start);
                all += win32::utf8_to_utf16(data.substr(start, at == std::string::npos ? std::string::npos : at - start));
                all += u'\0';
                if (at == std::string::npos) break;
                start = at + separator.size();
            }
            all += u'\0';
            return bytes_of(all);
        }
        case REG_DWORD: {
            const auto v = parse_number(data, 0xFFFFFFFFull);
            if (!v) return std::nullopt;
            std::vector<BYTE> b(4);
            // The lowest byte goes first, matching what little_endian reads back: 0x1234 is stored
            // as 34 12 00 00.
            for (int i = 0; i < 4; ++i) b[i] = static_cast<BYTE>(*v >> (8 * i));
            return b;
        }
        case REG_QWORD: {
            const auto v = parse_number(data, ~0ull);
            if (!v) return std::nullopt;
            std::vector<BYTE> b(8);
            for (int i = 0; i < 8; ++i) b[i] = static_cast<BYTE>(*v >> (8 * i));
            return b;
        }
        // Of the types add accepts, REG_BINARY and REG_NONE arrive here. Without /d the text is
        // empty, which stores a value of no bytes.
        default: return parse_hex(data);
    }
}

// Registry-editor file text.
std::string editor_string(const std::u16string& text) {
    std::string out = "\"";
    // Escaping byte by byte works on UTF-8, because the bytes of a multi-byte character are never
    // equal to a backslash or a quote.
    for (char c : win32::utf16_to_utf8(text)) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Writes one name=data line, with @ as the name of the default value. The quoted and dword forms
// are used only for well-formed data; the rest is written byte by byte.
std::string exported(const ValueEntry& v) {
    std::string line = v.name.empty() ? "@" : editor_string(v.name);
    line += "=";
    // True only if the sole null is the last character: "ab" has 6 bytes and its first null at
    // index 2, which is 6 / 2 - 1. Strings with missing or embedded terminators are written as
    // hex(1) instead, which keeps their exact bytes.
    const bool plain_sz = v.type == REG_SZ && v.data.size() % 2 == 0 && !v.data.empty() &&
                          v.data[v.data.size() - 1] == 0 && v.data[v.data.size() - 2] == 0 &&
                          text_of(v.data).find(u'\0') == v.data.size() / 2 - 1;
    char buf[32];
    if (plain_sz) {
        std::u16string s = text_of(v.data);
        s.pop_back();
        line += editor_string(s);
    } else if (v.type == REG_DWORD && v.data.size() == 4) {
        // Eight digits without a 0x prefix: 16 is written as dword:00000010.
        std::snprintf(buf, sizeof buf, "dword:%08x", little_endian<std::uint32_t>(v.data));
        line += buf;
    } else if (v.type == REG_BINARY) {
        line += "hex:" + hex(v.data, ",");
    } else {
        // The type's number goes in the brackets, so a REG_EXPAND_SZ value starts with hex(2): and
        // a DWORD of the wrong size with hex(4):.
        std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
        line += buf + hex(v.data, ",");
    }
    return line;
}

// Writes the key's header and values first, then each subtree in turn, so a parent comes before
// its children. The first error stops the walk, and what was already written stays in out.
LONG export_key(HKEY key, const std::string& path, std::ostream& out) {
    std::vector<ValueEntry> values;
    if (LONG e = read_values(key, values)) return e;
    out << "[" << path << "]\r\n";
    for (const auto& v : values) out << exported(v) << "\r\n";
    out << "\r\n";
    std::vector<std::u16string> subkeys;
    if (LONG e = read_subkeys(key, subkeys)) return e;
    for (const auto& s : subkeys) {
        HKEY sub = nullptr;
        if (LONG e = RegOpenKeyExW(key, s.c_str(), 0, KEY_READ, &sub)) return e;
        const LONG e = export_key(sub, path + "\\" + win32::utf16_to_utf8(s), out);
        RegCloseKey(sub);
        if (e) return e;
    }
    return ERROR_SUCCESS;
}

}  // namespace

int run_reg(const Arguments& args, std::ostream& out, std::ostream& err) {
    auto usage = [&] {
        err << kRegHelp;
        return kUsageError;
    };
    if (args.size() < 2) return usage();
    const std::string& op = args[0];
    const bool is_query = op == "query";
    Options o;
    // parse_options has already named the faulty option, so the help text is not printed as well.
    if (!parse_options(args, 2, is_query, op == "export", o, err)) return kUsageError;
    const auto key_arg = parse_key(args[1]);
    if (!key_arg) {
        err << "soundry-sim reg: " << args[1] << " does not start with HKLM, HKCU or HKCR\n";
        return kUsageError;
    }
    const auto& [root, sub] = *key_arg;
    // Messages and output use this path with the root's long name, while the registry calls take
    // root.key and sub.
    std::string path = root.name;
    if (!sub.empty()) path += "\\" + win32::utf16_to_utf8(sub);

    if (op == "query") {
        if (!o.positional.empty() || o.all_values || o.type || o.data) return usage();
        HKEY key = nullptr;
        if (LONG e = RegOpenKeyExW(root.key, sub.c_str(), 0, KEY_READ, &key)) return fail(err, path, e);
        const int rc = query(key, path, o, out, err);
        RegCloseKey(key);
        return rc;
    }
    if (op == "add") {
        // A type or data without /v or /ve has no value to belong to.
        if (!o.positional.empty() || o.all_values || ((o.type || o.data) && !o.value)) return usage();
        DWORD type = REG_SZ;
        if (o.type) {
            const auto t = type_from_name(*o.type);
            if (!t) {
                err << "soundry-sim reg: unknown type " << *o.type << "\n";
                return kUsageError;
            }
            type = *t;
        }
        std::optional<std::vector<BYTE>> data;
        if (o.value) {
            // The default separator is the two characters backslash and zero, not a null. Encoding
            // happens before the key is created, so unsuitable data leaves no new key behind.
            data = encode(type, o.data.value_or(""), o.separator.value_or("\\0"));
            if (!data) {
                err << "soundry-sim reg: \"" << o.data.value_or("") << "\" is not valid " << type_name(type) << " data\n";
                return kUsageError;
            }
        }
        HKEY key = nullptr;
        if (LONG e = RegCreateKeyExW(root.key, sub.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr))
            return fail(err, path, e);
        LONG e = ERROR_SUCCESS;
        // Without a named value, creating the key was the whole task; a key that already exists is
        // simply opened.
        if (o.value)
            e = RegSetValueExW(key, o.value->c_str(), 0, type, data->data(), static_cast<DWORD>(data->size()));
        RegCloseKey(key);
        if (e) return fail(err, path, e);
        out << "The operation completed successfully.\n";
        return 0;
    }
    if (op == "delete") {
        if (!o.positional.empty() || o.type || o.data || (o.value && o.all_values)) return usage();
        LONG e;
        if (!o.value && !o.all_values) {
            // With an empty sub path the deletion below would be aimed at the root key itself.
            if (sub.empty()) {
                err << "soundry-sim reg: a root key cannot be deleted\n";
                return 1;
            }
            // Given a sub path, this call removes the named key as well as everything below it.
            e = RegDeleteTreeW(root.key, sub.c_str());
        } else {
            HKEY key = nullptr;
            e = RegOpenKeyExW(root.key, sub.c_str(), 0, KEY_ALL_ACCESS, &key);
            if (!e && o.value) {
                e = RegDeleteValueW(key, o.value->c_str());
            } else if (!e) {
                std::vector<ValueEntry> values;
                // The names are collected before the first deletion, because deleting during the
                // enumeration would shift the indexes. After a failed deletion the remaining
                // values are left alone.
                e = read_values(key, values);
                for (const auto& v : values)
                    if (!e) e = RegDeleteValueW(key, v.name.c_str());
            }
            // key is still null if opening failed.
            if (key) RegCloseKey(key);
        }
        if (e) return fail(err, path, e);
        out << "The operation completed successfully.\n";
        return 0;
    }
    if (op == "export") {
        if (o.positional.size() != 1 || o.value || o.all_values || o.type || o.data) return usage();
        const std::string& file = o.positional[0];
        // Being able to open the file for reading is the test for its existence.
        if (!o.overwrite && std::ifstream(file).good()) {
            err << "soundry-sim reg: " << file << " exists (give /y to overwrite it)\n";
            return 1;
        }
        HKEY key = nullptr;
        if (LONG e = RegOpenKeyExW(root.key, sub.c_str(), 0, KEY_READ, &key)) return fail(err, path, e);
        // The export is gathered in memory and the file is opened only after the walk has
        // succeeded, so a registry error leaves an existing file as it was.
        std::ostringstream text;
        text << "Windows Registry Editor Version 5.00\r\n\r\n";
        const LONG e = export_key(key, path, text);
        RegCloseKey(key);
        if (e) return fail(err, path, e);
        // Binary mode keeps the line ends exactly as export_key wrote them.
        std::ofstream f(file, std::ios::binary | std::ios::trunc);
        f << text.str();
        // Flushing pushes the buffered text out now, so that a write error is noticed before
        // success is reported.
        if (!f.flush()) {
            err << "soundry-sim reg: cannot write " << file << "\n";
            return 1;
        }
        out << "The operation completed successfully.\n";
        return 0;
    }
    // Reached by an unknown command, once its options and key have been parsed.
    return usage();
}

}  // namespace sim
