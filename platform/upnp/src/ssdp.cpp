/*
 * Cuts one datagram into a start line and trimmed name/value headers, and finds headers without
 * regard to case. Parsing consumes a view line by line but copies what it keeps, so the message
 * outlives the datagram's buffer, while a looked-up header value is a view into the message
 * itself.
 */
#include "ssdp.h"

#include <algorithm>
#include <cctype>

namespace soundry::upnp {
namespace {

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::optional<std::string_view> SsdpMessage::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) return std::string_view(v);
    return std::nullopt;
}

std::optional<SsdpMessage> parse_ssdp(std::string_view data) {
    if (data.size() > kMaxDatagram) return std::nullopt;
    SsdpMessage m;
    bool first = true;
    while (!data.empty()) {
        const auto nl = data.find('\n');
        if (nl == std::string_view::npos) return std::nullopt;
        std::string_view line = data.substr(0, nl);
        data.remove_prefix(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The line's own '\r' is already gone here, so a '\r' left inside the line counts as a
        // control character.
        for (const char c : line)
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return std::nullopt;
        if (first) {
            m.start = line;
            first = false;
            continue;
        }
        // Success needs this empty line; bytes after it are ignored.
        if (line.empty()) return m;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0 || m.headers.size() >= kMaxSsdpHeaders) return std::nullopt;
        // Splitting at the first colon keeps "ssdp:all" whole in "ST: ssdp:all".
        m.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return std::nullopt;
}

}  // namespace soundry::upnp
