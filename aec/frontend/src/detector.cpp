// The audio thread's side of the front end: processing, the level filter and the silence
// detector, and the hand-over of the stored parameters.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>

#include "frontend_internal.h"
#include "aec/output_level_detector.h"
#include "trace.h"

namespace aec::frontend {

std::atomic<bool> gInitialised{false};
std::atomic<uint32_t> gInitFailed{0};
// Rate and channel count of the latest OutputLevelDetector call, stored before the arguments are
// checked, so a refused format shows up here too.
std::atomic<unsigned> gSampleRate{48000};
std::atomic<unsigned> gChannels{2};

namespace {

// Plain, unlocked state shared by RMS_Detector, Detector and OutputLevelDetector, which therefore
// have to run on one thread.
LevelState gLevel;
ParameterExchange gExchange;

// Work buffers of one call (the canceller's far-end, near-end and output buffers among them).
struct Work {
    float fe[kFrames];
    // Only the first channel is ever filled, with the microphone mix; the other two keep the zeros
    // from resetProcessing.
    float ne[kNearCh][kFrames];
    float out[kFrames];
    float dry[kFrames * kMaxChannels];
    float det[kFrames * kMaxChannels];
    float level[kFrames];
    // Canceller calls since the last slow-path start, 0 to 3 between calls. Bypassed blocks do not
    // count.
    unsigned callCount;
};
Work gWork;

// Turns the detection time into a number of frames, since Detector counts once per frame. 500 ms
// at 48 kHz gives 48 * 500 = 24000; at 44.1 kHz the integer division gives 44 frames per ms, so
// 22000. The cap keeps the cast within int32_t.
int32_t detectionLimit(unsigned sampleRate, float detTimeMs) {
    const float frames = static_cast<float>(sampleRate / 1000) * detTimeMs;
    if (!(frames > 0.0f)) return 0;  // negative, zero or NaN
    if (frames >= 2.0e9f) return 2000000000;
    return static_cast<int32_t>(frames);
}

// Whether the core-thru value, truncated to an integer, is not 0 (a NaN counts as set).
bool coreThru(float v) { return !(std::fabs(v) < 1.0f); }

}  // namespace

LevelState& levelState() { return gLevel; }
ParameterExchange& exchange() { return gExchange; }

// Discards the message, but callers still evaluate the arguments they pass.
void trace(int level, const char* fmt, ...) {
    (void)level;
    (void)fmt;
}

// Gives the three indices their starting slots: 0 to write, 1 in the middle, 2 to read. They must
// stay distinct, and back_ and front_ are not atomic, so neither publish nor update may run
// meanwhile.
void ParameterExchange::reset(const Parameters& p) {
    for (auto& s : slots_) s = p;
    back_ = 0;
    front_ = 2;
    middle_.store(1, std::memory_order_release);
}

// Fills the back slot, then swaps it with the middle one and marks it fresh, so the writer never
// waits. After a reset, the first publish writes slot 0 and gets slot 1 back. A second publish
// before any update replaces the unread set. There may be only one publishing thread at a time.
void ParameterExchange::publish(const Parameters& p) {
    slots_[back_] = p;
    back_ = middle_.exchange(back_ | kFresh, std::memory_order_acq_rel) & ~kFresh;
}

bool ParameterExchange::update() {
    // Without this test, a call with nothing new would swap an older set back in.
    if (!(middle_.load(std::memory_order_acquire) & kFresh)) return false;
    // Hands the old front slot back without the fresh mark. The release half tells the writer that
    // reading it has ended; the acquire half makes the published values visible here.
    front_ = middle_.exchange(front_, std::memory_order_acq_rel) & ~kFresh;
    return true;
}

// Works out the audio thread's coefficients from one parameter set and rate. The filter history,
// the silence count and the detect flag are left alone, so a reload does not restart a running
// silence.
void deriveLevelState(const Parameters& p, unsigned sampleRate, LevelState& s) {
    s.autoMute = p.autoMute;
    s.debug = p.debug;
    s.derivedRate = sampleRate;
    if (!p.hasLevDet) {
        // Without level parameters the output is the dry input. The filter passes the squared
        // sample unchanged, and a threshold of 0 is never above a level, so silence is never
        // reported.
        s.mainTrim = 1.0f;
        s.detTrim = 0.0f;
        s.thruSel = 1.0f;
        s.aecSel = 0.0f;
        s.filter[0] = 1.0f;
        s.filter[1] = 0.0f;
        s.filter[2] = 0.0f;
        s.detLevel = 0.0f;
        s.detLimit = 0;
        return;
    }
    const float* b = p.levDet;
    s.mainTrim = b[kMainTrim];
    s.detTrim = b[kDetTrim];
    s.thruSel = b[kThruSel];
    s.aecSel = b[kAecSel];
    // First-order low-pass by the bilinear transform, with gain g at DC. At 48 kHz a corner of
    // 12000 Hz gives t = 1, so filter[0] and filter[1] are g / 2 and filter[2] is 0.
    const double t = std::tan(std::numbers::pi * b[kLpfF] / sampleRate);
    const double g = std::pow(10.0, b[kLpfG] / 20.0);
    s.filter[0] = s.filter[1] = static_cast<float>(g * t / (1.0 + t));
    s.filter[2] = static_cast<float>((1.0 - t) / (1.0 + t));
    s.detLevel = b[kDetLev];
    s.detLimit = detectionLimit(sampleRate, b[kDetTime]);
}

namespace testing {
const float* appliedParameters() { return gExchange.current().aec; }
}  // namespace testing

// Everything the audio thread keeps between calls starts over.
void resetProcessing() {
    // Also zeroes callCount and the two unused microphone channels. Nothing here is locked, so it
    // must not overlap a call of OutputLevelDetector.
    std::memset(&gWork, 0, sizeof gWork);
    gLevel = LevelState{};
    gExchange.reset(Parameters{});
    gSampleRate.store(48000);
    gChannels.store(2);
}

}  // namespace aec::frontend

using namespace aec::frontend;

void OutputLevelDetectorGetVersion(uint32_t* version) {
    if (!version) return;
    int part[4] = {};
    // Each part becomes two hex digits, giving "01000000", which is read back as 0x01000000.
    std::sscanf("1.0.0.0", "%d.%d.%d.%d", &part[0], &part[1], &part[2], &part[3]);
    char text[10];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X", part[0] & 0xFF, part[1] & 0xFF, part[2] & 0xFF,
                  part[3] & 0xFF);
    *version = static_cast<uint32_t>(std::strtoul(text, nullptr, 16));
}

// Filters the squared sample and returns the root of the result: for y > 0 the log2 and exp2 steps
// reduce to 2^(log2(y) / 2). With an unchanged filter, a sample of 0.5 gives y = 0.25 and a level
// of 0.5. Each call moves the filter on by one sample.
float RMS_Detector(float sample) {
    AEC_TRACE("RMS_Detector start.\n");
    float* f = gLevel.filter;
    const float p = sample * sample;
    const float y = f[0] * p + f[1] * f[3] + f[2] * f[4];
    f[3] = p;
    f[4] = y;
    const float l = y > 0.0f ? std::log2(y) / 16.0f + 1.0f : 0.0f;
    AEC_TRACE("RMS_Detector end.\n");
    return std::exp2((0.5f * l + 0.5f - 1.0f) * 16.0f);
}

void Detector(float level) {
    AEC_TRACE("Detector start.\n");
    LevelState& s = gLevel;
    // With a limit of 0 the count would reach it even on a loud frame, so at least one quiet frame
    // is required.
    if (s.detLimit == 0) s.detLimit = 1;
    if (s.autoMute == 0) {
        s.detect = 1;
    } else {
        // One frame at or above the threshold clears the count, so only unbroken silence adds up.
        // With a limit of 3, the third quiet frame in a row sets detect to 0.
        s.timeCnt = s.detLevel > level ? s.timeCnt + 1 : 0;
        if (s.timeCnt >= s.detLimit) {
            // Holding the count at the limit keeps it from overflowing during long silence.
            s.timeCnt = s.detLimit;
            s.detect = 0;
        } else {
            s.detect = 1;
        }
    }
    AEC_TRACE("Detector end.\n");
}

int OutputLevelDetector(const float* input, float* output, const float* farEnd, unsigned channels,
                        unsigned sampleRate, float* detection) {
    gChannels.store(channels, std::memory_order_relaxed);
    gSampleRate.store(sampleRate, std::memory_order_relaxed);
    LevelState& s = gLevel;

    if (!output) {
        trace(1, "OutputLevelDetector: no output block.");
        s.detect = 1;
        if (detection) *detection = 1.0f;
        return 1;
    }

    const bool initialised = gInitialised.load(std::memory_order_acquire);
    // New parameters are taken only here, at the start of a call, so one block never mixes two
    // sets.
    const bool fresh = initialised && gExchange.update();
    const Parameters& p = gExchange.current();

    bool failed = false;
    if (!initialised) {
        trace(1, "OutputLevelDetector: not initialised.");
        failed = true;
    } else {
        if (gInitFailed.load(std::memory_order_relaxed)) {
            trace(1, "OutputLevelDetector: OutputLevelDetectorInit error.");
            failed = true;
        }
        if (p.generation < 2) {
            trace(1, "OutputLevelDetector: Generation error. Generation ID = %d.", p.generation);
            failed = true;
        }
        if (!(p.function & 1u)) {
            trace(1, "OutputLevelDetector: Function error. Function ID = %x.", p.function);
            failed = true;
        }
    }
    // This check also bounds total before the fixed-size work buffers are filled.
    if (channels != 2 && channels != 4) {
        trace(1, "OutputLevelDetector: Channel error. Channel = %d.", channels);
        failed = true;
    }
    if (sampleRate != 48000 && sampleRate != 44100) {
        trace(1, "OutputLevelDetector: Fs error. Fs = %d.", sampleRate);
        failed = true;
    }
    if (!input || !farEnd) {
        trace(1, "OutputLevelDetector: no input block.");
        failed = true;
    }

    const size_t total = static_cast<size_t>(channels) * kFrames;
    if (failed) {
        // Passes the input through, or writes silence if there is none. memmove allows input and
        // output to be the same buffer. The result is reported as signal present, so a refused
        // block does not mute.
        if (input)
            std::memmove(output, input, total * sizeof(float));
        else
            std::fill(output, output + total, 0.0f);
        s.detect = 1;
        if (detection) *detection = 1.0f;
        return 1;
    }

    if (fresh || s.derivedRate != sampleRate) deriveLevelState(p, sampleRate, s);

    Work& w = gWork;
    // All inputs are copied into work buffers before any output is written, so the caller may
    // process in place.
    for (int n = 0; n < kFrames; ++n) w.fe[n] = farEnd[n] * s.mainTrim;
    for (size_t i = 0; i < total; ++i) {
        w.dry[i] = input[i] * s.mainTrim;
        w.det[i] = input[i] * s.detTrim;
    }

    AEC_TRACE("AEC start.\n");
    float* near0 = w.ne[0];
    if (channels == 2) {
        for (int n = 0; n < kFrames; ++n) near0[n] = 0.5f * w.det[2 * n] + 0.5f * w.det[2 * n + 1];
    } else {
        for (int n = 0; n < kFrames; ++n) {
            const float* f = w.det + 4 * n;
            near0[n] = 0.25f * (f[0] + f[1] + f[2] + f[3]);
        }
        // Four channels carry no far end.
        std::fill(w.fe, w.fe + kFrames, 0.0f);
    }
    // The canceller's constants assume 48 kHz: at 44.1 kHz it is bypassed.
    const float* cancelled;
    // The bypass hands on the microphone mix itself, so level detection keeps working without the
    // canceller.
    if (coreThru(p.aec[1]) || sampleRate != 48000) {
        AEC_TRACE("AEC: Thru\n");
        cancelled = near0;
    } else {
        AEC_TRACE("AEC: qkmaec2\n");
        const float* ne[aec::kNearCh] = {w.ne[0], w.ne[1], w.ne[2]};
        aec::qkmaec2Proc(w.fe, ne, w.out);
        if (++w.callCount == 4) {
            // Half of the slow path now, the other half at the start of the next call.
            aec::qkmaec2SlowProcSplit();
            w.callCount = 0;
        }
        cancelled = w.out;
    }
    AEC_TRACE("AEC end.\n");

    for (int n = 0; n < kFrames; ++n) {
        const float c = cancelled[n];
        float* o = output + static_cast<size_t>(n) * channels;
        const float* d = w.dry + static_cast<size_t>(n) * channels;
        // Mixes the same mono signal into every channel on top of that channel's own dry signal.
        for (unsigned k = 0; k < channels; ++k) o[k] = s.thruSel * d[k] + s.aecSel * c;
        w.level[n] = RMS_Detector(c);
        Detector(w.level[n]);
    }
    // In debug mode the first channel carries the level curve instead of audio. This has to follow
    // the mix, which would overwrite it.
    if (s.debug == 1)
        for (int n = 0; n < kFrames; ++n) output[static_cast<size_t>(n) * channels] = w.level[n];

    // One value per block: the detector's state after the last frame.
    if (detection) *detection = static_cast<float>(s.detect);
    AEC_TRACE("OutputLevelDetector end. m_iDetect=%d m_iTimeCnt=%d\n", s.detect, s.timeCnt);
    return 0;
}
