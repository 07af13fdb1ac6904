// The Reg* calls over the hives of registry_store.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "registry_notify.h"
#include "registry_store.h"
#include "win32/clock.h"
#include "win32/error.h"
#include "win32/fault.h"
#include "win32/handle.h"
#include "win32/machine_root.h"
#include "win32/registry.h"
#include "win32/synch.h"
#include "win32/unicode.h"

namespace win32::registry {

namespace {

// Serves registry calls by turning an HKEY into a list of backings, each a hive plus an upper-case
// path, and running read or write callbacks on those hives. An entry point goes through resolve,
// then split when it takes a subkey, and locate checks again inside the transaction that the key
// is still the one opened. Reads go through for_each_key; writes go through modify or, for
// creation, a direct hive write, and both announce the change only after it succeeded. Keys under
// HKEY_CLASSES_ROOT carry several backings, so lookups take the first match and listings are
// merged. Each thread caches its root hives until the machine root's generation changes.
std::string user_file_part() {
    std::string user(machine_user());
    // The name becomes part of a file name, so a path separator must not survive: "a/b c" turns
    // into "a_b_c".
    for (char& c : user)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) c = '_';
    return user;
}

constexpr const char* kMachineHiveName = "HKLM.hive";
std::string user_hive_name() { return "HKCU." + user_file_part() + ".hive"; }

}  // namespace

std::filesystem::path machine_hive_path() { return machine_dir("registry") / kMachineHiveName; }
std::filesystem::path user_hive_path() { return machine_dir("registry") / user_hive_name(); }

namespace {

// One place a key lives: a hive and a path in it. `id` is the key's id when it was opened (a
// later id at that path means the key was deleted in between); 0 means "whatever key is at the
// path, if any" (the parts of HKEY_CLASSES_ROOT that may not exist). A predefined key makes its
// hive's folder when the hive has to be opened; an opened key does not (its machine root may
// have been removed).
struct Backing {
    // The fork count is taken together with the hive pointer, so hive() can later tell whether
    // that pointer belongs to the running process.
    Backing(Hive& h, Path p, std::uint64_t key_id, bool folder = false)
        : path(std::move(p)), id(key_id), make_folder(folder), hive_(&h), forks_(forks_seen()) {}

    // The hive in this process (a forked child inherits the handle, not its parent's hives).
    Hive& hive() const { return forks_ == forks_seen() ? *hive_ : hive_for(hive_->file()); }

    // Upper-case components counted from the hive's root; an empty path is the root itself.
    Path path;
    std::uint64_t id = 0;
    bool make_folder = false;

private:
    Hive* hive_;
    unsigned forks_;
};

// An open key. Keys of HKLM and HKCU have one backing; keys of HKEY_CLASSES_ROOT have two,
// the user's classes first and the machine's second.
struct KeyObject : KernelObject {
    // The order matters: reads and value writes take the first backing whose key exists, while
    // creation uses the last. The list is filled before the handle is made and only read
    // afterwards, so calls share it without a lock.
    std::vector<Backing> backings;
};

// Joins the two 32-bit halves into one number, so a high part of 1 and a low part of 2 give
// 0x100000002. RegEnumKeyExW and RegQueryInfoKeyW split stored times back the same way.
std::uint64_t now_filetime() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// Only these three values are predefined here; resolve looks up any other HKEY as a handle.
bool is_predefined(HKEY h) {
    return h == HKEY_CLASSES_ROOT || h == HKEY_CURRENT_USER || h == HKEY_LOCAL_MACHINE;
}

// Where each hive keeps its part of HKEY_CLASSES_ROOT.
const Path& classes_path() {
    static const Path& path = *new Path{u"SOFTWARE", u"CLASSES"};  // never destroyed (watcher threads)
    return path;
}
// The spelling stored when these keys have to be created. It must match classes_path in length and
// order, because RegCreateKeyExW walks both lists with one index.
const std::vector<std::u16string>& classes_names() {
    static const auto& names = *new std::vector<std::u16string>{u"Software", u"Classes"};  // never destroyed
    return names;
}

// The hives of the machine root in use, kept by each thread for as long as the root stays.
struct RootHives {
    unsigned generation = 0;
    Hive* machine = nullptr;
    Hive* user = nullptr;
};

const RootHives& root_hives() {
    thread_local RootHives hives;
    const unsigned generation = win32::machine_root_generation();
    // The null test covers a thread's first call, where the cached generation of 0 could equal the
    // current one by chance.
    if (hives.generation != generation || !hives.machine) {
        const std::filesystem::path folder = win32::machine_root() / "registry";
        hives.machine = &hive_for(folder / kMachineHiveName);
        hives.user = &hive_for(folder / user_hive_name());
        hives.generation = generation;
    }
    return hives;
}

// The backings of a key: a predefined key's own, or those an open key holds (shared with its
// handle, not copied).
class Resolved {
public:
    // The reference is good only while this object lives, so callers keep the Resolved on their
    // stack for the whole call.
    const std::vector<Backing>& list() const { return key_ ? key_->backings : own_; }
    std::vector<Backing>& own() { return own_; }
    void hold(std::shared_ptr<KeyObject> key) { key_ = std::move(key); }

private:
    std::vector<Backing> own_;
    // Shares ownership of the open key, so the backings stay alive even if another thread closes
    // the handle during the call.
    std::shared_ptr<KeyObject> key_;
};

// Only finds the backings; it does not check that their keys exist. A handle whose key was deleted
// still resolves, and locate reports the deletion later.
LONG resolve(HKEY h, Resolved& out) {
    if (h == HKEY_LOCAL_MACHINE) {
        // The root has an empty path and the fixed id 1, so locate checks it in the same way as an
        // opened key.
        out.own().emplace_back(*root_hives().machine, Path{}, 1, true);
    } else if (h == HKEY_CURRENT_USER) {
        out.own().emplace_back(*root_hives().user, Path{}, 1, true);
    } else if (h == HKEY_CLASSES_ROOT) {
        const RootHives& hives = root_hives();
        // The user's hive goes in first, so its values hide the machine's values of the same name.
        out.own().emplace_back(*hives.user, classes_path(), 0, true);
        out.own().emplace_back(*hives.machine, classes_path(), 0, true);
    } else {
        auto key = lookup_handle_as<KeyObject>(reinterpret_cast<HANDLE>(h));
        if (!key) return ERROR_INVALID_HANDLE;
        out.hold(std::move(key));
    }
    return ERROR_SUCCESS;
}

// Counts backings, not existing keys: a key found in just one of the two hives is still merged,
// with id 0 in the other backing.
bool merged(const std::vector<Backing>& b) { return b.size() > 1; }

// A subkey argument split into components (case kept) and their upper-case forms.
struct SubPath {
    std::vector<std::u16string> names;
    Path upper;
};

// An empty argument succeeds with no components and stands for the key itself. One trailing
// backslash is dropped, so "A\b\" gives the names A, b and the upper-case forms A, B. A leading or
// doubled backslash is a bad path.
LONG split(LPCWSTR sub, SubPath& out) {
    out = {};
    std::u16string_view s = wide_view(sub);
    if (s.empty()) return ERROR_SUCCESS;
    if (s.front() == u'\\') return ERROR_BAD_PATHNAME;
    if (s.back() == u'\\') s.remove_suffix(1);
    std::size_t start = 0;
    // The test is <= so that an empty last component is seen. "A\b" has size 3 and runs with start
    // 0 and 2, then stops at 4; "a\\" is cut to "a\", runs with start 0 and 2, and the empty part
    // at 2 is rejected.
    while (start <= s.size()) {
        std::size_t end = s.find(u'\\', start);
        if (end == std::u16string_view::npos) end = s.size();
        const auto part = s.substr(start, end - start);
        if (part.empty()) return ERROR_BAD_PATHNAME;
        if (part.size() > kMaxKeyName) return ERROR_INVALID_PARAMETER;
        out.names.emplace_back(part);
        out.upper.push_back(to_upper(part));
        start = end + 1;
    }
    // Limits the argument alone. RegCreateKeyExW checks the depth again with the parent's path
    // added.
    if (out.names.size() > kMaxDepth) return ERROR_INVALID_PARAMETER;
    return ERROR_SUCCESS;
}

Path concat(const Path& a, const Path& b) {
    Path p = a;
    p.insert(p.end(), b.begin(), b.end());
    return p;
}

// The id of the key a backing names, or 0 with the reason.
std::uint64_t locate(Txn& t, const Backing& b, LONG& error) {
    const std::uint64_t id = t.find(b.path);
    if (!id) {
        error = b.id ? ERROR_KEY_DELETED : ERROR_FILE_NOT_FOUND;
        return 0;
    }
    // The path can name a newer key than the one opened. If a key was opened with id 7, deleted
    // and created again as 9, the old handle must get ERROR_KEY_DELETED and not act on the new
    // key.
    if (b.id && id != b.id) {
        error = ERROR_KEY_DELETED;
        return 0;
    }
    error = ERROR_SUCCESS;
    return id;
}

// The key at `path` below the key `id`, or 0.
std::uint64_t find_below(Txn& t, std::uint64_t id, const Path& path) {
    // An empty path returns the starting id unchanged, which is how opening an empty subkey
    // reaches the same key again.
    for (const auto& c : path) {
        id = t.child(id, c);
        if (!id) return 0;
    }
    return id;
}

HKEY new_handle(std::vector<Backing> backings) {
    auto obj = std::make_shared<KeyObject>();
    obj->backings = std::move(backings);
    return reinterpret_cast<HKEY>(insert_handle(std::move(obj)));
}

// Runs `f(Txn&, key id)` on the key of every backing that exists, in order, until it returns
// true. Returns ERROR_SUCCESS when some backing's key exists, else the reason none does.
template <class F>
LONG for_each_key(const std::vector<Backing>& backings, F&& f) {
    LONG result = ERROR_KEY_DELETED;
    bool found = false, done = false;
    for (const auto& b : backings) {
        if (done) break;
        LONG e = b.hive().read(
            [&](Txn& t) {
                LONG why;
                const std::uint64_t k = locate(t, b, why);
                if (!k) {
                    // With a single backing the caller gets the exact reason from locate. With
                    // several, a key missing from one hive is normal, and only its absence from
                    // all of them is reported, as ERROR_KEY_DELETED.
                    if (!merged(backings)) result = why;
                    return;
                }
                found = true;
                done = f(t, k);
            },
            b.make_folder);
        if (e) return e;
    }
    return found ? ERROR_SUCCESS : (merged(backings) ? ERROR_KEY_DELETED : result);
}

// Commits a change to one backing's key, with the post-commit notification.
LONG modify(const Backing& b, const std::function<LONG(Txn&, std::uint64_t, std::vector<ChangeRecord>&)>& f) {
    Hive& hive = b.hive();
    const LONG e = hive.write(
        [&](Txn& t, StoreMeta&, std::vector<ChangeRecord>& records) -> LONG {
            LONG why;
            const std::uint64_t k = locate(t, b, why);
            if (!k) return why;
            return f(t, k, records);
        },
        b.make_folder);
    if (e == ERROR_SUCCESS) hive_changed(hive);
    return e;
}

// The backing of `backings` whose key exists, preferring the first; index or -1.
int first_existing(const std::vector<Backing>& backings, LONG& error) {
    error = ERROR_KEY_DELETED;
    for (std::size_t i = 0; i < backings.size(); ++i) {
        bool exists = false;
        LONG why = ERROR_SUCCESS;
        const LONG e = backings[i].hive().read(
            [&](Txn& t) { exists = locate(t, backings[i], why) != 0; }, backings[i].make_folder);
        if (e) {
            error = e;
            return -1;
        }
        if (exists) return static_cast<int>(i);
        // A merged key that exists nowhere keeps ERROR_KEY_DELETED, which RegNotifyChangeKeyValue
        // tests for.
        if (!merged(backings)) error = why;
    }
    return -1;
}

// The path depends on the kind: for `values` it is the key holding the value, for `names` the key
// whose list of subkeys changed, and for `deleted` the removed key itself.
ChangeRecord record(Change kind, const Path& path) { return {0, kind, join(path)}; }

// The count outputs of RegQueryInfoKeyW are optional, so a null pointer is skipped.
bool set_count(LPDWORD p, std::size_t n) {
    if (p) *p = static_cast<DWORD>(n);
    return true;
}

// Opens `sub` below the backings. For a merged key the result keeps every backing (those
// without the key get id 0); it fails when the key exists in none.
LONG open_backings(const std::vector<Backing>& parent, const SubPath& sub, std::vector<Backing>& out) {
    out.clear();
    bool any = false;
    for (const auto& b : parent) {
        Backing child{b.hive(), concat(b.path, sub.upper), 0};
        LONG why = ERROR_SUCCESS;
        const LONG e = b.hive().read(
            [&](Txn& t) {
                const std::uint64_t k = locate(t, b, why);
                if (!k) return;
                // `sub` is walked from the id just checked, not from the root, in the same
                // transaction, so the result really lies below the opened key.
                if (const std::uint64_t c = find_below(t, k, sub.upper)) {
                    child.id = c;
                    any = true;
                } else {
                    why = ERROR_FILE_NOT_FOUND;
                }
            },
            b.make_folder);
        if (e) return e;
        if (!merged(parent) && why) return why;
        out.push_back(std::move(child));
    }
    return any ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

}  // namespace
}  // namespace win32::registry

using namespace win32::registry;

// The options and access arguments are unnamed and have no effect. Once phkResult is known to be
// non-null it is cleared, so later failures leave a null key.
LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM, PHKEY phkResult) {
    // When the fault check yields an error, the call ends before arguments are examined or outputs
    // written. Every Reg* call here starts this way under its own name, so RegGetValueW also
    // passes the checks of the calls it makes.
    if (auto e = win32::fault::check("RegOpenKeyExW")) return static_cast<LSTATUS>(*e);
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    Resolved resolved;
    if (LONG e = resolve(hKey, resolved)) return e;
    const std::vector<Backing>& parent = resolved.list();
    SubPath sub;
    if (LONG e = split(lpSubKey, sub)) return e;
    // A predefined key is returned as itself, without a new handle, which fits RegCloseKey doing
    // nothing for it. An empty subkey on an opened key goes on below and yields a second handle to
    // the same key.
    if (sub.upper.empty() && is_predefined(hKey)) {
        // The predefined key itself; reading it reports a damaged hive.
        LONG e = for_each_key(parent, [](Txn&, std::uint64_t) { return true; });
        // Other errors are dropped on purpose: HKEY_CLASSES_ROOT can be opened even when neither
        // hive has its classes key yet, although for_each_key reports ERROR_KEY_DELETED then.
        if (e == ERROR_REGISTRY_CORRUPT) return e;
        *phkResult = hKey;
        return ERROR_SUCCESS;
    }
    std::vector<Backing> opened;
    if (LONG e = open_backings(parent, sub, opened)) return e;
    *phkResult = new_handle(std::move(opened));
    return ERROR_SUCCESS;
}

// Unlike RegOpenKeyExW, this rejects a null subkey. The class, options, access and security
// arguments have no effect.
LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD, REGSAM,
                               const SECURITY_ATTRIBUTES*, PHKEY phkResult,
                               LPDWORD lpdwDisposition) {
    if (auto e = win32::fault::check("RegCreateKeyExW")) return static_cast<LSTATUS>(*e);
    if (!phkResult || !lpSubKey) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    Resolved resolved;
    if (LONG e = resolve(hKey, resolved)) return e;
    const std::vector<Backing>& parent = resolved.list();
    SubPath sub;
    if (LONG e = split(lpSubKey, sub)) return e;

    // An existing key is opened (in a merged view: wherever it exists).
    std::vector<Backing> opened;
    LONG e = open_backings(parent, sub, opened);
    if (e == ERROR_SUCCESS) {
        if (lpdwDisposition) *lpdwDisposition = REG_OPENED_EXISTING_KEY;
        *phkResult = new_handle(std::move(opened));
        return ERROR_SUCCESS;
    }
    // Only a missing subkey leads to creation. A deleted parent or a failed read ends the call
    // here.
    if (e != ERROR_FILE_NOT_FOUND) return e;

    // Create it: in the one backing, or in a merged view in the machine's classes (the last
    // backing), creating the path to that backing's key as well.
    const std::size_t target = parent.size() - 1;
    const Backing& b = parent[target];
    // split limited only the subkey's own depth; the parent's components count too.
    if (b.path.size() + sub.upper.size() > kMaxDepth) return ERROR_INVALID_PARAMETER;
    std::uint64_t created_id = 0;
    Hive& hive = b.hive();
    const auto create = [&](Txn& t, StoreMeta& meta, std::vector<ChangeRecord>& records) -> LONG {
        // The walk starts at the root unless the backing names a known key, in which case it
        // starts there. `names` and `uppers` must stay the same length, since one index serves
        // both. `at` follows as the path of the key `k`.
        std::uint64_t k = kRootId;
        Path at;
        std::vector<std::u16string> names;
        if (b.id) {
            LONG why;
            k = locate(t, b, why);
            if (!k) return why;
            at = b.path;
        } else {
            // A merged view's key that does not exist in this hive yet: create its path too.
            names = classes_names();
            // Adds what lies beyond Software\Classes. The backing holds upper-case components
            // only, so parents created here get upper-case names. For ".txt\Shell" directly under
            // HKEY_CLASSES_ROOT nothing is added, and the names become Software, Classes, .txt,
            // Shell.
            for (std::size_t i = names.size(); i < b.path.size(); ++i) names.push_back(b.path[i]);
        }
        names.insert(names.end(), sub.names.begin(), sub.names.end());
        Path uppers = b.id ? sub.upper : concat(b.path, sub.upper);
        // Read once, so all keys made by this call carry the same time.
        const std::uint64_t now = now_filetime();
        for (std::size_t i = 0; i < uppers.size(); ++i) {
            std::uint64_t next = t.child(k, uppers[i]);
            // A zero from child can mean "absent" or "failed", and only a plain absence may lead
            // to creation. Components that already exist are entered and reused, including any
            // made since the open attempt above.
            if (!next && !t.error()) {
                next = t.create_key(k, names[i], uppers[i], now, meta);
                // Recorded before `at` grows, so the record names the parent whose list of subkeys
                // changed.
                records.push_back(record(Change::names, at));
            }
            if (!next) return t.error() ? t.error() : ERROR_REGISTRY_IO_FAILED;
            at.push_back(uppers[i]);
            k = next;
        }
        created_id = k;
        return ERROR_SUCCESS;
    };
    e = hive.write(create, b.make_folder);
    if (e) return e;
    hive_changed(hive);
    for (std::size_t i = 0; i < parent.size(); ++i) {
        Backing child{parent[i].hive(), concat(parent[i].path, sub.upper),
                      i == target ? created_id : 0};
        opened.push_back(std::move(child));
    }
    if (lpdwDisposition) *lpdwDisposition = REG_CREATED_NEW_KEY;
    *phkResult = new_handle(std::move(opened));
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegCloseKey(HKEY hKey) {
    if (auto e = win32::fault::check("RegCloseKey")) return static_cast<LSTATUS>(*e);
    // Predefined keys own no handle, so closing them succeeds and they stay usable.
    if (is_predefined(hKey)) return ERROR_SUCCESS;
    const HANDLE h = reinterpret_cast<HANDLE>(hKey);
    // The type check comes before removal, so a handle of another kind, such as an event, is
    // refused and not closed.
    if (!win32::lookup_handle_as<KeyObject>(h)) return ERROR_INVALID_HANDLE;
    // Watches are filed under the HKEY value, so they are dropped while that value still names
    // this key.
    cancel_watches(hKey);
    return win32::remove_handle(h) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

namespace {

// Copies one value out by the short-buffer protocol of RegQueryValueExW.
LONG copy_out(const Value& v, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    if (lpType) *lpType = v.type;
    if (!lpcbData) return ERROR_SUCCESS;
    const DWORD size = static_cast<DWORD>(v.data.size());
    if (lpData) {
        if (*lpcbData < size) {
            *lpcbData = size;
            return ERROR_MORE_DATA;
        }
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (size) std::memcpy(lpData, v.data.data(), size);
    }
    *lpcbData = size;
    return ERROR_SUCCESS;
}

}  // namespace

// The copy happens inside the read callback. The result starts as ERROR_FILE_NOT_FOUND, because
// for_each_key reports only whether the key exists, not whether the value does.
LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved,
                                LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    if (auto e = win32::fault::check("RegQueryValueExW")) return static_cast<LSTATUS>(*e);
    if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    Resolved resolved;
    if (LONG e = resolve(hKey, resolved)) return e;
    const std::vector<Backing>& backings = resolved.list();
    const std::u16string name = win32::to_upper(win32::wide_view(lpValueName));
    LONG result = ERROR_FILE_NOT_FOUND;
    if (LONG e = for_each_key(backings, [&](Txn& t, std::uint64_t k) {
            Value v;
            if (!t.value(k, name, v)) return false;
            result = copy_out(v, lpType, lpData, lpcbData);
            // Stops at the first value found even if the buffer was too short, so the size
            // reported belongs to the value that wins and the next hive is not consulted.
            return true;
        }))
        return e;
    return result;
}

LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                              const BYTE* lpData, DWORD cbData) {
    if (auto e = win32::fault::check("RegSetValueExW")) return static_cast<LSTATUS>(*e);
    if (Reserved) return ERROR_INVALID_PARAMETER;
    if (!lpData && cbData) return ERROR_NOACCESS;
    const std::u16string_view name = win32::wide_view(lpValueName);
    if (name.size() > kMaxValueName) return ERROR_INVALID_PARAMETER;
    Resolved resolved;
    if (LONG e = resolve(hKey, resolved)) return e;
    const std::vector<Backing>& backings = resolved.list();
    LONG e;
    // A merged key is written in the first hive where it exists, so the user's key is changed when
    // there is one. This differs from RegCreateKeyExW, which creates in the last backing.
    const int target = first_existing(backings, e);
    if (target < 0) return e;
    const std::u16string upper = win32::to_upper(name);
    return modify(backings[target], [&](Txn& t, std::uint64_t k, std::vector<ChangeRecord>& records) -> LONG {
        // Both forms are passed: `name` keeps the caller's spelling for enumeration, and `upper`
        // is the form that lookups use.
        t.set_value(k, name, upper, dwType, lpData, cbData);
        t.touch(k, now_filetime());
        records.push_back(record(Change::values, backings[target].path));
        return t.error();
    });
}

namespace {

// Replaces each %NAME% whose variable is set. Inserted text is not scanned again, so a percent
// sign inside a value stays as it is.
std::u16string expand_environment(std::u16string_view text) {
    std::u16string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == u'%') {
            const std::size_t end = text.find(u'%', i + 1);
            if (end != std::u16string_view::npos && end > i + 1) {
                const std::string name = win32::utf16_to_utf8(text.substr(i + 1, end - i - 1));
                if (const char* value = std::getenv(name.c_str())) {
                    out += win32::utf8_to_utf16(value);
                    i = end + 1;
                    continue;
                }
            }
        }
        // When a pair cannot be expanded, only its first character is copied, so the closing
        // percent sign may open the next pair. With A unset and HOME set, "%A%HOME%" gives "%A"
        // followed by the value of HOME. "100%" and "%%" come through unchanged.
        out += text[i++];
    }
    return out;
}

}  // namespace

LSTATUS WINAPI RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags,
                            LPDWORD pdwType, PVOID pvData, LPDWORD pcbData) {
    if (auto e = win32::fault::check("RegGetValueW")) return static_cast<LSTATUS>(*e);
    const DWORD allowed = dwFlags & RRF_RT_ANY;
    if (!allowed || (pvData && !pcbData)) return ERROR_INVALID_PARAMETER;
    // Saved now because *pcbData is later overwritten with the needed size, while `fail` must
    // clear no more than the caller's real buffer.
    const DWORD capacity = pcbData ? *pcbData : 0;
    auto fail = [&](LONG e) {
        if ((dwFlags & RRF_ZEROONFAILURE) && pvData && capacity) std::memset(pvData, 0, capacity);
        return e;
    };

    HKEY key = hkey;
    if (lpSubKey && *lpSubKey) {
        if (LONG e = RegOpenKeyExW(hkey, lpSubKey, 0, KEY_QUERY_VALUE, &key)) return fail(e);
    }
    DWORD type = 0;
    DWORD size = 0;
    // The first query only learns the size and the second fetches the data. The value may shrink
    // in between, so `data` is later cut to the size the second query reports.
    LONG e = RegQueryValueExW(key, lpValue, nullptr, &type, nullptr, &size);
    std::vector<BYTE> data(size);
    if (e == ERROR_SUCCESS) e = RegQueryValueExW(key, lpValue, nullptr, &type, data.data(), &size);
    // Closes only a key opened here, and does so before the error check, so a failed query leaks
    // no handle.
    if (key != hkey) RegCloseKey(key);
    if (e) return fail(e);
    data.resize(size);

    // Type restriction.
    const bool expand = type == REG_EXPAND_SZ && !(dwFlags & RRF_NOEXPAND);
    DWORD bit = 0;
    switch (type) {
        case REG_NONE: bit = RRF_RT_REG_NONE; break;
        case REG_SZ: bit = RRF_RT_REG_SZ; break;
        // A string to be expanded reaches the caller as REG_SZ, so it is matched against that
        // flag. With RRF_NOEXPAND it must be allowed as REG_EXPAND_SZ.
        case REG_EXPAND_SZ: bit = expand ? RRF_RT_REG_SZ : RRF_RT_REG_EXPAND_SZ; break;
        case REG_BINARY: bit = RRF_RT_REG_BINARY; break;
        case REG_DWORD: bit = RRF_RT_REG_DWORD; break;
        case REG_MULTI_SZ: bit = RRF_RT_REG_MULTI_SZ; break;
        case REG_QWORD: bit = RRF_RT_REG_QWORD; break;
        default: bit = 0; break;
    }
    // A type without a flag of its own leaves `bit` at 0 and passes only when the caller allows
    // every type.
    if (!(bit ? (allowed & bit) : allowed == RRF_RT_ANY)) return fail(ERROR_UNSUPPORTED_TYPE);
    // The fixed-size types must have their exact length. Binary data is held to 4 or 8 bytes only
    // when the mask is exactly RRF_RT_DWORD or RRF_RT_QWORD, which pair binary with that number
    // type.
    if ((type == REG_DWORD && size != 4) || (type == REG_QWORD && size != 8) ||
        (type == REG_BINARY && allowed == RRF_RT_DWORD && size != 4) ||
        (type == REG_BINARY && allowed == RRF_RT_QWORD && size != 8))
        return fail(ERROR_DATATYPE_MISMATCH);

    // Strings come back terminated (and expanded unless asked not to).
    if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
        // Works in whole UTF-16 units, so 5 bytes of data give 2 characters and the odd byte is
        // dropped.
        std::u16string text(data.size() / 2, u'\0');
        std::memcpy(text.data(), data.data(), text.size() * 2);
        if (expand) {
            // c_str() ends the view at the first null, so stored terminators and anything behind
            // them are gone before expansion; one terminator is added back below.
            text = expand_environment(std::u16string_view(text.c_str()));
            type = REG_SZ;
        }
        // Only missing terminators are added. REG_SZ "ab" stored in 4 bytes has none and grows to
        // 6. A REG_MULTI_SZ holding "a" and one null gets a second null. Data that is already
        // terminated keeps its length.
        const std::size_t terminators = type == REG_MULTI_SZ ? 2 : 1;
        std::size_t have = 0;
        while (have < terminators && have < text.size() && text[text.size() - 1 - have] == u'\0') ++have;
        if (type == REG_MULTI_SZ && have == 1 && text.size() == 1) have = 2;  // empty list
        text.append(terminators - std::min(have, terminators), u'\0');
        data.resize(text.size() * 2);
        std::memcpy(data.data(), text.data(), data.size());
    }
    if (pdwType) *pdwType = type;
    if (!pcbData) return ERROR_SUCCESS;
    *pcbData = static_cast<DWORD>(data.size());
    // The size is stored before this point, so a size query and a too-small buffer both tell the
    // caller what is needed, including added terminators and expanded text.
    if (!pvData) return ERROR_SUCCESS;
    if (capacity < data.size()) return fail(ERROR_MORE_DATA);
    std::memcpy(pvData, data.data(), data.size());
    return ERROR_SUCCESS;
}

// Removes the value from each backing that has it. Stopping after the user's hive would let the
// machine's value of the same name show through after a successful delete.
LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
    if (auto e = win32::fault::check("RegDeleteValueW")) return static_cast<LSTATUS>(*e);
    Resolved resolved;
    if (LONG e = resolve(hKey, resolved)) return e;
    const std::vector<Backing>& backings = resolved.list();
    const std::u16string upper = win32::to_upper(win32::wide_view(lpValueName));
    LONG result = ERROR_FILE_NOT_FOUND;
    bool any_key = false;
    for (const auto& b : backings) {
        const LONG e = modify(b, [&](Txn& t, std::uint64_t k, std::vector<ChangeRecord>& records) -> LONG {
            any_key = true;
            // False with no transaction error means the value is not in this hive. The callback
            // then succeeds, and `result` stays ERROR_FILE_NOT_FOUND unless another backing has
            // the value.
            if (!t.delete_value(k, upper)) return t.error();
            t.touch(k, now_filetime());
            records.push_back(record(Change::values, b.path));
            result = ERROR_SUCCESS;
            return t.error();
        });
        // Damage and I/O failures end the call even for a merged key; its other errors, such as a
        // key missing from one hive, let the loop go on.
        if (e == ERROR_REGISTRY_CORRUPT || e == ERROR_REGISTRY_IO_FAILED) return e;
        if (e && !merged(backings)) return e;
    }
    // `any_key` is set inside the callback, so it tells a missing value from a merged key that
    // exists in neither hive.
    return any_key ? result : ERROR_KEY_DELETED;
}

namespace {

// Deletes `sub` below the backings' keys: a key without subkeys (tree = false) or a whole
// subtree. With an empty `sub` and tree = true, the key's values and subkeys go.
LONG delete_key(HKEY hKey, LPCWSTR lpSubKey, bool tree) {
    Resolved resolved;
    if (LONG e = resolve(hKey, resolved)) return e;
    const std::vector<Backing>& backings = resolved.list();
    SubPath sub;
    if (LONG e = split(lpSubKey, sub)) return e;
    // Applies only to RegDeleteTreeW. The plain delete calls with an empty subkey remove the
    // opened key itself, provided it has no subkeys.
    const bool contents_only = tree && sub.upper.empty();
    bool deleted = false;
    for (const auto& b : backings) {
        const LONG e = modify(b, [&](Txn& t, std::uint64_t k, std::vector<ChangeRecord>& records) -> LONG {
            const Path full = concat(b.path, sub.upper);
            if (contents_only) {
                bool any_subkey = false;
                // The records have to be collected before clear_key, since the children can no
                // longer be listed afterwards.
                t.each_subkey(k, [&](const KeyInfo& child) {
                    Path p = full;
                    p.push_back(child.upper);
                    records.push_back(record(Change::deleted, p));
                    any_subkey = true;
                    return true;
                });
                Value first;
                // Asking for the value at index 0 is enough to learn whether there are any, so a
                // `values` record is made only if something goes away.
                const bool any_value = t.value_at(k, 0, first);
                if (any_subkey) records.push_back(record(Change::names, full));
                if (any_value) records.push_back(record(Change::values, full));
                t.clear_key(k);
                t.touch(k, now_filetime());
                deleted = true;
                return t.error();
            }
            if (full.empty()) return ERROR_ACCESS_DENIED;  // a hive's root stays
            const Path parent_full(full.begin(), full.end() - 1);
            // Deletion needs the parent's id and the last component, so both are found again from
            // the full path. For an opened key with an empty subkey, this parent lies above the
            // handle's own key.
            const std::uint64_t parent = t.find(parent_full);
            const std::uint64_t target = parent ? t.child(parent, full.back()) : 0;
            // With no error this counts as success for the hive but leaves `deleted` false, so the
            // call ends with ERROR_FILE_NOT_FOUND if no other backing had the key.
            if (!target) return t.error();  // not in this backing
            KeyInfo first;
            if (!tree && t.subkey_at(target, 0, first)) return ERROR_ACCESS_DENIED;
            t.delete_key(parent, full.back());
            t.touch(parent, now_filetime());
            records.push_back(record(Change::names, parent_full));
            records.push_back(record(Change::deleted, full));
            deleted = true;
            return t.error();
        });
        // A merged key may be absent from one hive, so the two "not there" errors are skipped for
        // it; other errors stop the loop.
        if (e && (!merged(backings) || (e != ERROR_FILE_NOT_FOUND && e != ERROR_KEY_DELETED))) return e;
    }
    return deleted ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

}  // namespace

LSTATUS WINAPI RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
    if (auto e = win32::fault::check("RegDeleteKeyW")) return static_cast<LSTATUS>(*e);
    if (!lpSubKey) return ERROR_INVALID_PARAMETER;
    return delete_key(hKey, lpSubKey, false);
}

// The access and reserved arguments have no effect, so this behaves like RegDeleteKeyW.
LSTATUS WINAPI RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM, DWORD) {
    if (auto e = win32::fault::check("RegDeleteKeyExW")) return static_cast<LSTATUS>(*e);
    if (!lpSubKey) return ERROR_INVALID_PARAMETER;
    return delete_key(hKey, lpSubKey, false);
}

LSTATUS WINAPI RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
    if (auto e = win32::fault::check("RegDeleteTreeW")) return static_cast<LSTATUS>(*e);
    return delete_key(hKey, lpSubKey, true);
}

namespace {

// Holds copies of the name and time, so entries stay usable after the read that produced them has
// ended.
struct SubkeyEntry {
    std::u16string name;
    std::u16string upper;
    std::uint64_t last_write;
};

// The subkeys of a key, merged over its backings and sorted by name.
LONG list_subkeys(const std::vector<Backing>& backings, std::vector<SubkeyEntry>& out) {
    out.clear();
    LONG e = for_each_key(backings, [&](Txn& t, std::uint64_t k) {
        t.each_subkey(k, [&](const KeyInfo& s) {
            out.push_back({s.name, s.upper, s.last_write});
            return true;
        });
        // False keeps for_each_key going, so the subkeys of each existing backing are collected.
        return false;
    });
    if (merged(backings)) {
        // The sort must be stable: entries of the first backing are added first, and unique keeps
        // the first of equal names. If the user has "Foo" and the machine "FOO", one entry
        // remains, with the user's spelling and time. A single backing keeps the store's own
        // order.
        std::stable_sort(out.begin(), out.end(),
                         [](const SubkeyEntry& a, const SubkeyEntry& b) { return a.upper < b.upper; });
        out.erase(std::unique(out.begin(), out.end(),
                              [](const SubkeyEntry& a, const SubkeyEntry& b) { return a.upper == b.upper; }),
                  out.end());
    }
    return e;
}

// The values of a key, merged over its backings (the first backing's value wins).
LONG list_values(const std::vector<Backing>& backings, std::vector<Value>& out) {
    out.clear();
    return for_each_key(backings, [&](Txn& t, std::uint64_t k) {
        t.each_value(k, [&](Value& v) {
            // Names are compared in upper case against those already taken, so a later backing
            // adds only what earlier ones lack. The result is not sorted: the first backing's
            // values come first.
            const bool seen = std::any_of(out.begin(), out.end(), [&](const Value& o) { return o.upper == v.upper; });
            if (!seen) out.push_back(std::move(v));
            return true;
        });
        return false;
    });
}

// The count passed in includes room for the terminator, and the count passed back does not: "Foo"
// needs at least 4 and returns 3. On failure neither the buffer nor the count changes.
bool copy_name(std::u16string_view name, LPWSTR buffer, LPDWORD cch) {
    if (*cch <= name.size()) return false;
    std::memcpy(buffer, name.data(), name.size() * sizeof(WCHAR));
    buffer[name.size()] = u'\0';
    *cch = static_cast<DWORD>(name.size());
    return true;
}

}  // namespace

LSTATUS WINAPI RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName,
                             LPDWORD lpReserved, LPWSTR lpClass, LPDWORD lpcchClass,
                             FILETIME* lpftLastWriteTime) {
    if (auto e = win32::fault::check("RegEnumKeyExW")) return static_cast<LSTATUS>(*e);
    if (!lpName || !lpcchName || lpReserved) return ERROR_INVALID_PARAMETER;
    Resolved resolved;
    if (LONG e = resolve(hKey, resolved)) return e;
    const std::vector<Backing>& backings = resolved.list();
    SubkeyEntry entry;
    bool found = false;
    LONG e;
    if (!merged(backings)) {
        e = for_each_key(backings, [&](Txn& t, std::uint64_t k) {
            KeyInfo s;
            if (t.subkey_at(k, dwIndex, s)) {
                entry = {s.name, s.upper, s.last_write};
                found = true;
            }
            return true;
        });
    } else {
        // The merged list is rebuilt for each index, since positions in the separate hives say
        // nothing about the merged order. Keys added or removed between two calls can therefore
        // shift the index.
        std::vector<SubkeyEntry> all;
        e = list_subkeys(backings, all);
        if (dwIndex < all.size()) {
            entry = all[dwIndex];
            found = true;
        }
    }
    if (e) return e;
    if (!found) return ERROR_NO_MORE_ITEMS;
    if (!copy_name(entry.name, lpName, lpcchName)) return ERROR_MORE_DATA;
    // Classes are not kept, so an empty one is reported.
    if (lpcchClass) {
        if (lpClass && *lpcchClass) lpClass[0] = u'\0';
        *lpcchClass = 0;
    }
    if (lpftLastWriteTime) {
        lpftLastWriteTime->dwLowDateTime = static_cast<DWORD>(entry.last_write);
        lpftLastWriteTime->dwHighDateTime = static_cast<DWORD>(entry.last_write >> 32);
    }
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName,
                             LPDWORD lpcchValueName, LPDWORD lpReserved, LPDWORD lpType,
                             LPBYTE lpData, LPDWORD lpcbData) {
    if (auto e = win32::fault::check("RegEnumValueW")) return static_cast<LSTATUS>(*e);
    if (!lpValueName || !lpcchValueName || lpReserved || (lpData && !lpcbData))
        return ERROR_INVALID_PARAMETER;
    Resolved resolved;
    if (LONG e = resolve(hKey, resolved)) return e;
    const std::vector<Backing>& backings = resolved.list();
    LONG result = ERROR_NO_MORE_ITEMS;
    auto emit = [&](const Value& v) {
        // The name goes first, and if it does not fit, the type and data outputs stay untouched.
        if (!copy_name(v.name, lpValueName, lpcchValueName)) {
            result = ERROR_MORE_DATA;
            return;
        }
        // If only the data is too long, lpcchValueName already holds the name's length. The caller
        // must set it back before trying again: after "abc" it is 3, and copy_name needs 4.
        result = copy_out(v, lpType, lpData, lpcbData);
    };
    LONG e;
    if (!merged(backings)) {
        e = for_each_key(backings, [&](Txn& t, std::uint64_t k) {
            Value v;
            if (t.value_at(k, dwIndex, v)) emit(v);
            return true;
        });
    } else {
        std::vector<Value> all;
        e = list_values(backings, all);
        if (!e && dwIndex < all.size()) emit(all[dwIndex]);
    }
    // A failed read takes priority; otherwise `result` tells whether the index existed and its
    // data fitted.
    return e ? e : result;
}

LSTATUS WINAPI RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                                LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                                LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen,
                                LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                                FILETIME* lpftLastWriteTime) {
    if (auto e = win32::fault::check("RegQueryInfoKeyW")) return static_cast<LSTATUS>(*e);
    if (lpReserved) return ERROR_INVALID_PARAMETER;
    Resolved resolved;
    if (LONG e = resolve(hKey, resolved)) return e;
    const std::vector<Backing>& backings = resolved.list();
    std::vector<SubkeyEntry> subkeys;
    std::vector<Value> values;
    std::uint64_t last_write = 0;
    if (LONG e = list_subkeys(backings, subkeys)) return e;
    if (LONG e = list_values(backings, values)) return e;
    // Visits each existing backing and keeps the latest write time. Its return value is not
    // needed, since the two listings above have already reported a missing key.
    for_each_key(backings, [&](Txn& t, std::uint64_t k) {
        KeyInfo info;
        if (t.key(k, info)) last_write = std::max(last_write, info.last_write);
        return false;
    });
    std::size_t max_sub = 0, max_name = 0, max_data = 0;
    // Name lengths are counted in UTF-16 units without the terminator, data lengths in bytes. A
    // caller must add 1 to size a name buffer for the enumeration calls.
    for (const auto& s : subkeys) max_sub = std::max(max_sub, s.name.size());
    for (const auto& v : values) {
        max_name = std::max(max_name, v.name.size());
        max_data = std::max(max_data, v.data.size());
    }
    if (lpcchClass) {
        if (lpClass && *lpcchClass) lpClass[0] = u'\0';
        *lpcchClass = 0;
    }
    set_count(lpcSubKeys, subkeys.size());
    set_count(lpcbMaxSubKeyLen, max_sub);
    set_count(lpcbMaxClassLen, 0);
    set_count(lpcValues, values.size());
    set_count(lpcbMaxValueNameLen, max_name);
    set_count(lpcbMaxValueLen, max_data);
    set_count(lpcbSecurityDescriptor, 0);
    if (lpftLastWriteTime) {
        lpftLastWriteTime->dwLowDateTime = static_cast<DWORD>(last_write);
        lpftLastWriteTime->dwHighDateTime = static_cast<DWORD>(last_write >> 32);
    }
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegNotifyChangeKeyValue(HKEY hKey, BOOL bWatchSubtree, DWORD dwNotifyFilter,
                                       HANDLE hEvent, BOOL fAsynchronous) {
    if (auto e = win32::fault::check("RegNotifyChangeKeyValue")) return static_cast<LSTATUS>(*e);
    // The thread-agnostic flag selects no kind of change, so a filter holding nothing else is
    // rejected below.
    const DWORD filter = dwNotifyFilter & ~REG_NOTIFY_THREAD_AGNOSTIC;
    if (!filter || (dwNotifyFilter & ~REG_LEGAL_CHANGE_FILTER)) return ERROR_INVALID_PARAMETER;
    // The event is used only in asynchronous mode, so it is not checked for a blocking call.
    if (fAsynchronous && !win32::lookup_handle_as<win32::WaitableObject>(hEvent)) return ERROR_INVALID_HANDLE;
    Resolved resolved;
    if (LONG e = resolve(hKey, resolved)) return e;
    const std::vector<Backing>& backings = resolved.list();
    LONG e;
    // A merged key that exists in neither hive may still be watched, so its later creation can be
    // noticed. first_existing runs first and fills `e` for the second test.
    if (first_existing(backings, e) < 0 && !(merged(backings) && e == ERROR_KEY_DELETED)) return e;

    // One signal per arming, also when a merged key is watched in both hives.
    struct Shot {
        std::atomic<bool> fired{false};
        std::mutex lock;
        std::condition_variable changed;
    };
    // Shared with the signal function, because in asynchronous mode the watches outlive this call.
    auto shot = std::make_shared<Shot>();
    std::function<void()> signal = [shot, hEvent, async = fAsynchronous != FALSE] {
        // exchange lets only the first change through, so when both hives change the event is set
        // once.
        if (shot->fired.exchange(true)) return;
        if (async) {
            SetEvent(hEvent);
        } else {
            // `fired` is set outside the mutex, so the mutex is taken before notifying. Without
            // it, the notice could fall between the waiter's check of `fired` and its sleep, and
            // the wait would miss it.
            std::lock_guard lock(shot->lock);
            shot->changed.notify_all();
        }
    };
    for (const auto& b : backings) {
        WatchSpec watch{hKey,   b.hive().file(), join(b.path), bWatchSubtree != FALSE,
                        filter, signal};
        if (LONG error = arm_watch(std::move(watch))) {
            // If a later hive cannot be armed, the earlier one must not stay armed after the call
            // has failed.
            cancel_watches(hKey);
            return error;
        }
    }
    if (!fAsynchronous) {
        std::unique_lock lock(shot->lock);
        // The predicate handles both a change that came before the wait began and a wake-up
        // without a change.
        shot->changed.wait(lock, [&] { return shot->fired.load(); });
    }
    return ERROR_SUCCESS;
}
