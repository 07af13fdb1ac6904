// Internal: the registry's key tree in memory and the hive file format of earlier builds (one
// file holding the whole tree). The store converts such a file once; the benchmarks time it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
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

}  // namespace win32::registry
