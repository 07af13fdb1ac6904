// The hand-over of a browse answer: the network browse handler waits for the media player's
// IOCTL_MSY_CD_BROWSE with the same RequestIdentity. Waits are kept inside the driver, so no
// other process can create or signal them.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

// Starts waiting for the answer to `identity`: a manual-reset event, signalled when the answer
// has arrived, or null. End the wait with EndBrowseWait.
HANDLE BeginBrowseWait(std::u16string_view identity);
void EndBrowseWait(std::u16string_view identity);
// Signals the wait for `identity`; false when nobody waits for it.
bool SignalBrowseAnswer(std::u16string_view identity);
