/*
 * Checks text expansion on top of the script interpreter: values are bound with set_var, expand
 * runs the script inside each ${...} and puts the result's text in its place, and eval, eval_file
 * and to_text reach the same machinery directly. Variables and the last result live in the
 * environment, so calls on one object see what earlier ones left behind. A copy starts with the
 * same variables and then goes its own way, while get_instance hands out one shared object.
 * Failures arrive as ScriptError and are told apart by their kind.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vimora/variable/script_env.h"

namespace vimora {
namespace {

using script::ErrorKind;
using script::ScriptError;
using script::Value;

struct ExpandCase {
    const char* text;
    const char* expanded;
};

class ScriptEnvExpand : public ::testing::TestWithParam<ExpandCase> {};

TEST_P(ScriptEnvExpand, Expands) {
    ScriptEnv env;
    env.set_var("x", std::string("5"));
    // The value looks like a placeholder itself. Expanding ${inner} must give the text ${x} and
    // not 5, as results are not expanded again.
    env.set_var("inner", std::string("${x}"));
    EXPECT_EQ(env.expand(GetParam().text), GetParam().expanded) << GetParam().text;
}

// A dollar sign counts only directly before a brace. The closing brace is found by skipping nested
// braces and quoted text: in ${ '}' + "}" } the first two are string contents and the third ends
// the placeholder. Without a closing brace the script runs to the end of the text, so len=${x
// gives len=5. Values with no plain text, such as functions or a list holding one, come out as a
// type name in brackets.
INSTANTIATE_TEST_SUITE_P(
    Table, ScriptEnvExpand,
    ::testing::Values(
        ExpandCase{"", ""}, ExpandCase{"no placeholder at all", "no placeholder at all"},
        ExpandCase{"costs 5$", "costs 5$"}, ExpandCase{"$ {x} and {x}", "$ {x} and {x}"},
        ExpandCase{"a}b{", "a}b{"}, ExpandCase{"frame ${x} ms", "frame 5 ms"},
        ExpandCase{"${x}${x}", "55"}, ExpandCase{"[${x}|${x + x}]", "[5|55]"},
        ExpandCase{"${ { var a = 2; a * 3 } }!", "6!"}, ExpandCase{"${ {1} + {2} }", "3"},
        ExpandCase{"${['k': {7}]['k']}", "7"}, ExpandCase{"${ '}' + \"}\" }", "}}"},
        ExpandCase{"${ \"it's\" + '\"' }", "it's\""}, ExpandCase{"${'{'}", "{"},
        ExpandCase{"${inner}", "${x}"}, ExpandCase{"${'${x}'}", "${x}"},
        ExpandCase{"${x} }", "5 }"}, ExpandCase{"len=${x", "len=5"},
        ExpandCase{"${'a\\\\b'}", "a\\b"}, ExpandCase{"${to_int(x) * 2}", "10"},
        ExpandCase{"${null()}", "null"}, ExpandCase{"${{}}", "undef"},
        ExpandCase{"${empty_of('int')}", "empty"},
        ExpandCase{"${size}", "[vimora::script::Function]"},
        ExpandCase{"${[1, size]}", "[vimora::script::Vector]"},
        ExpandCase{"${0.5}/${1.0}/${1e-7}", "0.5/1/1e-07"}, ExpandCase{"${[1, 'a']}", "[1, a]"}));

TEST(ScriptEnv, ExpansionSizeIsBounded) {
    ScriptEnv env;
    // 40 copies of 2^19 characters make 20 * 2^20, which must be refused; the two copies below
    // make exactly 2^20 and must pass.
    env.set_var("big", std::string(std::size_t{1} << 19, 'a'));
    std::string text;
    for (int i = 0; i < 40; ++i) text += "${big}";
    try {
        env.expand(text);
        FAIL();
    } catch (const ScriptError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Limit) << e.what();
    }
    EXPECT_EQ(env.expand("${big}${big}").size(), std::size_t{1} << 20);
}

TEST(ScriptEnv, ErrorsPassUnchanged) {
    ScriptEnv env;
    // eval_file is a method of the environment but no function of the script language, so a
    // placeholder cannot open a file through it.
    const struct {
        const char* text;
        ErrorKind kind;
    } cases[] = {
        {"a ${nope} b", ErrorKind::UnknownVariable},
        {"${eval_file('/etc/passwd')}", ErrorKind::UnknownFunction},
        {"${use('lib.chai')}", ErrorKind::UnknownFunction},
        {"${load_module('m')}", ErrorKind::UnknownFunction},
        {"${1 +}", ErrorKind::Syntax},
        {"${1 / 0}", ErrorKind::Eval},
    };
    for (const auto& c : cases) {
        try {
            env.expand(c.text);
            FAIL() << c.text;
        } catch (const ScriptError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.text << ": " << e.what();
            // Searching backwards from position 0 can match only at the start, which makes this a
            // prefix test.
            EXPECT_EQ(std::string(e.what()).rfind("__EVAL__:", 0), 0u) << e.what();
        }
    }
}

TEST(ScriptEnv, ToText) {
    ScriptEnv env;
    EXPECT_EQ(env.to_text(Value::null()), "null");
    EXPECT_EQ(env.to_text(Value::undefined()), "undef");
    EXPECT_EQ(env.to_text(Value::empty("int")), "empty");
    EXPECT_EQ(env.to_text(Value(-12)), "-12");
    EXPECT_EQ(env.to_text(Value(0.25f)), "0.25");
    EXPECT_EQ(env.to_text(Value("raw \"text\"")), "raw \"text\"");
    EXPECT_EQ(env.to_text(Value(script::Function{})), "[vimora::script::Function]");
    // Filled through a pointer to a mutable map first, because the value takes a pointer to a
    // const one.
    auto holder = std::make_shared<script::Map>();
    holder->items.emplace("f", Value(script::Function{}));
    EXPECT_EQ(env.to_text(Value(std::shared_ptr<const script::Map>(holder))),
              "[vimora::script::Map]");
}

TEST(ScriptEnv, BoundNamesLeaveConversionIntact) {
    ScriptEnv env;
    // Variables and functions are looked up apart: the bound name reads as meta, while numbers are
    // still turned into text.
    env.set_var("to_string", std::string("meta"));
    EXPECT_EQ(env.to_text(Value(3)), "3");
    EXPECT_EQ(env.expand("${to_string}/${1.5}"), "meta/1.5");
}

TEST(ScriptEnv, ResultStaysVisible) {
    ScriptEnv env;
    // Converting a value also stores it as _result, which the next script reads: 41 + 1 = 42.
    EXPECT_EQ(env.to_text(Value(41)), "41");
    EXPECT_EQ(env.expand("${_result + 1}"), "42");
    // Placeholders run from left to right, so the second one sees the result of the first.
    EXPECT_EQ(env.expand("${'abc'} ${_result}"), "abc abc");
}

TEST(ScriptEnv, SetVarOverloadsAndRefusals) {
    ScriptEnv env;
    env.set_var("rate", 0.5f);
    env.set_var("count", std::int32_t{-3});
    env.set_var("name", std::string("mic"));
    EXPECT_EQ(env.expand("${rate}:${count}:${name}"), "0.5:-3:mic");
    env.set_var("count", std::string("7"));
    // Works only because count now holds text; adding a string to the earlier integer would be a
    // type error.
    EXPECT_EQ(env.eval("count + '!'"), "7!");
    for (const char* bad : {"a::b", "var", "true", "while"}) {
        try {
            env.set_var(bad, 1);
            FAIL() << bad;
        } catch (const ScriptError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::InvalidName) << bad;
        }
    }
}

TEST(ScriptEnv, EvalAndEvalFile) {
    ScriptEnv env;
    EXPECT_EQ(env.eval("1 + 2"), "3");
    EXPECT_EQ(env.eval("null()"), "null");
    // The inner block closes the stream, so the lines are on disk before the file is read.
    const std::string path = ::testing::TempDir() + "/script_env_eval_file.chai";
    {
        std::ofstream out(path, std::ios::binary);
        out << "var half = 0.5\nhalf * 3\n";
    }
    EXPECT_EQ(env.eval_file(path), "1.5");
    // Variables declared by a file stay bound after it has run.
    EXPECT_EQ(env.expand("${half}"), "0.5");
    EXPECT_THROW(env.eval_file(path + ".missing"), ScriptError);
}

TEST(ScriptEnv, CopyHasItsOwnInterpreter) {
    ScriptEnv env;
    env.set_var("x", std::string("1"));
    const std::shared_ptr<ScriptEnv> copy = env.copy();
    EXPECT_EQ(copy->expand("${x}"), "1");
    copy->set_var("x", std::string("2"));
    copy->set_var("y", std::string("3"));
    EXPECT_EQ(env.expand("${x}"), "1");
    EXPECT_THROW(env.expand("${y}"), ScriptError);
}

TEST(ScriptEnv, ProcessWideInstance) {
    const std::shared_ptr<ScriptEnv> a = ScriptEnv::get_instance();
    const std::shared_ptr<ScriptEnv> b = ScriptEnv::get_instance();
    ASSERT_EQ(a.get(), b.get());
    // The binding outlives this test in the shared instance, so its name must not clash with one
    // used elsewhere.
    a->set_var("script_env_test_marker", std::string("seen"));
    EXPECT_EQ(b->expand("${script_env_test_marker}"), "seen");
}

TEST(ScriptEnv, ConcurrentBindAndExpand) {
    ScriptEnv env;
    env.set_var("n", std::int32_t{0});
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&env, t] {
            for (std::int32_t i = 0; i < 200; ++i) {
                env.set_var("n", i);
                const std::string s = env.expand("${n * 2}|${'v' + to_string(n)}");
                // The other thread may rebind n at any moment, so only the shape of the text can
                // be checked, not its numbers.
                EXPECT_EQ(s.find('|') != std::string::npos, true) << t;
            }
        });
    }
    for (auto& th : threads) th.join();
    // Each thread ends by binding 199, so whichever finishes last leaves that value.
    EXPECT_EQ(env.expand("${n}"), "199");
}

}  // namespace
}  // namespace vimora
