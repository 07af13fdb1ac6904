// Tokens and syntax tree of the expression interpreter (grammar in GRAMMAR.md).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vimora/variable/script/interpreter.h"
#include "vimora/variable/script/value.h"

namespace vimora::script {

// A fault without a source position; the evaluator turns it into a ScriptError that names the
// place where it arose.
struct Fault {
    ErrorKind kind;
    std::string message;
};

struct Token {
    enum class Type { End, Number, Text, Name, Punct };
    Type type = Type::End;
    std::string text;  // the punctuator, name or decoded text
    Value number;      // the value of a number literal
    int line = 1;
    int column = 1;
    bool newline_before = false;  // a line break stands between this token and the one before
};

// Splits a source text into tokens; the last token has Type::End. Raises ScriptError (Syntax).
std::vector<Token> tokenize(std::string_view source, std::string_view source_name);

struct Node {
    enum class Type {
        Literal,    // value
        Variable,   // name
        Declare,    // name, optional initialiser in kids[0]
        Assign,     // name, op ("=", "+=", ...), kids[0]
        Unary,      // op, kids[0]
        Chain,      // left-associative operators of one precedence: kids[0] ops[0] kids[1] ...
        And,        // kids, short-circuit
        Or,         // kids, short-circuit
        Ternary,    // kids[0] ? kids[1] : kids[2]
        Call,       // kids[0] the callee, kids[1..] the arguments
        Method,     // name; kids[0] the object, kids[1..] the arguments
        Index,      // kids[0][kids[1]]
        VectorLit,  // kids
        MapLit,     // kids: key, value, key, value ...
        Block,      // kids: statements, in a scope of their own
        Program,    // kids: statements, in the current scope
    };
    Type type;
    int line = 1;
    int column = 1;
    std::string name;
    std::vector<std::string> ops;
    Value value;
    std::vector<std::unique_ptr<Node>> kids;
};

// Parses a whole source text. Raises ScriptError (Syntax, Limit).
std::unique_ptr<Node> parse(std::string_view source, std::string_view source_name,
                            const Limits& limits);

// "name:line:column: " for error messages.
std::string location(std::string_view source_name, int line, int column);

}  // namespace vimora::script
