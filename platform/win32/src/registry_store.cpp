#include "registry_store.h"

#include <fcntl.h>
#include <lmdb.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <thread>

#include "win32/error.h"
#include "win32/registry.h"
#include "win32/unicode.h"

namespace win32::registry {

// --- Records ------------------------------------------------------------------------------------
//
// One LMDB database per hive file, its records told apart by the first byte of their keys
// (numbers big-endian in keys, so that they sort; little-endian in payloads):
//   "M"                         the store's state: u32 format (1), u64 generation, next key id,
//                               first logged generation, number of the next change record
//   'K' id                      a key: u64 parent id, u64 last-write time, u64 number of its next
//                               new value, name (u32 length, UTF-16 units)
//   'C' parent upper-name       a subkey of a key: u64 id (upper-name encoded so that subkeys sort
//                               as their names do ignoring case, see add_key_name)
//   'V' key number              a value, numbered in creation order: u32 type, name, data
//   'N' key upper-name          the number of a key's value of that name: u64
//   'L' number                  a change record: u64 generation, u8 kind, path
// Every payload ends with the CRC-32 of the record's key and the payload before it, checked on
// every read. LMDB keys are at most 511 bytes: a name too long for a key is cut, and then
// compared whole through the record it leads to.

namespace store_records {

constexpr std::uint32_t kFormat = 1;
constexpr std::size_t kNameBytesInKey = 480;
constexpr char kMeta = 'M', kKey = 'K', kChild = 'C', kValue = 'V', kName = 'N', kLog = 'L';

void add_be64(std::string& s, std::uint64_t v) {
    for (int i = 7; i >= 0; --i) s.push_back(static_cast<char>(v >> (8 * i)));
}
void add_le32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
void add_le64(std::string& s, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
void add_text(std::string& s, std::u16string_view t) {
    add_le32(s, static_cast<std::uint32_t>(t.size()));
    for (char16_t c : t) {
        s.push_back(static_cast<char>(c & 0xFF));
        s.push_back(static_cast<char>(c >> 8));
    }
}
std::uint64_t read_be64(std::string_view s, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
    return v;
}

std::uint64_t name_hash(std::u16string_view upper) {
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a over the units
    for (char16_t c : upper) {
        h = (h ^ (c & 0xFF)) * 1099511628211ull;
        h = (h ^ (c >> 8)) * 1099511628211ull;
    }
    return h;
}

// An upper-case name in a record key, in an encoding that sorts as the names do: a unit below
// 0x7F is one byte (the unit + 1), any other three (0x80 + its top two bits, then two bytes of
// seven bits). A name whose encoding is longer than kNameBytesInKey is cut there and followed
// by 0xFF and a hash of the whole name. True when it had to be cut.
bool add_key_name(std::string& s, std::u16string_view upper) {
    const std::size_t start = s.size();
    for (std::size_t i = 0; i < upper.size(); ++i) {
        const char16_t c = upper[i];
        const std::size_t need = c < 0x7F ? 1 : 3;
        if (s.size() - start + need > kNameBytesInKey) {
            s.push_back(static_cast<char>(0xFF));
            add_be64(s, name_hash(upper));
            return true;
        }
        if (c < 0x7F) {
            s.push_back(static_cast<char>(c + 1));
        } else {
            s.push_back(static_cast<char>(0x80 + (c >> 14)));
            s.push_back(static_cast<char>((c >> 7) & 0x7F));
            s.push_back(static_cast<char>(c & 0x7F));
        }
    }
    return false;
}

std::string meta_key() { return std::string(1, kMeta); }
std::string id_key(char kind, std::uint64_t id) {
    std::string s(1, kind);
    add_be64(s, id);
    return s;
}
std::string child_key(std::uint64_t parent, std::u16string_view upper, bool* cut = nullptr) {
    std::string s = id_key(kChild, parent);
    const bool c = add_key_name(s, upper);
    if (cut) *cut = c;
    return s;
}
std::string name_key(std::uint64_t key, std::u16string_view upper, bool* cut = nullptr) {
    std::string s = id_key(kName, key);
    const bool c = add_key_name(s, upper);
    if (cut) *cut = c;
    return s;
}
std::string value_key(std::uint64_t key, std::uint64_t seq) {
    std::string s = id_key(kValue, key);
    add_be64(s, seq);
    return s;
}

// Bounds-checked reader of a payload (its CRC already checked and cut off).
struct Fields {
    std::string_view rest;
    bool bad = false;
    bool need(std::size_t n) {
        if (rest.size() < n) bad = true;
        return !bad;
    }
    std::uint32_t u32() {
        if (!need(4)) return 0;
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(rest[i]);
        rest.remove_prefix(4);
        return v;
    }
    std::uint64_t u64() {
        if (!need(8)) return 0;
        std::uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(rest[i]);
        rest.remove_prefix(8);
        return v;
    }
    std::uint8_t u8() {
        if (!need(1)) return 0;
        const auto v = static_cast<std::uint8_t>(rest[0]);
        rest.remove_prefix(1);
        return v;
    }
    std::u16string text(std::size_t max_units) {
        const std::uint32_t n = u32();
        if (bad || n > max_units || !need(std::size_t(n) * 2)) {
            bad = true;
            return {};
        }
        std::u16string t(n, u'\0');
        for (std::uint32_t i = 0; i < n; ++i)
            t[i] = static_cast<char16_t>(static_cast<unsigned char>(rest[2 * i]) |
                                         static_cast<unsigned char>(rest[2 * i + 1]) << 8);
        rest.remove_prefix(std::size_t(n) * 2);
        return t;
    }
    bool done() const { return !bad && rest.empty(); }
};

constexpr std::size_t kMaxPathUnits = (kMaxKeyName + 1) * kMaxDepth;

bool decode_key(std::string_view payload, KeyInfo& k) {
    Fields f{payload};
    k.parent = f.u64();
    k.last_write = f.u64();
    k.next_seq = f.u64();
    k.name = f.text(kMaxKeyName);
    return f.done() && k.next_seq != 0;
}

bool decode_value(std::string_view payload, Value& v) {
    Fields f{payload};
    v.type = f.u32();
    v.name = f.text(kMaxValueName);
    if (f.bad) return false;
    v.data.assign(f.rest.begin(), f.rest.end());
    v.upper = to_upper(v.name);
    return true;
}

std::string encode_key(const KeyInfo& k) {
    std::string p;
    add_le64(p, k.parent);
    add_le64(p, k.last_write);
    add_le64(p, k.next_seq);
    add_text(p, k.name);
    return p;
}

}  // namespace store_records

using namespace store_records;

// --- Txn ----------------------------------------------------------------------------------------

void Txn::fail(LONG error) {
    if (!error_) error_ = error;
}

void Txn::corrupt(const char* what) {
    if (error_) return;
    error_ = ERROR_REGISTRY_CORRUPT;
    problem_ = what;
}

void Txn::lmdb_failed(int rc) {
    if (error_) return;
    if (rc == MDB_CORRUPTED || rc == MDB_PAGE_NOTFOUND || rc == MDB_INVALID || rc == MDB_BAD_TXN) {
        error_ = ERROR_REGISTRY_CORRUPT;
        problem_ = mdb_strerror(rc);
    } else {
        error_ = ERROR_REGISTRY_IO_FAILED;
        problem_ = mdb_strerror(rc);
    }
}

namespace {

MDB_val as_val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
std::string_view as_view(const MDB_val& v) { return {static_cast<const char*>(v.mv_data), v.mv_size}; }

// The record's payload without its CRC, or false when the CRC does not match.
bool checked(std::string_view key, std::string_view stored, std::string_view& payload) {
    if (stored.size() < 4) return false;
    payload = stored.substr(0, stored.size() - 4);
    std::uint32_t crc = 0;
    for (int i = 3; i >= 0; --i) crc = crc << 8 | static_cast<unsigned char>(stored[payload.size() + i]);
    std::string whole;
    whole.reserve(key.size() + payload.size());
    whole.append(key).append(payload);
    return crc32(reinterpret_cast<const BYTE*>(whole.data()), whole.size()) == crc;
}

}  // namespace

bool Txn::get(std::string_view key, std::string_view& payload) {
    if (error_) return false;
    MDB_val k = as_val(key), v;
    const int rc = mdb_get(txn_, dbi_, &k, &v);
    if (rc == MDB_NOTFOUND) return false;
    if (rc) {
        lmdb_failed(rc);
        return false;
    }
    if (!checked(key, as_view(v), payload)) {
        corrupt("record checksum mismatch");
        return false;
    }
    return true;
}

void Txn::put(std::string_view key, std::string_view payload) {
    if (error_) return;
    if (!writable_) return fail(ERROR_ACCESS_DENIED);
    std::string whole;
    whole.reserve(key.size() + payload.size() + 4);
    whole.append(key).append(payload);
    const std::uint32_t crc = crc32(reinterpret_cast<const BYTE*>(whole.data()), whole.size());
    std::string stored(payload);
    add_le32(stored, crc);
    MDB_val k = as_val(key), v = as_val(stored);
    if (const int rc = mdb_put(txn_, dbi_, &k, &v, 0)) lmdb_failed(rc);
    subkeys_changed(key);
}

void Txn::subkeys_changed(std::string_view key) {
    if (cache_ && !key.empty() && key[0] == store_records::kChild) cache_->children.clear();
}

void Txn::del(std::string_view key) {
    if (error_) return;
    MDB_val k = as_val(key);
    const int rc = mdb_del(txn_, dbi_, &k, nullptr);
    if (rc && rc != MDB_NOTFOUND) lmdb_failed(rc);
    subkeys_changed(key);
}

void Txn::scan(std::string_view prefix, const std::function<bool(std::string_view, std::string_view)>& f) {
    if (error_) return;
    MDB_cursor* cursor = nullptr;
    if (const int rc = mdb_cursor_open(txn_, dbi_, &cursor)) return lmdb_failed(rc);
    MDB_val k = as_val(prefix), v;
    int rc = prefix.empty() ? mdb_cursor_get(cursor, &k, &v, MDB_FIRST) : mdb_cursor_get(cursor, &k, &v, MDB_SET_RANGE);
    while (rc == 0) {
        const std::string_view key = as_view(k);
        if (key.substr(0, prefix.size()) != prefix) break;
        std::string_view payload;
        if (!checked(key, as_view(v), payload)) {
            corrupt("record checksum mismatch");
            break;
        }
        if (!f(key, payload) || error_) break;
        rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT);
    }
    if (rc && rc != MDB_NOTFOUND) lmdb_failed(rc);
    mdb_cursor_close(cursor);
}

std::uint64_t Txn::child(std::uint64_t parent, std::u16string_view upper) {
    bool cut = false;
    std::string record = child_key(parent, upper, &cut);
    if (cache_) {
        if (auto it = cache_->children.find(record); it != cache_->children.end())
            return it->second;
    }
    std::uint64_t id = 0;
    std::string_view payload;
    if (get(record, payload)) {
        Fields f{payload};
        id = f.u64();
        if (!f.done() || id == 0) {
            corrupt("bad subkey record");
            return 0;
        }
        if (cut) {  // a long name: compare it whole
            KeyInfo k;
            if (!key(id, k) || to_upper(k.name) != upper) id = 0;
        }
    }
    if (cache_ && !error_) cache_->children.emplace(std::move(record), id);
    return id;
}

std::uint64_t Txn::find(const Path& path) {
    std::uint64_t id = kRootId;
    for (const auto& c : path) {
        id = child(id, c);
        if (!id) return 0;
    }
    return id;
}

bool Txn::key(std::uint64_t id, KeyInfo& out) {
    std::string_view payload;
    if (!get(id_key(kKey, id), payload)) return false;
    if (!decode_key(payload, out)) {
        corrupt("bad key record");
        return false;
    }
    out.id = id;
    return true;
}

void Txn::each_subkey(std::uint64_t id, const std::function<bool(const KeyInfo&)>& f) {
    std::vector<std::uint64_t> ids;
    scan(id_key(kChild, id), [&](std::string_view, std::string_view payload) {
        Fields fields{payload};
        const std::uint64_t child = fields.u64();
        if (!fields.done() || child == 0) {
            corrupt("bad subkey record");
            return false;
        }
        ids.push_back(child);
        return true;
    });
    for (std::uint64_t child : ids) {
        KeyInfo k;
        if (!key(child, k)) {
            if (!error_) corrupt("a subkey record names no key");
            return;
        }
        k.upper = to_upper(k.name);
        if (!f(k)) return;
    }
}

bool Txn::subkey_at(std::uint64_t id, std::size_t index, KeyInfo& out) {
    std::size_t i = 0;
    std::uint64_t found = 0;
    scan(id_key(kChild, id), [&](std::string_view, std::string_view payload) {
        if (i++ < index) return true;
        Fields fields{payload};
        found = fields.u64();
        if (!fields.done() || found == 0) corrupt("bad subkey record");
        return false;
    });
    if (!found || error_) return false;
    if (!key(found, out)) {
        if (!error_) corrupt("a subkey record names no key");
        return false;
    }
    out.upper = to_upper(out.name);
    return true;
}

bool Txn::value(std::uint64_t key_id, std::u16string_view upper, Value& out) {
    std::string_view payload;
    if (!get(name_key(key_id, upper), payload)) return false;
    Fields f{payload};
    const std::uint64_t seq = f.u64();
    if (!f.done()) {
        corrupt("bad value name record");
        return false;
    }
    const std::string vkey = value_key(key_id, seq);
    if (!get(vkey, payload)) {
        if (!error_) corrupt("a value name record names no value");
        return false;
    }
    if (!decode_value(payload, out)) {
        corrupt("bad value record");
        return false;
    }
    return out.upper == upper;  // a long name cut in its key: the whole name decides
}

void Txn::each_value(std::uint64_t key_id, const std::function<bool(Value&)>& f) {
    scan(id_key(kValue, key_id), [&](std::string_view, std::string_view payload) {
        Value v;
        if (!decode_value(payload, v)) {
            corrupt("bad value record");
            return false;
        }
        return f(v);
    });
}

bool Txn::value_at(std::uint64_t key_id, std::size_t index, Value& out) {
    std::size_t i = 0;
    bool found = false;
    scan(id_key(kValue, key_id), [&](std::string_view, std::string_view payload) {
        if (i++ < index) return true;
        found = decode_value(payload, out);
        if (!found) corrupt("bad value record");
        return false;
    });
    return found && !error_;
}

StoreMeta Txn::meta() {
    StoreMeta m;
    std::string_view payload;
    if (!get(meta_key(), payload)) {
        if (!error_) corrupt("the store has no state record");
        return m;
    }
    Fields f{payload};
    const std::uint32_t format = f.u32();
    m.generation = f.u64();
    m.next_id = f.u64();
    m.log_first = f.u64();
    m.next_log = f.u64();
    if (!f.done() || format != kFormat || m.next_id < 2 || m.next_log == 0) corrupt("bad state record");
    return m;
}

void Txn::put_meta(const StoreMeta& m) {
    std::string p;
    add_le32(p, kFormat);
    add_le64(p, m.generation);
    add_le64(p, m.next_id);
    add_le64(p, m.log_first);
    add_le64(p, m.next_log);
    put(meta_key(), p);
}

namespace {

bool decode_record(std::string_view payload, ChangeRecord& r) {
    Fields f{payload};
    r.generation = f.u64();
    const std::uint8_t kind = f.u8();
    r.path = f.text(kMaxPathUnits);
    r.kind = static_cast<Change>(kind);
    return f.done() && kind >= 1 && kind <= 3;
}

}  // namespace

void Txn::records_since(std::uint64_t since, std::vector<ChangeRecord>& out) {
    scan(std::string(1, kLog), [&](std::string_view, std::string_view payload) {
        ChangeRecord r;
        if (!decode_record(payload, r)) {
            corrupt("bad change record");
            return false;
        }
        if (r.generation > since) out.push_back(std::move(r));
        return true;
    });
}

void Txn::append_records(StoreMeta& m, const std::vector<ChangeRecord>& records) {
    for (const auto& r : records) {
        std::string p;
        add_le64(p, m.generation);
        p.push_back(static_cast<char>(r.kind));
        add_text(p, r.path);
        put(id_key(kLog, m.next_log++), p);
    }
    // Keep the log bounded, dropping whole transactions from its front.
    std::vector<std::pair<std::string, std::uint64_t>> log;  // record key, generation
    scan(std::string(1, kLog), [&](std::string_view key, std::string_view payload) {
        ChangeRecord r;
        if (!decode_record(payload, r)) {
            corrupt("bad change record");
            return false;
        }
        log.emplace_back(std::string(key), r.generation);
        return true;
    });
    if (log.size() <= kLogCapacity) return;
    std::size_t drop = log.size() - kLogCapacity;
    while (drop < log.size() && log[drop].second == log[drop - 1].second) ++drop;
    m.log_first = log[drop - 1].second + 1;
    for (std::size_t i = 0; i < drop; ++i) del(log[i].first);
}

std::uint64_t Txn::create_key(std::uint64_t parent, const std::u16string& name, const std::u16string& upper,
                              std::uint64_t now, StoreMeta& m) {
    KeyInfo k;
    k.id = m.next_id++;
    k.parent = parent;
    k.last_write = now;
    k.name = name;
    put(id_key(kKey, k.id), encode_key(k));
    std::string p;
    add_le64(p, k.id);
    put(child_key(parent, upper), p);
    touch(parent, now);
    return error_ ? 0 : k.id;
}

void Txn::touch(std::uint64_t id, std::uint64_t now) {
    KeyInfo k;
    if (!key(id, k)) {
        if (!error_) corrupt("a key to change has no record");
        return;
    }
    k.last_write = now;
    put(id_key(kKey, id), encode_key(k));
}

void Txn::set_value(std::uint64_t key_id, std::u16string_view name, std::u16string_view upper, DWORD type,
                    const BYTE* data, std::size_t size) {
    std::uint64_t seq = 0;
    std::u16string stored_name(name);
    const std::string nkey = name_key(key_id, upper);
    std::string_view payload;
    if (get(nkey, payload)) {
        Fields f{payload};
        seq = f.u64();
        if (!f.done()) return corrupt("bad value name record");
        Value old;  // an existing value keeps its place and the case of its name
        if (get(value_key(key_id, seq), payload) && decode_value(payload, old)) stored_name = old.name;
    }
    if (error_) return;
    if (!seq) {
        KeyInfo k;
        if (!key(key_id, k)) {
            if (!error_) corrupt("a key to change has no record");
            return;
        }
        seq = k.next_seq++;
        put(id_key(kKey, key_id), encode_key(k));
        std::string p;
        add_le64(p, seq);
        put(nkey, p);
    }
    std::string p;
    add_le32(p, type);
    add_text(p, stored_name);
    p.append(reinterpret_cast<const char*>(data), size);
    put(value_key(key_id, seq), p);
}

bool Txn::delete_value(std::uint64_t key_id, std::u16string_view upper) {
    const std::string nkey = name_key(key_id, upper);
    std::string_view payload;
    if (!get(nkey, payload)) return false;
    Fields f{payload};
    const std::uint64_t seq = f.u64();
    if (!f.done()) {
        corrupt("bad value name record");
        return false;
    }
    del(value_key(key_id, seq));
    del(nkey);
    return !error_;
}

void Txn::delete_subtree(std::uint64_t id) {
    clear_key(id);
    del(id_key(kKey, id));
}

void Txn::clear_key(std::uint64_t id) {
    std::vector<std::pair<std::string, std::uint64_t>> children;
    scan(id_key(kChild, id), [&](std::string_view key, std::string_view payload) {
        Fields f{payload};
        children.emplace_back(std::string(key), f.u64());
        return true;
    });
    for (const auto& [key, child] : children) {
        delete_subtree(child);
        del(key);
    }
    std::vector<std::string> keys;
    auto collect = [&](std::string_view key, std::string_view) {
        keys.emplace_back(key);
        return true;
    };
    scan(id_key(kValue, id), collect);
    scan(id_key(kName, id), collect);
    for (const auto& key : keys) del(key);
}

void Txn::delete_key(std::uint64_t parent, std::u16string_view upper) {
    const std::uint64_t id = child(parent, upper);
    if (!id) return;
    delete_subtree(id);
    del(child_key(parent, upper));
}

void Txn::verify_all() {
    std::size_t metas = 0;
    scan({}, [&](std::string_view key, std::string_view payload) {
        bool good = false;
        switch (key[0]) {
            case kMeta: good = key.size() == 1, ++metas; break;
            case kKey: {
                KeyInfo k;
                good = key.size() == 9 && decode_key(payload, k);
                break;
            }
            case kChild:
            case kName: {
                Fields f{payload};
                f.u64();
                good = key.size() >= 9 && f.done();
                break;
            }
            case kValue: {
                Value v;
                good = key.size() == 17 && decode_value(payload, v);
                break;
            }
            case kLog: {
                ChangeRecord r;
                good = key.size() == 9 && decode_record(payload, r);
                break;
            }
            default: break;
        }
        if (!good) corrupt("bad record");
        return good;
    });
    if (!error_ && metas != 1) corrupt("the store has no state record");
    if (!error_) meta();
    KeyInfo root;
    if (!error_ && !key(kRootId, root)) corrupt("the store has no root key");
}

void Txn::put_key_tree(const Key& k, std::uint64_t parent) {
    KeyInfo info;
    info.id = k.id;
    info.parent = parent;
    info.last_write = k.last_write;
    info.name = k.name;
    info.next_seq = k.values.size() + 1;
    put(id_key(kKey, k.id), encode_key(info));
    if (parent) {
        std::string p;
        add_le64(p, k.id);
        put(child_key(parent, k.upper), p);
    }
    std::uint64_t seq = 1;
    for (const auto& v : k.values) {
        std::string p;
        add_le32(p, v.type);
        add_text(p, v.name);
        p.append(reinterpret_cast<const char*>(v.data.data()), v.data.size());
        put(value_key(k.id, seq), p);
        std::string n;
        add_le64(n, seq);
        put(name_key(k.id, v.upper), n);
        ++seq;
    }
    for (const auto& s : k.subkeys) put_key_tree(*s, k.id);
}

void Txn::put_tree(const Tree& tree) {
    put_key_tree(tree.root, 0);
    StoreMeta m;
    m.generation = tree.generation;
    m.next_id = std::max<std::uint64_t>(tree.next_id, 2);
    m.log_first = tree.log_first;
    m.next_log = 1;
    std::vector<ChangeRecord> records;
    for (const auto& r : tree.log) {
        std::string p;
        add_le64(p, r.generation);
        p.push_back(static_cast<char>(r.kind));
        add_text(p, r.path);
        put(id_key(kLog, m.next_log++), p);
    }
    put_meta(m);
}

// --- Opening ------------------------------------------------------------------------------------

namespace {

std::function<void()>& mid_write_hook() {
    static std::function<void()> hook;
    return hook;
}

constexpr std::size_t kMapSize = std::size_t(512) << 20;  // address space, not disk
constexpr unsigned kMaxReaders = 1022;
constexpr unsigned kEnvFlags = MDB_NOSUBDIR | MDB_NOTLS | MDB_NOSYNC | MDB_NORDAHEAD;

// The simulated machine loses processes, not power: commits are not flushed to the disk
// (MDB_NOSYNC), so a commit writes only the pages it changed into the page cache.
LONG open_env(const std::filesystem::path& file, MDB_env*& env, std::string& problem) {
    env = nullptr;
    int rc = mdb_env_create(&env);
    if (!rc) rc = mdb_env_set_mapsize(env, kMapSize);
    if (!rc) rc = mdb_env_set_maxreaders(env, kMaxReaders);
    if (!rc) rc = mdb_env_open(env, file.c_str(), kEnvFlags, 0644);
    if (!rc) {
        int dead = 0;
        mdb_reader_check(env, &dead);  // the slots of readers that died
        return ERROR_SUCCESS;
    }
    problem = mdb_strerror(rc);
    if (env) mdb_env_close(env);
    env = nullptr;
    return rc == MDB_INVALID || rc == MDB_VERSION_MISMATCH || rc == MDB_CORRUPTED ? ERROR_REGISTRY_CORRUPT
                                                                                 : ERROR_REGISTRY_IO_FAILED;
}

std::filesystem::path lock_path(const std::filesystem::path& file) { return file.string() + "-lock"; }

// Writes a new store at `temp` (removing what a killed writer may have left there) holding
// `tree`, and renames it over `file`: other processes see no store or a whole one.
LONG build_store(const std::filesystem::path& file, const Tree& tree, std::string& problem) {
    const std::filesystem::path temp = file.string() + ".new";
    std::error_code ec;
    std::filesystem::remove(temp, ec);
    std::filesystem::remove(lock_path(temp), ec);
    MDB_env* env = nullptr;
    if (LONG e = open_env(temp, env, problem)) return e;
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(env, nullptr, 0, &txn);
    MDB_dbi dbi = 0;
    if (!rc) rc = mdb_dbi_open(txn, nullptr, 0, &dbi);
    LONG e = ERROR_SUCCESS;
    if (!rc) {
        Txn t(txn, dbi, true, &file);
        t.put_tree(tree);
        e = t.error();
        if (e) problem = t.problem();
    }
    if (!rc && !e) {
        rc = mdb_txn_commit(txn);
    } else if (txn) {
        mdb_txn_abort(txn);
    }
    if (!rc && !e) rc = mdb_env_sync(env, 1);
    mdb_env_close(env);
    std::filesystem::remove(lock_path(temp), ec);
    if (rc && !e) {
        problem = mdb_strerror(rc);
        e = ERROR_REGISTRY_IO_FAILED;
    }
    // A lock table left by an earlier store of that name describes that store, not this one.
    if (!e) std::filesystem::remove(lock_path(file), ec);
    if (!e && ::rename(temp.c_str(), file.c_str()) != 0) {
        problem = std::strerror(errno);
        e = ERROR_REGISTRY_IO_FAILED;
    }
    if (e) std::filesystem::remove(temp, ec);
    return e;
}

bool starts_with_old_magic(const std::filesystem::path& file) {
    char magic[8] = {};
    std::ifstream in(file, std::ios::binary);
    in.read(magic, sizeof magic);
    return in.gcount() == 8 && std::memcmp(magic, "SNDRYREG", 8) == 0;
}

// The hive's lock file: taken (flock) by every process that makes the store or converts a hive
// file of the earlier format, and holding in its first eight bytes the number of stores put in
// place at the hive's path so far. A process that maps the count sees at once that the store it
// has open is no longer the one at the path.
std::filesystem::path prepare_lock_path(const std::filesystem::path& file) {
    return std::filesystem::path(file).replace_extension(".lock");
}

// Counts a store put in place (under the lock).
void count_new_store(int lock_fd) {
    std::uint64_t count = 0;
    if (::pread(lock_fd, &count, sizeof count, 0) != static_cast<ssize_t>(sizeof count)) count = 0;
    ++count;
    (void)!::pwrite(lock_fd, &count, sizeof count, 0);
}

// Maps the count of the hive's lock file (null when it cannot be mapped).
const std::uint64_t* map_store_count(const std::filesystem::path& file) {
    const int fd = ::open(prepare_lock_path(file).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    struct stat st;
    // Only ever grown to the count's size: a count written meanwhile stays.
    const bool sized =
        ::fstat(fd, &st) == 0 && (st.st_size >= static_cast<off_t>(sizeof(std::uint64_t)) ||
                                  ::ftruncate(fd, sizeof(std::uint64_t)) == 0);
    void* map =
        sized ? ::mmap(nullptr, sizeof(std::uint64_t), PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
    ::close(fd);
    return map == MAP_FAILED ? nullptr : static_cast<const std::uint64_t*>(map);
}

std::uint64_t load_count(const std::uint64_t* count) {
    return __atomic_load_n(count, __ATOMIC_ACQUIRE);
}

// Makes the store when there is none, or converts a hive file of the earlier format, under
// the hive's lock file.
LONG prepare_store(const std::filesystem::path& file, std::string& problem) {
    const int fd = ::open(prepare_lock_path(file).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        problem = std::strerror(errno);
        return ERROR_REGISTRY_IO_FAILED;
    }
    int rc;
    do rc = ::flock(fd, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    LONG e = ERROR_SUCCESS;
    bool built = false;
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            e = build_store(file, Tree{}, problem);
            built = true;
        } else {
            problem = std::strerror(errno);
            e = ERROR_REGISTRY_IO_FAILED;
        }
    } else if (starts_with_old_magic(file)) {
        std::ifstream in(file, std::ios::binary);
        const std::vector<BYTE> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        Tree tree;
        if (auto r = parse(bytes.data(), bytes.size(), tree); !r.ok) {
            problem = r.error;  // left as it is
            e = ERROR_REGISTRY_CORRUPT;
        } else {
            e = build_store(file, tree, problem);
            built = true;
        }
    }
    // After the rename: a process that reads the count before it opens the store never holds
    // an older store than the count it saw.
    if (built && e == ERROR_SUCCESS) count_new_store(fd);
    ::close(fd);  // releases the lock
    return e;
}

// What is wrong with the file before LMDB maps it (LMDB would start a new store over an empty
// file, and pages past the end of a truncated one fault when touched); empty when nothing.
std::string precheck(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string("cannot be opened: ") + std::strerror(errno);
    struct stat st;
    unsigned char head[32] = {};
    const bool stat_ok = ::fstat(fd, &st) == 0;
    const ssize_t n = ::pread(fd, head, sizeof head, 0);
    ::close(fd);
    if (!stat_ok || n < 0) return "cannot be read";
    const long page = ::sysconf(_SC_PAGESIZE);
    if (st.st_size == 0) return "empty file";
    if (st.st_size < 2 * page) return "file shorter than a store's header pages";
    if (st.st_size % page != 0) return "file size is not a whole number of pages (truncated)";
    const std::uint32_t magic = head[16] | head[17] << 8 | head[18] << 16 | static_cast<std::uint32_t>(head[19]) << 24;
    if (magic != 0xBEEFC0DEu) return "not a registry store (bad magic)";
    return {};
}

}  // namespace

void run_mid_write_hook() {
    if (auto& hook = mid_write_hook()) hook();
}

namespace testing {
void set_mid_write_hook(std::function<void()> hook) { mid_write_hook() = std::move(hook); }
}  // namespace testing

// --- Hive ---------------------------------------------------------------------------------------

// The thread that begins and ends the write transactions of batches. LMDB's writer lock belongs
// to the thread that began the transaction, and a batch may be changed and ended by other
// threads than the one that began it; between its beginning and its end any thread of the
// process changes it (under the hive's lock). One thread serves every batch of the process.
class TxnThread {
public:
    // Runs `job` on the thread and returns when it is done.
    void run(const std::function<void()>& job) {
        std::unique_lock l(lock_);
        if (!started_) {
            std::thread([this] { serve(); }).detach();
            started_ = true;
        }
        // Jobs are served in the order they came: a job's ticket is done once as many jobs are.
        const std::uint64_t ticket = ++posted_;
        jobs_.push_back(&job);
        cv_.notify_all();
        cv_.wait(l, [&] { return done_ >= ticket; });
    }

    static TxnThread& get() {
        static TxnThread* current = [] {
            // A forked child has no such thread: it starts one of its own when it needs one.
            ::pthread_atfork(nullptr, nullptr, [] { current_slot() = new TxnThread; });
            return current_slot() = new TxnThread;
        }();
        (void)current;
        return *current_slot();
    }

private:
    static TxnThread*& current_slot() {
        static TxnThread* slot = nullptr;
        return slot;
    }
    // A job runs without the queue's lock: it takes the store's writer lock, which another
    // thread may hold while it queues a job.
    void serve() {
        std::unique_lock l(lock_);
        for (;;) {
            cv_.wait(l, [&] { return !jobs_.empty(); });
            const std::function<void()>* job = jobs_.front();
            jobs_.pop_front();
            l.unlock();
            (*job)();
            l.lock();
            ++done_;
            cv_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable cv_;
    std::deque<const std::function<void()>*> jobs_;
    std::uint64_t posted_ = 0, done_ = 0;
    bool started_ = false;
};

// The write transaction of an open batch, begun and ended on the TxnThread.
struct Hive::BatchWriter {
    MDB_txn* txn = nullptr;
    int begin_rc = 0;
    bool open = false;

    explicit BatchWriter(MDB_env* env) {
        TxnThread::get().run([&] { begin_rc = mdb_txn_begin(env, nullptr, 0, &txn); });
        open = begin_rc == 0;
    }
    int finish(bool commit) {
        if (!open) return 0;
        open = false;
        int rc = 0;
        TxnThread::get().run([&] {
            if (commit) {
                rc = mdb_txn_commit(txn);
            } else {
                mdb_txn_abort(txn);
            }
        });
        return rc;
    }
    ~BatchWriter() { finish(false); }
};

Hive::Hive(std::filesystem::path file) : file_(std::move(file)) {}

Hive::~Hive() {
    close_locked();
    if (store_count_) ::munmap(const_cast<std::uint64_t*>(store_count_), sizeof *store_count_);
}

void Hive::close_locked() {
    if (batch_) {
        batch_->finish(false);
        batch_.reset();
    }
    if (reader_) mdb_txn_abort(reader_);
    reader_ = nullptr;
    if (env_) mdb_env_close(env_);
    env_ = nullptr;
    fd_ = -1;
    lookups_ = {};  // another store numbers its transactions anew
}

void Hive::close_if_gone() {
    std::lock_guard lock(mutex_);
    if (!env_ || batch_) return;
    std::error_code ec;
    if (!std::filesystem::exists(file_.parent_path(), ec) && !ec) close_locked();
}

void Hive::report_locked(LONG error, const std::string& problem) {
    if (error != ERROR_REGISTRY_CORRUPT && error != ERROR_REGISTRY_IO_FAILED) return;
    if (reported_ == problem) return;
    reported_ = problem;
    std::fprintf(stderr, "registry: hive %s %s (%s)\n", file_.c_str(),
                 error == ERROR_REGISTRY_CORRUPT ? "is damaged; it is not used" : "cannot be used",
                 problem.c_str());
}

LONG Hive::open_locked(bool make_folder, bool checking) {
    // A store put in place at the path since this process opened its own is opened afresh.
    // Reads learn it from the lock file's count, in memory; without the count, and before
    // every change, the file itself is asked whether it still has its name (a store removed by
    // hand has none, and a change made there would be lost).
    if (env_ && !batch_) {
        const bool replaced = store_count_ && load_count(store_count_) != stores_seen_;
        bool unnamed = false;
        if (!replaced && (checking || !store_count_)) {
            struct stat st;
            unnamed = ::fstat(fd_, &st) != 0 || st.st_nlink == 0;
        }
        if (replaced || unnamed) close_locked();
    }
    if (env_) return ERROR_SUCCESS;
    std::string problem;
    LONG e = ERROR_SUCCESS;
    std::error_code ec;
    if (!std::filesystem::exists(file_.parent_path(), ec)) {
        if (!make_folder) return kNoFolder;  // a machine root removed
        std::filesystem::create_directories(file_.parent_path(), ec);
    }
    if (!std::filesystem::exists(file_) || starts_with_old_magic(file_)) e = prepare_store(file_, problem);
    if (!e) {
        problem = precheck(file_);
        if (!problem.empty()) e = ERROR_REGISTRY_CORRUPT;
    }
    if (!e) {
        // The count of the lock file now at the path (a new one when the folder was made again).
        if (store_count_) ::munmap(const_cast<std::uint64_t*>(store_count_), sizeof *store_count_);
        store_count_ = map_store_count(file_);
        if (store_count_) stores_seen_ = load_count(store_count_);
        e = open_env(file_, env_, problem);
    }
    if (!e) {
        // The pages the newest transaction reaches must all be in the file.
        MDB_envinfo info;
        MDB_stat stat;
        struct stat st;
        mdb_env_info(env_, &info);
        mdb_env_stat(env_, &stat);
        if (::stat(file_.c_str(), &st) != 0 ||
            static_cast<std::uint64_t>(st.st_size) < (static_cast<std::uint64_t>(info.me_last_pgno) + 1) * stat.ms_psize) {
            problem = "file shorter than its last page (truncated)";
            e = ERROR_REGISTRY_CORRUPT;
        }
    }
    if (!e) {
        MDB_txn* txn = nullptr;
        int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn);
        MDB_dbi dbi = 0;
        if (!rc) rc = mdb_dbi_open(txn, nullptr, 0, &dbi);
        if (rc) {
            problem = mdb_strerror(rc);
            e = ERROR_REGISTRY_IO_FAILED;
        } else {
            Txn t(txn, dbi, false, &file_);
            t.verify_all();
            e = t.error();
            problem = t.problem();
            dbi_ = dbi;
        }
        if (txn) mdb_txn_abort(txn);
    }
    if (!e) {
        mdb_filehandle_t fd;
        fd_ = mdb_env_get_fd(env_, &fd) == 0 ? fd : -1;
    }
    if (e) {
        if (env_) mdb_env_close(env_);
        env_ = nullptr;
        report_locked(e, problem);
        return e;
    }
    reported_.clear();
    return ERROR_SUCCESS;
}

LONG Hive::finish_locked(Txn& t) {
    if (t.error()) report_locked(t.error(), t.problem());
    return t.error();
}

LONG Hive::run_read_locked(const std::function<void(Txn&)>& read) {
    if (batch_) {
        Txn t(batch_->txn, dbi_, false, &file_);
        t.use_cache(&batch_lookups_);
        read(t);
        return finish_locked(t);
    }
    int rc = reader_ ? mdb_txn_renew(reader_) : mdb_txn_begin(env_, nullptr, MDB_RDONLY, &reader_);
    if (rc == MDB_READERS_FULL) {
        int dead = 0;
        mdb_reader_check(env_, &dead);
        rc = reader_ ? mdb_txn_renew(reader_) : mdb_txn_begin(env_, nullptr, MDB_RDONLY, &reader_);
    }
    if (rc) {
        if (!reader_) reader_ = nullptr;
        report_locked(ERROR_REGISTRY_IO_FAILED, mdb_strerror(rc));
        return ERROR_REGISTRY_IO_FAILED;
    }
    // The lookups made in the state this read sees are still right; a commit (here or in
    // another process) starts over. Bounded: a state read for long keeps at most this many.
    constexpr std::size_t kMaxLookups = 4096;
    const std::size_t state = mdb_txn_id(reader_);
    if (lookups_.txn_id != state || lookups_.children.size() >= kMaxLookups) {
        lookups_.children.clear();
        lookups_.txn_id = state;
    }
    Txn t(reader_, dbi_, false, &file_);
    t.use_cache(&lookups_);
    read(t);
    mdb_txn_reset(reader_);
    return finish_locked(t);
}

LONG Hive::read(const std::function<void(Txn&)>& read, bool make_folder) {
    std::lock_guard lock(mutex_);
    if (LONG e = open_locked(make_folder)) return e == kNoFolder ? ERROR_FILE_NOT_FOUND : e;
    return run_read_locked(read);
}

namespace {

// The process's open batches: how deep they nest and the hives they changed. Lock order: a
// hive's mutex, then this one.
struct BatchState {
    std::mutex lock;
    int depth = 0;
    std::vector<Hive*> hives;
};

BatchState& batch_state() {
    static BatchState* state = [] {
        // A forked child is in no batch: its hives are new, and it must not hold back writes.
        ::pthread_atfork(nullptr, nullptr, [] { batch_state().depth = 0, batch_state().hives.clear(); });
        return new BatchState;
    }();
    return *state;
}

}  // namespace

// Tells the other processes that watch the hive's folder that a transaction was committed:
// the change of the file's times reaches them as an inotify event, after the commit.
void Hive::announce_locked() {
    mdb_filehandle_t fd;
    if (mdb_env_get_fd(env_, &fd) == 0) ::futimens(fd, nullptr);
}

LONG Hive::begin_batch_locked() {
    // Joins the process's open batch, if there is one, under the batch's lock: a hive that
    // joined after the outermost batch had taken its list of hives would never be committed.
    BatchState& batch = batch_state();
    std::lock_guard batch_lock(batch.lock);
    if (batch.depth == 0) return ERROR_SUCCESS;  // none: the write is a transaction of its own
    batch_ = std::make_unique<BatchWriter>(env_);
    if (const int rc = batch_->begin_rc) {
        batch_.reset();
        report_locked(ERROR_REGISTRY_IO_FAILED, mdb_strerror(rc));
        return ERROR_REGISTRY_IO_FAILED;
    }
    batch_lookups_ = {};
    Txn t(batch_->txn, dbi_, true, &file_);
    batch_meta_ = t.meta();
    batch_changed_ = false;
    if (LONG e = finish_locked(t)) {
        batch_->finish(false);
        batch_.reset();
        return e;
    }
    batch.hives.push_back(this);
    return ERROR_SUCCESS;
}

LONG Hive::write(const Mutation& change, bool make_folder) {
    std::lock_guard lock(mutex_);
    if (LONG e = open_locked(make_folder, true))
        return e == kNoFolder ? ERROR_REGISTRY_IO_FAILED : e;
    if (!batch_)
        if (LONG e = begin_batch_locked()) return e;
    if (batch_) {
        // One more change of the batch's transaction. It takes a generation of its own: this
        // process's watchers see each change at once, and one already told of the batch's
        // earlier changes is told of this one too.
        Txn t(batch_->txn, dbi_, true, &file_);
        t.use_cache(&batch_lookups_);
        std::vector<ChangeRecord> records;
        LONG e = change(t, batch_meta_, records);
        if (!e) e = finish_locked(t);
        if (e || records.empty()) return e;
        batch_meta_.generation += 1;
        t.append_records(batch_meta_, records);
        t.put_meta(batch_meta_);
        batch_changed_ = true;
        return finish_locked(t);
    }

    MDB_txn* txn = nullptr;
    if (const int rc = mdb_txn_begin(env_, nullptr, 0, &txn)) {
        report_locked(ERROR_REGISTRY_IO_FAILED, mdb_strerror(rc));
        return ERROR_REGISTRY_IO_FAILED;
    }
    Txn t(txn, dbi_, true, &file_);
    StoreMeta meta = t.meta();
    std::vector<ChangeRecord> records;
    LONG e = t.error() ? t.error() : change(t, meta, records);
    if (!e && !records.empty()) {
        meta.generation += 1;
        t.append_records(meta, records);
        t.put_meta(meta);
    }
    if (!e) e = finish_locked(t);
    if (e || records.empty()) {
        mdb_txn_abort(txn);
        return e;
    }
    run_mid_write_hook();
    if (const int rc = mdb_txn_commit(txn)) {
        report_locked(ERROR_REGISTRY_IO_FAILED, mdb_strerror(rc));
        return ERROR_REGISTRY_IO_FAILED;
    }
    announce_locked();
    return ERROR_SUCCESS;
}

LONG Hive::end_batch() {
    std::lock_guard lock(mutex_);
    if (!batch_) return ERROR_SUCCESS;
    const bool changed = batch_changed_;
    const int rc = batch_->finish(changed);
    batch_.reset();
    if (rc) {
        report_locked(ERROR_REGISTRY_IO_FAILED, mdb_strerror(rc));
        return ERROR_REGISTRY_IO_FAILED;
    }
    if (changed) announce_locked();
    return ERROR_SUCCESS;
}

Batch::Batch() {
    BatchState& batch = batch_state();
    std::lock_guard lock(batch.lock);
    ++batch.depth;
}

Batch::~Batch() { commit(); }

LONG Batch::commit() {
    if (committed_) return ERROR_SUCCESS;
    committed_ = true;
    std::vector<Hive*> hives;
    {
        BatchState& batch = batch_state();
        std::lock_guard lock(batch.lock);
        if (--batch.depth > 0) return ERROR_SUCCESS;  // the outermost batch commits
        hives.swap(batch.hives);
    }
    LONG first = ERROR_SUCCESS;
    for (Hive* hive : hives)
        if (LONG e = hive->end_batch(); e && !first) first = e;
    return first;
}

Hive::Delta Hive::changes_since(std::uint64_t since) {
    std::lock_guard lock(mutex_);
    Delta d;
    d.error = open_locked();
    if (d.error == kNoFolder) d.error = ERROR_SUCCESS;  // no hive, no changes
    if (d.error || !env_) return d;
    d.error = run_read_locked([&](Txn& t) {
        const StoreMeta m = t.meta();
        d.generation = m.generation;
        d.log_first = m.log_first;
        if (m.generation > since) t.records_since(since, d.records);
    });
    return d;
}

LONG Hive::file_generation(std::uint64_t& generation) {
    std::lock_guard lock(mutex_);
    generation = 0;
    if (LONG e = open_locked()) return e == kNoFolder ? ERROR_SUCCESS : e;
    return run_read_locked([&](Txn& t) { generation = t.meta().generation; });
}

// --- Hive table ---------------------------------------------------------------------------------

namespace {

struct HiveTable {
    std::mutex lock;
    std::map<std::string, std::unique_ptr<Hive>> hives;
};

std::atomic<unsigned> g_forks{0};

HiveTable*& hive_table() {
    static HiveTable* table = [] {
        // A forked child starts with hives of its own: LMDB environments are not carried over
        // a fork (the parent's stay mapped in the child, unused).
        ::pthread_atfork(nullptr, nullptr, [] {
            hive_table() = new HiveTable;
            g_forks.fetch_add(1);
        });
        return new HiveTable;
    }();
    return table;
}

}  // namespace

unsigned forks_seen() {
    hive_table();  // counting starts with the table
    return g_forks.load();
}

Hive& hive_for(const std::filesystem::path& file) {
    HiveTable* t = hive_table();
    std::lock_guard lock(t->lock);
    auto& slot = t->hives[file.string()];
    if (!slot) {
        // A new machine root: the stores of roots that were removed (tests make one each) give
        // back their mappings and descriptors.
        for (auto& [name, hive] : t->hives)
            if (hive) hive->close_if_gone();
        slot = std::make_unique<Hive>(file);
    }
    return *slot;
}

}  // namespace win32::registry
