// The echo canceller library's exported operations: the output-level detector front end.
//
// It takes blocks of 192 interleaved microphone frames (2 or 4 channels, 48 or 44.1 kHz), runs
// the microphone mix through the echo canceller, mixes the cancelled signal into the output and
// decides whether the cancelled signal has stayed below a set level for a set time (auto-mute).
// Its parameters come from the effect store of the built-in capture endpoint; a thread watches
// that endpoint's FxProperties key and reloads them on change.
//
// Calling order: OutputLevelDetectorInit once, then OutputLevelDetector from one audio thread,
// then OutputLevelDetectorClose (on the thread that called Init). The version query needs no Init.
#pragma once

#include <cstdint>

#include <windows.h>

// Thrown by OutputLevelDetectorInit when the detector cannot be constructed.
class ApoException {
public:
    explicit ApoException(const WCHAR* text) : text_(text) {}
    const WCHAR* text() const { return text_; }

private:
    const WCHAR* text_;
};

inline constexpr const WCHAR* kApoPluginNotInstalled = u"Plugin not installed";
inline constexpr const WCHAR* kApoConstructionError = u"Component construction error";
inline constexpr const WCHAR* kApoThreadCreationFailed = u"Thread creation failed";

// 0 on success, 1 when COM cannot be initialised. Throws std::bad_alloc when a parameter block
// cannot be allocated and ApoException when construction fails; every failure leaves the
// library as it was before the call (not initialised).
int OutputLevelDetectorInit();

// input/output: 192 interleaved frames of `channels` floats; farEnd: 192 mono floats;
// *detection receives 1.0 (signal present) or 0.0 (silence detected).
// Returns 0 when processed, 1 when the input was passed through (or, for a null output, when
// nothing could be written).
int OutputLevelDetector(const float* input, float* output, const float* farEnd, unsigned channels,
                        unsigned sampleRate, float* detection);

// Stops the watch thread and releases everything Init acquired; returns 0.
int OutputLevelDetectorClose();

// The library version, 0x01000000 ("1.0.0.0", one byte per part, first part on top).
void OutputLevelDetectorGetVersion(uint32_t* version);

// The smoothed level of one sample, on the library's level filter.
float RMS_Detector(float sample);
// Advances the silence counter with one frame's level.
void Detector(float level);
