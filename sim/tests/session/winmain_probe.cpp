// A windowed test program: writes what wWinMain received to <root>/probe.txt (the command-line
// tail on the first line, the show setting on the second) and returns 0x1234.
#include <windows.h>

#include <fstream>

#include "win32/machine_root.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR line, int show) {
    std::ofstream out(win32::machine_root() / "probe.txt");
    out << win32::utf16_to_utf8(line) << '\n' << show << '\n' << (instance == GetModuleHandleW(nullptr)) << '\n';
    return 0x1234;
}
