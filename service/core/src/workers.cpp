// The settings-change workers of a change machine and the state refresh. Until the workers'
// own logic lands they wait for their stop event and end; the refresh keeps the states as they
// are.
#include "service.h"

namespace {

DWORD WaitForStop(HANDLE* events) {
    if (!events || !events[1]) return 3;
    WaitForSingleObject(events[1], INFINITE);
    return 0;
}

}  // namespace

DWORD WINAPI ChangeThread(LPVOID) { return WaitForStop(AudioControl().ChangeEvents()); }
DWORD WINAPI ChangeRegistryThread(LPVOID) { return WaitForStop(m_hRegistryEvent); }
DWORD WINAPI ChangeRegistryThread_Quit(LPVOID) { return WaitForStop(m_hRegistryEvent_Quit); }

DWORD headphoneUpdate() { return m_dwHeadPhone; }

void SetHeadphoneState(DWORD state) {
    if (state == m_dwHeadPhone) return;
    m_dwHeadPhone = state;
    m_bRedraw = 1;
    if (HWND window = m_hWnd; window && IsWindowVisible(window)) InvalidateRect(window, nullptr, FALSE);
}

void deviceNameChange() {}
