// Another process for the media tests:
//   media_test_peer read WINDOWS_PATH          prints the file, opened through the file layer
//   media_test_peer microphone allow|deny      sets the user's microphone switch
//   media_test_peer default ENDPOINT_ID        makes the endpoint the default of every role
#include <audio/core.h>

#include <cstdio>
#include <string>

#include "winrt/devices.h"
#include "win32/file.h"
#include "win32/unicode.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string command = argv[1];
    const std::u16string arg = win32::utf8_to_utf16(argv[2]);
    if (command == "read") {
        HANDLE file = CreateFileW(arg.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) return 1;
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got) std::fwrite(buffer, 1, got, stdout);
        CloseHandle(file);
        return 0;
    }
    if (command == "microphone") return FAILED(winrt::impl::set_microphone_switch(arg == u"allow")) ? 1 : 0;
    if (command == "default") {
        for (ERole role : {eConsole, eMultimedia, eCommunications})
            if (FAILED(win32::audio::set_default_endpoint(arg, role))) return 1;
        return 0;
    }
    return 2;
}
