// The outside components the engine service talks to: the relay driver's wave device (its
// virtual microphone and speaker) and the echo-cancel filter's control device.
#pragma once

#include <windows.h>

// ---- Relay driver ----------------------------------------------------------------------------
// The relay publishes two KSCATEGORY_AUDIO interfaces, references "WaveMicIn" and
// "WaveSpeaker", on a device whose SPDRP_SERVICE is "MaRelay"; each side is opened as
// "<interface path up to the reference>\VADrv\WaveMicIn" (or "\VADrv\WaveSpeaker").
// {6994AD04-93EF-11D0-A3CC-00A0C9223196}
inline constexpr GUID KSCATEGORY_AUDIO = {0x6994ad04, 0x93ef, 0x11d0, {0xa3, 0xcc, 0x00, 0xa0, 0xc9, 0x22, 0x31, 0x96}};
inline constexpr const WCHAR* kRelayServiceName = u"MaRelay";
inline constexpr const WCHAR* kRelayEndpointName = u"Marlow Audio Relay";  // in both endpoints' friendly names
inline constexpr const WCHAR* kRelayMicSuffix = u"\\WaveMicIn";
inline constexpr const WCHAR* kRelaySpeakerSuffix = u"\\WaveSpeaker";
inline constexpr const WCHAR* kRelayPathInfix = u"\\VADrv";

// No input; 40 bytes out (WAVEFORMATEXTENSIBLE): completes when an application runs a stream on
// the side, with that stream's format.
inline constexpr DWORD IOCTL_VADRV_WAIT_FORMAT = 0x80000000;
// One period of audio: the data as input (microphone side) or room for it as output (speaker).
inline constexpr DWORD IOCTL_VADRV_TRANSFER = 0x80000004;
// 4 bytes in: signed 32-bit -1 (slower), 0 or +1 (faster); no output.
inline constexpr DWORD IOCTL_VADRV_SET_FEEDBACK = 0x80000008;

// ---- Echo-cancel filter ------------------------------------------------------------------------
inline constexpr const WCHAR* kEchoFilterDevicePath = u"\\\\.\\KESTORECFILTER";
// 4 bytes in (1 muted, 0 not), 4 bytes out: the status, 0 when accepted. Device type 0x9C40,
// function 0x828, buffered, read and write access.
inline constexpr DWORD IOCTL_KESTORECFILTER_SET_MUTE = 0x9C40E0A0;
