// Internal: change notification of the registry, within and across processes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "registry_store.h"
#include "win32/registry.h"

namespace win32::registry {

// One armed watch: fires `signal` once, for the first change after arming that matches.
struct WatchSpec {
    HKEY owner = nullptr;          // the key handle the watch was armed on
    std::filesystem::path hive;
    std::u16string path;           // upper case, components joined by '\'
    bool subtree = false;
    DWORD filter = 0;
    std::function<void()> signal;  // called once, under the notifier's lock: must not block
};

// Whether a change record concerns a watch.
bool matches(const WatchSpec& watch, const ChangeRecord& change);

// Arms a watch from the hive's current generation on.
LONG arm_watch(WatchSpec watch);
// Drops the watches armed on a key handle (it is being closed).
void cancel_watches(HKEY owner);
// Matches the records of `hive` committed since the last look against the armed watches
// (called by a writer after its commit, and by the watcher thread for other processes).
void hive_changed(Hive& hive);

}  // namespace win32::registry
