// Tokenizer of the expression interpreter.
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>

#include "syntax.h"

namespace vimora::script {
namespace {

// Longest first, so that the first match is the longest one.
constexpr std::array<std::string_view, 45> kPunctuators = {
    "<<=", ">>=", "==", "!=", "<=", ">=", "&&", "||", "<<", ">>", "+=", "-=", "*=", "/=", "%=",
    "&=",  "|=",  "^=", "++", "--", "::", "+",  "-",  "*",  "/",  "%",  "<",  ">",  "=",  "!",
    "~",   "&",   "|",  "^",  "?",  ":",  ",",  ";",  ".",  "(",  ")",  "[",  "]",  "{",  "}"};

// Plain comparisons keep the result free of the locale. Bytes above 127 match none of these tests,
// so they are accepted only inside texts and comments.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }

class Lexer {
public:
    Lexer(std::string_view src, std::string_view name) : src_(src), name_(name) {}

    std::vector<Token> run() {
        std::vector<Token> tokens;
        bool newline = false;
        for (;;) {
            newline = skip_space_and_comments() || newline;
            Token t;
            // The place is taken before the token is read, so it marks the first character even of
            // a text that runs over several lines.
            t.line = line_;
            t.column = column();
            t.newline_before = newline;
            newline = false;
            // The end is itself a token, with its type left at the default, so the list is never
            // empty and the end has a place for messages.
            if (pos_ >= src_.size()) {
                tokens.push_back(std::move(t));
                return tokens;
            }
            const char c = src_[pos_];
            if (is_digit(c)) {
                t.type = Token::Type::Number;
                t.number = number();
            } else if (is_name_start(c)) {
                t.type = Token::Type::Name;
                const std::size_t start = pos_;
                while (pos_ < src_.size() && is_name_char(src_[pos_])) ++pos_;
                t.text = std::string(src_.substr(start, pos_ - start));
            } else if (c == '"' || c == '\'') {
                t.type = Token::Type::Text;
                t.text = text(c);
            } else {
                t.type = Token::Type::Punct;
                t.text = punctuator();
            }
            tokens.push_back(std::move(t));
        }
    }

private:
    // Counts bytes from 1, so a tab is one column and a two-byte UTF-8 character is two.
    int column() const { return static_cast<int>(pos_ - line_start_) + 1; }

    [[noreturn]] void fail(const std::string& message) const {
        throw ScriptError(ErrorKind::Syntax, location(name_, line_, column()) + message);
    }

    // p is the index of the line break itself. Every line break consumed must pass through here,
    // or all later places would be off.
    void newline_at(std::size_t p) {
        ++line_;
        line_start_ = p + 1;
    }

    // Skips blanks, line breaks and comments; tells whether a line break was among them.
    bool skip_space_and_comments() {
        bool newline = false;
        while (pos_ < src_.size()) {
            const char c = src_[pos_];
            if (c == '\n') {
                newline = true;
                newline_at(pos_);
                ++pos_;
            } else if (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f') {
                ++pos_;
            } else if (src_.substr(pos_, 2) == "//") {
                while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
            } else if (src_.substr(pos_, 2) == "/*") {
                const std::size_t end = src_.find("*/", pos_ + 2);
                // Fails before any line of the comment is counted, so the message points to where
                // it opens.
                if (end == std::string_view::npos) fail("unterminated comment");
                for (std::size_t p = pos_; p < end; ++p) {
                    if (src_[p] == '\n') {
                        newline = true;
                        newline_at(p);
                    }
                }
                pos_ = end + 2;
            } else {
                break;
            }
        }
        return newline;
    }

    Value number() {
        const std::size_t start = pos_;
        if (src_[pos_] == '0' && pos_ + 1 < src_.size() &&
            (src_[pos_ + 1] == 'x' || src_[pos_ + 1] == 'X' || src_[pos_ + 1] == 'b' ||
             src_[pos_ + 1] == 'B')) {
            const int base = (src_[pos_ + 1] == 'x' || src_[pos_ + 1] == 'X') ? 16 : 2;
            pos_ += 2;
            const std::size_t digits = pos_;
            std::uint64_t v = 0;
            // std::from_chars knows no "0x" or "0b" prefix, so it starts after it and stops at the
            // first character that is no digit of the base.
            auto [end, ec] =
                std::from_chars(src_.data() + digits, src_.data() + src_.size(), v, base);
            pos_ = static_cast<std::size_t>(end - src_.data());
            // Nothing was read after the prefix, as in a bare "0x".
            if (pos_ == digits) fail("malformed number");
            // Two tests, because past 64 bits std::from_chars leaves v unchanged and reports only
            // through ec, while a value from 2^63 up to 2^64 - 1 fits v but not an Int. So
            // 0xFFFFFFFFFFFFFFFF is refused and does not become -1.
            if (ec == std::errc::result_out_of_range ||
                v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                fail("integer literal out of range");
            no_name_after();
            return Value(static_cast<std::int64_t>(v));
        }
        while (pos_ < src_.size() && is_digit(src_[pos_])) ++pos_;
        bool floating = false;
        // The point belongs to the number only when a digit follows, so "1.size" is read as 1, "."
        // and a name.
        if (pos_ + 1 < src_.size() && src_[pos_] == '.' && is_digit(src_[pos_ + 1])) {
            floating = true;
            ++pos_;
            while (pos_ < src_.size() && is_digit(src_[pos_])) ++pos_;
        }
        if (pos_ < src_.size() && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
            std::size_t p = pos_ + 1;
            if (p < src_.size() && (src_[p] == '+' || src_[p] == '-')) ++p;
            // An "e" directly after the digits must start an exponent, so "1e" and "1em" are
            // malformed rather than a number and a name.
            if (p >= src_.size() || !is_digit(src_[p])) fail("malformed number");
            floating = true;
            pos_ = p;
            while (pos_ < src_.size() && is_digit(src_[pos_])) ++pos_;
        }
        // Cut before the suffix is consumed, so the "f" is not part of what gets converted.
        const std::string_view digits = src_.substr(start, pos_ - start);
        bool single = false;
        if (pos_ < src_.size() && (src_[pos_] == 'f' || src_[pos_] == 'F')) {
            single = true;
            ++pos_;
        }
        no_name_after();
        // The minus sign is a token of its own, so the largest literal is 9223372036854775807 even
        // after a minus. Leading zeros have no meaning: 010 is ten.
        if (!floating && !single) {
            std::int64_t v = 0;
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
            if (ec != std::errc()) fail("integer literal out of range");
            return Value(v);
        }
        // Converted directly to float, so the literal is rounded once; "2f" without a point is a
        // float too.
        if (single) {
            float v = 0;
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
            if (ec != std::errc()) fail("float literal out of range");
            return Value(v);
        }
        double v = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        if (ec != std::errc()) fail("float literal out of range");
        return Value(v);
    }

    // Refuses a number that runs into a name, such as "12abc". It also catches "0b12", where the
    // binary reading stops before the 2.
    void no_name_after() {
        if (pos_ < src_.size() && is_name_char(src_[pos_])) fail("malformed number");
    }

    // Either quote opens a text and only the same one closes it, so the other may appear inside
    // unescaped.
    std::string text(char quote) {
        ++pos_;
        std::string out;
        for (;;) {
            if (pos_ >= src_.size()) fail("unterminated text");
            const char c = src_[pos_++];
            if (c == quote) return out;
            // A raw line break is allowed in a text and kept. pos_ has already moved past it,
            // hence the minus one.
            if (c == '\n') newline_at(pos_ - 1);
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= src_.size()) fail("unterminated text");
            switch (src_[pos_++]) {
                case 'n':
                    out += '\n';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'r':
                    out += '\r';
                    break;
                // Takes a single 0 and no octal digits: "\012" is a zero byte followed by the
                // characters 12. std::string holds the zero byte like any other.
                case '0':
                    out += '\0';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '"':
                    out += '"';
                    break;
                case '\'':
                    out += '\'';
                    break;
                case '$':
                    out += '$';
                    break;
                default:
                    // Steps back so that the reported column is that of the character after the
                    // backslash, not the one beyond it.
                    --pos_;
                    fail("unknown escape sequence");
            }
        }
    }

    std::string punctuator() {
        // The order of the table decides: "<<=" is tried before "<<" and "<". Near the end of the
        // source substr returns fewer characters, which then simply do not match.
        for (std::string_view p : kPunctuators) {
            if (src_.substr(pos_, p.size()) == p) {
                pos_ += p.size();
                return std::string(p);
            }
        }
        fail("unexpected character");
    }

    std::string_view src_;
    std::string_view name_;
    std::size_t pos_ = 0;
    int line_ = 1;
    // Index of the first byte of the current line, from which column() measures.
    std::size_t line_start_ = 0;
};

}  // namespace

// Ends in a colon and a blank so that a message can follow directly, as in "name:3:5: unexpected
// character".
std::string location(std::string_view source_name, int line, int column) {
    return std::string(source_name) + ":" + std::to_string(line) + ":" + std::to_string(column) +
           ": ";
}

std::vector<Token> tokenize(std::string_view source, std::string_view source_name) {
    return Lexer(source, source_name).run();
}

}  // namespace vimora::script
