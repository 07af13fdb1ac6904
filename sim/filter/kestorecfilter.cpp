// The echo-cancel filter's stand-in: a capture filter (audio/capture_filter.h) that runs the echo
// canceller's output-level detector front end on each period of a microphone, with the echo's
// far end, in blocks of 192 frames with the remainder carried to the next period. Its mute (set
// through the filter's control device, possibly in another process) silences its output from
// the next period on.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include "aec/output_level_detector.h"
#include "audio/capture_filter.h"
#include "win32/machine_root.h"

namespace {

constexpr std::size_t kBlock = 192;

// The front end is one per process: one stream at a time has the filter.
std::mutex g_lock;
bool g_open = false;

struct Filter {
    unsigned rate;
    unsigned channels;
    std::vector<float> input, far, output;  // interleaved frames waiting for a block / for the stream
    std::vector<float> block;               // one block of the front end's output
    bool primed = false;
    // The mute file, named once for the machine root of `root_generation`.
    std::string mute_path;
    unsigned root_generation = 0;
};

// The mute is read every period, as the control device may set it at any time.
bool muted(Filter& f) {
    if (const unsigned generation = win32::machine_root_generation(); generation != f.root_generation) {
        f.mute_path = (win32::machine_dir("audio") / "echo-filter.mute").string();
        f.root_generation = generation;
    }
    const int fd = ::open(f.mute_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char c = '0';
    ssize_t n;
    do {
        n = ::read(fd, &c, 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    return n == 1 && c == '1';
}

void* open(const char16_t*, unsigned rate, unsigned channels) {
    std::lock_guard lock(g_lock);
    if (g_open) return nullptr;
    try {
        if (OutputLevelDetectorInit() != 0) return nullptr;
    } catch (...) {
        return nullptr;  // not installed on this machine: the stream runs without the filter
    }
    g_open = true;
    auto* filter = new Filter{rate, channels, {}, {}, {}, std::vector<float>(kBlock * channels), false, {}, 0};
    muted(*filter);  // names the mute file
    return filter;
}

void process(void* handle, float* frames, const float* far_end, std::size_t count) {
    auto& f = *static_cast<Filter*>(handle);
    const std::size_t ch = f.channels;
    if (!f.primed) {
        // The output runs behind by the least that always covers a period: 192 - gcd(count, 192).
        f.output.assign((kBlock - std::gcd(count, kBlock)) % kBlock * ch, 0.0f);
        // What waits never reaches a block beyond a period's frames, so periods of this length
        // queue without allocating.
        f.input.reserve((count + kBlock) * ch);
        f.far.reserve(count + kBlock);
        f.output.reserve((count + 2 * kBlock) * ch);
        f.primed = true;
    }
    f.input.insert(f.input.end(), frames, frames + count * ch);
    f.far.insert(f.far.end(), far_end, far_end + count);
    std::vector<float>& block = f.block;
    std::size_t done = 0;
    while (f.far.size() - done >= kBlock) {
        float detection = 1.0f;
        OutputLevelDetector(f.input.data() + done * ch, block.data(), f.far.data() + done, f.channels, f.rate, &detection);
        f.output.insert(f.output.end(), block.begin(), block.end());
        done += kBlock;
    }
    f.input.erase(f.input.begin(), f.input.begin() + static_cast<std::ptrdiff_t>(done * ch));
    f.far.erase(f.far.begin(), f.far.begin() + static_cast<std::ptrdiff_t>(done));
    const std::size_t n = std::min(count * ch, f.output.size());
    std::copy_n(f.output.begin(), n, frames);
    std::fill(frames + n, frames + count * ch, 0.0f);
    f.output.erase(f.output.begin(), f.output.begin() + static_cast<std::ptrdiff_t>(n));
    if (muted(f)) std::fill(frames, frames + count * ch, 0.0f);
}

void close(void* handle) {
    delete static_cast<Filter*>(handle);
    std::lock_guard lock(g_lock);
    OutputLevelDetectorClose();
    g_open = false;
}

const SoundryCaptureFilterTable kTable{kSoundryCaptureFilterVersion, &open, &process, &close};

}  // namespace

extern "C" __attribute__((visibility("default"))) const SoundryCaptureFilterTable* SoundryCaptureFilter() { return &kTable; }
