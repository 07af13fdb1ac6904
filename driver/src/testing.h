// Test seams of the driver: the capability words and the saved generation word, how often the
// remote control's teardown was called, and stand-ins for the bring-up's steps. No shipped code
// path calls them.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "device_context.h"

namespace driver_testing {

// The context of the device the framework created last (null before device add).
PDEVICE_CONTEXT DeviceContext();

struct Capabilities {
    DWORD generation = 0;
    DWORD mic_generation = 0;
    DWORD function = 0;
    DWORD function_mic = 0;
};
// Sets the capability words of the current device's context.
void SetCapabilities(const Capabilities& capabilities);
// Sets the generation word saved at initialisation (read by the PnP callbacks).
void SetSavedGeneration(DWORD generation);

struct PendingCounts {
    unsigned close_event_handle = 0;
    unsigned upnp_clean = 0;
    bool operator==(const PendingCounts&) const = default;
};
// Calls of CloseEventHandle and UPnPClean since the last take.
PendingCounts TakePendingCounts();
// Stands in for the settings initialisation while set (null: the real one runs).
void SetInitOverride(std::function<DWORD(PDEVICE_CONTEXT)> init);
// Whether the bring-up thread has ended (true when none was started).
bool ComThreadEnded();
// Signalled (auto reset) each time the test tone's restore after WOM_DONE has finished.
HANDLE ToneRestoredEvent();
// Releases the remote-control sinks held by the registration's slots (as the module's unload
// does), ending their threads.
void ReleaseRemoteSinks();

}  // namespace driver_testing
