/*
 * Reads and builds RIFF WAVE headers, and records a running session as two raw 16-bit sample files
 * plus a CSV log. The dump is one per process: DumpOpen creates the files if an environment
 * variable names a directory, DumpBlock appends a block and a log row, and DumpClose ends the
 * session so that another can open. The three share one DumpState and hold its lock for their
 * whole run, so they may be called from different threads.
 */
#include "soundry/ai/wave_dump.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "pcm16.h"
#include "soundry/ai/file_path.h"
#include "windows.h"

namespace soundry::ai {
namespace {

bool read_bytes(std::FILE* f, void* out, std::size_t n) { return std::fread(out, 1, n, f) == n; }

bool read_u32(std::FILE* f, std::uint32_t& v) {
    unsigned char b[4];
    if (!read_bytes(f, b, 4)) return false;
    // The top byte is widened first, since shifting it by 24 as an int could reach the sign bit.
    v = b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    return true;
}

bool read_u16(std::FILE* f, std::uint16_t& v) {
    unsigned char b[2];
    if (!read_bytes(f, b, 2)) return false;
    v = static_cast<std::uint16_t>(b[0] | b[1] << 8);
    return true;
}

// Writes byte by byte, lowest first, so the header is little-endian on any host.
void put_u32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put_u16(unsigned char* p, std::uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

// ---- dump state ----

struct DumpState {
    // Guards the fields below. While on is true, the three files are open and buffer holds length
    // * channels samples.
    std::mutex lock;
    bool on = false;
    std::FILE* csv = nullptr;
    std::FILE* pcm[2] = {nullptr, nullptr};
    std::uint16_t length = 0;
    std::uint16_t channels = 0;
    float rate = 0.0f;
    // Blocks written so far per stream, index 0 for input and 1 for output; also the number shown
    // in the log.
    unsigned long blocks[2] = {0, 0};
    ULONGLONG origin = 0;  // local time of opening as a file time
    std::vector<short> buffer;
};

DumpState& dump() {
    static DumpState d;
    return d;
}

ULONGLONG file_time_of(const SYSTEMTIME& t) {
    FILETIME ft{};
    SystemTimeToFileTime(&t, &ft);
    return static_cast<ULONGLONG>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime;
}

std::string stamp(const SYSTEMTIME& t) {
    char text[64];
    std::snprintf(text, sizeof text, "%04d/%02d/%02d, %02d:%02d:%02d.%03d", t.wYear, t.wMonth,
                  t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
    return text;
}

unsigned long elapsed_ms(const DumpState& d, const SYSTEMTIME& now) {
    const ULONGLONG ft = file_time_of(now);
    // File times count 100 ns steps, so 10000 of them make a millisecond. Both times are local,
    // and the difference alone is used.
    return static_cast<unsigned long>((ft - d.origin) / 10000);
}

void close_files(DumpState& d) {
    // Also serves a half-finished open, where some of the files may still be null.
    for (std::FILE** f : {&d.csv, &d.pcm[0], &d.pcm[1]}) {
        if (*f) std::fclose(*f);
        *f = nullptr;
    }
    // Swapping with an empty vector releases the memory, which clear() would keep.
    std::vector<short>().swap(d.buffer);
}

}  // namespace

// Walks the chunks and fills whichever results are not null. It returns 1 for a null file or a bad
// RIFF/WAVE start and 0 otherwise, even when no "fmt " or "data" chunk turned up, so callers
// should preset their variables.
int wavRead(std::FILE* file, std::uint16_t* format_tag, std::uint16_t* channels,
            std::uint16_t* bits, std::uint32_t* rate, std::uint32_t* data_offset,
            std::uint32_t* data_size) {
    if (!file) return 1;
    char id[4];
    std::uint32_t size = 0;
    if (!read_bytes(file, id, 4) || !read_u32(file, size) || static_cast<std::int32_t>(size) <= 0 ||
        std::memcmp(id, "RIFF", 4) != 0)
        return 1;
    if (!read_bytes(file, id, 4) || std::memcmp(id, "WAVE", 4) != 0) return 1;
    for (;;) {
        if (!read_bytes(file, id, 4) || !read_u32(file, size)) break;
        // A chunk of size 0, or of 2^31 and more, ends the scan.
        if (static_cast<std::int32_t>(size) < 1) break;
        const long start = std::ftell(file);
        if (start < 0) break;
        // Chunks are padded to an even length: after 35 bytes the next header starts 36 bytes on.
        const std::int64_t rounded = static_cast<std::int64_t>(size) + (size & 1);
        if (std::memcmp(id, "fmt ", 4) == 0 && size >= 16) {
            std::uint16_t tag = 0, ch = 0, align = 0, b = 0;
            std::uint32_t r = 0, bytes_per_second = 0;
            if (read_u16(file, tag)) {
                if (format_tag) *format_tag = tag;
                if (!read_u16(file, ch) || !read_u32(file, r) ||
                    !read_u32(file, bytes_per_second) || !read_u16(file, align) ||
                    !read_u16(file, b))
                    break;
                if (channels) *channels = ch;
                if (rate) *rate = r;
                if (bits) *bits = b;
            }
        } else if (std::memcmp(id, "data", 4) == 0) {
            if (data_offset) *data_offset = static_cast<std::uint32_t>(start);
            if (data_size) *data_size = static_cast<std::uint32_t>(rounded);
        }
        // Seeking from the chunk's start skips whatever was not read, such as a "fmt " extension.
        // The sum is made in 64 bits because long may have 32. A seek past the end may succeed;
        // the next read then ends the loop.
        if (start + rounded > LONG_MAX ||
            std::fseek(file, static_cast<long>(start + rounded), SEEK_SET) != 0)
            break;
    }
    return 0;
}

void wavHeader(unsigned char (&h)[44], std::uint16_t channels, std::uint32_t rate,
               std::uint32_t data_bytes, std::uint16_t format_tag, std::uint16_t bits) {
    const std::uint32_t width = bits / 8u;
    std::memcpy(h, "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36 plus the data.
    put_u32(h + 4, data_bytes + 36);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put_u32(h + 16, 16);
    put_u16(h + 20, format_tag);
    put_u16(h + 22, channels);
    put_u32(h + 24, rate);
    // For 48000 Hz, 2 channels and 16 bits, width is 2, the byte rate 192000 and the frame size
    // below 4.
    put_u32(h + 28, rate * channels * width);
    put_u16(h + 32, static_cast<std::uint16_t>(channels * width));
    put_u16(h + 34, bits);
    std::memcpy(h + 36, "data", 4);
    put_u32(h + 40, data_bytes);
}

int DumpOpen(float rate, std::uint16_t channels, std::uint16_t length, float in_ms, float out_ms,
             std::uint16_t active) {
    DumpState& d = dump();
    std::lock_guard guard(d.lock);
    // Returns before touching any field, so a second open cannot disturb the running session.
    if (d.on) return 1;  // another front end dumps
    d.blocks[0] = d.blocks[1] = 0;
    const char* dir = std::getenv("AI_SPEECH_ENHANCE_DUMP_DIR");
    if (!dir) return 1;
    d.channels = channels;
    d.length = length;
    d.rate = rate;
    SYSTEMTIME t;
    GetLocalTime(&t);
    char ts[32];
    std::snprintf(ts, sizeof ts, "%04d%02d%02d_%02d%02d%02d", t.wYear, t.wMonth, t.wDay, t.wHour,
                  t.wMinute, t.wSecond);
    const std::string csv = join_windows_path(dir, std::string("dump_") + ts + ".csv");
    const std::string in = join_windows_path(dir, std::string("dump_") + ts + "_in.pcm");
    const std::string out = join_windows_path(dir, std::string("dump_") + ts + "_out.pcm");
    if (!csv.empty() && !in.empty() && !out.empty()) {
        d.csv = open_windows_file(csv, "w");
        d.pcm[0] = open_windows_file(in, "wb");
        d.pcm[1] = open_windows_file(out, "wb");
    }
    bool buffer = true;
    // Caught here so that files already opened are still closed below.
    try {
        d.buffer.assign(static_cast<std::size_t>(length) * channels, 0);
    } catch (const std::exception&) {
        buffer = false;
    }
    if (!d.csv || !d.pcm[0] || !d.pcm[1] || !buffer) {
        close_files(d);
        return 1;
    }
    d.on = true;
    std::fputs("Date, Time, timr(ms), Function, No., EnhanceActive, Message\n", d.csv);
    GetLocalTime(&t);
    // Later rows count their milliseconds from this moment, which is why the OPEN row prints 0.
    d.origin = file_time_of(t);
    std::fprintf(
        d.csv, "%s, %lu, [OPEN ], %d, %d, Open: %dHz / length=%d / ch=%d / in-ms=%f / out-ms=%f\n",
        stamp(t).c_str(), 0ul, 0, active, static_cast<int>(rate), length, channels, in_ms, out_ms);
    std::fflush(d.csv);
    return 0;
}

// samples must hold length * channels floats as given to DumpOpen. Without an open session, with
// null samples or with another kind, the call does nothing.
void DumpBlock(int kind, const char* message, const float* samples, std::uint16_t active) {
    DumpState& d = dump();
    std::lock_guard guard(d.lock);
    if (!d.on || !samples || (kind != 0 && kind != 1)) return;
    SYSTEMTIME t;
    GetLocalTime(&t);
    // The string from stamp() lives until the end of this statement, so its c_str() stays valid
    // for the call.
    std::fprintf(d.csv, "%s, %lu, [%s], %lu, %d, %s, \n", stamp(t).c_str(), elapsed_ms(d, t),
                 kind == 0 ? "INPUT " : "OUTPUT", d.blocks[kind], active, message ? message : "");
    std::fflush(d.csv);
    // to_sample limits values beyond full scale instead of letting them wrap: 1.5 becomes 32767.
    for (std::size_t i = 0; i < d.buffer.size(); ++i) d.buffer[i] = to_sample(samples[i]);
    std::fwrite(d.buffer.data(), sizeof(short), d.buffer.size(), d.pcm[kind]);
    ++d.blocks[kind];
}

void DumpClose() {
    DumpState& d = dump();
    std::lock_guard guard(d.lock);
    if (!d.on) return;
    SYSTEMTIME t;
    GetLocalTime(&t);
    std::fprintf(d.csv, "%s, %lu, [CLOSE ],\n", stamp(t).c_str(), elapsed_ms(d, t));
    std::fflush(d.csv);
    // Cleared along with the files, so that a late DumpBlock returns early instead of writing to a
    // closed file.
    d.on = false;
    close_files(d);
}

}  // namespace soundry::ai
