/*
 * Makes chosen calls fail on chosen occurrences. inject() arms a call by name, and the call then
 * asks check() on entry whether to fail and with which code. Counting covers only armed names and
 * starts afresh with each inject().
 */
#include "win32/fault.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>

namespace win32::fault {
namespace {

struct Armed {
    unsigned first = 0;
    unsigned count = 0;
    std::uint32_t code = 0;
    unsigned seen = 0;
};

struct Registry {
    std::mutex lock;
    std::map<std::string, Armed, std::less<>> armed;
    std::atomic<bool> any{false};
};

Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

}  // namespace

void inject(std::string_view call, unsigned nth, std::uint32_t code, unsigned count) {
    auto& r = registry();
    std::lock_guard lock(r.lock);
    r.armed[std::string(call)] = Armed{nth == 0 ? 1 : nth, count, code, 0};
    r.any = true;
}

void clear() {
    auto& r = registry();
    std::lock_guard lock(r.lock);
    r.armed.clear();
    r.any = false;
}

std::optional<std::uint32_t> check(std::string_view call) {
    auto& r = registry();
    // Skips the lock while nothing is armed; the map itself is read only under the lock.
    if (!r.any.load(std::memory_order_relaxed)) return std::nullopt;
    std::lock_guard lock(r.lock);
    auto it = r.armed.find(call);
    if (it == r.armed.end()) return std::nullopt;
    Armed& a = it->second;
    const unsigned n = ++a.seen;
    // With first 3 and count 2, the third and fourth calls fail and the fifth goes through.
    if (n >= a.first && n < a.first + a.count) return a.code;
    return std::nullopt;
}

unsigned calls(std::string_view call) {
    auto& r = registry();
    std::lock_guard lock(r.lock);
    auto it = r.armed.find(call);
    return it == r.armed.end() ? 0 : it->second.seen;
}

}  // namespace win32::fault
