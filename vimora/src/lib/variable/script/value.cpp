// Values of the expression interpreter.
#include "vimora/variable/script/value.h"

namespace vimora::script {

// The default reads a double, so callers must first check that the value is a number. Floats
// convert exactly, but ints beyond 2^53 may be rounded.
double Value::to_double() const {
    switch (kind()) {
        case Kind::Int:
            return static_cast<double>(as_int());
        case Kind::Float:
            return static_cast<double>(as_float());
        default:
            return as_double();
    }
}

// Reads the depth stored in the container instead of walking its elements. Everything else counts
// as 0.
int Value::depth() const {
    if (is(Kind::Vector)) return as_vector().depth;
    if (is(Kind::Map)) return as_map().depth;
    return 0;
}

// These words appear in the fault messages of the operators.
std::string Value::type_name() const {
    switch (kind()) {
        case Kind::Undefined:
            return "undef";
        case Kind::Null:
            return "null";
        case Kind::Empty:
            // An Empty value carries a type name of its own, so this result varies from value to
            // value.
            return as_empty().type_name;
        case Kind::Bool:
            return "bool";
        case Kind::Int:
            return "int";
        case Kind::Float:
            return "float";
        case Kind::Double:
            return "double";
        case Kind::Text:
            return "string";
        case Kind::Vector:
            return "Vector";
        case Kind::Map:
            return "Map";
        case Kind::Function:
            return "Function";
    }
    // Reached only when the kind matches no case, as after adding one without extending the
    // switch.
    return "unknown";
}

// Reports the C++ type that stands for each kind; every script int is std::int64_t.
const std::type_info& Value::native_type() const {
    switch (kind()) {
        case Kind::Undefined:
            return typeid(Undefined);
        case Kind::Null:
            return typeid(Null);
        case Kind::Empty:
            return typeid(Empty);
        case Kind::Bool:
            return typeid(bool);
        case Kind::Int:
            return typeid(std::int64_t);
        case Kind::Float:
            return typeid(float);
        case Kind::Double:
            return typeid(double);
        case Kind::Text:
            return typeid(std::string);
        case Kind::Vector:
            return typeid(Vector);
        case Kind::Map:
            return typeid(Map);
        case Kind::Function:
            return typeid(Function);
    }
    return typeid(Value);
}

}  // namespace vimora::script
