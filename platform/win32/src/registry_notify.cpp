#include "registry_notify.h"

#include <pthread.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "win32/error.h"

namespace win32::registry {

namespace {

bool below(std::u16string_view path, std::u16string_view base) {
    if (path.size() <= base.size() || path.substr(0, base.size()) != base) return false;
    return base.empty() || path[base.size()] == u'\\';
}

}  // namespace

bool matches(const WatchSpec& w, const ChangeRecord& c) {
    const bool here = c.path == w.path || (w.subtree && below(c.path, w.path));
    switch (c.kind) {
        case Change::values: return here && (w.filter & REG_NOTIFY_CHANGE_LAST_SET);
        case Change::names: return here && (w.filter & REG_NOTIFY_CHANGE_NAME);
        case Change::deleted: return c.path == w.path || below(w.path, c.path) || (w.subtree && below(c.path, w.path));
    }
    return false;
}

namespace {

struct Armed {
    WatchSpec spec;
    std::uint64_t generation;  // of the hive when the watch was armed
};

// The process's watches. Hives written by this process are matched by the writer right after
// its commit; hives written elsewhere reach the watcher thread through inotify.
struct State {
    std::mutex lock;
    std::vector<Armed> watches;
    std::map<std::string, std::uint64_t> processed;  // hive file → last generation matched
    int inotify = -1;
    std::set<std::string> folders;
    bool watcher_running = false;
};

std::vector<State*>& retired() {
    static auto* r = new std::vector<State*>;
    return *r;
}

State*& state() {
    static State* s = [] {
        // A forked child has no watcher thread and no watches of its own.
        ::pthread_atfork(nullptr, nullptr, [] {
            State*& current = state();
            if (current->inotify >= 0) ::close(current->inotify);
            retired().push_back(current);
            current = new State;
        });
        return new State;
    }();
    return s;
}

// Signals (under the lock, so that a writer returns only after its own change has been
// signalled, whichever thread saw it first) and drops the watches that the hive's new records
// concern.
void match_locked(State& s, Hive& hive) {
    auto processed = s.processed.find(hive.file().string());
    if (processed == s.processed.end()) return;
    const bool watched = std::any_of(s.watches.begin(), s.watches.end(),
                                     [&](const Armed& a) { return a.spec.hive == hive.file(); });
    if (!watched) return;
    const Hive::Delta delta = hive.changes_since(processed->second);
    if (delta.error || delta.generation <= processed->second) return;
    auto fired = [&](const Armed& a) {
        if (a.spec.hive != hive.file() || delta.generation <= a.generation) return false;
        if (a.generation + 1 < delta.log_first) return true;  // its changes fell out of the log
        return std::any_of(delta.records.begin(), delta.records.end(), [&](const ChangeRecord& r) {
            return r.generation > a.generation && matches(a.spec, r);
        });
    };
    auto keep = std::stable_partition(s.watches.begin(), s.watches.end(),
                                      [&](const Armed& a) { return !fired(a); });
    for (auto it = keep; it != s.watches.end(); ++it) it->spec.signal();
    s.watches.erase(keep, s.watches.end());
    processed->second = delta.generation;
}

void watcher_loop(State* s, int fd) {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        std::lock_guard lock(s->lock);
        std::set<std::string> hives;
        for (const auto& a : s->watches) hives.insert(a.spec.hive.string());
        for (const auto& h : hives) match_locked(*s, hive_for(h));
    }
}

LONG watch_folder_locked(State& s, const std::filesystem::path& folder) {
    if (s.inotify < 0) {
        s.inotify = ::inotify_init1(IN_CLOEXEC);
        if (s.inotify < 0) return ERROR_NO_SYSTEM_RESOURCES;
    }
    if (!s.folders.count(folder.string())) {
        // A committed transaction touches the store's times (IN_ATTRIB); a store put in place
        // or removed is a rename or a deletion.
        if (::inotify_add_watch(s.inotify, folder.c_str(), IN_ATTRIB | IN_MOVED_TO | IN_DELETE) < 0)
            return ERROR_NO_SYSTEM_RESOURCES;
        s.folders.insert(folder.string());
    }
    if (!s.watcher_running) {
        std::thread(watcher_loop, &s, s.inotify).detach();
        s.watcher_running = true;
    }
    return ERROR_SUCCESS;
}

}  // namespace

LONG arm_watch(WatchSpec watch) {
    State& s = *state();
    std::lock_guard lock(s.lock);
    // Follow the folder first, so that no write after the generation read below goes unseen.
    if (LONG e = watch_folder_locked(s, watch.hive.parent_path())) return e;
    Hive& hive = hive_for(watch.hive);
    std::uint64_t generation = 0;
    if (LONG e = hive.file_generation(generation)) return e;
    s.processed.emplace(watch.hive.string(), generation);
    s.watches.push_back({std::move(watch), generation});
    return ERROR_SUCCESS;
}

void cancel_watches(HKEY owner) {
    State& s = *state();
    std::lock_guard lock(s.lock);
    std::erase_if(s.watches, [&](const Armed& a) { return a.spec.owner == owner; });
}

void hive_changed(Hive& hive) {
    State& s = *state();
    std::lock_guard lock(s.lock);
    match_locked(s, hive);
}

}  // namespace win32::registry
