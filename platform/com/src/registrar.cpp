// The registrar: parsing registry scripts, then running them against the registry.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "com/oleauto.h"
#include "com/registrar.h"
#include "win32/debug.h"
#include "win32/registry.h"
#include "win32/unicode.h"

namespace soundry::com::registrar {
namespace {

// What the word before a key name asks for. none: written on registration, and removed on
// unregistration unless subkeys remain. no_remove: the key and its values stay, though its subkeys
// are still unregistered by their own flags. force_remove: the whole tree is deleted before
// registering and again on unregistering. remove: the tree is deleted on registration, and
// unregistering does nothing.
enum class Flag { none, no_remove, force_remove, remove };

struct Value {
    DWORD type = REG_SZ;
    std::u16string text;
    DWORD number = 0;
};

struct Named {
    std::u16string name;
    Value value;
};

struct Key {
    Flag flag = Flag::none;
    std::u16string name;
    // Empty when the script gives no `=`; registering then leaves the key's default value alone.
    std::optional<Value> default_value;
    std::vector<Named> values;
    std::vector<Key> subkeys;
};

struct Root {
    HKEY hive;
    bool classes;  // HKCR: HKCU\Software\Classes when registering per user
    std::vector<Key> keys;
};

struct Token {
    // A quoted '{' or 'val' is `text`, so quoting turns a symbol or keyword into a plain name.
    enum Kind { word, text, open, close, equals } kind;
    std::u16string value;
    int line;
};

struct ParseError {
    int line;
    std::string message;
};

bool blank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// Replaces %NAME% in one token.
std::u16string expand(std::u16string_view raw, const std::vector<Replacement>& replacements, int line) {
    // Inserted values are not scanned again, so a % inside a replacement stays as it is. For
    // "%MODULE%,1" the closing % is at index 7, the name is the 6 units from index 1, and copying
    // resumes at the comma.
    std::u16string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != u'%') {
            out += raw[i];
            continue;
        }
        const std::size_t end = raw.find(u'%', i + 1);
        if (end == std::u16string_view::npos) throw ParseError{line, "unterminated %NAME%"};
        const std::u16string_view name = raw.substr(i + 1, end - i - 1);
        // %% stands for a single percent sign.
        if (name.empty()) {
            out += u'%';
        } else {
            const Replacement* found = nullptr;
            // There is no break on a match, so the last replacement of a name wins. run_resource
            // puts its own MODULE first, which lets a caller's entry override it.
            for (const Replacement& r : replacements)
                if (win32::equals_ignore_case(r.name, name)) found = &r;
            if (!found) throw ParseError{line, "no replacement for %" + win32::utf16_to_utf8(name) + "%"};
            out += found->value;
        }
        i = end;
    }
    return out;
}

// Splits before expanding, so a replacement containing blanks or braces stays within one token.
// Outside quotes, braces and the equals sign count only when they stand alone between blanks:
// `a={` is one word.
std::vector<Token> tokenize(std::u16string_view s, const std::vector<Replacement>& replacements) {
    std::vector<Token> tokens;
    int line = 1;
    std::size_t i = 0;
    while (i < s.size()) {
        if (blank(s[i])) {
            if (s[i] == u'\n') ++line;
            ++i;
            continue;
        }
        if (s[i] == u'\'') {
            const int start_line = line;
            std::u16string raw;
            for (++i;; ++i) {
                if (i >= s.size()) throw ParseError{start_line, "unterminated quoted text"};
                if (s[i] == u'\'') {
                    // A doubled quote is a literal one: 'it''s' gives it's.
                    if (i + 1 < s.size() && s[i + 1] == u'\'') {
                        raw += u'\'';
                        ++i;
                        continue;
                    }
                    ++i;
                    break;
                }
                if (s[i] == u'\n') ++line;
                raw += s[i];
            }
            tokens.push_back({Token::text, expand(raw, replacements, start_line), start_line});
            continue;
        }
        std::size_t end = i;
        while (end < s.size() && !blank(s[end])) ++end;
        const std::u16string_view raw = s.substr(i, end - i);
        if (raw == u"{") tokens.push_back({Token::open, {}, line});
        else if (raw == u"}") tokens.push_back({Token::close, {}, line});
        else if (raw == u"=") tokens.push_back({Token::equals, {}, line});
        else tokens.push_back({Token::word, expand(raw, replacements, line), line});
        i = end;
    }
    return tokens;
}

// A registry tree is at most 512 levels deep.
constexpr std::size_t kMaxKeyDepth = 512;

// Recursive-descent parser over the token list: script() reads the root blocks, key() reads one
// key and calls itself for nested ones. `at_` is the next unread token. The list is not changed
// after construction, so references returned by next() stay valid while parsing goes on. Syntax
// errors leave as ParseError, which run_script catches.
class Parser {
public:
    explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    std::vector<Root> script() {
        std::vector<Root> roots;
        while (!at_end()) {
            const Token& name = next("a root key");
            if (name.kind != Token::word) fail(name, "a root key (HKCR, HKCU or HKLM) expected");
            Root root = root_of(name);
            expect(Token::open, "'{' after the root key");
            while (!peek_is(Token::close)) root.keys.push_back(key(1));
            next("'}'");
            roots.push_back(std::move(root));
        }
        return roots;
    }

private:
    bool at_end() const { return at_ >= tokens_.size(); }
    // Throws at the end instead of returning false, so the loops that wait for a closing brace
    // stop on a truncated script.
    bool peek_is(Token::Kind kind) {
        if (at_end()) throw ParseError{last_line(), "unexpected end of the script"};
        return tokens_[at_].kind == kind;
    }
    int last_line() const { return tokens_.empty() ? 1 : tokens_.back().line; }
    const Token& next(const char* what) {
        if (at_end()) throw ParseError{last_line(), std::string("unexpected end of the script: ") + what + " expected"};
        return tokens_[at_++];
    }
    void expect(Token::Kind kind, const char* what) {
        const Token& t = next(what);
        if (t.kind != kind) fail(t, std::string(what) + " expected");
    }
    [[noreturn]] static void fail(const Token& t, std::string message) { throw ParseError{t.line, std::move(message)}; }
    static bool is_word(const Token& t, std::u16string_view w) {
        return t.kind == Token::word && win32::equals_ignore_case(t.value, w);
    }

    static Root root_of(const Token& t) {
        if (is_word(t, u"HKCR") || is_word(t, u"HKEY_CLASSES_ROOT")) return {HKEY_CLASSES_ROOT, true, {}};
        if (is_word(t, u"HKCU") || is_word(t, u"HKEY_CURRENT_USER")) return {HKEY_CURRENT_USER, false, {}};
        if (is_word(t, u"HKLM") || is_word(t, u"HKEY_LOCAL_MACHINE")) return {HKEY_LOCAL_MACHINE, false, {}};
        fail(t, "unknown root key \"" + win32::utf16_to_utf8(t.value) + "\"");
    }

    std::u16string name(const char* what) {
        const Token& t = next(what);
        if (t.kind != Token::word && t.kind != Token::text) fail(t, std::string(what) + " expected");
        // A word becomes empty when its replacement is empty. Quoted empty text is let through; as
        // a value name it means the key's default value.
        if (t.value.empty() && t.kind == Token::word) fail(t, "empty name");
        return t.value;
    }

    Value value() {
        const Token& type = next("a value type (s or d)");
        const Token& text = next("a quoted value");
        if (text.kind != Token::text) fail(text, "a quoted value expected");
        Value v;
        if (is_word(type, u"s")) {
            v.type = REG_SZ;
            v.text = text.value;
        } else if (is_word(type, u"d")) {
            v.type = REG_DWORD;
            const std::string digits = win32::utf16_to_utf8(text.value);
            unsigned long long n = 0;
            char tail = 0;
            // The trailing %c catches leftovers: "0x1F" is read as 31 with one conversion, while
            // "12x" gives two and is refused. "0x" alone is too short for hex, reads as 0 followed
            // by x, and is refused too. Spaces and signs are ruled out beforehand because sscanf
            // would accept them.
            const bool hex = digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
            const bool ok = !digits.empty() && digits.find_first_of(" +-") == std::string::npos &&
                            std::sscanf(digits.c_str(), hex ? "%llx%c" : "%llu%c", &n, &tail) == 1;
            // Read into 64 bits so that 4294967296 is seen as too large rather than cut to 0.
            if (!ok || n > 0xFFFFFFFFull) fail(text, "\"" + digits + "\" is not a 32-bit number");
            v.number = static_cast<DWORD>(n);
        } else {
            fail(type, "unknown value type \"" + win32::utf16_to_utf8(type.value) + "\" (s or d)");
        }
        return v;
    }

    // One entry of a block: a key (with its own block) or a named value. `depth` is the key's
    // level below its root; deeper keys than the registry holds are refused before they are read.
    Key key(std::size_t depth) {
        // The caller has just seen through peek_is that a token is there, so indexing is in range.
        // Keys directly under a root have depth 1, so 513 is the first depth refused; this also
        // bounds the recursion here and in the functions that walk the tree.
        Key k;
        const Token& first = tokens_[at_];
        if (depth > kMaxKeyDepth)
            fail(first, "keys nest deeper than " + std::to_string(kMaxKeyDepth) + " levels");
        // Flags are recognised only as bare words; a key that is itself called Delete has to be
        // quoted.
        if (is_word(first, u"NoRemove")) k.flag = Flag::no_remove;
        else if (is_word(first, u"ForceRemove")) k.flag = Flag::force_remove;
        else if (is_word(first, u"Delete")) k.flag = Flag::remove;
        if (k.flag != Flag::none) ++at_;
        k.name = name("a key name");
        // A key sits inside its root's braces, so running out of tokens here is an error and
        // peek_is throws.
        if (peek_is(Token::equals)) {
            ++at_;
            k.default_value = value();
        }
        if (!at_end() && peek_is(Token::open)) {
            ++at_;
            while (!peek_is(Token::close)) {
                if (is_word(tokens_[at_], u"val")) {
                    ++at_;
                    Named n;
                    n.name = name("a value name");
                    expect(Token::equals, "'=' after the value name");
                    n.value = value();
                    k.values.push_back(std::move(n));
                } else {
                    k.subkeys.push_back(key(depth + 1));
                }
            }
            ++at_;
        }
        return k;
    }

    std::vector<Token> tokens_;
    std::size_t at_ = 0;
};

HRESULT from_status(LSTATUS status) { return HRESULT_FROM_WIN32(static_cast<unsigned long>(status)); }

LSTATUS set(HKEY key, const WCHAR* name, const Value& v) {
    if (v.type == REG_DWORD)
        return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v.number), sizeof v.number);
    // The stored size covers the closing NUL: "ab" is (2 + 1) * 2 = 6 bytes.
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.text.c_str()),
                          static_cast<DWORD>((v.text.size() + 1) * sizeof(WCHAR)));
}

// Deleting or opening something already missing counts as done, so unregistering can be repeated.
bool gone(LSTATUS status) { return status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND; }

// Writes the key, its values, then its subkeys, stopping at the first failure; what was written
// before that stays. Once the key is open, failures go through `hr` so that RegCloseKey is still
// reached.
HRESULT register_key(HKEY parent, const Key& k) {
    if (k.flag == Flag::force_remove || k.flag == Flag::remove) {
        // Takes the whole tree, including keys and values the script does not mention. For
        // force_remove this gives the key a fresh start; for remove it is all there is to do, and
        // values or subkeys given in the script are ignored.
        const LSTATUS status = RegDeleteTreeW(parent, k.name.c_str());
        if (status != ERROR_SUCCESS && !gone(status)) return from_status(status);
        if (k.flag == Flag::remove) return S_OK;
    }
    HKEY key = nullptr;
    LSTATUS status = RegCreateKeyExW(parent, k.name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) return from_status(status);
    HRESULT hr = S_OK;
    if (k.default_value && (status = set(key, nullptr, *k.default_value)) != ERROR_SUCCESS) hr = from_status(status);
    for (std::size_t i = 0; SUCCEEDED(hr) && i < k.values.size(); ++i)
        if ((status = set(key, k.values[i].name.c_str(), k.values[i].value)) != ERROR_SUCCESS) hr = from_status(status);
    for (std::size_t i = 0; SUCCEEDED(hr) && i < k.subkeys.size(); ++i) hr = register_key(key, k.subkeys[i]);
    RegCloseKey(key);
    return hr;
}

HRESULT unregister_key(HKEY parent, const Key& k) {
    if (k.flag == Flag::remove) return S_OK;
    if (k.flag == Flag::force_remove) {
        const LSTATUS status = RegDeleteTreeW(parent, k.name.c_str());
        return status == ERROR_SUCCESS || gone(status) ? S_OK : from_status(status);
    }
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(parent, k.name.c_str(), 0, KEY_ALL_ACCESS, &key);
    if (gone(status)) return S_OK;
    if (status != ERROR_SUCCESS) return from_status(status);
    HRESULT hr = S_OK;
    // Children go first, so the count taken below covers only subkeys that survived: ones the
    // script did not write, or ones it keeps.
    for (std::size_t i = 0; SUCCEEDED(hr) && i < k.subkeys.size(); ++i) hr = unregister_key(key, k.subkeys[i]);
    DWORD subkeys = 0;
    if (SUCCEEDED(hr) && k.flag == Flag::none) {
        for (const Named& n : k.values) {
            status = RegDeleteValueW(key, n.name.c_str());
            if (status != ERROR_SUCCESS && !gone(status)) {
                hr = from_status(status);
                break;
            }
        }
        if (SUCCEEDED(hr) && (status = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr,
                                                       nullptr, nullptr, nullptr, nullptr, nullptr)) != ERROR_SUCCESS)
            hr = from_status(status);
    }
    RegCloseKey(key);
    // A key that still holds keys the script did not write stays, for their sake.
    if (SUCCEEDED(hr) && k.flag == Flag::none && subkeys == 0) {
        // This deletes the values left in the key as well, the default value among them; only
        // subkeys keep a key in place.
        status = RegDeleteKeyW(parent, k.name.c_str());
        if (status != ERROR_SUCCESS && !gone(status)) hr = from_status(status);
    }
    return hr;
}

HRESULT run_root(const Root& root, bool do_register, bool per_user) {
    HKEY base = root.hive;
    // Only a key opened here is closed at the end; `base` may be a predefined hive, which must
    // stay open.
    HKEY opened = nullptr;
    if (root.classes && per_user) {
        const LSTATUS status =
            do_register ? RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Classes", 0, nullptr, 0, KEY_ALL_ACCESS,
                                          nullptr, &opened, nullptr)
                        : RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Classes", 0, KEY_ALL_ACCESS, &opened);
        if (!do_register && gone(status)) return S_OK;
        if (status != ERROR_SUCCESS) return from_status(status);
        base = opened;
    }
    HRESULT hr = S_OK;
    for (std::size_t i = 0; SUCCEEDED(hr) && i < root.keys.size(); ++i)
        hr = do_register ? register_key(base, root.keys[i]) : unregister_key(base, root.keys[i]);
    if (opened) RegCloseKey(opened);
    return hr;
}

}  // namespace

HRESULT run_script(std::u16string_view script, bool do_register, const std::vector<Replacement>& replacements,
                   bool per_user) {
    std::vector<Root> roots;
    try {
        // The whole script is parsed before the registry is touched, so a syntax error changes
        // nothing.
        roots = Parser(tokenize(script, replacements)).script();
    } catch (const ParseError& e) {
        const std::string line = "Registrar: line " + std::to_string(e.line) + ": " + e.message + "\n";
        OutputDebugStringA(line.c_str());
        return DISP_E_EXCEPTION;
    }
    // Roots run in script order in both directions, and the first failure ends the run without
    // undoing earlier roots.
    for (const Root& root : roots)
        if (HRESULT hr = run_root(root, do_register, per_user); FAILED(hr)) return hr;
    return S_OK;
}

HRESULT run_resource(HMODULE module, UINT id, bool do_register, const std::vector<Replacement>& replacements,
                     bool per_user) {
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(id), u"REGISTRY");
    if (!found) return HRESULT_FROM_WIN32(GetLastError());
    const auto* bytes = static_cast<const unsigned char*>(LockResource(LoadResource(module, found)));
    const DWORD size = SizeofResource(module, found);
    if (!bytes) return HRESULT_FROM_WIN32(GetLastError());
    std::u16string script;
    // FF FE marks UTF-16 with the low byte first: bytes 48 00 become 'H'. A lone last byte is
    // ignored. Without that mark the text is taken as UTF-8.
    if (size >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
        for (DWORD i = 2; i + 1 < size; i += 2) script += static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8);
    } else {
        std::string_view text(reinterpret_cast<const char*>(bytes), size);
        // The mark is not a blank to the tokenizer; left in, it would stick to the first root key
        // and make it unknown.
        if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
        script = win32::utf8_to_utf16(text);
    }
    WCHAR path[1024];
    // A result equal to the buffer size means the path was cut, and a cut path must not reach the
    // registry.
    const DWORD length = GetModuleFileNameW(module, path, 1024);
    if (length == 0 || length >= 1024) return HRESULT_FROM_WIN32(GetLastError() ? GetLastError() : ERROR_INSUFFICIENT_BUFFER);
    std::vector<Replacement> all{{u"MODULE", std::u16string(path, length)}};
    all.insert(all.end(), replacements.begin(), replacements.end());
    return run_script(script, do_register, all, per_user);
}

}  // namespace soundry::com::registrar
