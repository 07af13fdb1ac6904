/*
 * Checks the exact texts of speech errors and the behaviour of the text conversions and the
 * bounds-checked element access. A message is a pattern with an optional location name and number;
 * speechMessageText fills in the caller's texts first and the location after them, and
 * raiseSpeechError throws the same text. The conversion tests compare both the exception type and
 * its wording, so a change to either breaks them.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2easr_model/conversions.h"
#include "e2easr_model/messages.h"
#include "error_text.h"

namespace messages_test {

TEST(SpeechMessages, CallerTextsArriveUnchangedAndTheLocationFollows) {
    // The arguments fill the first two placeholders, "tag" and 7 the last two, and %% becomes a
    // single percent sign. Percent signs inside an argument must not be read as placeholders.
    const SpeechMessage message{"a %s (%u) %%in %s %d", "tag", 7};
    EXPECT_EQ(speechMessageText(message, {"%d%%%n", "3"}), "a %d%%%n (3) %in tag 7");
    EXPECT_EQ(errorText([&] { raiseSpeechError(message, {"x", "1"}); }), "a x (1) %in tag 7");
}

TEST(SpeechMessages, TextsWithoutLocationTakeOnlyTheirArguments) {
    // Without a location name the number 12 does not appear in the text either.
    EXPECT_EQ(speechMessageText({"plain %s.", {}, 12}, {"50%"}), "plain 50%.");
    EXPECT_EQ(speechMessageText(speech_messages::kBadSeekDirection), "不正な引数が指定された");
}

namespace {

// Catches only the named exception type or one derived from it; any other escapes and fails the
// test. The text is copied into a string before the exception is destroyed.
template <class Exception, class Action>
std::string standardErrorText(Action&& action) {
    try {
        action();
    } catch (const Exception& e) {
        return e.what();
    }
    ADD_FAILURE() << "nothing was raised";
    return {};
}

}  // namespace

TEST(Conversions, IntReadsLikeTheStandardConversion) {
    // Leading white space and a sign are accepted, and reading stops at the first character that
    // is no decimal digit. Hence "0x10" gives 0.
    const struct {
        const char* text;
        int value;
    } cases[] = {{"42", 42},
                 {"  +7", 7},
                 {"-2147483648", INT_MIN},
                 {"12abc", 12},
                 {"2147483647", INT_MAX},
                 {"0x10", 0},
                 {"\t-3 4", -3}};
    for (const auto& c : cases) EXPECT_EQ(textToInt(c.text), c.value) << c.text;
}

TEST(Conversions, IntFailuresCarryTheQuotedTexts) {
    for (const char* text : {"", "abc", " ", "-", "+x1"}) {
        EXPECT_EQ(standardErrorText<std::invalid_argument>([&] { textToInt(text); }),
                  "invalid stoi argument")
            << text;
    }
    // The first two lie one step beyond the int limits, and the third is too long even for a
    // 64-bit integer.
    for (const char* text : {"2147483648", "-2147483649", "99999999999999999999999"}) {
        EXPECT_EQ(standardErrorText<std::out_of_range>([&] { textToInt(text); }),
                  "stoi argument out of range")
            << text;
    }
}

TEST(Conversions, FloatReadsLikeTheStandardConversion) {
    EXPECT_EQ(textToFloat("1.5e3x"), 1500.0f);
    EXPECT_EQ(textToFloat("  -0.25"), -0.25f);
    EXPECT_EQ(textToFloat("10"), 10.0f);
    EXPECT_TRUE(std::isinf(textToFloat("inf")));
    EXPECT_TRUE(std::isnan(textToFloat("nan")));
    for (const char* text : {"", "abc", ".", "e5"}) {
        EXPECT_EQ(standardErrorText<std::invalid_argument>([&] { textToFloat(text); }),
                  "invalid stof argument")
            << text;
    }
    // The largest finite float is about 3.4e38, so 1e39 is refused, whereas the written word "inf"
    // is accepted as a value.
    for (const char* text : {"1e39", "-1e39"}) {
        EXPECT_EQ(standardErrorText<std::out_of_range>([&] { textToFloat(text); }),
                  "stof argument out of range")
            << text;
    }
}

TEST(Conversions, ElementAtRefusesAnIndexOutsideTheList) {
    std::vector<int> items{5, 6};
    EXPECT_EQ(elementAt(items, 1), 6);
    // elementAt returns a reference into the list, so assigning through it changes the element.
    elementAt(items, 0) = 9;
    EXPECT_EQ(items[0], 9);
    const std::vector<int> empty;
    EXPECT_EQ(standardErrorText<std::out_of_range>([&] { elementAt(empty, 0); }),
              "invalid vector subscript");
    EXPECT_EQ(standardErrorText<std::out_of_range>([&] { elementAt(items, 2); }),
              "invalid vector subscript");
}

}  // namespace messages_test
