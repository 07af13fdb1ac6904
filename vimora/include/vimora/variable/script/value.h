// Values of the placeholder expression interpreter.
//
// A value is immutable once made: texts and containers are shared, so copying a value is cheap
// and never deep. Besides the ordinary kinds (truth values, numbers, texts, vectors, maps and
// functions) a value can be undefined, null or empty (a type without an object); see GRAMMAR.md
// beside the interpreter's sources for the expressions that give each of them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <variant>
#include <vector>

namespace vimora::script {

class Value;
struct Builtin;

struct Undefined {
    bool operator==(const Undefined&) const = default;
};
struct Null {
    bool operator==(const Null&) const = default;
};
// A value that has a type but holds no object.
struct Empty {
    std::string type_name;
};

struct Vector {
    std::vector<Value> items;
    int depth = 1;  // container nesting: 1 for a vector of scalars
};

struct Map {
    std::map<std::string, Value, std::less<>> items;
    int depth = 1;
};

// A reference to one function of the standard set.
struct Function {
    const Builtin* builtin = nullptr;
};

class Value {
public:
    enum class Kind {
        Undefined,
        Null,
        Empty,
        Bool,
        Int,
        Float,
        Double,
        Text,
        Vector,
        Map,
        Function
    };

    Value() = default;  // undefined
    static Value undefined() { return Value(); }
    static Value null() { return Value(Null{}); }
    static Value empty(std::string type_name) { return Value(Empty{std::move(type_name)}); }
    Value(bool b) : v_(b) {}
    Value(int i) : v_(std::int64_t{i}) {}
    Value(std::int64_t i) : v_(i) {}
    Value(float f) : v_(f) {}
    Value(double d) : v_(d) {}
    Value(std::string s) : v_(std::make_shared<const std::string>(std::move(s))) {}
    Value(const char* s) : Value(std::string(s)) {}
    Value(std::shared_ptr<const Vector> v) : v_(std::move(v)) {}
    Value(std::shared_ptr<const Map> m) : v_(std::move(m)) {}
    Value(Function f) : v_(f) {}

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool is(Kind k) const { return kind() == k; }
    bool is_number() const { return is(Kind::Int) || is(Kind::Float) || is(Kind::Double); }

    bool as_bool() const { return std::get<bool>(v_); }
    std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
    float as_float() const { return std::get<float>(v_); }
    double as_double() const { return std::get<double>(v_); }
    // Any number as a double.
    double to_double() const;
    const std::string& as_text() const { return *std::get<TextPtr>(v_); }
    const Vector& as_vector() const { return *std::get<VectorPtr>(v_); }
    const Map& as_map() const { return *std::get<MapPtr>(v_); }
    const Function& as_function() const { return std::get<Function>(v_); }
    const Empty& as_empty() const { return std::get<Empty>(v_); }

    // Container nesting of the value: 0 for everything but vectors and maps.
    int depth() const;

    // The language's name of the value's type ("int", "string", "Vector", ...).
    std::string type_name() const;
    // The native type that holds the value.
    const std::type_info& native_type() const;

private:
    using TextPtr = std::shared_ptr<const std::string>;
    using VectorPtr = std::shared_ptr<const Vector>;
    using MapPtr = std::shared_ptr<const Map>;
    explicit Value(Null n) : v_(n) {}
    explicit Value(Empty e) : v_(std::move(e)) {}

    // The order of the alternatives is the order of Kind.
    std::variant<Undefined, Null, Empty, bool, std::int64_t, float, double, TextPtr, VectorPtr,
                 MapPtr, Function>
        v_;
};

}  // namespace vimora::script
