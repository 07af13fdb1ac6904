// The wire form of a value set, shared by both app-service transports:
//   u32 count, then per entry: u32 key length (UTF-16 units), the key, u16 property type, value
//   UInt32, Int32: 4 bytes; Boolean: 1 byte (0 or 1); Double: 8 bytes; Empty: nothing;
//   String: u32 length in units, the units; UInt8Array: u32 length, the bytes.
// All little-endian. Decoding checks every length against what is left and every text for
// well-formed UTF-16, refuses duplicate keys, unknown types and trailing bytes.
#pragma once

#include <span>
#include <vector>

#include "winrt/values.h"

namespace winrt::impl {

std::vector<std::uint8_t> encode_value_set(Windows::Foundation::Collections::ValueSet const& set);
// Invalid argument, naming what is wrong, for a malformed encoding.
Windows::Foundation::Collections::ValueSet decode_value_set(std::span<const std::uint8_t> bytes);

// False for text with an unpaired surrogate.
bool well_formed_utf16(std::u16string_view text);

}  // namespace winrt::impl
