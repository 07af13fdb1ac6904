// SSDP messages: an HTTP-like start line and headers in one datagram.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace soundry::upnp {

inline constexpr std::size_t kMaxDatagram = 2048;
inline constexpr std::size_t kMaxSsdpHeaders = 32;

struct SsdpMessage {
    std::string start;
    std::vector<std::pair<std::string, std::string>> headers;
    // The first header of that name (any case).
    std::optional<std::string_view> header(std::string_view name) const;
};

// A message ended by an empty line, with at most kMaxSsdpHeaders well-formed headers and no
// control characters; nullopt otherwise.
std::optional<SsdpMessage> parse_ssdp(std::string_view data);

bool iequals(std::string_view a, std::string_view b);

}  // namespace soundry::upnp
