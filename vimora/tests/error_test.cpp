/*
 * Checks what a BaseRuntimeError keeps: its own text, its source position and a message chain in
 * which causes come first, joined by semicolons. One helper throws and catches through three
 * levels and hands back an error whose causes are already destroyed, so the chain must live inside
 * the object. The remaining tests build errors directly or through throw_runtime_error, which
 * formats the message and trims the file name, and then compare the exact texts, including those
 * of the typed subclasses.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "vimora/error.h"

using namespace vimora;

namespace {

// Each level catches the one below by reference and passes its address as the cause, so the
// pointer is valid only while that handler runs.
BaseRuntimeError nested_three_levels() {
    std::optional<BaseRuntimeError> outer;
    try {
        try {
            throw_runtime_error("a.cpp", 1, "vimora::inner", nullptr, "inner %d", 1);
        } catch (const BaseRuntimeError& inner) {
            throw_runtime_error("b.cpp", 2, "vimora::middle", &inner, "middle");
        }
    } catch (const BaseRuntimeError& middle) {
        try {
            throw_runtime_error("c.cpp", 3, "vimora::outer", &middle, "outer");
        } catch (const BaseRuntimeError& e) {
            // The copy in the optional outlives the handler; the thrown object itself ends with
            // it.
            outer.emplace(e);
        }
    }
    return *outer;  // every cause object is gone by now
}

}  // namespace

TEST(Errors, ChainWithoutCauseIsTheMessage) {
    const BaseRuntimeError e("f", 1, "g", nullptr, "plain");
    EXPECT_EQ(e.get_message_chain(), "plain");
    EXPECT_STREQ(e.what(), "plain");
    EXPECT_FALSE(e.cause);
}

TEST(Errors, ThreeLevelChainOutlivesItsCausesAndCopies) {
    const BaseRuntimeError e = nested_three_levels();
    EXPECT_EQ(e.get_message_chain(), "inner 1;middle;outer");
    const BaseRuntimeError copy = e;
    EXPECT_EQ(copy.get_message_chain(), "inner 1;middle;outer");
    EXPECT_STREQ(copy.what(), "outer");
    EXPECT_STREQ(copy.file, "c.cpp");
    EXPECT_EQ(copy.line, 3u);
    EXPECT_STREQ(copy.function, "vimora::outer");
}

TEST(Errors, StandardCauseContributesItsMessage) {
    const std::out_of_range cause("bad index");
    // A plain standard exception has no chain of its own, so its what() text becomes the first
    // link.
    const BaseRuntimeError e("f", 1, "g", &cause, "Failed to construct Flow object");
    EXPECT_EQ(e.get_message_chain(), "bad index;Failed to construct Flow object");
}

TEST(Errors, ThrowerCutsThePathAfterTheLastBackslashOnly) {
    try {
        throw_runtime_error("C:\\src\\vimora\\nngraph.cpp", 7, "f", nullptr, "x");
    } catch (const BaseRuntimeError& e) {
        EXPECT_STREQ(e.file, "nngraph.cpp");
    }
    try {
        // Forward slashes are no cut point: this path comes back whole, while the one above loses
        // everything up to its last backslash.
        throw_runtime_error("vimora/include/vimora/io/matrix", 40, "f", nullptr, "x");
    } catch (const BaseRuntimeError& e) {
        EXPECT_STREQ(e.file, "vimora/include/vimora/io/matrix");
    }
}

TEST(Errors, LongMessageIsCutAt8191Characters) {
    const std::string long_text(9000, 'x');
    try {
        throw_runtime_error("f", 1, "g", nullptr, "%s", long_text.c_str());
    } catch (const BaseRuntimeError& e) {
        // Of 9000 characters the last 809 are dropped, and the caller still gets the library error
        // rather than another failure.
        EXPECT_EQ(std::string(e.what()), long_text.substr(0, 8191));
    }
}

TEST(Errors, TypedMessages) {
    struct Case {
        BaseRuntimeError error;
        const char* text;
    };
    // The error member is a BaseRuntimeError by value, so each typed error is sliced to its base
    // here. The finished text must therefore be stored in the base and not composed by an
    // override.
    const Case cases[] = {
        {InvalidFormat("f", 1, "g", "RBM parameter"), "invalid format (expected \"RBM parameter\")"},
        {BuilderNotFound("f", 1, "g", "GLU"), "GLU is not registered in the builder"},
        {BuilderNotFound("f", 1, "g", ""), " is not registered in the builder"},
        {TypeMismatchError("f", 1, "g", "float", "int"),
         "Flow types are mismatched (expected=float, actual=int)"},
        {DimensionMismatchError("f", 1, "g", "rbm.nvisible", "input", 40, -3),
         "Dimensionalities are mismatched (rbm.nvisible vs input;expected=40, actual=-3)"},
        {MissingTagError("f", 1, "g", "RBMSampleNode", "rbm"),
         "Required tag rbm is missing in RBMSampleNode node"},
        {InvalidOutportError("f", 1, "g", "fw", "out2"),
         "Output port (out2) is not found on the Node (fw)"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.error.what(), c.text);
        EXPECT_EQ(c.error.get_message_chain(), c.text);
    }
}

TEST(Errors, TypedErrorsAreCaughtByTheRoot) {
    try {
        throw BuilderNotFound("vimora/include/vimora/builder", 99, "vimora::Builder::get_factory",
                              "LSTM");
    } catch (const BaseRuntimeError& e) {
        EXPECT_STREQ(e.file, "vimora/include/vimora/builder");
        // Catching by reference keeps the dynamic type; catching by value would slice it and this
        // cast would fail.
        EXPECT_NE(dynamic_cast<const BuilderNotFound*>(&e), nullptr);
    }
}
