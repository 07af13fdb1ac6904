// The engine's folders below the machine root.
#include <algorithm>
#include <cctype>

#include "audio/engine.h"
#include "win32/guid.h"
#include "win32/machine_root.h"

namespace win32::audio::engine {

std::filesystem::path endpoint_dir(const GUID& guid) {
    std::string text = guid_to_utf8(guid);
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return win32::machine_dir("audio") / text;
}

}  // namespace win32::audio::engine
