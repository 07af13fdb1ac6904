// Named stop-watches that add up the time spent in marked regions over the life of the process.
// A region opens a VornTimeGuard under its name; the guard starts the registry's stop-watch of
// that name and stops it when the region is left, by return or by exception.
//
// One lock serialises the registry and every start, stop, reset and reading of every
// stop-watch, so model threads may share names. A lookup that finds its name allocates nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class VornTime {
public:
    virtual ~VornTime();
    // Folds the running interval into the total and stops; a stopped watch is left alone.
    virtual void stop() = 0;
    // Opens an interval when stopped; a running watch keeps its interval.
    virtual void start() = 0;
    // Clears the total and restarts the clock reading; the running state stays.
    virtual void reset() = 0;
    // The total in seconds, the running interval included.
    virtual double elapsed() = 0;
};

// The fields and operations both clock kinds share; Ticks is the type of a clock reading.
template <class Ticks>
class VornClockWatch : public VornTime {
public:
    void stop() override;
    void start() override;
    void reset() override;
    double elapsed() override;

    bool stopped;
    double accumulated;
    Ticks started_at;

protected:
    VornClockWatch();  // runs from construction
};

// The wall clock: 100-nanosecond ticks since 1970-01-01 UTC, counted in whole microseconds.
class VornRealTime : public VornClockWatch<std::int64_t> {};

// A 32-bit millisecond clock: here the wall time since the process started, the meaning the
// processor clock has on the system this library was written for.
class VornCPUTime : public VornClockWatch<std::int32_t> {};

class VornTimeRegistry {
public:
    VornTimeRegistry();
    ~VornTimeRegistry();
    VornTimeRegistry(const VornTimeRegistry&) = delete;
    VornTimeRegistry& operator=(const VornTimeRegistry&) = delete;

    // The registry of the process.
    static VornTimeRegistry& instance();

    // The stop-watch of that name, added stopped at 0 (a wall clock, or a VornCPUTime from
    // get_cpu_time) when absent. References stay valid for the registry's life.
    VornTime& get_real_time(std::string_view name);
    VornTime& get_cpu_time(std::string_view name);
    // "<name> : <seconds> sec" a line, in order of first lookup.
    void print(std::ostream& out);

    std::size_t size();

private:
    template <class Watch>
    VornTime& lookup(std::string_view name);

    std::vector<std::pair<std::string, std::shared_ptr<VornTime>>> entries_;
};

// Starts the named stop-watch of a registry (the process's by default) and stops it on exit.
class VornTimeGuard {
public:
    explicit VornTimeGuard(std::string_view name);
    VornTimeGuard(VornTimeRegistry& registry, std::string_view name);
    ~VornTimeGuard();
    VornTimeGuard(const VornTimeGuard&) = delete;
    VornTimeGuard& operator=(const VornTimeGuard&) = delete;

private:
    VornTime& watch_;
};

namespace vorn_clock {
// The clocks the stop-watches read; tests put their own in place (null restores the system's).
using RealClock = std::int64_t (*)();  // 100-ns ticks since 1970-01-01 UTC
using CPUClock = std::int32_t (*)();   // milliseconds
void set_real_clock(RealClock clock);
void set_cpu_clock(CPUClock clock);
std::int64_t read_real();
std::int32_t read_cpu();
}  // namespace vorn_clock
