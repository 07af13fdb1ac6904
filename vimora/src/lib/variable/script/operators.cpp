// Operators of the expression interpreter: arithmetic with C++ promotion and checked integers,
// comparison, text concatenation and indexing.
#include <cmath>
#include <cstdint>
#include <limits>

#include "runtime.h"

namespace vimora::script {
namespace {

using Kind = Value::Kind;

// Does not return, so functions that end with a call to it need no return value afterwards.
[[noreturn]] void type_fault(std::string_view op, const Value& a, const Value& b) {
    throw Fault{ErrorKind::Type, "operator '" + std::string(op) + "' cannot take " + a.type_name() +
                                     " and " + b.type_name()};
}

[[noreturn]] void overflow(std::string_view op) {
    throw Fault{ErrorKind::Eval, "integer overflow in '" + std::string(op) + "'"};
}

// Gives the place in the promotion order int, float, double. The default covers whatever is
// neither int nor float, so callers must first make sure that the value is a number.
int rank(const Value& v) {
    switch (v.kind()) {
        case Kind::Int:
            return 0;
        case Kind::Float:
            return 1;
        default:
            return 2;
    }
}

Value int_op(std::string_view op, std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (op == "+") {
        // The builtin returns true when the exact result does not fit. A plain signed addition
        // would be undefined behaviour in that case.
        if (__builtin_add_overflow(a, b, &r)) overflow(op);
        return Value(r);
    }
    if (op == "-") {
        if (__builtin_sub_overflow(a, b, &r)) overflow(op);
        return Value(r);
    }
    if (op == "*") {
        if (__builtin_mul_overflow(a, b, &r)) overflow(op);
        return Value(r);
    }
    if (op == "/" || op == "%") {
        // Covers "/" and "%" alike, since both are undefined in C++ for a zero divisor.
        if (b == 0) throw Fault{ErrorKind::Eval, "division by zero"};
        // The quotient would be 2^63, one more than the largest int. C++ leaves the remainder
        // undefined for this pair as well, so "%" also reports overflow, although its mathematical
        // result is 0.
        if (a == std::numeric_limits<std::int64_t>::min() && b == -1) overflow(op);
        return Value(op == "/" ? a / b : a % b);
    }
    if (op == "&") return Value(a & b);
    if (op == "|") return Value(a | b);
    if (op == "^") return Value(a ^ b);
    if (op == "<<" || op == ">>") {
        // C++ defines 64-bit shifts only for counts 0 to 63. The check also keeps 63 - b in that
        // range below.
        if (b < 0 || b > 63) throw Fault{ErrorKind::Eval, "shift count out of range"};
        // Copies of the sign bit move in from the left, so the result rounds down: -5 >> 1 is -3,
        // while -5 / 2 is -2.
        if (op == ">>") return Value(a >> b);
        // The bits shifted out and the new sign bit must all equal the old sign.
        const std::int64_t top = a >> (63 - b);
        // With b = 62, a = 1 gives top 0 and passes, a = 2 gives top 1 and faults because 2^63
        // does not fit, and a = -2 gives top -1 and passes as the smallest int.
        if (top != 0 && top != -1) overflow(op);
        // Shifting the unsigned bit pattern avoids shifting a negative signed number; after the
        // check above, the bits convert back to the exact product a * 2^b.
        return Value(static_cast<std::int64_t>(static_cast<std::uint64_t>(a) << b));
    }
    throw Fault{ErrorKind::Type, "operator '" + std::string(op) + "' cannot take int and int"};
}

// Computes in F, so two floats are not widened to double. va and vb are the operands before
// conversion and serve only the fault message, which "%", the bit operators and the shifts end in.
template <typename F>
Value float_op(std::string_view op, F a, F b, const Value& va, const Value& vb) {
    if (op == "+") return Value(a + b);
    if (op == "-") return Value(a - b);
    if (op == "*") return Value(a * b);
    // A zero divisor raises no fault here, unlike in int_op: under IEEE rules 1.0 / 0.0 is
    // infinity and 0.0 / 0.0 is NaN.
    if (op == "/") return Value(a / b);
    type_fault(op, va, vb);
}

Value arithmetic(std::string_view op, const Value& a, const Value& b) {
    // The higher rank decides the type of the whole operation. For 1 + 2.5f the ranks are 0 and 1,
    // so both sides become float; with two ints the result stays int and 7 / 2 is 3.
    const int r = std::max(rank(a), rank(b));
    if (r == 0) return int_op(op, a.as_int(), b.as_int());
    if (r == 1) {
        // A float holds 24 significant bits, so a large int is rounded here: 16777217 becomes
        // 16777216.
        const float x = a.is(Kind::Int) ? static_cast<float>(a.as_int()) : a.as_float();
        const float y = b.is(Kind::Int) ? static_cast<float>(b.as_int()) : b.as_float();
        return float_op(op, x, y, a, b);
    }
    return float_op(op, a.to_double(), b.to_double(), a, b);
}

// -1, 0 or 1; 2 when unordered (a NaN).
int compare_numbers(const Value& a, const Value& b) {
    // Two ints are compared exactly. Through double, 9007199254740993 and 9007199254740992 would
    // count as equal.
    if (a.is(Kind::Int) && b.is(Kind::Int))
        return (a.as_int() > b.as_int()) - (a.as_int() < b.as_int());
    const double x = a.to_double();
    const double y = b.to_double();
    if (std::isnan(x) || std::isnan(y)) return 2;
    return (x > y) - (x < y);
}

// Calls itself for the elements of containers, and each call costs one step, so comparing large
// structures draws on the evaluation budget.
bool equal(const Value& a, const Value& b, Budget& budget) {
    budget.step();
    // Numbers of different kinds can be equal, as 1 and 1.0 are. A NaN yields 2, which makes "=="
    // false and "!=" true.
    if (a.is_number() && b.is_number()) return compare_numbers(a, b) == 0;
    // Different kinds raise a fault instead of being unequal. Inside containers this happens only
    // once the pair is reached: [1, "a"] == [1, 2] faults, but [2, "a"] == [1, 2] is already false
    // at the first pair.
    if (a.kind() != b.kind()) type_fault("==", a, b);
    switch (a.kind()) {
        case Kind::Bool:
            return a.as_bool() == b.as_bool();
        case Kind::Text:
            // Charges one further step per full 64 bytes of the left text, so 200 bytes add 3.
            budget.step(a.as_text().size() / 64);
            return a.as_text() == b.as_text();
        case Kind::Vector: {
            const auto& x = a.as_vector().items;
            const auto& y = b.as_vector().items;
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i)
                if (!equal(x[i], y[i], budget)) return false;
            return true;
        }
        case Kind::Map: {
            const auto& x = a.as_map().items;
            const auto& y = b.as_map().items;
            if (x.size() != y.size()) return false;
            // Only i is tested for the end; the equal sizes checked above keep j in range. Entries
            // are paired by position, which relies on both maps yielding equal keys in the same
            // order.
            for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
                if (i->first != j->first || !equal(i->second, j->second, budget)) return false;
            return true;
        }
        // Kinds without a case, such as Null and Function, have no equality: even null == null
        // raises a fault.
        default:
            type_fault("==", a, b);
    }
}

}  // namespace

// Nothing is converted to bool, so a number or a text raises a fault. The argument what opens the
// message and names the construct that needed the condition.
bool truth(const Value& v, std::string_view what) {
    if (!v.is(Kind::Bool))
        throw Fault{ErrorKind::Type, std::string(what) + " needs a bool, not " + v.type_name()};
    return v.as_bool();
}

Value unary_op(std::string_view op, const Value& v) {
    if (op == "!") return Value(!truth(v, "operator '!'"));
    if (op == "~") {
        if (!v.is(Kind::Int))
            throw Fault{ErrorKind::Type, "operator '~' cannot take " + v.type_name()};
        return Value(~v.as_int());
    }
    // From here on op is a sign. "+" returns the operand unchanged, and whatever else arrives is
    // treated as negation.
    if (!v.is_number())
        throw Fault{ErrorKind::Type,
                    "operator '" + std::string(op) + "' cannot take " + v.type_name()};
    if (op == "+") return v;
    switch (v.kind()) {
        case Kind::Int:
            // The smallest int has no positive counterpart in 64 bits, so negating it would
            // overflow.
            if (v.as_int() == std::numeric_limits<std::int64_t>::min()) overflow(op);
            return Value(-v.as_int());
        case Kind::Float:
            return Value(-v.as_float());
        default:
            return Value(-v.as_double());
    }
}

Value binary_op(std::string_view op, const Value& a, const Value& b, Budget& budget) {
    // Equality comes first because it accepts bools, vectors and maps, which the branches below
    // refuse.
    if (op == "==") return Value(equal(a, b, budget));
    if (op == "!=") return Value(!equal(a, b, budget));
    const bool ordering = op == "<" || op == "<=" || op == ">" || op == ">=";
    if (ordering) {
        int c = 0;
        if (a.is_number() && b.is_number()) {
            c = compare_numbers(a, b);
            // Must return before the tests below, because c = 2 would make ">" and ">=" true for a
            // NaN.
            if (c == 2) return Value(false);
        } else if (a.is(Kind::Text) && b.is(Kind::Text)) {
            // The comparison reads no further than the shorter text, so only that length is
            // charged.
            budget.step(std::min(a.as_text().size(), b.as_text().size()) / 64);
            // Compares byte by byte, not by alphabet: "Zebra" sorts before "apple", because "Z" is
            // 90 and "a" is 97. The result may be any int, so the next line reduces it to -1, 0 or
            // 1.
            const int r = a.as_text().compare(b.as_text());
            c = (r > 0) - (r < 0);
        } else {
            type_fault(op, a, b);
        }
        if (op == "<") return Value(c < 0);
        if (op == "<=") return Value(c <= 0);
        if (op == ">") return Value(c > 0);
        return Value(c >= 0);
    }
    if (a.is_number() && b.is_number()) return arithmetic(op, a, b);
    if (op == "+" && a.is(Kind::Text) && b.is(Kind::Text)) {
        const std::size_t size = a.as_text().size() + b.as_text().size();
        // Both charges come before the concatenation, so a text over the limit is never built.
        budget.text(size);
        budget.step(size / 64);
        return Value(a.as_text() + b.as_text());
    }
    type_fault(op, a, b);
}

Value index_op(const Value& container, const Value& index) {
    switch (container.kind()) {
        case Kind::Vector:
        case Kind::Text: {
            if (!index.is(Kind::Int))
                throw Fault{ErrorKind::Type, container.type_name() + " index must be an int, not " +
                                                 index.type_name()};
            const std::size_t size = container.is(Kind::Text) ? container.as_text().size()
                                                              : container.as_vector().items.size();
            const std::int64_t i = index.as_int();
            // Valid indexes run from 0 to size - 1; negative ones do not count from the end. The
            // cast follows the sign test, so the comparison with the unsigned size keeps the value
            // of i.
            if (i < 0 || static_cast<std::uint64_t>(i) >= size)
                throw Fault{ErrorKind::Eval, "index " + std::to_string(i) + " out of range for " +
                                                 container.type_name() + " of size " +
                                                 std::to_string(size)};
            // Texts are indexed by byte and give a text of one byte, so a UTF-8 character of
            // several bytes comes out in pieces.
            if (container.is(Kind::Text)) return Value(std::string(1, container.as_text()[i]));
            return container.as_vector().items[i];
        }
        case Kind::Map: {
            if (!index.is(Kind::Text))
                throw Fault{ErrorKind::Type, "Map key must be a string, not " + index.type_name()};
            const auto& items = container.as_map().items;
            // A lookup with find does not insert, and a missing key becomes a fault instead of an
            // undefined value.
            const auto it = items.find(index.as_text());
            if (it == items.end())
                throw Fault{ErrorKind::Eval, "key \"" + index.as_text() + "\" not found"};
            return it->second;
        }
        default:
            throw Fault{ErrorKind::Type,
                        "a value of type " + container.type_name() + " cannot be indexed"};
    }
}

}  // namespace vimora::script
