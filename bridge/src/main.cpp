// MarlowIoctlBridge.exe: no window shown, no console; the command line is ignored.
#include <windows.h>

#include "bridge.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) { return BridgeMain(); }
