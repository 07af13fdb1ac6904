/*
 * Converts 16-bit and 24-bit PCM samples to floats from -1 to just under 1 and back, while another
 * bit depth returns false and leaves the destination untouched.
 */
#include "soundry/audio/sample_convert.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

bool CanConvertSamples(WORD bitsPerSample) { return bitsPerSample == 16 || bitsPerSample == 24; }

bool SamplesToFloat(const BYTE* source, WORD bitsPerSample, std::size_t count, float* destination) {
    if (bitsPerSample == 16) {
        for (std::size_t i = 0; i < count; ++i) {
            std::int16_t v;
            std::memcpy(&v, source + 2 * i, 2);
            // -32768 becomes -1.0, 16384 becomes 0.5 and 32767 about 0.99997.
            destination[i] = static_cast<float>(v / 32768.0);
        }
        return true;
    }
    if (bitsPerSample == 24) {
        for (std::size_t i = 0; i < count; ++i) {
            const BYTE* p = source + 3 * i;
            std::int32_t v = p[0] | (p[1] << 8) | (p[2] << 16);
            // Extends the sign: the bytes FF FF FF are read as 0xFFFFFF, and taking off 0x1000000
            // gives -1.
            if (v & 0x800000) v -= 0x1000000;
            destination[i] = static_cast<float>(v / 8388608.0);
        }
        return true;
    }
    return false;
}

bool FloatToSamples(const float* source, std::size_t count, WORD bitsPerSample, BYTE* destination) {
    if (bitsPerSample == 16) {
        for (std::size_t i = 0; i < count; ++i) {
            // A sample of 1.0 gives 32768, one above the range, and is held at 32767. The cast
            // drops the fraction towards zero.
            const double product = static_cast<double>(source[i]) * 32768.0;
            std::int16_t v;
            if (product > 32767.0)
                v = 32767;
            else if (product < -32768.0)
                v = -32768;
            else
                v = static_cast<std::int16_t>(product);
            std::memcpy(destination + 2 * i, &v, 2);
        }
        return true;
    }
    if (bitsPerSample == 24) {
        for (std::size_t i = 0; i < count; ++i) {
            double product = static_cast<double>(source[i]) * 8388608.0;
            product = std::clamp(product, -2147483648.0, 2147483647.0);  // keep the cast defined
            // The second clamp is the 24-bit range: 1.0 gives 8388608 and is held at 8388607.
            const std::int32_t v = std::clamp(static_cast<std::int32_t>(product), -8388608, 8388607);
            BYTE* p = destination + 3 * i;
            // Lowest byte first, as SamplesToFloat reads them; -1 is stored as FF FF FF.
            p[0] = static_cast<BYTE>(v & 0xFF);
            p[1] = static_cast<BYTE>((v >> 8) & 0xFF);
            p[2] = static_cast<BYTE>((v >> 16) & 0xFF);
        }
        return true;
    }
    return false;
}
