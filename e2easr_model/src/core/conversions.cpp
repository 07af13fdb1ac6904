/*
 * Parses int and float values with the C library and reports failures as exceptions:
 * std::invalid_argument when the text does not start with a number, std::out_of_range when the
 * number does not fit. Text after the number is ignored, so "12ab" gives 12.
 */
#include "e2easr_model/conversions.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

[[noreturn]] void raiseInvalid(const SpeechMessage& message) {
    throw std::invalid_argument(speechMessageText(message));
}

[[noreturn]] void raiseOutOfRange(const SpeechMessage& message) {
    throw std::out_of_range(speechMessageText(message));
}

}  // namespace

int textToInt(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    const int saved = errno;
    // The C library sets errno on a range error but does not clear it on success, so a stale
    // ERANGE would look like a failure. The caller's value is put back before anything is thrown.
    errno = 0;
    const long value = std::strtol(begin, &end, 10);
    const bool overflow = errno == ERANGE;
    errno = saved;
    if (end == begin) raiseInvalid(speech_messages::kInvalidStoi);
    // Where long has 64 bits, 3000000000 parses without ERANGE, so the int limits need their own
    // test.
    if (overflow || value < INT_MIN || value > INT_MAX)
        raiseOutOfRange(speech_messages::kStoiOutOfRange);
    return static_cast<int>(value);
}

float textToFloat(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    const int saved = errno;
    errno = 0;
    const float value = std::strtof(begin, &end);
    // ERANGE can also report underflow, so a tiny value such as 1e-60 may be rejected too.
    const bool overflow = errno == ERANGE;
    errno = saved;
    if (end == begin) raiseInvalid(speech_messages::kInvalidStof);
    if (overflow) raiseOutOfRange(speech_messages::kStofOutOfRange);
    return value;
}

void raiseInvalidSubscript() { raiseOutOfRange(speech_messages::kInvalidSubscript); }
