// Evaluation budget, operators and the standard function set of the expression interpreter.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "syntax.h"

namespace vimora::script {

// Counts the steps of one evaluation and checks the sizes of what it builds.
class Budget {
public:
    explicit Budget(const Limits& limits) : limits_(limits) {}

    void step(std::size_t n = 1) {
        steps_ += n;
        if (steps_ > limits_.max_steps)
            throw Fault{ErrorKind::Limit,
                        "evaluation exceeds " + std::to_string(limits_.max_steps) + " steps"};
    }
    void text(std::size_t bytes) const {
        if (bytes > limits_.max_text)
            throw Fault{ErrorKind::Limit,
                        "text longer than " + std::to_string(limits_.max_text) + " bytes"};
    }
    void depth(int d) const {
        if (d > limits_.max_depth)
            throw Fault{ErrorKind::Limit, "containers nested deeper than " +
                                              std::to_string(limits_.max_depth) + " levels"};
    }
    const Limits& limits() const { return limits_; }

private:
    const Limits& limits_;
    std::size_t steps_ = 0;
};

struct Builtin {
    std::string_view name;
    int min_args;
    int max_args;
    Value (*call)(Budget&, std::span<const Value>);
};

// The standard function of that name, or null.
const Builtin* find_builtin(std::string_view name);

// The text of a value by the to_string rules; Fault (Type) for a value without a text.
std::string text_of(const Value& v, Budget& budget);

// Operators. Each raises a Fault for operands it does not take.
Value unary_op(std::string_view op, const Value& v);
Value binary_op(std::string_view op, const Value& a, const Value& b, Budget& budget);
Value index_op(const Value& container, const Value& index);
bool truth(const Value& v, std::string_view what);

}  // namespace vimora::script
