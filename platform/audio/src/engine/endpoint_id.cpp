// Endpoint identifiers and folders of the engine.
#include <algorithm>
#include <cctype>

#include "audio/engine.h"
#include "win32/guid.h"
#include "win32/machine_root.h"

namespace win32::audio::engine {
namespace {
// Translates between endpoint ids, their flow and GUID, and the folder that holds an endpoint's
// files. An id is a prefix that tells the flow followed by the GUID's text, and parsing takes
// apart what make_endpoint_id puts together.
constexpr std::u16string_view kRenderPrefix = u"{0.0.0.00000000}.";
constexpr std::u16string_view kCapturePrefix = u"{0.0.1.00000000}.";
}  // namespace

std::optional<EndpointRef> parse_endpoint_id(std::u16string_view id) {
    EndpointRef ref;
    if (id.starts_with(kRenderPrefix)) {
        ref.flow = Flow::render;
    } else if (id.starts_with(kCapturePrefix)) {
        ref.flow = Flow::capture;
    } else {
        return std::nullopt;
    }
    // Both prefixes have the same length, so the render one's size also fits a capture id.
    auto guid = guid_from_string(id.substr(kRenderPrefix.size()));
    if (!guid) return std::nullopt;
    ref.guid = *guid;
    return ref;
}

std::u16string make_endpoint_id(Flow flow, const GUID& guid) {
    std::u16string id(flow == Flow::render ? kRenderPrefix : kCapturePrefix);
    std::u16string text = guid_to_string(guid);
    // Only the hexadecimal letters are lowered, for example C to c.
    for (auto& c : text)
        if (c >= u'A' && c <= u'F') c = static_cast<char16_t>(c - u'A' + u'a');
    return id + text;
}

std::filesystem::path endpoint_dir(const GUID& guid) {
    std::string text = guid_to_utf8(guid);
    // One spelling per GUID keeps an endpoint in one folder where file names are case-sensitive.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return win32::machine_dir("audio") / text;
}

}  // namespace win32::audio::engine
