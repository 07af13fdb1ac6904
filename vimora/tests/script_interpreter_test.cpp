/*
 * Checks the script interpreter by tables of expressions, each paired with the text of its result
 * or with the kind of error it must raise, and by single tests for limits, variables, copies and
 * files. An expression goes through eval, which returns a value, and to_string turns that into
 * text for the comparison. Variables set at the outermost level stay in an interpreter from one
 * eval to the next, so the table tests make a new one for each row. Every failure is expected as a
 * ScriptError, whose kind separates bad syntax, unknown names, wrong types, failed evaluation and
 * exceeded limits.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "vimora/variable/script/interpreter.h"

namespace vimora::script {
namespace {

struct TextCase {
    const char* expr;
    const char* text;
};

class InterpreterGrammar : public ::testing::TestWithParam<TextCase> {};

TEST_P(InterpreterGrammar, GivesText) {
    // A new interpreter for each row, since many rows declare variables such as a that must not
    // reach another row.
    Interpreter in;
    const TextCase& c = GetParam();
    EXPECT_EQ(in.to_string(in.eval(c.expr)), c.text) << c.expr;
}

// Each row gives a different result, or an error, if the grouping is wrong: 1 << 2 + 1 is 1 << 3 =
// 8, and 5 ^ 1 & 3 is 5 ^ 1 = 4. The name nope is bound nowhere, so the rows with it pass only if
// && and || leave their right side unevaluated once the left side decides.
INSTANTIATE_TEST_SUITE_P(
    Precedence, InterpreterGrammar,
    ::testing::Values(TextCase{"1 + 2 * 3", "7"}, TextCase{"(1 + 2) * 3", "9"},
                      TextCase{"10 - 4 - 3", "3"}, TextCase{"2 * 3 % 4", "2"},
                      TextCase{"100 / 10 / 5", "2"}, TextCase{"1 << 2 + 1", "8"},
                      TextCase{"1 + 2 == 3", "true"}, TextCase{"1 < 2 == 2 < 3", "true"},
                      TextCase{"6 & 3 | 8", "10"}, TextCase{"5 ^ 1 & 3", "4"},
                      TextCase{"true || false && false", "true"}, TextCase{"!true || true", "true"},
                      TextCase{"-2 * -3", "6"}, TextCase{"- -2", "2"}, TextCase{"~0", "-1"},
                      TextCase{"1 < 2 ? 'a' : 'b'", "a"}, TextCase{"false ? 1 : true ? 2 : 3", "2"},
                      TextCase{"false && nope", "false"}, TextCase{"true || nope", "true"}));

// Integers have 64 bits, and their division truncates toward zero: -7 / 2 is -3 with remainder -1.
// A float combined with an integer stays a float, and with a double becomes a double. Numbers
// print with as many digits as they need to be read back, so 0.1f gives 0.1 but 0.1 + 0.2 needs
// seventeen digits. round takes halves away from zero.
INSTANTIATE_TEST_SUITE_P(
    Numbers, InterpreterGrammar,
    ::testing::Values(
        TextCase{"7 / 2", "3"}, TextCase{"-7 / 2", "-3"}, TextCase{"-7 % 2", "-1"},
        TextCase{"7 / 2.0", "3.5"}, TextCase{"1.5f + 1", "2.5"},
        TextCase{"0.1 + 0.2", "0.30000000000000004"}, TextCase{"0.1f", "0.1"},
        TextCase{"1e20", "1e+20"}, TextCase{"2.0", "2"}, TextCase{"1.5e-3", "0.0015"},
        TextCase{"1.0 / 0.0", "inf"}, TextCase{"-1.0 / 0.0", "-inf"}, TextCase{"0x1F", "31"},
        TextCase{"0b101", "5"}, TextCase{"9223372036854775807", "9223372036854775807"},
        TextCase{"-9223372036854775807 - 1", "-9223372036854775808"}, TextCase{"1 == 1.0", "true"},
        TextCase{"2 > 1.5f", "true"}, TextCase{"type_name(1.5f * 2)", "float"},
        TextCase{"type_name(1.5f * 2.0)", "double"}, TextCase{"type_name(2)", "int"},
        TextCase{"min(3, 2.5)", "2.5"}, TextCase{"max(1, 2)", "2"}, TextCase{"abs(-4)", "4"},
        TextCase{"floor(2.7)", "2"}, TextCase{"round(-2.5)", "-3"}, TextCase{"sqrt(16)", "4"},
        TextCase{"pow(2, 10)", "1024"}, TextCase{"to_int('-42')", "-42"},
        TextCase{"to_int(-3.9)", "-3"}, TextCase{"to_double('1.5e3')", "1500"},
        TextCase{"to_float('+0.25')", "0.25"}, TextCase{"1 << 62", "4611686018427387904"},
        TextCase{"-1 << 1", "-2"}, TextCase{"-1 << 63", "-9223372036854775808"},
        TextCase{"-8 >> 1", "-4"}));

// The third argument of substr is a length, not an end: from 1 with 3 characters, hello gives ell.
// Functions can be called in front of their argument or after a dot. The interpreter leaves ${x}
// inside a string alone, as placeholders are the environment's business.
INSTANTIATE_TEST_SUITE_P(
    Texts, InterpreterGrammar,
    ::testing::Values(TextCase{"\"ab\" + 'cd'", "abcd"}, TextCase{"'say \"hi\"'", "say \"hi\""},
                      TextCase{"\"it's\"", "it's"}, TextCase{"\"a\\tb\\\\\"", "a\tb\\"},
                      TextCase{"\"abc\" < \"abd\"", "true"}, TextCase{"'abc'[1]", "b"},
                      TextCase{"size('hello')", "5"}, TextCase{"'hello'.size()", "5"},
                      TextCase{"substr('hello', 1, 3)", "ell"}, TextCase{"'hello'.substr(3)", "lo"},
                      TextCase{"'hello'.find('l')", "2"}, TextCase{"'hello'.rfind('l')", "3"},
                      TextCase{"find('hello', 'z')", "-1"}, TextCase{"trim(' \\t x y \\n')", "x y"},
                      TextCase{"'${x}'", "${x}"}, TextCase{"\"${x}\"", "${x}"},
                      TextCase{"to_string(12) + 'px'", "12px"}, TextCase{"empty('')", "true"},
                      TextCase{"'a' == 'a'", "true"}));

// A block has the value of its last statement, and a var inside it hides the outer one: the inner
// a is 5, the outer is still 1, the sum 6. A line end closes a statement unless an operator or a
// parenthesis is still open. In a call, a variable holding a function is used, but a number bound
// to size does not hide the function: 2 + 3 = 5.
INSTANTIATE_TEST_SUITE_P(
    Blocks, InterpreterGrammar,
    ::testing::Values(TextCase{"{ var a = 2; a * 3 }", "6"}, TextCase{"{ 1; 2; 3 }", "3"},
                      TextCase{"{ var a = 1; { var a = 5; a } + a }", "6"},
                      TextCase{"var a = 4\na + 1", "5"}, TextCase{"1 +\n2", "3"},
                      TextCase{"(1\n+ 2)", "3"}, TextCase{"var n = 1; n += 4; n *= 2; n", "10"},
                      TextCase{"var s = 'a'; s = s + 'b'", "ab"},
                      TextCase{"{ var a = 1\n var b = 2\n a + b }", "3"},
                      TextCase{"1 // comment\n", "1"}, TextCase{"/* c */ 2 /* d */", "2"},
                      TextCase{"var f = size; f('abc')", "3"},
                      TextCase{"var size = 3; size('ab') + size", "5"}));

// Brackets make a map when the entries have colons and a vector otherwise. Maps print in key
// order, whatever the order in the text, and a repeated key keeps its last value. Vectors compare
// element by element.
INSTANTIATE_TEST_SUITE_P(
    Containers, InterpreterGrammar,
    ::testing::Values(
        TextCase{"[1, 2, 3]", "[1, 2, 3]"}, TextCase{"[1, [2.5, 'x']]", "[1, [2.5, x]]"},
        TextCase{"[]", "[]"}, TextCase{"[1, 2, 3][2]", "3"},
        TextCase{"[[1, 2], [3, 4]][1][0]", "3"}, TextCase{"size([1, 2])", "2"},
        TextCase{"join([1, 'a', 2.5], '-')", "1-a-2.5"}, TextCase{"[1, 2] == [1, 2]", "true"},
        TextCase{"[1, 2] != [1, 3]", "true"}, TextCase{"front([4, 5]) + back([4, 5])", "9"},
        TextCase{"[\"b\": 2, \"a\": 1]", "[a: 1, b: 2]"}, TextCase{"['a': 1, 'a': 2]", "[a: 2]"},
        TextCase{"['a': [1]]['a'][0]", "1"}, TextCase{"count(['a': 1], 'a')", "1"},
        TextCase{"size(Map())", "0"}, TextCase{"Vector().empty()", "true"}));

struct ErrorCase {
    const char* expr;
    ErrorKind kind;
};

class InterpreterErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(InterpreterErrors, RaisesKind) {
    Interpreter in;
    const ErrorCase& c = GetParam();
    try {
        in.eval(c.expr);
        // Reached only if eval returned. FAIL() leaves the test by returning, so the catch below
        // does not see it.
        FAIL() << "no error for " << c.expr;
    } catch (const ScriptError& e) {
        EXPECT_EQ(e.kind(), c.kind) << c.expr << ": " << e.what();
        EXPECT_EQ(std::string(e.what()).rfind("__EVAL__:", 0), 0u) << e.what();
    }
}

// Conditions, loops and function definitions are not part of the language. The names a and x are
// unbound in their rows, so the syntax error has to win over the unknown name. Literals too large
// for their type are refused here, 1e999 included, although 1.0 / 0.0 may give inf when evaluated.
INSTANTIATE_TEST_SUITE_P(
    Syntax, InterpreterErrors,
    ::testing::Values(
        ErrorCase{"1 +", ErrorKind::Syntax}, ErrorCase{"(1", ErrorKind::Syntax},
        ErrorCase{"[1, 2", ErrorKind::Syntax}, ErrorCase{"1 2", ErrorKind::Syntax},
        ErrorCase{"\"abc", ErrorKind::Syntax}, ErrorCase{"'x", ErrorKind::Syntax},
        ErrorCase{"1abc", ErrorKind::Syntax}, ErrorCase{"a++", ErrorKind::Syntax},
        ErrorCase{"if (true) { 1 }", ErrorKind::Syntax},
        ErrorCase{"while (true) { }", ErrorKind::Syntax},
        ErrorCase{"def f() { 1 }", ErrorKind::Syntax}, ErrorCase{"fun(x) { x }", ErrorKind::Syntax},
        ErrorCase{"var true = 1", ErrorKind::Syntax}, ErrorCase{"@", ErrorKind::Syntax},
        ErrorCase{"{ 1", ErrorKind::Syntax}, ErrorCase{"3 = 4", ErrorKind::Syntax},
        ErrorCase{"'\\q'", ErrorKind::Syntax}, ErrorCase{"a::b", ErrorKind::Syntax},
        ErrorCase{"99999999999999999999", ErrorKind::Syntax}, ErrorCase{"1e999", ErrorKind::Syntax},
        ErrorCase{"/* open", ErrorKind::Syntax}, ErrorCase{"['a': 1, 2]", ErrorKind::Syntax},
        ErrorCase{"x.size", ErrorKind::Syntax}));

// Assignment does not declare: nope = 1 fails because there was no var before it. Reading an
// unknown name and calling one raise different kinds.
INSTANTIATE_TEST_SUITE_P(
    Names, InterpreterErrors,
    ::testing::Values(ErrorCase{"nope", ErrorKind::UnknownVariable},
                      ErrorCase{"nope = 1", ErrorKind::UnknownVariable},
                      ErrorCase{"nope(1)", ErrorKind::UnknownFunction},
                      ErrorCase{"eval_file('/etc/passwd')", ErrorKind::UnknownFunction},
                      ErrorCase{"eval('1')", ErrorKind::UnknownFunction},
                      ErrorCase{"use('module.chai')", ErrorKind::UnknownFunction},
                      ErrorCase{"load_module('m')", ErrorKind::UnknownFunction},
                      ErrorCase{"include('f')", ErrorKind::UnknownFunction},
                      ErrorCase{"system('ls')", ErrorKind::UnknownFunction},
                      ErrorCase{"'x'.read_file()", ErrorKind::UnknownFunction}));

// Nothing is converted silently, so 1 == '1' is an error and not false, and conditions must be
// booleans. to_string refuses null, undefined and functions, also inside a vector; the wider
// conversion that prints them belongs to the environment's to_text.
INSTANTIATE_TEST_SUITE_P(
    Types, InterpreterErrors,
    ::testing::Values(
        ErrorCase{"1 + 'a'", ErrorKind::Type}, ErrorCase{"'a' - 'b'", ErrorKind::Type},
        ErrorCase{"true + 1", ErrorKind::Type}, ErrorCase{"!1", ErrorKind::Type},
        ErrorCase{"1 && true", ErrorKind::Type}, ErrorCase{"1 ? 2 : 3", ErrorKind::Type},
        ErrorCase{"[1]['a']", ErrorKind::Type}, ErrorCase{"size(1)", ErrorKind::Type},
        ErrorCase{"to_string(1, 2)", ErrorKind::Type}, ErrorCase{"[1: 2]", ErrorKind::Type},
        ErrorCase{"1 == '1'", ErrorKind::Type}, ErrorCase{"1.5 % 2", ErrorKind::Type},
        ErrorCase{"[1] < [2]", ErrorKind::Type}, ErrorCase{"var x = 1; x(2)", ErrorKind::Type},
        ErrorCase{"to_string(null())", ErrorKind::Type},
        ErrorCase{"to_string(size)", ErrorKind::Type},
        ErrorCase{"to_string([1, {}])", ErrorKind::Type}));

// Integer results that do not fit 64 bits are errors and never wrap: 4611686018427387904 is 2^62,
// and twice that is one more than the largest value. For the same reason 1 << 63 fails while -1 <<
// 63 gives the smallest value and passes. Text must be a number as a whole, so a trailing blank is
// refused. Negative indices do not count from the end.
INSTANTIATE_TEST_SUITE_P(
    Evaluation, InterpreterErrors,
    ::testing::Values(
        ErrorCase{"1 / 0", ErrorKind::Eval}, ErrorCase{"1 % 0", ErrorKind::Eval},
        ErrorCase{"[1][5]", ErrorKind::Eval}, ErrorCase{"[1][-1]", ErrorKind::Eval},
        ErrorCase{"['a': 1]['b']", ErrorKind::Eval},
        ErrorCase{"9223372036854775807 + 1", ErrorKind::Eval},
        ErrorCase{"-(-9223372036854775807 - 1)", ErrorKind::Eval},
        ErrorCase{"4611686018427387904 * 2", ErrorKind::Eval},
        ErrorCase{"to_int('12x')", ErrorKind::Eval}, ErrorCase{"to_int('')", ErrorKind::Eval},
        ErrorCase{"to_int(1e30)", ErrorKind::Eval}, ErrorCase{"to_double('1.5 ')", ErrorKind::Eval},
        ErrorCase{"substr('abc', 5)", ErrorKind::Eval}, ErrorCase{"front([])", ErrorKind::Eval},
        ErrorCase{"1 << 64", ErrorKind::Eval}, ErrorCase{"1 << 63", ErrorKind::Eval},
        ErrorCase{"-2 << 63", ErrorKind::Eval}, ErrorCase{"1 << -1", ErrorKind::Eval}));

// Takes the interpreter by reference, so a test can run several failing scripts in one. If nothing
// is thrown, the failure is recorded and Syntax returned, which no caller here expects.
ErrorKind kind_of(Interpreter& in, const std::string& expr) {
    try {
        in.eval(expr);
    } catch (const ScriptError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no error";
    return ErrorKind::Syntax;
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(InterpreterLimits, NestingDepth) {
    Interpreter in;
    EXPECT_EQ(in.to_string(in.eval(repeat("(", 40) + "1" + repeat(")", 40))), "1");
    // Each text nests through a different construct: parentheses, signs, negations, vectors,
    // blocks, assignments and conditionals. All must meet the depth limit before recursion uses up
    // the stack. The blank after each minus keeps the signs apart as separate operators.
    for (const std::string& deep :
         {repeat("(", 5000) + "1" + repeat(")", 5000), repeat("- ", 5000) + "1",
          repeat("!", 5000) + "true", repeat("[", 5000) + repeat("]", 5000),
          repeat("{", 5000) + repeat("}", 5000), "var a = 0; " + repeat("a = ", 5000) + "1",
          repeat("true ? ", 5000) + "1" + repeat(" : 0", 5000)})
        EXPECT_EQ(kind_of(in, deep), ErrorKind::Limit) << deep.substr(0, 20);
}

TEST(InterpreterLimits, ContainerNesting) {
    Interpreter in;
    // No statement nests more than one bracket, but each wraps the value once more: 1, [1], [[1]]
    // and so on. The limit must therefore count the depth of values, not just that of the text.
    EXPECT_EQ(kind_of(in, "var v = 1; " + repeat("v = [v]; ", 200) + "v"), ErrorKind::Limit);
}

TEST(InterpreterLimits, EvaluationSteps) {
    Interpreter in;
    // Six levels of ten-fold sharing: a million leaves to compare.
    std::string expr = "var a0 = [1, 1, 1, 1, 1, 1, 1, 1, 1, 1]; ";
    // Each round makes a vector of ten references to the one before, so a5 stands for 10^6 numbers
    // although the script lists only 60 elements. Little is built; the work lies in the
    // comparison, which has to walk the value even against itself.
    for (int i = 1; i <= 5; ++i) {
        const std::string p = "a" + std::to_string(i - 1);
        expr += "var a" + std::to_string(i) + " = [" + repeat(p + ", ", 9) + p + "]; ";
    }
    try {
        in.eval(expr + "a5 == a5");
        FAIL();
    } catch (const ScriptError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Limit);
        // Depth and length limits share this kind, so the message has to show that the step count
        // was the one reached.
        EXPECT_NE(std::string(e.what()).find("steps"), std::string::npos) << e.what();
    }
}

TEST(InterpreterLimits, TextLength) {
    Interpreter in;
    // 16 characters doubled 20 times would be 16 * 2^20, about 16.8 million.
    EXPECT_EQ(kind_of(in, "var s = 'abcdefghijklmnop'; " + repeat("s = s + s; ", 20) + "s"),
              ErrorKind::Limit);
    // The blanks produce no value, so here it is the length of the script itself that is limited.
    EXPECT_EQ(kind_of(in, repeat(" ", 70000) + "1"), ErrorKind::Limit);
}

TEST(Interpreter, SpecialValues) {
    Interpreter in;
    EXPECT_TRUE(in.eval("null()").is(Value::Kind::Null));
    EXPECT_TRUE(in.eval("{}").is(Value::Kind::Undefined));
    // A declaration without a value leaves the variable undefined, and reading it in a later eval
    // is no error, unlike reading a name never declared.
    EXPECT_TRUE(in.eval("var u").is(Value::Kind::Undefined));
    EXPECT_TRUE(in.eval("u").is(Value::Kind::Undefined));
    const Value e = in.eval("empty_of('int')");
    // The type name below has meaning only for an empty value, so the test stops here if the kind
    // is wrong.
    ASSERT_TRUE(e.is(Value::Kind::Empty));
    EXPECT_EQ(e.type_name(), "int");
    EXPECT_TRUE(in.eval("to_string").is(Value::Kind::Function));
}

TEST(Interpreter, SetVarBindsReplacesAndRefuses) {
    Interpreter in;
    in.set_var("x", Value(5));
    in.set_var("rate", Value(0.5f));
    in.set_var("name", Value("mic"));
    EXPECT_EQ(in.to_string(in.eval("x * 2")), "10");
    EXPECT_EQ(in.to_string(in.eval("rate * 2")), "1");
    EXPECT_EQ(in.to_string(in.eval("name + '1'")), "mic1");
    // Binding again replaces the type along with the value: x was an integer and is now text.
    in.set_var("x", Value("text"));
    EXPECT_EQ(in.to_string(in.eval("x")), "text");
    for (const char* bad : {"a::b", "::", "var", "true", "while", "_", "__LINE__"}) {
        try {
            in.set_var(bad, Value(1));
            FAIL() << bad;
        } catch (const ScriptError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::InvalidName) << bad;
        }
        // A refused name must not be left bound.
        EXPECT_FALSE(in.get_var(bad)) << bad;
    }
}

TEST(Interpreter, ErrorsNameThePlaceAndRestoreScopes) {
    Interpreter in;
    try {
        in.eval("1 +\n  nope");
        FAIL();
    } catch (const ScriptError& e) {
        // The place is line and column, both counted from 1: nope stands on the second line after
        // two blanks, hence 2:3.
        EXPECT_STREQ(e.what(), "__EVAL__:2:3: unknown variable 'nope'");
    }
    // The error leaves the block early, and its scope must be removed all the same, or z would
    // still be found afterwards.
    EXPECT_THROW(in.eval("{ var z = 1; nope }"), ScriptError);
    EXPECT_FALSE(in.get_var("z"));
    // The interpreter goes on working after errors, and new variables land in the outermost scope,
    // where get_var finds them.
    in.eval("var k = 2");
    EXPECT_EQ(in.get_var("k")->as_int(), 2);
}

TEST(Interpreter, CopyHasItsOwnVariables) {
    Interpreter a;
    a.set_var("x", Value(1));
    // The copy takes x along; from then on neither a new binding nor a var run by eval in one
    // shows up in the other.
    Interpreter b = a;
    b.set_var("x", Value(2));
    b.eval("var y = 3");
    EXPECT_EQ(a.get_var("x")->as_int(), 1);
    EXPECT_FALSE(a.get_var("y"));
}

TEST(Interpreter, EvalFile) {
    const std::string path = ::testing::TempDir() + "/script_interpreter_eval_file.chai";
    {
        std::ofstream out(path, std::ios::binary);
        // The result is that of the last line, 2 * 21, with the comment line between the
        // statements skipped.
        out << "var a = 2\n// the answer\na * 21\n";
    }
    Interpreter in;
    EXPECT_EQ(in.to_string(in.eval_file(path)), "42");
    try {
        in.eval_file(path + ".missing");
        FAIL();
    } catch (const ScriptError& e) {
        // A file that cannot be read has its own kind, so callers can tell it from an error in the
        // script.
        EXPECT_EQ(e.kind(), ErrorKind::File);
    }
}

}  // namespace
}  // namespace vimora::script
