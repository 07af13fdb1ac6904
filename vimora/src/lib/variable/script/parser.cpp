// Recursive-descent parser of the expression interpreter (grammar in GRAMMAR.md).
#include <array>
#include <initializer_list>

#include "syntax.h"

namespace vimora::script {
namespace {

using NodePtr = std::unique_ptr<Node>;

// Binary levels from the loosest to the tightest binding; "||" and "&&" short-circuit.
constexpr int kLevels = 10;
// The index of a row is the level that binary() works on. Rows 0 and 1 are tied to the Or and And
// nodes there, so a new row must not shift them. The order is that of C++: a & b == c means a & (b
// == c).
const std::array<std::initializer_list<std::string_view>, kLevels> kBinaryLevels = {{
    {"||"},
    {"&&"},
    {"|"},
    {"^"},
    {"&"},
    {"==", "!="},
    {"<", "<=", ">", ">="},
    {"<<", ">>"},
    {"+", "-"},
    {"*", "/", "%"},
}};

bool is_assign_op(const Token& t) {
    if (t.type != Token::Type::Punct) return false;
    for (std::string_view op : {"=", "+=", "-=", "*=", "/=", "%=", "<<=", ">>=", "&=", "|=", "^="})
        if (t.text == op) return true;
    return false;
}

// Reads the tokens once from left to right, without backtracking. Control descends from
// statements() through statement(), expression(), ternary(), binary(), unary() and postfix() to
// primary(), which re-enters expression() or statements() for whatever stands in brackets. All of
// them share the cursor pos_ and the counters depth_ and brackets_.
class Parser {
public:
    // The token list must not be empty, since peek() falls back on its last element. The name and
    // the limits are not copied and must outlive the parser.
    Parser(std::vector<Token> tokens, std::string_view name, const Limits& limits)
        : tokens_(std::move(tokens)), name_(name), limits_(limits) {}

    NodePtr program() {
        auto node = make(Node::Type::Program, peek());
        statements(*node);
        // statements() also stops at "}", so a closing brace without a block is reported here.
        if (peek().type != Token::Type::End) fail(peek(), "unexpected " + describe(peek()));
        return node;
    }

private:
    // Bounds the recursion, and with it the C++ stack, for as long as the guard lives. Every
    // operand passes through unary(), which holds one, so ((1)) reaches depth 3: one for each
    // parenthesis and one for the number.
    class DepthGuard {
    public:
        DepthGuard(Parser& p, const Token& at) : p_(p) {
            // When this throws, the destructor does not run and the count stays raised; the
            // exception ends the whole parse.
            if (++p_.depth_ > p_.limits_.max_depth)
                throw ScriptError(ErrorKind::Limit, location(p_.name_, at.line, at.column) +
                                                        "expression nested deeper than " +
                                                        std::to_string(p_.limits_.max_depth) +
                                                        " levels");
        }
        ~DepthGuard() { --p_.depth_; }
        // A copy would lower the count a second time when destroyed.
        DepthGuard(const DepthGuard&) = delete;
        DepthGuard& operator=(const DepthGuard&) = delete;

    private:
        Parser& p_;
    };

    // Brackets opened since the innermost block: inside them a line break ends nothing.
    class BracketGuard {
    public:
        // A counter instead of a flag, so that closing an inner bracket leaves the outer one in
        // force.
        explicit BracketGuard(Parser& p) : p_(p) { ++p_.brackets_; }
        ~BracketGuard() { --p_.brackets_; }

    private:
        Parser& p_;
    };

    // Positions past the end yield the last token, which is End. The reference stays valid after
    // next(), because tokens_ does not change during the parse.
    const Token& peek(std::size_t ahead = 0) const {
        const std::size_t i = pos_ + ahead;
        return i < tokens_.size() ? tokens_[i] : tokens_.back();
    }
    const Token& next() {
        const Token& t = peek();
        // The cursor stops on the last token, so further calls keep returning End.
        if (pos_ + 1 < tokens_.size()) ++pos_;
        return t;
    }
    bool at_punct(std::string_view p) const {
        return peek().type == Token::Type::Punct && peek().text == p;
    }
    bool at_name(std::string_view n) const {
        return peek().type == Token::Type::Name && peek().text == n;
    }
    // A line break outside brackets ends the statement before the next operator.
    bool statement_ends_here() const { return peek().newline_before && brackets_ == 0; }

    static std::string describe(const Token& t) {
        switch (t.type) {
            case Token::Type::End:
                return "end of text";
            case Token::Type::Number:
                return "number";
            case Token::Type::Text:
                return "text";
            case Token::Type::Name:
                return "'" + t.text + "'";
            case Token::Type::Punct:
                return "'" + t.text + "'";
        }
        return "token";
    }

    [[noreturn]] void fail(const Token& at, const std::string& message) const {
        throw ScriptError(ErrorKind::Syntax, location(name_, at.line, at.column) + message);
    }
    // Consumes the token on a match; otherwise the error points at the token found instead.
    void expect(std::string_view p) {
        if (!at_punct(p))
            fail(peek(), "expected '" + std::string(p) + "' but found " + describe(peek()));
        next();
    }

    static NodePtr make(Node::Type type, const Token& at) {
        auto n = std::make_unique<Node>();
        n->type = type;
        n->line = at.line;
        n->column = at.column;
        return n;
    }

    // statements := [ statement { separator statement } ], separators being ";" or line breaks.
    void statements(Node& into) {
        for (;;) {
            while (at_punct(";")) next();
            // The closing "}" is left for the caller: block() consumes it, program() rejects it.
            if (peek().type == Token::Type::End || at_punct("}")) return;
            into.kids.push_back(statement());
            if (at_punct(";") || peek().type == Token::Type::End || at_punct("}")) continue;
            // A line break separates as well as ";" does: "a b" on one line fails here, while a
            // and b on two lines are two statements.
            if (!peek().newline_before) fail(peek(), "expected ';' but found " + describe(peek()));
        }
    }

    NodePtr statement() {
        // Both keywords give the same node; no type is recorded.
        if (at_name("var") || at_name("auto")) {
            const Token& kw = next();
            auto node = make(Node::Type::Declare, kw);
            if (peek().type != Token::Type::Name) fail(peek(), "expected a variable name");
            node->name = next().text;
            if (Interpreter::is_reserved_word(node->name))
                fail(kw, "reserved word '" + node->name + "' cannot name a variable");
            // Line breaks are not tested here: "=" on the next line still belongs to the
            // declaration, as no statement can begin with it.
            if (at_punct("=")) {
                next();
                node->kids.push_back(expression());
            }
            return node;
        }
        return expression();
    }

    // The left side is parsed as an ordinary operand and judged only once an assignment operator
    // follows. The recursion on the right makes a = b = 1 assign to b first in the tree, as the
    // value of the assignment to a.
    NodePtr expression() {
        NodePtr lhs = ternary();
        if (!is_assign_op(peek()) || statement_ends_here()) return lhs;
        const Token& op = next();
        // Refuses targets such as a[0] or a + b. Parentheses leave no node, so (a) = 1 is
        // accepted.
        if (lhs->type != Node::Type::Variable) fail(op, "only a variable can be assigned to");
        auto node = make(Node::Type::Assign, op);
        node->name = lhs->name;
        node->ops.push_back(op.text);
        // The guard in unary() has ended by now, so a long chain of assignments needs its own
        // count.
        DepthGuard depth(*this, op);
        node->kids.push_back(expression());
        return node;
    }

    NodePtr ternary() {
        NodePtr cond = binary(0);
        if (!at_punct("?") || statement_ends_here()) return cond;
        const Token& op = next();
        auto node = make(Node::Type::Ternary, op);
        node->kids.push_back(std::move(cond));
        DepthGuard depth(*this, op);
        {
            // Up to the ":" the branch counts as bracketed, so line breaks may stand in it and
            // before the ":". The guard ends there, and a line break can end the statement after
            // the last branch.
            BracketGuard inside(*this);
            node->kids.push_back(expression());
            expect(":");
        }
        // Parsing a full expression groups to the right: a ? b : c ? d : e is a ? b : (c ? d : e).
        node->kids.push_back(expression());
        return node;
    }

    // Looks without consuming. Outside brackets, a line that begins with "- b" is therefore a new
    // statement and does not continue the line above; inside brackets it is a subtraction.
    const Token* binary_op(int level) const {
        if (peek().type != Token::Type::Punct || statement_ends_here()) return nullptr;
        for (std::string_view op : kBinaryLevels[level])
            if (peek().text == op) return &peek();
        return nullptr;
    }

    NodePtr binary(int level) {
        // Past the tightest level, the operand is a unary expression.
        if (level == kLevels) return unary();
        NodePtr first = binary(level + 1);
        // Without an operator of this level the operand passes up unchanged, so a lone number is
        // not wrapped in ten nodes.
        if (!binary_op(level)) return first;
        const Node::Type type = level == 0   ? Node::Type::Or
                                : level == 1 ? Node::Type::And
                                             : Node::Type::Chain;
        auto node = make(type, peek());
        node->kids.push_back(std::move(first));
        // Collects a whole run in one node: 1 - 2 + 3 gives the kids 1, 2, 3 and the ops "-", "+".
        // Operands come from the next tighter level, which keeps the grouping to the left, and the
        // loop adds no nesting for long sums.
        while (const Token* op = binary_op(level)) {
            node->ops.push_back(op->text);
            next();
            node->kids.push_back(binary(level + 1));
        }
        return node;
    }

    NodePtr unary() {
        const Token& at = peek();
        // Held while the operand is parsed, including brackets and blocks inside it, so nested
        // constructs add up.
        DepthGuard depth(*this, at);
        if (at.type == Token::Type::Punct) {
            if (at.text == "-" || at.text == "+" || at.text == "!" || at.text == "~") {
                auto node = make(Node::Type::Unary, next());
                node->ops.push_back(at.text);
                // Signs may be stacked, as in !!a. Postfix forms bind tighter, so -a[0] negates
                // the element.
                node->kids.push_back(unary());
                return node;
            }
            // Names the operator in the message; primary() would only say that an expression was
            // expected.
            if (at.text == "++" || at.text == "--")
                fail(at, "operator '" + at.text + "' is not supported");
        }
        return postfix();
    }

    // Each round wraps the node so far as kids[0] of a new one, so f(1)[0] becomes an Index whose
    // first kid is the Call. That kid must be in place before arguments() appends the others.
    NodePtr postfix() {
        NodePtr node = primary();
        for (;;) {
            // Outside brackets, "(" or "[" on a new line begins a new statement and is not applied
            // to the value above.
            if (statement_ends_here()) return node;
            if (at_punct("(")) {
                auto call = make(Node::Type::Call, peek());
                call->kids.push_back(std::move(node));
                arguments(*call);
                node = std::move(call);
            } else if (at_punct("[")) {
                auto index = make(Node::Type::Index, next());
                index->kids.push_back(std::move(node));
                {
                    BracketGuard inside(*this);
                    index->kids.push_back(expression());
                    expect("]");
                }
                node = std::move(index);
            } else if (at_punct(".")) {
                next();
                if (peek().type != Token::Type::Name)
                    fail(peek(), "expected a function name after '.'");
                auto method = make(Node::Type::Method, peek());
                method->name = next().text;
                method->kids.push_back(std::move(node));
                // A name after "." must be called; there is no plain member access.
                if (!at_punct("(")) fail(peek(), "expected '(' after '." + method->name + "'");
                arguments(*method);
                node = std::move(method);
            } else {
                return node;
            }
        }
    }

    // "(" [ expression { "," expression } ] ")", appended to the node's kids.
    void arguments(Node& into) {
        // Lives until the closing parenthesis is consumed, so the line break test in postfix()
        // then uses the outer count again.
        BracketGuard inside(*this);
        expect("(");
        if (at_punct(")")) {
            next();
            return;
        }
        for (;;) {
            // An expression must follow each comma, so f(1,) is an error.
            into.kids.push_back(expression());
            if (at_punct(")")) {
                next();
                return;
            }
            expect(",");
        }
    }

    NodePtr primary() {
        const Token& at = peek();
        switch (at.type) {
            case Token::Type::Number: {
                auto node = make(Node::Type::Literal, next());
                node->value = at.number;
                return node;
            }
            case Token::Type::Text: {
                auto node = make(Node::Type::Literal, next());
                node->value = Value(at.text);
                return node;
            }
            case Token::Type::Name: {
                // Tested before the reserved words, so these two names become bool literals in any
                // case.
                if (at.text == "true" || at.text == "false") {
                    auto node = make(Node::Type::Literal, next());
                    node->value = Value(at.text == "true");
                    return node;
                }
                if (Interpreter::is_reserved_word(at.text))
                    fail(at, "reserved word '" + at.text + "' is not supported here");
                auto node = make(Node::Type::Variable, next());
                node->name = at.text;
                return node;
            }
            case Token::Type::Punct:
                // Returns the inner node itself; the grouping survives only in the shape of the
                // tree.
                if (at.text == "(") {
                    next();
                    BracketGuard inside(*this);
                    NodePtr inner = expression();
                    expect(")");
                    return inner;
                }
                if (at.text == "[") return container();
                // A block is an operand like any other, so it may stand inside a larger
                // expression.
                if (at.text == "{") return block();
                break;
            case Token::Type::End:
                break;
        }
        fail(at, "expected an expression but found " + describe(at));
    }

    // "[" "]" | "[" e { "," e } "]" | "[" k ":" v { "," k ":" v } "]"
    NodePtr container() {
        const Token& open = next();
        BracketGuard inside(*this);
        // Empty brackets give a vector; this syntax has no form for an empty map.
        if (at_punct("]")) {
            next();
            return make(Node::Type::VectorLit, open);
        }
        NodePtr first = expression();
        // The first element settles the kind for all others: [1, 2: 3] fails at the ":". A ternary
        // has consumed its own ":" by now, so [a ? b : c] is a vector.
        const bool is_map = at_punct(":");
        auto node = make(is_map ? Node::Type::MapLit : Node::Type::VectorLit, open);
        node->kids.push_back(std::move(first));
        if (is_map) {
            next();
            node->kids.push_back(expression());
        }
        while (at_punct(",")) {
            next();
            node->kids.push_back(expression());
            if (is_map) {
                // Each further key needs a value, so a map node has an even number of kids: ["a":
                // 1, "b": 2] gives four.
                expect(":");
                node->kids.push_back(expression());
            }
        }
        expect("]");
        return node;
    }

    NodePtr block() {
        const Token& open = next();
        auto node = make(Node::Type::Block, open);
        const int outer_brackets = brackets_;
        // Line breaks separate statements again inside the block, even when it stands within the
        // parentheses of a call. The outer count is restored afterwards.
        brackets_ = 0;
        statements(*node);
        brackets_ = outer_brackets;
        // statements() also stops at the end of the text, so an unclosed block is reported here.
        expect("}");
        return node;
    }

    // Must stay unchanged while parsing, because the methods hold references to tokens across
    // calls of next().
    std::vector<Token> tokens_;
    std::size_t pos_ = 0;
    std::string_view name_;
    const Limits& limits_;
    int depth_ = 0;
    int brackets_ = 0;
};

}  // namespace

NodePtr parse(std::string_view source, std::string_view source_name, const Limits& limits) {
    // Checked before tokenize(), so an overlong source is refused without being split into tokens.
    if (source.size() > limits.max_source)
        throw ScriptError(ErrorKind::Limit, location(source_name, 1, 1) +
                                                "script text longer than " +
                                                std::to_string(limits.max_source) + " characters");
    return Parser(tokenize(source, source_name), source_name, limits).program();
}

}  // namespace vimora::script
