// The control device every driver host publishes beside its driver's device, through which
// `soundry-sim device` drives the device's PnP and power transitions. Each request answers
// with one u32: 1 when the transition ran, 0 when it was refused (a vetoed disable, a state
// that does not allow it).
#pragma once

#include "win32/device.h"

// {4D1F7A2C-5B83-4E0A-9C61-2F0D3B8E7A15}
inline constexpr GUID GUID_DEVINTERFACE_SOUNDRY_DRIVER_HOST = {
    0x4d1f7a2c, 0x5b83, 0x4e0a, {0x9c, 0x61, 0x2f, 0x0d, 0x3b, 0x8e, 0x7a, 0x15}};

#define SOUNDRY_HOST_CODE(n) CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900 + (n), METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SOUNDRY_HOST_SLEEP SOUNDRY_HOST_CODE(0)
#define IOCTL_SOUNDRY_HOST_HIBERNATE SOUNDRY_HOST_CODE(1)
#define IOCTL_SOUNDRY_HOST_RESUME SOUNDRY_HOST_CODE(2)
#define IOCTL_SOUNDRY_HOST_DISABLE SOUNDRY_HOST_CODE(3)
#define IOCTL_SOUNDRY_HOST_ENABLE SOUNDRY_HOST_CODE(4)
#define IOCTL_SOUNDRY_HOST_REMOVE SOUNDRY_HOST_CODE(5)
#define IOCTL_SOUNDRY_HOST_STOP SOUNDRY_HOST_CODE(6)
