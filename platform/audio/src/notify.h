// Internal: endpoint notifications (IMMNotificationClient) for every process of the machine.
#pragma once

#include "audio/core.h"

namespace win32::audio {

HRESULT register_client(IMMNotificationClient* client);
HRESULT unregister_client(IMMNotificationClient* client);

}  // namespace win32::audio
