// The standard function set of the expression interpreter and the to_string rules.
//
// Nothing here reaches files, modules, the environment or the system clock: the set is closed
// and a name outside it is an unknown function.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>

#include "runtime.h"

namespace vimora::script {
namespace {

using Kind = Value::Kind;
using Args = std::span<const Value>;

constexpr std::string_view kSpace = " \t\n\r\v\f";

// Never returns, so a switch whose default branch ends here needs no value after it. The Fault
// carries no place; Evaluator::eval adds one while the fault passes through it.
[[noreturn]] void arg_fault(std::string_view fn, const Value& v) {
    throw Fault{ErrorKind::Type,
                "function " + std::string(fn) + " cannot take a value of type " + v.type_name()};
}

// Hands back a reference rather than a copy, so the argument must outlive every use of the result.
const std::string& text_arg(std::string_view fn, const Value& v) {
    if (!v.is(Kind::Text)) arg_fault(fn, v);
    return v.as_text();
}

// Accepts the Int kind alone and converts nothing: a position given as the Double 2.0 is a type
// fault.
std::int64_t int_arg(std::string_view fn, const Value& v) {
    if (!v.is(Kind::Int)) arg_fault(fn, v);
    return v.as_int();
}

// Without a format or precision, std::to_chars writes the shortest text that reads back as the
// same value. Float and Double each need their own instantiation: the float 0.1 prints as 0.1, but
// widened to double it would print as 0.10000000149011612. A whole value prints without a point,
// so 2.0 becomes "2". The longest such text for a double has 24 characters, well inside the
// buffer.
template <typename F>
std::string shortest(F v) {
    std::array<char, 64> buf;
    const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
    return std::string(buf.data(), r.ptr);
}

// Appends to what is already in out and calls itself for nested items, charging one step for each
// value visited. Texts go in bare, without quotes or escapes, so ["a, b"] and ["a", "b"] both come
// out as [a, b].
void append_text(std::string& out, const Value& v, Budget& budget) {
    budget.step();
    switch (v.kind()) {
        case Kind::Text:
            out += v.as_text();
            break;
        case Kind::Bool:
            out += v.as_bool() ? "true" : "false";
            break;
        case Kind::Int:
            out += std::to_string(v.as_int());
            break;
        case Kind::Float:
            out += shortest(v.as_float());
            break;
        case Kind::Double:
            out += shortest(v.as_double());
            break;
        case Kind::Vector: {
            out += '[';
            bool first = true;
            for (const Value& item : v.as_vector().items) {
                if (!first) out += ", ";
                first = false;
                append_text(out, item, budget);
            }
            out += ']';
            break;
        }
        // Maps use the same brackets as vectors, so an empty Map and an empty Vector both print as
        // [].
        case Kind::Map: {
            out += '[';
            bool first = true;
            for (const auto& [key, item] : v.as_map().items) {
                if (!first) out += ", ";
                first = false;
                out += key;
                out += ": ";
                append_text(out, item, budget);
            }
            out += ']';
            break;
        }
        // Also reached for an item deep in a container, so one Function among the items fails the
        // whole conversion.
        default:
            throw Fault{ErrorKind::Type,
                        "to_string cannot convert a value of type " + v.type_name()};
    }
    // Passes the length of everything in out, not only of the part just added. As nested calls do
    // the same, the growing total is checked after each item and not just once at the end.
    budget.text(out.size());
}

// A whole text as an integer: an optional sign and decimal digits, nothing else.
std::int64_t parse_int(const std::string& s) {
    // The sign is taken off by hand because std::from_chars reads no sign into an unsigned type.
    // The magnitude is unsigned because that of the lowest int64, 9223372036854775808, does not
    // fit in int64.
    std::string_view digits = s;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    std::uint64_t magnitude = 0;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    // The negative side reaches one further: 9223372036854775807 is the limit for a positive
    // number and 9223372036854775808 for a negative one.
    const std::uint64_t bound =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
    // The empty check catches "" and a lone sign. Comparing r.ptr with the end refuses trailing
    // characters, as in "12a", and a second sign, as in "+-5", already fails in std::from_chars.
    if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size() ||
        magnitude > bound)
        throw Fault{ErrorKind::Eval, "\"" + s + "\" is not an int"};
    // Subtracting from zero while still unsigned wraps around by definition. For
    // 9223372036854775808 it yields the same bit pattern, which the cast turns into the lowest
    // int64; negating after the cast would overflow.
    return negative ? static_cast<std::int64_t>(0 - magnitude)
                    : static_cast<std::int64_t>(magnitude);
}

// Parses straight into F, so a text meant for float is rounded once and not first to double and
// then again.
template <typename F>
F parse_floating(const std::string& s) {
    std::string_view t = s;
    // std::from_chars takes a leading minus but no plus, so the plus is dropped here. It stays in
    // "+-1", which would otherwise be read as -1, and a lone "+" becomes empty and is refused
    // below.
    if (!t.empty() && t[0] == '+' && (t.size() == 1 || t[1] != '-')) t.remove_prefix(1);
    F v{};
    const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    // A number too large for F, such as "1e999" for double, is refused rather than turned into
    // infinity. The spelled forms "inf" and "nan" are accepted, since std::from_chars reads them.
    if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size())
        throw Fault{ErrorKind::Eval, "\"" + s + "\" is not a number"};
    return v;
}

Value to_string_fn(Budget& b, Args a) { return Value(text_of(a[0], b)); }

Value to_int_fn(Budget&, Args a) {
    const Value& v = a[0];
    // An Int goes back untouched, as a trip through double would lose digits above 2^53.
    if (v.is(Kind::Int)) return v;
    if (v.is(Kind::Text)) return Value(parse_int(v.as_text()));
    if (!v.is_number()) arg_fault("to_int", v);
    // Cuts towards zero: 2.9 gives 2 and -2.9 gives -2.
    const double d = std::trunc(v.to_double());
    // Written as a negated range so that NaN, which fails both comparisons, is refused too. The
    // upper end is exclusive because 2^63 is the first value too large for int64, and double
    // cannot represent 2^63 - 1.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
        throw Fault{ErrorKind::Eval, "to_int: value out of range"};
    return Value(static_cast<std::int64_t>(d));
}

// An Int beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
Value to_double_fn(Budget&, Args a) {
    if (a[0].is(Kind::Text)) return Value(parse_floating<double>(a[0].as_text()));
    if (!a[0].is_number()) arg_fault("to_double", a[0]);
    return Value(a[0].to_double());
}

Value to_float_fn(Budget&, Args a) {
    if (a[0].is(Kind::Text)) return Value(parse_floating<float>(a[0].as_text()));
    if (!a[0].is_number()) arg_fault("to_float", a[0]);
    return Value(static_cast<float>(a[0].to_double()));
}

Value type_name_fn(Budget&, Args a) { return Value(a[0].type_name()); }
Value null_fn(Budget&, Args) { return Value::null(); }
Value empty_of_fn(Budget&, Args a) { return Value::empty(text_arg("empty_of", a[0])); }
Value vector_fn(Budget&, Args) { return Value(std::make_shared<const Vector>()); }
Value map_fn(Budget&, Args) { return Value(std::make_shared<const Map>()); }

Value abs_fn(Budget&, Args a) {
    switch (a[0].kind()) {
        case Kind::Int:
            // The lowest int64 has no positive counterpart, so negating it would overflow.
            if (a[0].as_int() == std::numeric_limits<std::int64_t>::min())
                throw Fault{ErrorKind::Eval, "integer overflow in abs"};
            return Value(a[0].as_int() < 0 ? -a[0].as_int() : a[0].as_int());
        case Kind::Float:
            return Value(std::fabs(a[0].as_float()));
        case Kind::Double:
            return Value(std::fabs(a[0].as_double()));
        default:
            arg_fault("abs", a[0]);
    }
}

// The comparison is left to binary_op, and the chosen argument is returned as it came, with its
// own kind: min(2, 1.5) gives the Double 1.5. The second argument wins only when strictly smaller,
// so a tie returns the first.
Value min_fn(Budget& b, Args a) {
    if (!a[0].is_number()) arg_fault("min", a[0]);
    if (!a[1].is_number()) arg_fault("min", a[1]);
    return binary_op("<", a[1], a[0], b).as_bool() ? a[1] : a[0];
}

// Mirrors min_fn, with the second argument winning only when strictly greater.
Value max_fn(Budget& b, Args a) {
    if (!a[0].is_number()) arg_fault("max", a[0]);
    if (!a[1].is_number()) arg_fault("max", a[1]);
    return binary_op(">", a[1], a[0], b).as_bool() ? a[1] : a[0];
}

// Naming the same std function for D and F selects its double and its float overload, so a Float
// result stays a Float. An Int is already whole and passes through without a conversion that could
// cost digits.
template <double (*D)(double), float (*F)(float)>
Value rounding(std::string_view name, const Value& v) {
    switch (v.kind()) {
        case Kind::Int:
            return v;
        case Kind::Float:
            return Value(F(v.as_float()));
        case Kind::Double:
            return Value(D(v.as_double()));
        default:
            arg_fault(name, v);
    }
}
Value floor_fn(Budget&, Args a) { return rounding<std::floor, std::floor>("floor", a[0]); }
Value ceil_fn(Budget&, Args a) { return rounding<std::ceil, std::ceil>("ceil", a[0]); }
// std::round takes halves away from zero: 2.5 gives 3 and -2.5 gives -3.
Value round_fn(Budget&, Args a) { return rounding<std::round, std::round>("round", a[0]); }

// The result is a Double even for an Int argument, and a negative one yields NaN instead of a
// fault.
Value sqrt_fn(Budget&, Args a) {
    if (!a[0].is_number()) arg_fault("sqrt", a[0]);
    return Value(std::sqrt(a[0].to_double()));
}

// Works in double throughout, so pow(2, 3) is the Double 8 and not an Int.
Value pow_fn(Budget&, Args a) {
    if (!a[0].is_number()) arg_fault("pow", a[0]);
    if (!a[1].is_number()) arg_fault("pow", a[1]);
    return Value(std::pow(a[0].to_double(), a[1].to_double()));
}

// Text is measured in bytes, not characters: an "é" stored as UTF-8 counts as 2. The positions of
// substr and find are byte offsets as well.
std::size_t count_of(std::string_view fn, const Value& v) {
    switch (v.kind()) {
        case Kind::Text:
            return v.as_text().size();
        case Kind::Vector:
            return v.as_vector().items.size();
        case Kind::Map:
            return v.as_map().items.size();
        default:
            arg_fault(fn, v);
    }
}
Value size_fn(Budget&, Args a) { return Value(static_cast<std::int64_t>(count_of("size", a[0]))); }
Value empty_fn(Budget&, Args a) { return Value(count_of("empty", a[0]) == 0); }

Value substr_fn(Budget& b, Args a) {
    const std::string& s = text_arg("substr", a[0]);
    const std::int64_t pos = int_arg("substr", a[1]);
    // Here -1 stands for "to the end" when no length was given. A -1 written in the script is
    // still refused below, because that check looks at the number of arguments.
    const std::int64_t len = a.size() > 2 ? int_arg("substr", a[2]) : std::int64_t{-1};
    // A position equal to the size is allowed and gives an empty text. The negative test comes
    // first, so the cast to unsigned sees no negative value.
    if (pos < 0 || static_cast<std::uint64_t>(pos) > s.size())
        throw Fault{ErrorKind::Eval, "substr: position out of range"};
    if (a.size() > 2 && len < 0) throw Fault{ErrorKind::Eval, "substr: negative length"};
    // std::string::substr shortens a length that runs past the end: substr("hello", 3, 10) gives
    // "lo".
    const std::string out = len < 0 ? s.substr(pos) : s.substr(pos, static_cast<std::size_t>(len));
    // Copying costs one step for each full 64 bytes, so a result under 64 bytes adds nothing.
    b.step(out.size() / 64);
    return Value(out);
}

// Scripts see -1 for "not found"; npos itself is the largest size_t and would not fit in an Int.
Value find_result(std::size_t at) {
    return Value(at == std::string::npos ? std::int64_t{-1} : static_cast<std::int64_t>(at));
}

// A start beyond the end is no fault: std::string::find then reports npos, and the script gets -1.
Value find_fn(Budget& b, Args a) {
    const std::string& s = text_arg("find", a[0]);
    const std::string& t = text_arg("find", a[1]);
    const std::int64_t from = a.size() > 2 ? int_arg("find", a[2]) : 0;
    if (from < 0) throw Fault{ErrorKind::Eval, "find: negative position"};
    b.step(s.size() / 64);
    return find_result(s.find(t, static_cast<std::size_t>(from)));
}

// Searches from the end and returns where the last match begins: rfind("abcabc", "bc") is 4.
Value rfind_fn(Budget& b, Args a) {
    const std::string& s = text_arg("rfind", a[0]);
    b.step(s.size() / 64);
    return find_result(s.rfind(text_arg("rfind", a[1])));
}

Value trim_start_fn(Budget&, Args a) {
    const std::string& s = text_arg("trim_start", a[0]);
    const std::size_t first = s.find_first_not_of(kSpace);
    // A text of blanks alone has no first kept character, and substr(npos) would throw
    // std::out_of_range, hence the separate case.
    return Value(first == std::string::npos ? std::string() : s.substr(first));
}
Value trim_end_fn(Budget&, Args a) {
    const std::string& s = text_arg("trim_end", a[0]);
    const std::size_t last = s.find_last_not_of(kSpace);
    return Value(last == std::string::npos ? std::string() : s.substr(0, last + 1));
}
// The intermediate Value is a local wrapped in a one-element span, so it has to stay alive until
// trim_end_fn has built its own result.
Value trim_fn(Budget& b, Args a) {
    const Value start = trim_start_fn(b, a.subspan(0, 1));
    return trim_end_fn(b, std::span<const Value>(&start, 1));
}

// Items follow the to_string rules and need not be texts: join([1, true], "-") gives "1-true". The
// separator is counted with the item after it, since append_text checks the whole of out. An empty
// Vector gives an empty text.
Value join_fn(Budget& b, Args a) {
    if (!a[0].is(Kind::Vector)) arg_fault("join", a[0]);
    const std::string& sep = text_arg("join", a[1]);
    std::string out;
    bool first = true;
    for (const Value& item : a[0].as_vector().items) {
        if (!first) out += sep;
        first = false;
        append_text(out, item, b);
    }
    return Value(out);
}

// The reference points into the vector held by v; front_fn and back_fn copy the item into their
// returned Value.
const Value& end_item(std::string_view fn, const Value& v, bool front) {
    if (!v.is(Kind::Vector)) arg_fault(fn, v);
    const auto& items = v.as_vector().items;
    if (items.empty()) throw Fault{ErrorKind::Eval, std::string(fn) + " of an empty Vector"};
    return front ? items.front() : items.back();
}
Value front_fn(Budget&, Args a) { return end_item("front", a[0], true); }
Value back_fn(Budget&, Args a) { return end_item("back", a[0], false); }

// Keys are unique, so the result is 0 or 1 and serves as a test for a key.
Value count_fn(Budget&, Args a) {
    if (!a[0].is(Kind::Map)) arg_fault("count", a[0]);
    return Value(static_cast<std::int64_t>(a[0].as_map().items.count(text_arg("count", a[1]))));
}

// Sorted by name for the binary search in find_builtin.
constexpr Builtin kBuiltins[] = {
    {"Map", 0, 0, map_fn},
    {"Vector", 0, 0, vector_fn},
    {"abs", 1, 1, abs_fn},
    {"back", 1, 1, back_fn},
    {"ceil", 1, 1, ceil_fn},
    {"count", 2, 2, count_fn},
    {"empty", 1, 1, empty_fn},
    {"empty_of", 1, 1, empty_of_fn},
    {"find", 2, 3, find_fn},
    {"floor", 1, 1, floor_fn},
    {"front", 1, 1, front_fn},
    {"join", 2, 2, join_fn},
    {"max", 2, 2, max_fn},
    {"min", 2, 2, min_fn},
    {"null", 0, 0, null_fn},
    {"pow", 2, 2, pow_fn},
    {"rfind", 2, 2, rfind_fn},
    {"round", 1, 1, round_fn},
    {"size", 1, 1, size_fn},
    {"sqrt", 1, 1, sqrt_fn},
    {"substr", 2, 3, substr_fn},
    {"to_double", 1, 1, to_double_fn},
    {"to_float", 1, 1, to_float_fn},
    {"to_int", 1, 1, to_int_fn},
    {"to_string", 1, 1, to_string_fn},
    {"trim", 1, 1, trim_fn},
    {"trim_end", 1, 1, trim_end_fn},
    {"trim_start", 1, 1, trim_start_fn},
    {"type_name", 1, 1, type_name_fn},
};
// An entry out of order stops the build instead of making a lookup miss. The order is by byte
// value, which puts capitals before lower case, so "Map" and "Vector" lead the table.
static_assert(std::is_sorted(std::begin(kBuiltins), std::end(kBuiltins),
                             [](const Builtin& a, const Builtin& b) { return a.name < b.name; }));

}  // namespace

// lower_bound finds the first entry not less than the name, which may be a different one, hence
// the equality test. The pointer refers to a constant table and stays valid for the whole run, so
// Function values can hold it.
const Builtin* find_builtin(std::string_view name) {
    const auto end = std::end(kBuiltins);
    const auto it =
        std::lower_bound(std::begin(kBuiltins), end, name,
                         [](const Builtin& b, std::string_view n) { return b.name < n; });
    return it != end && it->name == name ? &*it : nullptr;
}

// Spends from the caller's budget: a to_string call in a script draws on the same allowance as the
// rest of that run.
std::string text_of(const Value& v, Budget& budget) {
    std::string out;
    append_text(out, v, budget);
    return out;
}

}  // namespace vimora::script
