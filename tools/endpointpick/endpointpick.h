// EndpointPick: saves the default playback and recording endpoints into the INI file beside the
// program (-w) and later makes the saved ones the defaults again (-r).
//
// INI file: [GET_DEVICE] Render_GUID, Render_Name, Capture_GUID, Capture_Name (save);
// [SET_DEVICE] Render, Capture = "Replaced", "Not replace" or "Failed" (restore).
#pragma once

#include <windows.h>

#include <mmdeviceapi.h>

namespace endpointpick {

inline constexpr int kIdChars = 256;  // identifier and friendly-name buffers

// The default endpoint of `flow` in the console role: its identifier and friendly name (each cut
// to 255 characters). The first failing HRESULT, or the last one of the chain.
HRESULT GetDefaultEndpointInfo(LPWSTR id, LPWSTR name, EDataFlow flow);

// Makes the endpoint the default for the console role through the policy-configuration object.
HRESULT SetDefaultEndpointById(LPCWSTR id);

// Save and restore as the command line asks, with the INI file `iniPath`. 0, or 1 when an INI
// write or a change of the default failed.
int RunEndpointPickWith(LPCWSTR commandLine, LPCWSTR iniPath);

// The program: the INI path from the module path, the command line of the process.
int RunEndpointPick();

}  // namespace endpointpick
