// A small, sandboxed interpreter of the ChaiScript expression syntax.
//
// It evaluates expressions only: literals, variables, operators, blocks, vector and map literals,
// indexing and calls of a fixed standard function set on numbers, texts and containers. No
// function reads, evaluates or includes files, loads modules or touches the system; naming one
// fails like any unknown function. Every evaluation is bounded in nesting depth, steps and text
// length, so a hostile text ends in a ScriptError. The grammar and the value-to-text rules are
// written down in GRAMMAR.md beside the sources.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vimora/variable/script/value.h"

namespace vimora::script {

enum class ErrorKind {
    Syntax,           // the text is not an expression of the grammar
    UnknownVariable,  // a name that is neither a variable nor a function
    UnknownFunction,  // a call of a name that is not a function
    Type,             // an operator or function applied to values it does not take
    Eval,             // index out of range, division by zero, overflow, bad conversion ...
    InvalidName,      // a variable name containing "::" or a reserved word
    Limit,            // nesting depth, evaluation steps or text length exceeded
    File,             // a script file that cannot be read (eval_file only)
};

class ScriptError : public std::runtime_error {
public:
    ScriptError(ErrorKind kind, const std::string& message)
        : std::runtime_error(message), kind_(kind) {}
    ErrorKind kind() const { return kind_; }

private:
    ErrorKind kind_;
};

struct Limits {
    std::size_t max_source = 64 * 1024;  // characters of one expression or script text
    int max_depth = 64;                  // syntactic nesting, and nesting of container values
    std::size_t max_steps = 1'000'000;   // evaluation steps of one evaluation
    std::size_t max_text = 1 << 20;      // bytes of one text value
};

class Interpreter {
public:
    explicit Interpreter(Limits limits = {});

    // Evaluates a sequence of statements and returns the value of the last one. Errors name the
    // source ("__EVAL__:1:7: ...").
    Value eval(std::string_view source, std::string_view source_name = "__EVAL__");
    // Evaluates the script file at the path, named after it in errors.
    Value eval_file(const std::string& path);

    // Binds the value to the name: replaces the innermost variable of that name, or adds the
    // variable to the current scope (the top-level scope outside an evaluation). Names containing
    // "::" and reserved words are refused (ErrorKind::InvalidName) and bind nothing.
    void set_var(std::string_view name, Value value);
    std::optional<Value> get_var(std::string_view name) const;

    // The text of a value by the rules of to_string (GRAMMAR.md); ScriptError when the value has no
    // text.
    std::string to_string(const Value& value) const;

    const Limits& limits() const { return limits_; }

    static bool is_reserved_word(std::string_view name);

private:
    friend class Evaluator;
    using Scope = std::map<std::string, Value, std::less<>>;

    Limits limits_;
    std::vector<Scope> scopes_;  // scopes_[0] is the top-level scope
};

}  // namespace vimora::script
