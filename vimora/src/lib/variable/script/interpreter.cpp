// Evaluation of the syntax tree over the interpreter's scopes.
#include "vimora/variable/script/interpreter.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>

#include "runtime.h"

namespace vimora::script {

using Kind = Value::Kind;

namespace {

// The innermost variable of that name, or null.
template <class Scopes>
auto* innermost(Scopes& scopes, std::string_view name) {
    // The newest scope is last in the vector, so walking backwards lets an inner variable hide an
    // outer one of the same name.
    for (auto s = scopes.rbegin(); s != scopes.rend(); ++s) {
        const auto it = s->find(name);
        if (it != s->end()) return &it->second;
    }
    // Both returns must deduce the same type for auto*, so the null is cast to the pointer type of
    // a mapped value. This keeps const for get_var and drops it for set_var; decltype does not
    // evaluate its operand, so nothing is dereferenced.
    return static_cast<decltype(&scopes.front().begin()->second)>(nullptr);
}

}  // namespace

// Runs one parsed tree. Its scopes are the interpreter's own, held by reference, so variables
// outlast the run, while the budget belongs to this object and starts anew with each one.
class Evaluator {
public:
    Evaluator(Interpreter& interpreter, std::string_view source_name)
        : scopes_(interpreter.scopes_), name_(source_name), budget_(interpreter.limits_) {}

    // Evaluates a node; a fault becomes a ScriptError naming the node's place.
    Value eval(const Node& n) {
        try {
            budget_.step();
            return eval_node(n);
        } catch (const Fault& f) {
            // The first eval on the way out does the conversion, so the place is that of the
            // closest enclosing node.
            throw ScriptError(f.kind, location(name_, n.line, n.column) + f.message);
        }
    }

private:
    // Opens a scope for as long as the guard lives. Because the destructor removes it, a block
    // left by an exception does not leave its variables behind in the interpreter.
    class ScopeGuard {
    public:
        explicit ScopeGuard(std::vector<Interpreter::Scope>& scopes) : scopes_(scopes) {
            scopes_.emplace_back();
        }
        ~ScopeGuard() { scopes_.pop_back(); }
        // A copied guard would pop a second scope that it never opened.
        ScopeGuard(const ScopeGuard&) = delete;
        ScopeGuard& operator=(const ScopeGuard&) = delete;

    private:
        std::vector<Interpreter::Scope>& scopes_;
    };

    // The pointer leads into a scope's storage, so it must not be kept across an eval, which may
    // add variables or open scopes.
    Value* find_var(std::string_view name) { return innermost(scopes_, name); }

    // The value of a sequence is that of its last statement; an empty one gives a default Value.
    Value statements(const Node& n) {
        Value last;
        for (const auto& kid : n.kids) last = eval(*kid);
        return last;
    }

    // The functions index their arguments without checking how many there are, so this test is
    // what makes a[0] and a[1] exist. Both limits are inclusive: substr, with 2 and 3, accepts two
    // or three arguments.
    Value call(const Builtin& fn, std::vector<Value>& args) {
        const int given = static_cast<int>(args.size());
        if (given < fn.min_args || given > fn.max_args) {
            const std::string wanted =
                fn.min_args == fn.max_args
                    ? std::to_string(fn.min_args)
                    : std::to_string(fn.min_args) + " to " + std::to_string(fn.max_args);
            throw Fault{ErrorKind::Type, "function " + std::string(fn.name) + " takes " + wanted +
                                             " argument(s), " + std::to_string(given) + " given"};
        }
        return fn.call(budget_, args);
    }

    const Builtin& callee(const Node& n) {
        if (n.type == Node::Type::Variable) {
            // A variable hides a standard function of its name only when it holds a function,
            // so a bound value named like one ("size", "count") leaves the calls intact.
            const Value* v = find_var(n.name);
            if (v && v->is(Kind::Function)) return *v->as_function().builtin;
            if (const Builtin* b = find_builtin(n.name)) return *b;
            if (v)
                throw Fault{ErrorKind::Type,
                            "'" + n.name + "' is a " + v->type_name() + ", not a function"};
            throw Fault{ErrorKind::UnknownFunction, "unknown function '" + n.name + "'"};
        }
        // Any other expression may yield the function. The returned reference leads to the entry
        // the Function points at, not into the local v, so it outlives this call.
        const Value v = eval(n);
        if (!v.is(Kind::Function))
            throw Fault{ErrorKind::Type, "a value of type " + v.type_name() + " cannot be called"};
        return *v.as_function().builtin;
    }

    Value container(const Node& n) {
        int depth = 0;
        if (n.type == Node::Type::VectorLit) {
            auto vec = std::make_shared<Vector>();
            vec->items.reserve(n.kids.size());
            for (const auto& kid : n.kids) {
                vec->items.push_back(eval(*kid));
                depth = std::max(depth, vec->items.back().depth());
            }
            // A container is one level deeper than its deepest item, so an empty one has depth 1.
            // Storing the depth lets an enclosing literal read it from its items without walking
            // them again.
            vec->depth = depth + 1;
            budget_.depth(vec->depth);
            // From here on the contents are reachable only as const, so Values sharing this vector
            // cannot change it under each other.
            return Value(std::shared_ptr<const Vector>(std::move(vec)));
        }
        auto map = std::make_shared<Map>();
        // Kids alternate between key and item, so i is always the index of a key.
        for (std::size_t i = 0; i + 1 < n.kids.size(); i += 2) {
            const Value key = eval(*n.kids[i]);
            if (!key.is(Kind::Text))
                throw Fault{ErrorKind::Type, "Map key must be a string, not " + key.type_name()};
            Value item = eval(*n.kids[i + 1]);
            depth = std::max(depth, item.depth());
            // When a key is repeated, the later item replaces the earlier one, though both have
            // been evaluated.
            map->items.insert_or_assign(key.as_text(), std::move(item));
        }
        map->depth = depth + 1;
        budget_.depth(map->depth);
        return Value(std::shared_ptr<const Map>(std::move(map)));
    }

    Value eval_node(const Node& n) {
        switch (n.type) {
            case Node::Type::Literal:
                return n.value;
            case Node::Type::Variable: {
                if (const Value* v = find_var(n.name)) return *v;
                // A standard function named without a call becomes a value, so it can be stored in
                // a variable and called through it, which callee allows for.
                if (const Builtin* b = find_builtin(n.name)) return Value(Function{b});
                throw Fault{ErrorKind::UnknownVariable, "unknown variable '" + n.name + "'"};
            }
            case Node::Type::Declare: {
                // The initializer runs before the name exists in this scope, so in an inner block
                // "var x = x + 1" reads the outer x.
                Value v = n.kids.empty() ? Value() : eval(*n.kids[0]);
                // Declaring the same name twice in one scope replaces the value and is no fault.
                scopes_.back().insert_or_assign(n.name, v);
                return v;
            }
            case Node::Type::Assign: {
                // Checked before the right side runs, so an unknown target fails before that side
                // can change anything.
                if (!find_var(n.name))
                    throw Fault{ErrorKind::UnknownVariable, "unknown variable '" + n.name + "'"};
                Value v = eval(*n.kids[0]);
                // Looked up only now because evaluating the right side may declare variables or
                // open scopes, and a pointer taken earlier could be stale.
                Value* target = find_var(n.name);
                const std::string& op = n.ops[0];
                // Dropping the final "=" leaves the plain operator: with x at 5, "x += 2" calls
                // binary_op with "+", 5 and 2.
                if (op != "=")
                    v = binary_op(std::string_view(op).substr(0, op.size() - 1), *target, v,
                                  budget_);
                *target = v;
                return v;
            }
            case Node::Type::Unary:
                return unary_op(n.ops[0], eval(*n.kids[0]));
            case Node::Type::Chain: {
                // Folds from the left, with ops[i] standing between kids i and i + 1: 10 - 3 - 2
                // is (10 - 3) - 2, which is 5.
                Value acc = eval(*n.kids[0]);
                for (std::size_t i = 0; i < n.ops.size(); ++i) {
                    const Value rhs = eval(*n.kids[i + 1]);
                    try {
                        acc = binary_op(n.ops[i], acc, rhs, budget_);
                    } catch (const Fault& f) {
                        // Names the place of the right operand. Left as a Fault, the error would
                        // be given the place of the whole chain, which may start far from the
                        // failing operator.
                        throw ScriptError(
                            f.kind, location(name_, n.kids[i + 1]->line, n.kids[i + 1]->column) +
                                        f.message);
                    }
                }
                return acc;
            }
            // Stops at the first false operand, leaving the rest unevaluated, and gives a Bool
            // rather than the operand itself. Or works the same way with the first true one.
            case Node::Type::And:
                for (const auto& kid : n.kids)
                    if (!truth(eval(*kid), "operator '&&'")) return Value(false);
                return Value(true);
            case Node::Type::Or:
                for (const auto& kid : n.kids)
                    if (truth(eval(*kid), "operator '||'")) return Value(true);
                return Value(false);
            case Node::Type::Ternary:
                return truth(eval(*n.kids[0]), "operator '?'") ? eval(*n.kids[1])
                                                               : eval(*n.kids[2]);
            case Node::Type::Call: {
                // Resolved before the arguments run, so an unknown function is reported without
                // their side effects.
                const Builtin& fn = callee(*n.kids[0]);
                std::vector<Value> args;
                for (std::size_t i = 1; i < n.kids.size(); ++i) args.push_back(eval(*n.kids[i]));
                return call(fn, args);
            }
            // Every kid becomes an argument, in order. The name is sought among the standard
            // functions alone, so a variable holding a function is not considered here, unlike in
            // Call.
            case Node::Type::Method: {
                std::vector<Value> args;
                for (const auto& kid : n.kids) args.push_back(eval(*kid));
                const Builtin* fn = find_builtin(n.name);
                if (!fn)
                    throw Fault{ErrorKind::UnknownFunction, "unknown function '" + n.name + "'"};
                return call(*fn, args);
            }
            case Node::Type::Index: {
                // Kept in a local to fix the order: C++ does not say which of two function
                // arguments is evaluated first.
                const Value container = eval(*n.kids[0]);
                return index_op(container, eval(*n.kids[1]));
            }
            case Node::Type::VectorLit:
            case Node::Type::MapLit:
                return container(n);
            case Node::Type::Block: {
                ScopeGuard scope(scopes_);
                return statements(n);
            }
            // Opens no scope, unlike Block, so top-level declarations land in the interpreter's
            // current scope and are there for the next eval.
            case Node::Type::Program:
                return statements(n);
        }
        throw Fault{ErrorKind::Syntax, "unknown syntax node"};
    }

    std::vector<Interpreter::Scope>& scopes_;
    // A view only, so the caller's source name must outlive the evaluator.
    std::string_view name_;
    Budget budget_;
};

// Starts with one scope, the outermost; declarations and set_var call scopes_.back(), which needs
// at least one.
Interpreter::Interpreter(Limits limits) : limits_(limits), scopes_(1) {}

// The whole source is parsed first, so a syntax error stops it before any statement runs. A fault
// during evaluation undoes nothing: assignments made before it remain.
Value Interpreter::eval(std::string_view source, std::string_view source_name) {
    const auto root = parse(source, source_name, limits_);
    return Evaluator(*this, source_name).eval(*root);
}

Value Interpreter::eval_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ScriptError(ErrorKind::File, "cannot read script file: " + path);
    // One byte more than the limit is requested, so a longer file still arrives as an over-long
    // source while the rest of it is never read.
    std::string text(limits_.max_source + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer sets the fail and eof bits in normal use, so bad() is the
    // test here and gcount() gives the real length.
    if (in.bad()) throw ScriptError(ErrorKind::File, "cannot read script file: " + path);
    text.resize(static_cast<std::size_t>(in.gcount()));
    return eval(text, path);
}

// The binary search needs byte order: capitals, then the underscore, then lower case. The
// static_assert keeps the list that way. The match is exact and case-sensitive.
bool Interpreter::is_reserved_word(std::string_view name) {
    static constexpr std::string_view kReserved[] = {
        "GLOBAL",  "_",      "__CLASS__", "__FILE__", "__FUNC__", "__LINE__", "attr",
        "auto",    "break",  "case",      "catch",    "class",    "continue", "def",
        "default", "else",   "false",     "finally",  "for",      "fun",      "global",
        "if",      "return", "switch",    "true",     "try",      "var",      "while"};
    static_assert(std::is_sorted(std::begin(kReserved), std::end(kReserved)));
    return std::binary_search(std::begin(kReserved), std::end(kReserved), name);
}

void Interpreter::set_var(std::string_view name, Value value) {
    if (name.find("::") != std::string_view::npos)
        throw ScriptError(ErrorKind::InvalidName,
                          "variable name '" + std::string(name) + "' contains '::'");
    if (is_reserved_word(name))
        throw ScriptError(ErrorKind::InvalidName,
                          "reserved word '" + std::string(name) + "' cannot name a variable");
    // Overwrites the innermost variable of that name if there is one, and otherwise creates it in
    // the current scope.
    if (Value* existing = innermost(scopes_, name)) {
        *existing = std::move(value);
        return;
    }
    scopes_.back().emplace(std::string(name), std::move(value));
}

// Returns a copy. An empty optional means that no such variable exists, which differs from one
// holding a null Value; standard functions are not looked up.
std::optional<Value> Interpreter::get_var(std::string_view name) const {
    if (const Value* existing = innermost(scopes_, name)) return *existing;
    return std::nullopt;
}

std::string Interpreter::to_string(const Value& value) const {
    // A fresh budget, independent of any script run. With no node involved, the resulting
    // ScriptError carries the message without a place.
    Budget budget(limits_);
    try {
        return text_of(value, budget);
    } catch (const Fault& f) {
        throw ScriptError(f.kind, f.message);
    }
}

}  // namespace vimora::script
