// The process-wide script environment.
#include "vimora/variable/script_env.h"

#include <cxxabi.h>

#include <cstdlib>
#include <new>

namespace vimora {
namespace {

// Given to the interpreter as the source name of text that comes from no file, and put in front of
// the limit error in expand.
constexpr const char* kSourceName = "__EVAL__";
// The values spliced into one text may add at most this many bytes: a short hostile text with
// many large placeholders cannot make an unbounded result.
constexpr std::size_t kMaxSpliced = std::size_t{16} << 20;

// The demangler hands back a malloc'ed buffer, hence std::free instead of delete. When it fails,
// the raw type name is used and freeing the null pointer does nothing.
std::string native_name(const std::type_info& type) {
    int status = 0;
    char* readable = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = status == 0 && readable ? readable : type.name();
    std::free(readable);
    return name;
}

// Builds the environment during static initialisation, before the program's entry point.
[[maybe_unused]] const bool kInstanceBuilt = static_cast<bool>(ScriptEnv::get_instance());

}  // namespace

ScriptEnv::ScriptEnv() : interpreter_(std::make_unique<script::Interpreter>()) {}

ScriptEnv::~ScriptEnv() = default;

// The static object lives until the process ends, so the pointer carries a deleter that does
// nothing. Each call makes its own reference count, so use_count tells nothing about other
// holders.
std::shared_ptr<ScriptEnv> ScriptEnv::get_instance() {
    static ScriptEnv instance;
    return std::shared_ptr<ScriptEnv>(&instance, [](ScriptEnv*) {});
}

std::shared_ptr<ScriptEnv> ScriptEnv::copy() const {
    auto env = std::make_shared<ScriptEnv>();
    std::lock_guard lock(mutex_);
    *env->interpreter_ = *interpreter_;
    return env;
}

// Replaces each ${...} by the text of its evaluated expression. For "a${x}b", open is 1, the scan
// stops at i = 4, "x" is evaluated, and "b" is appended from position 5. Spliced text is not
// scanned again, so a "${" inside a value stays as it is.
std::string ScriptEnv::expand(const std::string& text) {
    std::lock_guard lock(mutex_);
    std::string result;
    std::size_t spliced = 0;
    std::size_t open = text.find("${");
    result.append(text, 0, open);
    while (open != std::string::npos) {
        const std::size_t start = open + 2;
        std::size_t i = start;
        int depth = 1;
        char quote = 0;
        // Braces inside quotes do not count and nested pairs raise depth, so a map literal or a
        // quoted "}" does not end the placeholder early.
        for (; i < text.size(); ++i) {
            const char c = text[i];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '{') {
                ++depth;
            } else if (c == '}' && --depth == 0) {
                break;
            }
        }
        // An unclosed placeholder runs to the end of the text.
        const script::Value value =
            interpreter_->eval(std::string_view(text).substr(start, i - start), kSourceName);
        const std::string value_text = text_of(value);
        spliced += value_text.size();
        if (spliced > kMaxSpliced)
            throw script::ScriptError(script::ErrorKind::Limit,
                                      std::string(kSourceName) +
                                          ": placeholders of one text expand to more than " +
                                          std::to_string(kMaxSpliced) + " bytes");
        result += value_text;
        // Leaves before i + 1 can pass the end of the text, where append would throw
        // std::out_of_range.
        if (i >= text.size()) break;
        open = text.find("${", i + 1);
        result.append(text, i + 1, open == std::string::npos ? std::string::npos : open - (i + 1));
    }
    return result;
}

void ScriptEnv::bind(const std::string& name, script::Value value) {
    std::lock_guard lock(mutex_);
    interpreter_->set_var(name, std::move(value));
}

void ScriptEnv::set_var(const std::string& name, float value) { bind(name, script::Value(value)); }
void ScriptEnv::set_var(const std::string& name, std::int32_t value) {
    bind(name, script::Value(value));
}
void ScriptEnv::set_var(const std::string& name, const std::string& value) {
    bind(name, script::Value(value));
}

std::string ScriptEnv::eval(const std::string& expression) {
    std::lock_guard lock(mutex_);
    return text_of(interpreter_->eval(expression, kSourceName));
}

std::string ScriptEnv::eval_file(const std::string& path) {
    std::lock_guard lock(mutex_);
    return text_of(interpreter_->eval_file(path));
}

std::string ScriptEnv::to_text(const script::Value& value) {
    std::lock_guard lock(mutex_);
    return text_of(value);
}

// Takes no lock itself: the callers already hold mutex_. Values other than the three special kinds
// are bound to the script variable _result, which stays set afterwards.
std::string ScriptEnv::text_of(const script::Value& value) {
    using Kind = script::Value::Kind;
    switch (value.kind()) {
        case Kind::Null:
            return "null";
        case Kind::Undefined:
            return "undef";
        case Kind::Empty:
            return "empty";
        default:
            break;
    }
    // std::bad_alloc is caught first because it is also a std::exception; otherwise running out of
    // memory would come back as a type name in brackets.
    try {
        interpreter_->set_var("_result", value);
        const script::Value text = interpreter_->eval("to_string(_result)", kSourceName);
        return text.is(Kind::Text) ? text.as_text() : interpreter_->to_string(text);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        return "[" + native_name(value.native_type()) + "]";
    }
}

}  // namespace vimora
