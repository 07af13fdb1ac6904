// Internal: the endpoints as the registry holds them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/core.h"

namespace win32::audio {

// The endpoints of a flow whose state is in `mask`, in their order of creation.
std::vector<std::pair<EDataFlow, GUID>> list_endpoints(EDataFlow flow, DWORD mask);
// The flow and GUID of an endpoint that exists (E_INVALIDARG: not an identifier; E_NOTFOUND).
HRESULT existing_endpoint(std::u16string_view id, std::pair<EDataFlow, GUID>& out);
// The active default endpoint of a flow and role.
std::optional<GUID> default_endpoint(EDataFlow flow, ERole role);

// The registry keys under HKEY_LOCAL_MACHINE that hold the endpoints, and those of one flow.
inline constexpr const char16_t* kAudioKey = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio";
std::u16string flow_key(EDataFlow flow);

}  // namespace win32::audio
