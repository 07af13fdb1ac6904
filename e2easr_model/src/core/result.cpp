/*
 * Deep-copies and compares the named entries of a recognition result.
 */
#include "e2easr_model/result.h"

// Entries arrive in key order, so the hint at the end fits each insertion.
E2EResult::Entries E2EResult::cloneEntries(const Entries& entries) {
    Entries copy;
    for (const auto& [name, variable] : entries)
        copy.emplace_hint(copy.end(), name, variable->clone());
    return copy;
}

bool operator==(const E2EResult& a, const E2EResult& b) {
    if (a.entries_.size() != b.entries_.size()) return false;
    for (auto i = a.entries_.begin(), j = b.entries_.begin(); i != a.entries_.end(); ++i, ++j) {
        if (i->first != j->first || !i->second->equals(*j->second)) return false;
    }
    return true;
}
