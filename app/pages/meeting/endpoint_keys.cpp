/*
 * Cuts matching keys out of endpoint identifiers and moves identifiers to and from the driver's
 * fixed field. The key functions return views into the caller's text, so that text must outlive
 * the key.
 */
#include "endpoint_keys.h"

#include <algorithm>
#include <cstring>

namespace MarlowSyStore {

// The length close - open takes in both braces: in "a#{b}#c" open is 1 and close is 4, so three
// units from index 2 give "{b}".
std::optional<std::u16string_view> PageEndpointKey(std::u16string_view interfaceId) {
    const auto open = interfaceId.find(u"#{");
    const auto close = interfaceId.find(u"}#");
    if (open == std::u16string_view::npos || close == std::u16string_view::npos || close <= open + 1)
        return std::nullopt;
    return interfaceId.substr(open + 1, close - open);
}

// For "{a}.{b}" the first "}" is at 2, so the search resumes at 5 and finds the one at 6. A text
// with a single group finds no second "}" and has no key.
std::optional<std::u16string_view> DriverEndpointKey(std::u16string_view stored) {
    const auto first = stored.find(u'{');
    const auto firstClose = stored.find(u'}');
    if (first == std::u16string_view::npos || firstClose == std::u16string_view::npos) return std::nullopt;
    const auto last = stored.find(u'}', firstClose + 3);
    if (last == std::u16string_view::npos || last < first) return std::nullopt;
    return stored.substr(first, last - first + 1);
}

std::u16string DecodeEndpointField(std::span<const std::uint8_t> field) {
    const std::size_t units = std::min(field.size() / sizeof(char16_t), kEndpointIdUnits);
    std::u16string text(units, u'\0');
    if (units != 0) std::memcpy(text.data(), field.data(), units * sizeof(char16_t));
    return text;
}

std::u16string EndpointFieldText(std::span<const std::uint8_t> field) {
    std::u16string text = DecodeEndpointField(field);
    text.resize(std::min(text.size(), text.find(u'\0')));
    return text;
}

bool EncodeEndpointField(std::u16string_view id, std::span<std::uint8_t, kEndpointIdBytes> field) {
    if (id.size() > kEndpointIdUnits) return false;
    std::fill(field.begin(), field.end(), std::uint8_t{0});
    if (!id.empty()) std::memcpy(field.data(), id.data(), id.size() * sizeof(char16_t));
    return true;
}

}  // namespace MarlowSyStore
