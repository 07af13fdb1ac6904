// Internals of the output-level detector front end, shared by its sources and its tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include <windows.h>

#include "aec/canceller.h"

namespace aec::frontend {

constexpr int kFrames = 192;
constexpr int kMaxChannels = 4;
constexpr int kLevDetCount = 8;
constexpr DWORD kLevDetBytes = kLevDetCount * sizeof(float);
constexpr DWORD kParamBytes = kParamCount * sizeof(float);

// Level-detector block elements.
enum LevDet { kMainTrim, kDetTrim, kThruSel, kAecSel, kLpfF, kLpfG, kDetLev, kDetTime };

// Everything the audio thread reads of the stored parameters: one complete set, written by Init
// or the watch thread and handed over whole.
struct Parameters {
    uint32_t generation = 0;
    uint32_t function = 0;
    uint32_t debug = 0;
    uint32_t autoMute = 0;
    bool hasLevDet = false;  // a level-detector block has been read
    float levDet[kLevDetCount] = {};
    float aec[kParamCount] = {};
};

// Hands Parameters from one writer to one reader without either waiting: the writer fills its
// own slot and swaps it with the middle one; the reader swaps its slot with the middle one when
// the middle holds a newer set. A set is never read while it is written.
class ParameterExchange {
public:
    // Not concurrent with publish/update.
    void reset(const Parameters& p);
    // Writer side.
    void publish(const Parameters& p);
    // Reader side: takes the newest set over; true when it is newer than the one held.
    bool update();
    const Parameters& current() const { return slots_[front_]; }

private:
    static constexpr unsigned kFresh = 4;
    Parameters slots_[3];
    unsigned back_ = 0;
    unsigned front_ = 2;
    std::atomic<unsigned> middle_{1};
};

// State of the audio thread: the values derived from the current Parameters and the running
// level filter and silence counter.
struct LevelState {
    float mainTrim = 1.0f;
    float detTrim = 0.0f;
    float thruSel = 1.0f;
    float aecSel = 0.0f;
    float filter[5] = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f};  // b0, b1, a1, previous input, previous output
    float detLevel = 0.0f;
    int32_t detLimit = 0;
    int32_t timeCnt = 0;
    int32_t detect = 1;
    uint32_t autoMute = 0;
    uint32_t debug = 0;
    unsigned derivedRate = 0;  // sample rate the derived values were computed for
};

LevelState& levelState();
ParameterExchange& exchange();

// Sets the gains, level filter, level and limit from `p` for `sampleRate`.
void deriveLevelState(const Parameters& p, unsigned sampleRate, LevelState& s);

// Whether the process call may run (set by Init when everything is in place, cleared by Close).
extern std::atomic<bool> gInitialised;
extern std::atomic<uint32_t> gInitFailed;
extern std::atomic<unsigned> gSampleRate;
extern std::atomic<unsigned> gChannels;
// Resets the processing state (call counter, buffers, level state) for a new Init.
void resetProcessing();

// Trace routine of the front end (level 0 information, 1 error); the texts are discarded.
void trace(int level, const char* fmt, ...);

// ---- Endpoint readers (return a Win32 error code or an HRESULT) ---------------------------------
// The property keys the front end reads, from the shared protocol (whose header cannot be
// included beside Core Audio's: both declare the per-user effects store's context).
struct Keys {
    PROPERTYKEY generation, function, debug, autoMute, levDet, parameters;
    PROPERTYKEY micType;  // in the endpoint's own property store
};
extern const Keys kKeys;

// Copies the endpoint GUID text of the first taken capture endpoint into `buffer` (capacity in
// bytes); 0 with the buffer untouched when no endpoint is taken.
LONG GetFxCaptureGUID(const PROPERTYKEY* key, void* value, DWORD* size, WCHAR* buffer, DWORD capacity);
// Reads an effect value of the taken capture endpoints (first one that has it).
LONG GetFxCapturePropertiesValue(const PROPERTYKEY& key, void* dest, DWORD* size);
// Reads one effect value of one endpoint; *size is the destination's capacity in bytes on entry
// and the bytes written on success.
LONG GetFxPropertiesValueEx(LPCWSTR endpointId, const PROPERTYKEY& key, void* dest, DWORD* size);

namespace testing {
// Called on the watch thread after each reload has been handed over (null clears it).
void setReloadHook(std::function<void()> hook);
// The parameter block the audio thread used in its last call (audio thread only).
const float* appliedParameters();
}  // namespace testing

}  // namespace aec::frontend
