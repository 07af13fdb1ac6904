// Conversions to 16-bit samples shared by the queues and the dumps.
#pragma once

namespace soundry::ai {

// A value on the 16-bit scale as a sample: limited to -32768..32767 (NaN as -32768), then
// truncated toward zero.
inline short limit_to_sample(float scaled) {
    if (!(scaled > -32768.0f)) return -32768;
    if (scaled >= 32767.0f) return 32767;
    return static_cast<short>(scaled);
}

// A float at full scale 1.0 as a sample: times 32768, then as above.
inline short to_sample(float value) { return limit_to_sample(value * 32768.0f); }

}  // namespace soundry::ai
