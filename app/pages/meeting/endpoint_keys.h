// Endpoint identifiers as the meeting pages exchange them with the driver. The driver stores the
// meeting speaker and microphone as UTF-16 text in a zero-filled 520-byte field; all zeros mean
// "follow the Windows default". A listed endpoint and the stored text are matched by their keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace MarlowSyStore {

inline constexpr std::uint32_t kEndpointIdBytes = 520;
inline constexpr std::size_t kEndpointIdUnits = kEndpointIdBytes / sizeof(char16_t);

// The key of a listed endpoint: its device-interface id from the "{" after the first "#{" through
// the "}" before the first "}#". An id without both markers, in that order, has no key.
std::optional<std::u16string_view> PageEndpointKey(std::u16string_view interfaceId);

// The key of the driver's stored text: from its first "{" through the first "}" found at or after
// three units past its first "}" (for "{a}.{b}" both groups with the point). None when a brace is
// missing.
std::optional<std::u16string_view> DriverEndpointKey(std::u16string_view stored);

// All units of a stored field, the zeros after the text included; an odd last byte is dropped and
// nothing past the field's 520 bytes is read.
std::u16string DecodeEndpointField(std::span<const std::uint8_t> field);

// The text of a stored field up to its first zero unit.
std::u16string EndpointFieldText(std::span<const std::uint8_t> field);

// Fills the 520-byte field with an identifier, zeros after it; false (the field untouched) when
// the identifier has more units than the field holds.
bool EncodeEndpointField(std::u16string_view id, std::span<std::uint8_t, kEndpointIdBytes> field);

}  // namespace MarlowSyStore
