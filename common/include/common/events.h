// The held event requests' records and commands. The driver queues records for the engine
// service (SERVICE) and for the media player (NET) and completes a held event request with the
// oldest one; direct commands are written straight into the held request.
#pragma once

#include <windows.h>

#include <cstdint>

inline constexpr std::size_t MSY_EVENT_PAYLOAD_MAX = 4144;

// One queued event: the number of payload bytes delivered, then the payload, whose first u32
// is the command code.
struct MSY_EVENT_RECORD {
    std::uint64_t length;
    BYTE payload[MSY_EVENT_PAYLOAD_MAX];
};
static_assert(sizeof(MSY_EVENT_RECORD) == 4152);

// The engine service's output record of IOCTL_MSY_SERVICE_EVENT_NOTIFY.
inline constexpr std::size_t MSY_SERVICE_EVENT_BYTES = 1044;

// SERVICE commands (payload: the command alone).
inline constexpr DWORD MSYPLAY_CMD_PLAYER_ON = 1;
inline constexpr DWORD MSYPLAY_CMD_PLAYER_OFF = 2;
inline constexpr DWORD MSYDRV_CMD_MONITOR_ON = 3;
inline constexpr DWORD MSYDRV_CMD_AUTOMUTE_ON = 12;
inline constexpr DWORD MSYDRV_CMD_AUTOMUTE_OFF = 13;
inline constexpr DWORD MSYDRV_CMD_DEV_MIC = 14;
inline constexpr DWORD MSYDRV_CMD_DEV_SPK = 15;
inline constexpr DWORD MSYDRV_CMD_BEAMFORMING = 16;
inline constexpr DWORD MSYPLAY_CMD_EXIT = 99;  // also a NET command

// NET commands, for the media player.
inline constexpr DWORD MSYNET_CMD_AVT_PLAY = 1;
inline constexpr DWORD MSYNET_CMD_AVT_PAUSE = 2;
inline constexpr DWORD MSYNET_CMD_AVT_STOP = 3;
inline constexpr DWORD MSYNET_CMD_AVT_PREVIOUS = 4;
inline constexpr DWORD MSYNET_CMD_AVT_NEXT = 5;
inline constexpr DWORD MSYNET_CMD_AVT_SET_PLAY_MODE = 6;
inline constexpr DWORD MSYNET_CMD_AVT_SET_URI = 7;
inline constexpr DWORD MSYNET_CMD_CDS_BROWSE = 8;
inline constexpr DWORD MSYNET_CMD_PLAYER_OFF = 10;
inline constexpr DWORD MSYNET_CMD_PAIRING = 12;
inline constexpr DWORD MSYNET_CMD_RESTART = 97;

// Payload sizes of the NET commands.
inline constexpr std::size_t MSYNET_AVT_PLAY_BYTES = 12;
inline constexpr std::size_t MSYNET_AVT_SHORT_BYTES = 8;  // pause, stop, previous, next
inline constexpr std::size_t MSYNET_AVT_SET_PLAY_MODE_BYTES = 12;
inline constexpr std::size_t MSYNET_AVT_SET_URI_BYTES = 4136;
inline constexpr std::size_t MSYNET_CDS_BROWSE_BYTES = 532;
inline constexpr std::size_t MSYNET_PLAYER_OFF_BYTES = 4;
inline constexpr std::size_t MSYNET_PAIRING_BYTES = 1044;
