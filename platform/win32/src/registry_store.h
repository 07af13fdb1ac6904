// Internal: the registry's key tree, its hive file format and the per-process hive cache.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "win32/types.h"

namespace win32::registry {

// Limits of names and of nesting, as on Windows.
constexpr std::size_t kMaxKeyName = 255;
constexpr std::size_t kMaxValueName = 16383;
constexpr std::size_t kMaxDepth = 512;

struct Value {
    std::u16string name;
    std::u16string upper;  // name in upper case, for lookups
    DWORD type = 0;
    std::vector<BYTE> data;
};

struct Key {
    std::uint64_t id = 0;
    std::uint64_t last_write = 0;  // FILETIME ticks
    std::u16string name;
    std::u16string upper;
    std::vector<Value> values;               // creation order
    std::vector<std::unique_ptr<Key>> subkeys;  // sorted by `upper`

    Value* find_value(std::u16string_view upper_name);
    const Value* find_value(std::u16string_view upper_name) const;
    // Index of the first subkey not below `upper_name`, and the subkey itself when equal.
    std::size_t lower_bound(std::u16string_view upper_name) const;
    Key* find_subkey(std::u16string_view upper_name);
    const Key* find_subkey(std::u16string_view upper_name) const;
};

// Kinds of change records.
enum class Change : std::uint8_t {
    names = 1,    // a subkey of the key was created or deleted
    values = 2,   // a value of the key was set or deleted
    deleted = 3,  // the key (and its subtree) was deleted
};

struct ChangeRecord {
    std::uint64_t generation = 0;
    Change kind = Change::values;
    std::u16string path;  // upper case, components joined by '\'
};

// One hive's content.
struct Tree {
    std::uint64_t nonce = 0;  // random, fixed when the hive file is first written
    std::uint64_t generation = 0;
    std::uint64_t next_id = 2;
    std::uint64_t log_first = 1;  // every transaction from this generation on is in `log`
    std::vector<ChangeRecord> log;
    Key root;
    Tree() { root.id = 1; }
};

// A path split into upper-case components.
using Path = std::vector<std::u16string>;
std::u16string join(const Path& path);

Key* find_key(Key& root, const Path& path);
const Key* find_key(const Key& root, const Path& path);

// File format.
std::vector<BYTE> serialize(const Tree& tree);
// The same into `out`, reusing its storage.
void serialize(const Tree& tree, std::vector<BYTE>& out);
struct ParseResult {
    bool ok = false;
    std::string error;  // what is wrong, when !ok
};
ParseResult parse(const BYTE* data, std::size_t size, Tree& out);
// Reads the generation from a hive header; false when the header is not valid.
struct Header {
    std::uint64_t nonce = 0;
    std::uint64_t generation = 0;
    std::uint64_t next_id = 0;
    std::uint64_t payload_size = 0;
    std::uint32_t payload_crc = 0;
};
// Checks and reads a hive header; an empty string when valid, else what is wrong.
std::string parse_header(const BYTE* data, std::size_t size, Header& out);
inline constexpr std::size_t kHeaderSize = 64;
inline constexpr std::size_t kLogCapacity = 64;  // records kept in the change log

std::uint32_t crc32(const BYTE* data, std::size_t size);

// A hive as this process sees it: the parsed copy of its file and the means to change it.
class Hive {
public:
    explicit Hive(std::filesystem::path file);
    ~Hive();
    Hive(const Hive&) = delete;
    Hive& operator=(const Hive&) = delete;

    const std::filesystem::path& file() const { return file_; }

    // Runs `read` on the current tree under the hive's lock. Returns ERROR_SUCCESS, or the
    // error that kept the hive from loading (read is not called then).
    template <class F>
    LONG read(F&& read) {
        std::lock_guard lock(mutex_);
        if (LONG e = refresh_locked()) return e;
        read(static_cast<const Tree&>(tree_));
        return ERROR_SUCCESS_VALUE;
    }

    // Runs one transaction: `change` modifies a tree and returns ERROR_SUCCESS (then the tree
    // is committed with its change records) or an error (then nothing changes). `change`
    // appends its records to the vector it is given; they get the new generation.
    using Mutation = std::function<LONG(Tree&, std::vector<ChangeRecord>&)>;
    LONG write(const Mutation& change);

    // Brings the copy up to date with the file and returns its records newer than `since`
    // and the generation they lead to.
    struct Delta {
        LONG error = 0;
        std::uint64_t generation = 0;
        std::uint64_t log_first = 0;  // records of earlier transactions are gone
        std::vector<ChangeRecord> records;
    };
    Delta changes_since(std::uint64_t since);

    // The generation recorded in the file now (0 for a missing file); error on damage.
    LONG file_generation(std::uint64_t& generation);

    // Ends this hive's part of a batch (see Batch in win32/registry.h): stores the tree once
    // and releases the file lock. Nothing to do when the batch never changed this hive.
    LONG end_batch();

private:
    static constexpr LONG ERROR_SUCCESS_VALUE = 0;
    LONG refresh_locked();
    LONG load_locked();
    LONG lock_file_locked(int& fd);
    LONG store_locked(const Tree& tree);
    // The file the tree was read from or stored to, kept open so that its inode stays its own:
    // while the path still names that file and its header the tree's generation, the tree is
    // current without opening the file again.
    struct FileIdentity {
        std::uint64_t device = 0, inode = 0;
        friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
    };
    void hold_locked(int fd);
    void drop_held_locked();
    bool held_is_current_locked() const;
    // Gives the tree's change records the new generation and keeps the log bounded.
    void log_locked(std::vector<ChangeRecord>& records, std::uint64_t generation);

    std::filesystem::path file_;
    std::filesystem::path lock_file_;
    std::filesystem::path temp_file_;
    std::mutex mutex_;
    Tree tree_;
    std::vector<BYTE> buffer_;  // the file's bytes, kept so that each load or store reuses it
    bool loaded_ = false;
    std::string damage_;      // non-empty when the file is damaged
    bool damage_reported_ = false;
    int lock_fd_ = -1;
    int held_fd_ = -1;
    FileIdentity held_;
    bool batching_ = false;  // in a batch: the file is locked and the tree ahead of the file
};

// The process's hive for a file (created on first use, kept for the process's life).
Hive& hive_for(const std::filesystem::path& file);

// The write hook of the tests.
void run_mid_write_hook();

}  // namespace win32::registry
