// The program entry of a windowed program: main hands over to the program's wWinMain with the
// program's module handle, the command line after the program name and the show setting the
// program was started with, and records wWinMain's result as the process's exit code.
#include <windows.h>

int WINAPI wWinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nShowCmd);

int main() {
    // The tail lives as long as the process: it points into the process's command line.
    LPWSTR line = GetCommandLineW();
    const std::u16string_view tail = win32::command_line_tail(line);
    auto* tail_text = const_cast<LPWSTR>(tail.data());
    const auto self = win32::find_process(GetCurrentProcessId());
    const int show = self ? self->show : SW_SHOWDEFAULT;
    const int code = wWinMain(GetModuleHandleW(nullptr), nullptr, tail_text, show);
    win32::record_exit_code(static_cast<DWORD>(code));
    return code;
}
