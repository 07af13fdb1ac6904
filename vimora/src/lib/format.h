// printf-style formatting into the library's bounded 8192-byte message buffer.
#pragma once

#include <cstdarg>
#include <string>

namespace vimora::detail {

// At most 8191 characters of the formatted text survive.
std::string format_bounded(const char* format, va_list args);

}  // namespace vimora::detail
