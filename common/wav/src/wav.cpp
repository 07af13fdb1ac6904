/*
 * Converts between RIFF/WAVE file images in memory and interleaved float samples. Reading loads
 * the whole file and hands it to parse, which first walks the chunks to find the format and the
 * data, then decodes the samples. Writing builds the complete image with encode before the file is
 * opened. Multi-byte numbers are taken apart and put together byte by byte, so the result does not
 * depend on the machine's byte order.
 */
#include "soundry/wav.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

namespace soundry::wav {
namespace {

// The top byte is made unsigned 32-bit before its shift, because 0x80 or more moved up 24 bits
// would not fit a signed int.
std::uint32_t le32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24);
}
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

void put(std::vector<unsigned char>& out, std::uint32_t v, int bytes) {
    for (int k = 0; k < bytes; ++k) out.push_back(static_cast<unsigned char>(v >> (8 * k)));
}

int width(Encoding e) { return e == Encoding::pcm16 ? 2 : e == Encoding::pcm24 ? 3 : 4; }

}  // namespace

Audio fromPcm16(const std::vector<std::int16_t>& values, int rate, int channels) {
    Audio audio{rate, channels, {}, Encoding::pcm16};
    audio.samples.reserve(values.size());
    for (const std::int16_t v : values) audio.samples.push_back(static_cast<float>(v) / 32768.0f);
    return audio;
}

// Rate and channels are stored while the chunks are walked, so after a false return audio may be
// partly overwritten and must not be used.
bool parse(const unsigned char* d, std::size_t size, const std::string& name, Audio& audio,
           std::string& error, NonFinite nonFinite) {
    if (size < 12 || std::memcmp(d, "RIFF", 4) != 0 || std::memcmp(d + 8, "WAVE", 4) != 0) {
        error = name + ": not a RIFF/WAVE file";
        return false;
    }
    int format = 0, bits = 0;
    std::size_t pos = 12;
    const unsigned char* data = nullptr;
    std::size_t dataLen = 0;
    while (pos + 8 <= size) {
        const std::uint32_t len = le32(d + pos + 4);
        const std::size_t body = pos + 8;
        // Comparing with the bytes left, instead of adding len to body, cannot overflow; the loop
        // condition keeps body within size.
        if (len > size - body) {
            if (std::memcmp(d + pos, "data", 4) == 0) {  // a truncated data chunk: take what is there
                data = d + body;
                dataLen = size - body;
            }
            break;
        }
        if (std::memcmp(d + pos, "fmt ", 4) == 0) {
            if (len < 16) {
                error = name + ": short fmt chunk";
                return false;
            }
            format = le16(d + body);
            audio.channels = le16(d + body + 2);
            audio.rate = static_cast<int>(le32(d + body + 4));
            bits = le16(d + body + 14);
            // The extensible form keeps the real format code in the first two bytes of its
            // subformat GUID, at offset 24; a shorter chunk stays 0xFFFE and is refused below.
            if (format == 0xFFFE && len >= 40) format = le16(d + body + 24);
        } else if (std::memcmp(d + pos, "data", 4) == 0) {
            data = d + body;
            dataLen = len;
        }
        // Chunks are padded to an even length: a length of 5 advances by 6.
        pos = body + len + (len & 1u);
    }
    if (format == 0 || !data) {
        error = name + ": missing fmt or data chunk";
        return false;
    }
    const bool pcm = format == 1 && (bits == 16 || bits == 24 || bits == 32);
    const bool flt = format == 3 && bits == 32;
    if (!pcm && !flt) {
        error = name + ": unsupported sample format (16, 24, 32-bit PCM or 32-bit float only)";
        return false;
    }
    if (audio.channels < 1) {
        error = name + ": no channels";
        return false;
    }
    audio.encoding = flt          ? Encoding::float32
                     : bits == 16 ? Encoding::pcm16
                     : bits == 24 ? Encoding::pcm24
                                  : Encoding::pcm32;
    const std::size_t bytes = static_cast<std::size_t>(bits / 8);
    // Integer division drops a partial frame: 10 bytes of 16-bit stereo give 2 frames and leave 2
    // bytes unused.
    const std::size_t frames = dataLen / (bytes * static_cast<std::size_t>(audio.channels));
    audio.samples.resize(frames * static_cast<std::size_t>(audio.channels));
    for (std::size_t i = 0; i < audio.samples.size(); ++i) {
        const unsigned char* p = data + i * bytes;
        float v = 0.0f;
        if (flt) {
            const std::uint32_t u = le32(p);
            std::memcpy(&v, &u, 4);
            if (nonFinite == NonFinite::zero && !std::isfinite(v)) v = 0.0f;
        } else if (bits == 16) {
            v = static_cast<float>(static_cast<std::int16_t>(le16(p))) / 32768.0f;
        } else if (bits == 24) {
            std::int32_t s = static_cast<std::int32_t>(p[0] | (p[1] << 8) | (p[2] << 16));
            // Extends the 24-bit sign: 0xFFFFFF is 16777215, and less 16777216 that gives -1.
            if (s & 0x800000) s -= 0x1000000;
            v = static_cast<float>(s) / 8388608.0f;
        } else {
            v = static_cast<float>(static_cast<std::int32_t>(le32(p)) / 2147483648.0);
        }
        audio.samples[i] = v;
    }
    return true;
}

bool read(const std::string& path, Audio& audio, std::string& error, NonFinite nonFinite) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        error = "cannot open " + path;
        return false;
    }
    const std::vector<unsigned char> d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return parse(d.data(), d.size(), path, audio, error, nonFinite);
}

std::vector<unsigned char> encode(const Audio& audio) {
    const Encoding e = audio.encoding == Encoding::pcm32 ? Encoding::float32 : audio.encoding;
    const std::uint32_t w = static_cast<std::uint32_t>(width(e));
    const std::uint64_t bytes = static_cast<std::uint64_t>(audio.samples.size()) * w;
    // The RIFF size field has 32 bits and counts 36 header bytes besides the data.
    if (bytes > 0xffffffffu - 36) return {};
    const auto rate = static_cast<std::uint32_t>(audio.rate);
    const auto channels = static_cast<std::uint32_t>(audio.channels);
    std::vector<unsigned char> out;
    out.reserve(44 + bytes);
    const auto tag = [&](const char* id) { out.insert(out.end(), id, id + 4); };
    tag("RIFF");
    put(out, static_cast<std::uint32_t>(36 + bytes), 4);
    tag("WAVE");
    tag("fmt ");
    put(out, 16, 4);
    put(out, e == Encoding::float32 ? 3 : 1, 2);
    put(out, channels, 2);
    put(out, rate, 4);
    put(out, rate * channels * w, 4);
    put(out, channels * w, 2);
    put(out, 8 * w, 2);
    tag("data");
    put(out, static_cast<std::uint32_t>(bytes), 4);
    for (const float s : audio.samples) {
        if (e == Encoding::float32) {
            std::uint32_t u;
            std::memcpy(&u, &s, sizeof u);
            put(out, u, 4);
            continue;
        }
        const double full = e == Encoding::pcm16 ? 32768.0 : 8388608.0;
        double v = s * full;
        // NaN is unequal to itself; it becomes silence, since converting it to an integer is
        // undefined.
        if (!(v == v)) v = 0.0;
        // In 16-bit, 1.0 scales to 32768 and is held at 32767, while -1.0 reaches -32768 exactly.
        v = v < -full ? -full : (v > full - 1 ? full - 1 : v);
        // The cast cuts toward zero, so the half added first makes it round: 2.5 becomes 3 and
        // -2.5 becomes -3.
        const auto q = static_cast<std::int32_t>(v < 0 ? v - 0.5 : v + 0.5);
        put(out, static_cast<std::uint32_t>(q), static_cast<int>(w));
    }
    return out;
}

bool write(const std::string& path, const Audio& audio) {
    const std::vector<unsigned char> image = encode(audio);
    // Even without samples an image has 44 header bytes, so empty means too large; testing before
    // opening leaves an existing file untouched.
    if (image.empty()) return false;
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) return false;
    f.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    // Closing flushes buffered data, so a late write failure still shows in the stream state
    // returned.
    f.close();
    return static_cast<bool>(f);
}

}  // namespace soundry::wav
