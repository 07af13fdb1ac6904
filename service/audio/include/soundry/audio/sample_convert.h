// Sample conversion of the stream paths: 16-bit and packed 24-bit signed little-endian PCM to
// and from floats normalised by 32768 / 8388608. Other widths are not converted (false).
#pragma once

#include <windows.h>

#include <cstddef>

bool CanConvertSamples(WORD bitsPerSample);
// `count` samples; false (nothing written) for a width that is not converted.
bool SamplesToFloat(const BYTE* source, WORD bitsPerSample, std::size_t count, float* destination);
// Back with clipping: 16-bit saturates at 32767 / -32768, 24-bit at 8388607 / -8388608; the
// product is truncated toward zero.
bool FloatToSamples(const float* source, std::size_t count, WORD bitsPerSample, BYTE* destination);
