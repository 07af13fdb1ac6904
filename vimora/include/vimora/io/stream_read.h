// Reading counted blocks of bytes from a stream without trusting the count: a stored length is
// never allocated before the stream has shown that it holds that many bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <optional>

namespace vimora {

// Bytes left between the read position and the end, when the stream can tell (a seekable
// buffer); empty otherwise (also for a buffer that raises on an end-relative seek), and for a
// failed stream.
std::optional<std::uint64_t> remaining_bytes(std::istream& stream);

// Reads exactly `size` bytes into the storage `destination()` returns. That storage is asked for
// only once the stream has shown it holds the bytes: at once when the stream can tell how much
// remains, otherwise after the bytes have arrived chunk by chunk. So a claimed size that the
// stream does not hold is never allocated. False when the stream ends early.
bool read_exact(std::istream& stream, std::uint64_t size, const std::function<char*()>& destination);

}  // namespace vimora
