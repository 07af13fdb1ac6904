// The bring-up thread (ComThread) and its control.
#pragma once

#include <windows.h>

#include "device_context.h"

// The thread's body (argument: the device context).
DWORD WINAPI ComThread(LPVOID parameter);

// Starts the bring-up thread for a device; false when it cannot be started (the device works
// without it).
bool StartComThread(PDEVICE_CONTEXT context);
// Tells the bring-up thread to end between attempts and waits (bounded) until it has, so that
// it never touches a released device context.
void StopComThread();

// 0 when the RPC service runs, 1 when it does not or cannot be asked.
DWORD GetRPCSS();

// Registers the network remote-control device; 1 when registered, 0 otherwise.
DWORD UPnPInit(const WCHAR* init_string, const WCHAR* description_path, const WCHAR* resource_path, DWORD lifetime);
