// Capture filters: modules that a capture endpoint's configuration names (filter=PATH in
// endpoint.conf, audio/engine.h) and that the engine of every process capturing from the
// endpoint loads, as the audio system loads an endpoint's processing objects. Nothing links a
// filter: the engine loads the module when a stream is initialised and keeps it loaded.
//
// A module exports one C function, SoundryCaptureFilter, that returns its table. The module takes
// the platform from the process that loads it (that program exports its platform libraries),
// so it links only its own code.
//
// Each stream has its own filter instance, opened and closed on the stream's engine thread
// (which has joined no COM apartment). Every engine period (480 frames at the mix rate, in the
// endpoint's mix format: interleaved float, its channel count) passes through `process` in
// place, with the far end: the mono sound of the echo's speaker before the room delay (silence
// without an echo). A stream whose filter cannot be loaded or opened runs without it.
#pragma once

#include <cstddef>
#include <cstdint>

struct SoundryCaptureFilterTable {
    std::uint32_t version;  // kSoundryCaptureFilterVersion
    // A filter for one stream, or null when none can be made. endpoint_id: the capture
    // endpoint's identifier; rate: 48000; channels: 1 to 8.
    void* (*open)(const char16_t* endpoint_id, unsigned rate, unsigned channels);
    void (*process)(void* filter, float* frames, const float* far_end, std::size_t count);
    void (*close)(void* filter);
};

inline constexpr std::uint32_t kSoundryCaptureFilterVersion = 1;
inline constexpr const char* kSoundryCaptureFilterEntry = "SoundryCaptureFilter";
using SoundryCaptureFilterEntry = const SoundryCaptureFilterTable* (*)();
