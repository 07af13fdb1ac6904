/*
 * Formats into a stack buffer that vsnprintf truncates and terminates, then copies it out.
 */
#include "format.h"

#include <cstdio>

namespace vimora::detail {

std::string format_bounded(const char* format, va_list args) {
    char buffer[8192];
    buffer[0] = '\0';
    std::vsnprintf(buffer, sizeof buffer, format, args);
    return buffer;
}

}  // namespace vimora::detail
