// The control device's interface class: clients find the driver by enumerating it.
#pragma once

#include <windows.h>

// {6D0939E3-4CE7-43B7-934E-581F2B942FF4}
inline constexpr GUID GUID_DEVINTERFACE_MSY = {
    0x6d0939e3, 0x4ce7, 0x43b7, {0x93, 0x4e, 0x58, 0x1f, 0x2b, 0x94, 0x2f, 0xf4}};
