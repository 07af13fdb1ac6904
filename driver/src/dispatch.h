// The control request table and its dispatcher (MainQueue's device-control callback).
#pragma once

#include <optional>

#include "common/records.h"
#include "device_context.h"

// The records that the derived remote requests build from the selected settings bank (the
// media player's when the generation is 8 or more and the player is launched). A mode or
// level index outside the record gives ERROR_INVALID_PARAMETER.
msy::SpeakerRecord BankSpeakerRecord(const DEVICE_CONTEXT& context);
msy::HeadphoneRecord BankHeadphoneRecord(const DEVICE_CONTEXT& context);
msy::IspRecord BankIspRecord(const DEVICE_CONTEXT& context);
DWORD SetLevel(DWORD levels[], std::size_t modes, std::size_t per_mode, DWORD mode, DWORD param, DWORD level);
