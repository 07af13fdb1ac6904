// Checked reads of sized data from streams that hold outside input.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>

namespace vimora::detail {

// Bytes left between the read position and the end, when the stream can tell.
std::optional<std::uint64_t> remaining_bytes(std::istream& stream);

// Reads exactly `size` bytes into `into`; false when the stream holds fewer. A stream that can
// tell its length is checked first; another one is read in growing chunks, so a claimed size
// that the stream does not hold is never allocated.
bool read_exactly(std::istream& stream, std::uint64_t size, std::string& into);

// Reads exactly `size` bytes into `into`; false when fewer arrive.
bool read_raw(std::istream& stream, char* into, std::uint64_t size);

}  // namespace vimora::detail
