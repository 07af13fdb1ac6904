// Internal: the registry's store. Each hive is one LMDB environment (a memory-mapped B+tree
// file shared by every process of the machine); a change is one write transaction that writes
// the pages it changes, and a read looks the records up in the mapping.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "registry_hive_format.h"
#include "win32/types.h"

using MDB_env = struct MDB_env;
using MDB_txn = struct MDB_txn;
using MDB_cursor = struct MDB_cursor;

namespace win32::registry {

// A key's own record.
struct KeyInfo {
    std::uint64_t id = 0;
    std::uint64_t parent = 0;  // 0 for the hive's root
    std::uint64_t last_write = 0;
    std::uint64_t next_seq = 1;  // the creation number of the key's next new value
    std::u16string name;         // case kept
    std::u16string upper;        // filled by the calls that reach the key through its parent
};

// The state every transaction updates.
struct StoreMeta {
    std::uint64_t generation = 0;
    std::uint64_t next_id = 2;
    std::uint64_t log_first = 1;  // every transaction from this generation on is in the log
    std::uint64_t next_log = 1;   // number of the next change record
};

inline constexpr std::uint64_t kRootId = 1;

// The subkey lookups of one state of a hive (child record key -> subkey id, 0 for none), kept
// while reads see that state: the same committed transaction of the same store.
struct LookupCache {
    std::size_t txn_id = 0;  // of the state the lookups were made in; 0 for none
    std::unordered_map<std::string, std::uint64_t> children;
};

// A transaction of a hive: read-only or, when the hive gave it for a change, read-write. The
// first failure (a damaged record, an LMDB error) sticks: later calls find nothing and change
// nothing, and error() tells the registry's code for it.
class Txn {
public:
    Txn(MDB_txn* txn, unsigned dbi, bool writable, const std::filesystem::path* file)
        : txn_(txn), dbi_(dbi), writable_(writable), file_(file) {}
    LONG error() const { return error_; }
    // Subkey lookups answered from, and kept in, the cache of the state this transaction sees
    // (a change of its subkey records empties it).
    void use_cache(LookupCache* cache) { cache_ = cache; }
    // What was found wrong, for the message (when error() is ERROR_REGISTRY_CORRUPT).
    const std::string& problem() const { return problem_; }

    // Keys. find() walks a path of upper-case names from the root: the key's id, or 0.
    std::uint64_t child(std::uint64_t parent, std::u16string_view upper);
    std::uint64_t find(const Path& path);
    bool key(std::uint64_t id, KeyInfo& out);
    // The subkeys in the order of their upper-case names; `f` returns false to stop.
    void each_subkey(std::uint64_t id, const std::function<bool(const KeyInfo&)>& f);
    // The subkey at an index of that order.
    bool subkey_at(std::uint64_t id, std::size_t index, KeyInfo& out);

    // Values, in the order they were created.
    bool value(std::uint64_t key, std::u16string_view upper, Value& out);
    void each_value(std::uint64_t key, const std::function<bool(Value&)>& f);
    bool value_at(std::uint64_t key, std::size_t index, Value& out);

    StoreMeta meta();
    // The change records of transactions after `since`, oldest first.
    void records_since(std::uint64_t since, std::vector<ChangeRecord>& out);

    // Changes (writable transactions only).
    std::uint64_t create_key(std::uint64_t parent, const std::u16string& name, const std::u16string& upper,
                             std::uint64_t now, StoreMeta& meta);
    void touch(std::uint64_t id, std::uint64_t now);
    void set_value(std::uint64_t key, std::u16string_view name, std::u16string_view upper, DWORD type,
                   const BYTE* data, std::size_t size);
    bool delete_value(std::uint64_t key, std::u16string_view upper);
    // Deletes the subkey `upper` of `parent` with its subtree.
    void delete_key(std::uint64_t parent, std::u16string_view upper);
    // Deletes a key's values and subkeys, keeping the key.
    void clear_key(std::uint64_t id);
    void put_meta(const StoreMeta& meta);
    void append_records(StoreMeta& meta, const std::vector<ChangeRecord>& records);

    // Reads every record once and checks it (used when a process opens the store).
    void verify_all();
    // Writes a whole tree (converting a hive file of the earlier format).
    void put_tree(const Tree& tree);

    // Marks the transaction failed with a registry error (a fault the caller found).
    void fail(LONG error);

private:
    bool get(std::string_view key, std::string_view& payload);
    void put(std::string_view key, std::string_view payload);
    void del(std::string_view key);
    void subkeys_changed(std::string_view key);
    // Calls `f` for every record whose key starts with `prefix`, in key order, until it
    // returns false.
    void scan(std::string_view prefix, const std::function<bool(std::string_view, std::string_view)>& f);
    void lmdb_failed(int rc);
    void corrupt(const char* what);
    void put_key_tree(const Key& k, std::uint64_t parent);
    void delete_subtree(std::uint64_t id);

    MDB_txn* txn_;
    unsigned dbi_;
    bool writable_;
    const std::filesystem::path* file_;
    LookupCache* cache_ = nullptr;
    LONG error_ = 0;
    std::string problem_;
};

// A hive as this process sees it: the store file mapped, and the means to change it.
class Hive {
public:
    explicit Hive(std::filesystem::path file);
    ~Hive();
    Hive(const Hive&) = delete;
    Hive& operator=(const Hive&) = delete;

    const std::filesystem::path& file() const { return file_; }

    // Runs `read` in a read transaction (in a batch of this process: in the batch's
    // transaction). Returns ERROR_SUCCESS, or the error that kept the hive from opening or
    // that the transaction met. With `make_folder`, a hive that has to be opened makes its
    // folder when it is missing (else a missing folder reads as no hive).
    LONG read(const std::function<void(Txn&)>& read, bool make_folder = false);

    // Runs one transaction: `change` modifies the hive and returns ERROR_SUCCESS (then it is
    // committed with its change records) or an error (then nothing changes). `change` appends
    // its records to the vector it is given; they get the new generation.
    using Mutation = std::function<LONG(Txn&, StoreMeta&, std::vector<ChangeRecord>&)>;
    LONG write(const Mutation& change, bool make_folder = false);

    // The change records newer than `since` and the generation they lead to.
    struct Delta {
        LONG error = 0;
        std::uint64_t generation = 0;
        std::uint64_t log_first = 0;  // records of earlier transactions are gone
        std::vector<ChangeRecord> records;
    };
    Delta changes_since(std::uint64_t since);

    // The generation of the last committed transaction.
    LONG file_generation(std::uint64_t& generation);

    // Ends this hive's part of a batch (see Batch in win32/registry.h): commits its
    // transaction. Nothing to do when the batch never changed this hive.
    LONG end_batch();

    // Closes the store when its machine root is gone (removed temporary roots).
    void close_if_gone();

private:
    struct BatchWriter;
    // open_locked()'s answer when the hive's folder is gone (its machine root was removed):
    // reads find nothing there, writes fail.
    static constexpr LONG kNoFolder = -1;
    // Opens the store, or opens it afresh when another was put in place; `checking` (before a
    // change) also finds a store removed by hand.
    LONG open_locked(bool make_folder = false, bool checking = false);
    void close_locked();
    LONG begin_batch_locked();
    LONG run_read_locked(const std::function<void(Txn&)>& read);
    // The transaction's error, reported once on stderr when it is a damage or an I/O fault.
    LONG finish_locked(Txn& t);
    void report_locked(LONG error, const std::string& problem);
    void announce_locked();

    std::filesystem::path file_;
    std::mutex mutex_;
    MDB_env* env_ = nullptr;
    unsigned dbi_ = 0;
    MDB_txn* reader_ = nullptr;  // reset between reads, renewed for each
    LookupCache lookups_;        // of the state the last read saw
    LookupCache batch_lookups_;  // of the open batch's transaction
    int fd_ = -1;                // of the file mapped
    const std::uint64_t* store_count_ = nullptr;  // the lock file's count of stores, mapped
    std::uint64_t stores_seen_ = 0;               // its value when the store was opened
    std::string reported_;       // the last fault reported, so that each is told once
    std::unique_ptr<BatchWriter> batch_;  // the open batch's transaction
    StoreMeta batch_meta_;
    bool batch_changed_ = false;
};

// The process's hive for a file (created on first use, kept for the process's life).
Hive& hive_for(const std::filesystem::path& file);
// How many forks made this process (a child starts with hives of its own).
unsigned forks_seen();

// The write hook of the tests.
void run_mid_write_hook();

}  // namespace win32::registry
