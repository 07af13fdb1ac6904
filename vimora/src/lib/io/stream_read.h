// Reading a counted block of bytes from a stream without trusting the count.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>

namespace vimora::detail {

// Reads exactly `size` bytes into the storage `destination()` returns. That storage is asked for
// only once the stream has shown it holds the bytes: at once when the stream can tell how much
// remains, otherwise after the bytes have arrived chunk by chunk. So a claimed size that the
// stream does not hold is never allocated. False when the stream ends early.
bool read_exact(std::istream& stream, std::uint64_t size, const std::function<char*()>& destination);

}  // namespace vimora::detail
