/*
 * Accumulates elapsed seconds on named stop-watches driven by one of two replaceable clocks. A
 * registry creates a watch on the first lookup of its name and returns the same one afterwards; a
 * guard starts a watch in its constructor and stops it in its destructor. The tick type selects
 * the clock and the interval arithmetic through overloads. One process-wide mutex covers
 * registries and watches: the public methods take it, and the helpers ending in _of expect it
 * held, since it is not recursive.
 */
#include "vimora/base/vorn_time.h"

#include <atomic>
#include <chrono>
#include <mutex>

namespace {

// Guards every registry and every stop-watch.
std::mutex& watch_lock() {
    static std::mutex lock;
    return lock;
}

// Counts ticks of 100 nanoseconds. The 64-bit interval relies on that unit, so a replacement clock
// must use it too.
std::int64_t system_real_clock() {
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
    return std::chrono::duration_cast<Ticks>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

const std::chrono::steady_clock::time_point process_start = std::chrono::steady_clock::now();

std::int32_t system_cpu_clock() {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - process_start);
    // The 32-bit count wraps, as the millisecond clock it stands for does.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(since.count()));
}

std::atomic<vorn_clock::RealClock> real_clock{&system_real_clock};
std::atomic<vorn_clock::CPUClock> cpu_clock{&system_cpu_clock};

// The parts of the two kinds that differ: the clock and the length of an interval.
double interval(std::int64_t from, std::int64_t to) {
    // Integer division drops a partial microsecond: 25 ticks give 2 microseconds, or 0.000002.
    return static_cast<double>((to - from) / 10) / 1000000.0;
}
double interval(std::int32_t from, std::int32_t to) {
    // Unsigned subtraction survives the wrap: from 2147483647 to -2147483648 is 1 ms. Intervals
    // must stay below 2^31 ms, about 24.8 days.
    const auto ticks = static_cast<std::int32_t>(static_cast<std::uint32_t>(to) -
                                                 static_cast<std::uint32_t>(from));
    return static_cast<double>(ticks) / 1000.0;
}
std::int64_t read(std::int64_t) { return vorn_clock::read_real(); }
std::int32_t read(std::int32_t) { return vorn_clock::read_cpu(); }

// The operations on a watch whose lock the caller holds.
template <class Watch>
double elapsed_of(Watch& watch) {
    if (watch.stopped) return watch.accumulated;
    return watch.accumulated + interval(watch.started_at, read(watch.started_at));
}
template <class Watch>
void stop_of(Watch& watch) {
    watch.accumulated = elapsed_of(watch);
    watch.stopped = true;
}
// Leaves the running or stopped state alone; a running watch counts on from zero.
template <class Watch>
void reset_of(Watch& watch) {
    watch.accumulated = 0.0;
    watch.started_at = read(watch.started_at);
}

}  // namespace

namespace vorn_clock {
void set_real_clock(RealClock clock) { real_clock = clock != nullptr ? clock : &system_real_clock; }
void set_cpu_clock(CPUClock clock) { cpu_clock = clock != nullptr ? clock : &system_cpu_clock; }
std::int64_t read_real() { return real_clock.load()(); }
std::int32_t read_cpu() { return cpu_clock.load()(); }
}  // namespace vorn_clock

VornTime::~VornTime() = default;

template <class Ticks>
VornClockWatch<Ticks>::VornClockWatch()
    : stopped(false), accumulated(0.0), started_at(read(Ticks{})) {}

template <class Ticks>
void VornClockWatch<Ticks>::stop() {
    std::lock_guard lock(watch_lock());
    stop_of(*this);
}

template <class Ticks>
void VornClockWatch<Ticks>::start() {
    std::lock_guard lock(watch_lock());
    // Restarting a running watch would overwrite started_at and lose the time since then.
    if (!stopped) return;
    started_at = read(started_at);
    stopped = false;
}

template <class Ticks>
void VornClockWatch<Ticks>::reset() {
    std::lock_guard lock(watch_lock());
    reset_of(*this);
}

template <class Ticks>
double VornClockWatch<Ticks>::elapsed() {
    std::lock_guard lock(watch_lock());
    return elapsed_of(*this);
}

template class VornClockWatch<std::int64_t>;
template class VornClockWatch<std::int32_t>;

VornTimeRegistry::VornTimeRegistry() = default;
VornTimeRegistry::~VornTimeRegistry() = default;

VornTimeRegistry& VornTimeRegistry::instance() {
    static VornTimeRegistry registry;
    return registry;
}

// A name already present returns its existing watch whichever kind is asked for, so the first
// lookup fixes the clock.
template <class Watch>
VornTime& VornTimeRegistry::lookup(std::string_view name) {
    {
        std::lock_guard lock(watch_lock());
        for (const auto& entry : entries_)
            if (entry.first == name) return *entry.second;
    }
    // Made outside the lock (the constructor reads the clock); added unless another thread
    // added the name meanwhile.
    auto watch = std::make_shared<Watch>();
    std::string key(name);
    std::lock_guard lock(watch_lock());
    for (const auto& entry : entries_)
        if (entry.first == name) return *entry.second;
    entries_.emplace_back(std::move(key), watch);
    // A new watch is already running, so it is stopped and then cleared; the reverse order would
    // keep the time between the two calls.
    stop_of(*watch);
    reset_of(*watch);
    return *watch;
}

VornTime& VornTimeRegistry::get_real_time(std::string_view name) {
    return lookup<VornRealTime>(name);
}
VornTime& VornTimeRegistry::get_cpu_time(std::string_view name) {
    return lookup<VornCPUTime>(name);
}

void VornTimeRegistry::print(std::ostream& out) {
    std::vector<std::pair<std::string, std::shared_ptr<VornTime>>> entries;
    {
        // Copied so that the lock is free again when elapsed() takes it.
        std::lock_guard lock(watch_lock());
        entries = entries_;
    }
    for (const auto& [name, watch] : entries)
        out << name << " : " << watch->elapsed() << " sec" << std::endl;
}

std::size_t VornTimeRegistry::size() {
    std::lock_guard lock(watch_lock());
    return entries_.size();
}

VornTimeGuard::VornTimeGuard(std::string_view name)
    : VornTimeGuard(VornTimeRegistry::instance(), name) {}

VornTimeGuard::VornTimeGuard(VornTimeRegistry& registry, std::string_view name)
    : watch_(registry.get_real_time(name)) {
    watch_.start();
}

VornTimeGuard::~VornTimeGuard() { watch_.stop(); }
