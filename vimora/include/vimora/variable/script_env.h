// The process-wide script environment: variables declared by flow descriptions and the expansion
// of "${...}" placeholders in model texts.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "vimora/variable/script/interpreter.h"

namespace vimora {

class ScriptEnv {
public:
    ScriptEnv();
    ~ScriptEnv();
    ScriptEnv(const ScriptEnv&) = delete;
    ScriptEnv& operator=(const ScriptEnv&) = delete;

    // The one environment of the process. The pointer does not own it.
    static std::shared_ptr<ScriptEnv> get_instance();

    // A new environment with its own interpreter holding copies of this one's variables.
    std::shared_ptr<ScriptEnv> copy() const;

    // The text with every placeholder replaced by the text of its expression's value; a
    // placeholder without its closing brace runs to the end of the text. Interpreter errors
    // (script::ScriptError) pass to the caller, and so does a Limit error when the values spliced
    // into one text exceed 16 MiB.
    std::string expand(const std::string& text);

    // Binds a copy of the value under the name. Names containing "::" and reserved words raise
    // script::ScriptError and bind nothing.
    void set_var(const std::string& name, float value);
    void set_var(const std::string& name, std::int32_t value);
    void set_var(const std::string& name, const std::string& value);

    // Evaluates an expression, or the script file the program names, and returns the value's text.
    std::string eval(const std::string& expression);
    std::string eval_file(const std::string& path);

    // The text of a value: "null", "undef", "empty", the text to_string gives, or the value's
    // native type name in brackets when to_string cannot convert it. Never fails.
    std::string to_text(const script::Value& value);

private:
    void bind(const std::string& name, script::Value value);
    std::string text_of(const script::Value& value);

    // Expansion, binding and evaluation may come from several loading threads: one lock serialises
    // them over the one set of variables.
    mutable std::mutex mutex_;
    std::unique_ptr<script::Interpreter> interpreter_;
};

}  // namespace vimora
