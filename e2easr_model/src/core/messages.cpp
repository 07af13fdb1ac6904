/*
 * Fills printf-like templates with text arguments and throws the result as std::runtime_error. The
 * caller's details are used first, followed by the source name and line when the message has a
 * source.
 */
#include "e2easr_model/messages.h"

#include <stdexcept>
#include <vector>

std::string speechMessageText(const SpeechMessage& message,
                              std::initializer_list<std::string_view> details) {
    std::vector<std::string_view> arguments(details);
    // The argument list holds only views, so this string has to live until the text is built.
    const std::string line = std::to_string(message.line);
    if (!message.source.empty()) {
        arguments.push_back(message.source);
        arguments.push_back(line);
    }

    std::string text;
    text.reserve(message.format.size() + 64);
    std::size_t next = 0;
    const std::string_view format = message.format;
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        if (c != '%' || i + 1 == format.size()) {
            text += c;
            continue;
        }
        const char conversion = format[i + 1];
        if (conversion == '%') {
            text += '%';
            ++i;
        } else if (conversion == 's' || conversion == 'd' || conversion == 'u') {
            // The three conversions are treated alike because the arguments are already text. A
            // placeholder without an argument yields nothing, and surplus arguments are ignored.
            if (next < arguments.size()) text += arguments[next];
            ++next;
            ++i;
        } else {
            // Only the percent sign is copied here; the next pass copies the character after it,
            // so "%x" stays "%x".
            text += c;
        }
    }
    return text;
}

void raiseSpeechError(const SpeechMessage& message,
                      std::initializer_list<std::string_view> details) {
    throw std::runtime_error(speechMessageText(message, details));
}
