/*
 * Turns a registry key tree into one checksummed byte buffer and back, and looks up keys and
 * values in such a tree. serialize() measures the tree, fills the payload through Writer and
 * writes the header last, because the header holds the payload's size and CRC. parse() goes the
 * other way: header, size, payload CRC, then change records and keys through Reader, and it
 * replaces the caller's tree once everything has been accepted. Lookups compare upper-case names
 * exactly and need subkeys sorted by them, an order that read_key() checks while loading.
 */
#include "registry_hive_format.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "win32/error.h"
#include "win32/registry.h"
#include "win32/unicode.h"

namespace win32::registry {

// --- Tree --------------------------------------------------------------------------------------

Value* Key::find_value(std::u16string_view upper_name) {
    // A linear scan, because values stay in creation order. The result points into the vector, so
    // adding or removing values can invalidate it.
    for (auto& v : values)
        if (v.upper == upper_name) return &v;
    return nullptr;
}

const Value* Key::find_value(std::u16string_view upper_name) const {
    // Casting const away is valid as long as the other overload changes nothing.
    return const_cast<Key*>(this)->find_value(upper_name);
}

std::size_t Key::lower_bound(std::u16string_view upper_name) const {
    // Binary search by UTF-16 code units, which works only while `subkeys` stays sorted by
    // `upper`. With subkeys A and C, B gives 1, the place to insert it, and D gives 2, the size.
    auto it = std::lower_bound(subkeys.begin(), subkeys.end(), upper_name,
                               [](const std::unique_ptr<Key>& k, std::u16string_view n) {
                                   return std::u16string_view(k->upper) < n;
                               });
    return static_cast<std::size_t>(it - subkeys.begin());
}

Key* Key::find_subkey(std::u16string_view upper_name) {
    const std::size_t i = lower_bound(upper_name);
    // The bound may be the end or the next greater name, so the index is tested before the names
    // are compared.
    return i < subkeys.size() && subkeys[i]->upper == upper_name ? subkeys[i].get() : nullptr;
}

const Key* Key::find_subkey(std::u16string_view upper_name) const {
    return const_cast<Key*>(this)->find_subkey(upper_name);
}

std::u16string join(const Path& path) {
    std::u16string out;
    for (const auto& c : path) {
        // The separator goes in front of a component once there is text: A and B give A\B, and an
        // empty path gives an empty string.
        if (!out.empty()) out += u'\\';
        out += c;
    }
    return out;
}

Key* find_key(Key& root, const Path& path) {
    Key* k = &root;
    // Components must already be in upper case. An empty path skips the loop and yields the root
    // itself.
    for (const auto& c : path) {
        k = k->find_subkey(c);
        if (!k) return nullptr;
    }
    return k;
}

const Key* find_key(const Key& root, const Path& path) {
    return find_key(const_cast<Key&>(root), path);
}

// --- CRC-32 (IEEE 802.3, reflected) -----------------------------------------------------------

namespace {

// Slice-by-8 tables: table[k][b] is the CRC of byte b followed by k zero bytes.
using CrcTables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr CrcTables make_crc_tables() {
    CrcTables t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        // The register is reflected, so bits leave at the low end. For i = 128, seven shifts bring
        // the bit down to 1 and the eighth gives 0xEDB88320.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][i] = c;
    }
    // Row k pushes one more zero byte through row k - 1, so the rows have to be built in ascending
    // order, after row 0 is complete.
    for (std::size_t k = 1; k < 8; ++k)
        for (std::uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}

constexpr CrcTables kCrcTables = make_crc_tables();

// The CRC register after `size` more bytes, eight at a time.
std::uint32_t crc32_tables(std::uint32_t c, const BYTE* data, std::size_t size) {
    const auto& t = kCrcTables;
    for (; size >= 8; data += 8, size -= 8) {
        // Assembled byte by byte, so the result depends neither on the host's byte order nor on
        // the alignment of `data`. The first byte still has seven behind it and therefore uses
        // t[7]; the last uses t[0].
        const std::uint32_t lo = c ^ (static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
                                      static_cast<std::uint32_t>(data[2]) << 16 |
                                      static_cast<std::uint32_t>(data[3]) << 24);
        c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
            t[3][data[4]] ^ t[2][data[5]] ^ t[1][data[6]] ^ t[0][data[7]];
    }
    // The remaining 0 to 7 bytes, or the whole input when it is shorter than 8.
    for (; size > 0; ++data, --size) c = t[0][(c ^ *data) & 0xFF] ^ (c >> 8);
    return c;
}

#if defined(__x86_64__)
// Folds 16-byte blocks with carry-less multiplication (four lanes of 64 bytes, then one lane)
// down to one block, which the tables then reduce. Takes the register and at least 64 bytes;
// consumes the whole 16-byte blocks and returns the register after them.
__attribute__((target("pclmul,sse2"))) inline __m128i crc_load(const BYTE* p) {
    // An unaligned load, because callers pass pointers at arbitrary offsets.
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The block `x` moved forward by the distance of `k` and added to the block there.
__attribute__((target("pclmul,sse2"))) inline __m128i crc_fold(__m128i x, __m128i next, __m128i k) {
    // 0x00 multiplies the two low halves and 0x11 the two high halves. The halves lie 64 bits
    // apart, so each needs its own constant in `k`.
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// `data` and `size` are references: on return they describe the 0 to 15 bytes left over, which the
// caller must still run through the tables.
__attribute__((target("pclmul,sse2"))) std::uint32_t crc32_folded(std::uint32_t c, const BYTE*& data,
                                                                    std::size_t& size) {
    // _mm_set_epi64x takes the high half first, so the second number is the one that multiplies a
    // block's low half.
    const __m128i far = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);   // 512-bit distance
    const __m128i near = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);  // 128-bit distance
    const auto load = crc_load;
    const auto fold = crc_fold;
    // The incoming register is added to the first four bytes, just as the table loop does with
    // `lo`.
    __m128i x0 = _mm_xor_si128(load(data), _mm_cvtsi32_si128(static_cast<int>(c)));
    __m128i x1 = load(data + 16), x2 = load(data + 32), x3 = load(data + 48);
    data += 64;
    size -= 64;
    // Each lane jumps 64 bytes per round. Of 250 bytes, 64 are loaded above, two rounds take 128,
    // the 16-byte loop below takes 48, and 10 remain.
    for (; size >= 64; data += 64, size -= 64) {
        x0 = fold(x0, load(data), far);
        x1 = fold(x1, load(data + 16), far);
        x2 = fold(x2, load(data + 32), far);
        x3 = fold(x3, load(data + 48), far);
    }
    // The lanes hold neighbouring blocks, so each is folded 16 bytes forward into the next, in
    // this order, until x3 stands for all of them.
    x1 = fold(x0, x1, near);
    x2 = fold(x1, x2, near);
    x3 = fold(x2, x3, near);
    for (; size >= 16; data += 16, size -= 16) x3 = fold(x3, load(data), near);
    alignas(16) BYTE rest[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(rest), x3);
    // Starts from 0 because the register already went into x0; passing it again would count it
    // twice.
    return crc32_tables(0, rest, sizeof rest);
}

bool has_clmul() {
    // A local static, so the processor is queried once, and its initialization is thread-safe.
    static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
    return has;
}
#endif

}  // namespace

std::uint32_t crc32(const BYTE* data, std::size_t size) {
    std::uint32_t c = 0xFFFFFFFFu;
#if defined(__x86_64__)
    // The folding code loads four blocks unconditionally, hence the minimum of 64 bytes. It
    // advances `data` and `size`, so the call below handles just the rest.
    if (size >= 64 && has_clmul()) c = crc32_folded(c, data, size);
#endif
    // Empty input leaves the register at its starting value, so the CRC of no bytes is 0.
    return crc32_tables(c, data, size) ^ 0xFFFFFFFFu;
}

// --- File format -------------------------------------------------------------------------------
//
// Header (64 bytes): magic "SNDRYREG", u32 version (1), u32 header size (64), u64 nonce,
// u64 generation, u64 next key id, u64 payload size, u32 payload CRC, 8 reserved zero bytes,
// u32 CRC of the header's first 60 bytes.
// Payload: u64 first logged generation, u32 record count, records (u64 generation, u8 kind,
// u32 path length, path), then the root key. Key: u64 id, u64 last-write time, u32 name length,
// name, u32 value count, values (u32 name length, name, u32 type, u32 data size, data),
// u32 subkey count, subkeys. Lengths of texts count UTF-16 units.

namespace {

// Spelled as single characters because a string literal would add a terminating null and no longer
// fit in 8 bytes.
constexpr char kMagic[8] = {'S', 'N', 'D', 'R', 'Y', 'R', 'E', 'G'};
constexpr std::uint32_t kVersion = 1;

// When true, integers and UTF-16 text have the same layout in memory as in the file and can be
// copied whole.
constexpr bool kLittleEndian = std::endian::native == std::endian::little;

// Bytes of a text in the file: its length and its UTF-16 units.
std::size_t text_size(std::u16string_view s) { return 4 + 2 * s.size(); }

// Must count exactly what Writer::key() writes, field for field. A key with no name, values or
// subkeys takes 8 + 8 + 4 + 4 + 4 = 28 bytes, the minimum read_key() relies on.
std::size_t key_size(const Key& k) {
    std::size_t n = 8 + 8 + text_size(k.name) + 4;
    for (const auto& v : k.values) n += text_size(v.name) + 4 + 4 + v.data.size();
    n += 4;
    for (const auto& s : k.subkeys) n += key_size(*s);
    return n;
}

std::size_t payload_size(const Tree& tree) {
    std::size_t n = 8 + 4;
    // A record with an empty path takes 8 + 1 + 4 = 13 bytes, the divisor parse() uses to bound
    // the record count.
    for (const auto& rec : tree.log) n += 8 + 1 + text_size(rec.path);
    return n + key_size(tree.root);
}

// Writes into a buffer sized beforehand by payload_size().
class Writer {
public:
    // No method checks for room, so the buffer must be large enough and must not be reallocated
    // while the writer is in use.
    explicit Writer(BYTE* at) : p_(at) {}
    BYTE* position() const { return p_; }

    void u8(std::uint8_t v) { *p_++ = v; }
    void u32(std::uint32_t v) {
        if constexpr (kLittleEndian) {
            // memcpy rather than a pointer cast, because single-byte fields and odd-sized data
            // leave `p_` unaligned.
            std::memcpy(p_, &v, 4);
        } else {
            for (int i = 0; i < 4; ++i) p_[i] = static_cast<BYTE>(v >> (8 * i));
        }
        p_ += 4;
    }
    void u64(std::uint64_t v) {
        if constexpr (kLittleEndian) {
            std::memcpy(p_, &v, 8);
        } else {
            for (int i = 0; i < 8; ++i) p_[i] = static_cast<BYTE>(v >> (8 * i));
        }
        p_ += 8;
    }
    void text(std::u16string_view s) {
        // The prefix counts units while the position moves two bytes per unit: the text AB becomes
        // 02 00 00 00 41 00 42 00.
        u32(static_cast<std::uint32_t>(s.size()));
        if constexpr (kLittleEndian) {
            if (!s.empty()) std::memcpy(p_, s.data(), 2 * s.size());
            p_ += 2 * s.size();
        } else {
            for (char16_t c : s) {
                *p_++ = static_cast<BYTE>(c & 0xFF);
                *p_++ = static_cast<BYTE>(c >> 8);
            }
        }
    }
    void bytes(const std::vector<BYTE>& b) {
        u32(static_cast<std::uint32_t>(b.size()));
        // An empty vector may return a null data(), which memcpy must not be given even for zero
        // bytes.
        if (!b.empty()) std::memcpy(p_, b.data(), b.size());
        p_ += b.size();
    }
    // The field order is the file format: a change here needs the same change in key_size() and
    // read_key().
    void key(const Key& k) {
        u64(k.id);
        u64(k.last_write);
        text(k.name);
        u32(static_cast<std::uint32_t>(k.values.size()));
        for (const auto& v : k.values) {
            text(v.name);
            u32(v.type);
            bytes(v.data);
        }
        u32(static_cast<std::uint32_t>(k.subkeys.size()));
        for (const auto& s : k.subkeys) key(*s);
    }

private:
    BYTE* p_;
};

std::uint32_t get_u32(const BYTE* p) {
    // Widened before shifting, because a BYTE promotes to signed int and a high byte shifted by 24
    // could overflow it.
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint64_t get_u64(const BYTE* p) {
    return static_cast<std::uint64_t>(get_u32(p)) | static_cast<std::uint64_t>(get_u32(p + 4)) << 32;
}
void put_u32(BYTE* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}
void put_u64(BYTE* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}

// Bounds-checked reader of the payload; the first failure sticks.
class Reader {
public:
    // Keeps bare pointers, so the data must outlive the reader.
    Reader(const BYTE* data, std::size_t size) : p_(data), end_(data + size) {}
    std::string error;
    bool failed() const { return !error.empty(); }
    bool at_end() const { return p_ == end_; }
    std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }

    void fail(std::string what) {
        if (error.empty()) error = std::move(what);
    }
    bool need(std::size_t n, const char* what) {
        // After a failure, reads return zero or empty and do not move, so callers can read several
        // fields and then test failed() once.
        if (failed()) return false;
        // Compares sizes instead of advancing the pointer first, so a huge `n` cannot push it past
        // the end.
        if (left() < n) {
            fail(std::string("truncated ") + what);
            return false;
        }
        return true;
    }
    std::uint8_t u8(const char* what) {
        if (!need(1, what)) return 0;
        return *p_++;
    }
    std::uint32_t u32(const char* what) {
        if (!need(4, what)) return 0;
        const auto v = get_u32(p_);
        p_ += 4;
        return v;
    }
    std::uint64_t u64(const char* what) {
        if (!need(8, what)) return 0;
        const auto v = get_u64(p_);
        p_ += 8;
        return v;
    }
    std::u16string text(const char* what, std::size_t max_units) {
        const std::uint32_t n = u32(what);
        if (failed()) return {};
        if (n > max_units) {
            fail(std::string(what) + " too long");
            return {};
        }
        // Checked before the string is allocated, so a false length cannot demand more memory than
        // the input justifies.
        if (!need(std::size_t(n) * 2, what)) return {};
        std::u16string s(n, u'\0');
        if constexpr (kLittleEndian) {
            if (n) std::memcpy(s.data(), p_, std::size_t(n) * 2);
        } else {
            for (std::uint32_t i = 0; i < n; ++i)
                s[i] = static_cast<char16_t>(p_[2 * i] | (p_[2 * i + 1] << 8));
        }
        p_ += std::size_t(n) * 2;
        return s;
    }
    std::vector<BYTE> bytes(const char* what) {
        const std::uint32_t n = u32(what);
        // Also covers a failed length read, since need() refuses even zero bytes once an error is
        // set.
        if (!need(n, what)) return {};
        // Sized, then copied with memcpy: AddressSanitizer copies a range construction byte by byte.
        std::vector<BYTE> b(n);
        if (n) std::memcpy(b.data(), p_, n);
        p_ += n;
        return b;
    }

private:
    const BYTE* p_;
    const BYTE* end_;
};

// One unit more than the longest name leaves room for the separator: 256 * 512 = 131072 units.
constexpr std::size_t kMaxPath = (kMaxKeyName + 1) * kMaxDepth;

// Whether two values share a name (in n log n: keys of effect settings hold hundreds).
bool has_duplicate_name(const std::vector<Value>& values) {
    std::vector<std::u16string_view> names;
    names.reserve(values.size());
    for (const auto& v : values) names.push_back(v.upper);
    // Sorting puts equal names side by side, so comparing neighbours is enough. The upper-case
    // forms are compared, so names that differ only in case count as duplicates.
    std::sort(names.begin(), names.end());
    return std::adjacent_find(names.begin(), names.end()) != names.end();
}

bool read_key(Reader& r, Key& k, std::size_t depth, std::uint64_t next_id) {
    // The root is at depth 0, so depth 512 still passes and 513 fails. This also bounds the
    // recursion.
    if (depth > kMaxDepth) {
        r.fail("keys nested too deeply");
        return false;
    }
    k.id = r.u64("key id");
    k.last_write = r.u64("key time");
    k.name = r.text("key name", kMaxKeyName);
    if (r.failed()) return false;
    // Ids must lie below the tree's next id: with next_id 2, the only id accepted is 1.
    if (k.id == 0 || k.id >= next_id) {
        r.fail("key id out of range");
        return false;
    }
    // The upper-case form is not stored in the file; the parent's order check and later lookups
    // depend on it being set here.
    k.upper = to_upper(k.name);
    const std::uint32_t nvalues = r.u32("value count");
    // Each value takes at least 12 bytes, each key at least 28.
    if (r.failed() || nvalues > r.left() / 12) {
        r.fail("value count out of range");
        return false;
    }
    // The count was checked against the bytes left, so this cannot reserve wildly: with 120 bytes
    // left, at most 10 values get here.
    k.values.reserve(nvalues);
    for (std::uint32_t i = 0; i < nvalues; ++i) {
        Value v;
        v.name = r.text("value name", kMaxValueName);
        v.type = r.u32("value type");
        v.data = r.bytes("value data");
        if (r.failed()) return false;
        v.upper = to_upper(v.name);
        k.values.push_back(std::move(v));
    }
    if (has_duplicate_name(k.values)) {
        r.fail("duplicate value name");
        return false;
    }
    const std::uint32_t nsub = r.u32("subkey count");
    if (r.failed() || nsub > r.left() / 28) {
        r.fail("subkey count out of range");
        return false;
    }
    k.subkeys.reserve(nsub);
    for (std::uint32_t i = 0; i < nsub; ++i) {
        auto sub = std::make_unique<Key>();
        if (!read_key(r, *sub, depth + 1, next_id)) return false;
        // The strict comparison rejects equal upper-case names as well as wrong order, since
        // lower_bound() needs the sorting. The root never passes through here, so its name may be
        // empty.
        if (sub->name.empty() || (!k.subkeys.empty() && !(k.subkeys.back()->upper < sub->upper))) {
            r.fail("subkeys out of order");
            return false;
        }
        k.subkeys.push_back(std::move(sub));
    }
    return true;
}

}  // namespace

void serialize(const Tree& tree, std::vector<BYTE>& out) {
    // resize() keeps the vector's capacity, so repeated calls with the same buffer can avoid new
    // allocations.
    out.resize(kHeaderSize + payload_size(tree));
    Writer w(out.data() + kHeaderSize);
    w.u64(tree.log_first);
    w.u32(static_cast<std::uint32_t>(tree.log.size()));
    for (const auto& rec : tree.log) {
        w.u64(rec.generation);
        w.u8(static_cast<std::uint8_t>(rec.kind));
        w.text(rec.path);
    }
    w.key(tree.root);
    if (w.position() != out.data() + out.size()) std::abort();  // payload_size() and Writer disagree

    BYTE* h = out.data();
    std::memcpy(h, kMagic, 8);
    put_u32(h + 8, kVersion);
    put_u32(h + 12, static_cast<std::uint32_t>(kHeaderSize));
    put_u64(h + 16, tree.nonce);
    put_u64(h + 24, tree.generation);
    put_u64(h + 32, tree.next_id);
    put_u64(h + 40, out.size() - kHeaderSize);
    put_u32(h + 48, crc32(h + kHeaderSize, out.size() - kHeaderSize));
    // Cleared explicitly because a reused buffer can hold old bytes here, and the header CRC
    // covers them.
    std::memset(h + 52, 0, 8);
    // Comes last: it covers bytes 0 to 59, including the payload CRC stored just above.
    put_u32(h + 60, crc32(h, 60));
}

std::vector<BYTE> serialize(const Tree& tree) {
    std::vector<BYTE> out;
    serialize(tree, out);
    return out;
}

std::string parse_header(const BYTE* data, std::size_t size, Header& out) {
    // The fixed offsets read below all lie within these 64 bytes.
    if (size < kHeaderSize) return "file shorter than its header";
    if (std::memcmp(data, kMagic, 8) != 0) return "not a hive file (bad magic)";
    // Tested before the version and header size, so a damaged field is reported as damage rather
    // than as an unsupported format. `out` is filled only after all checks have passed.
    if (get_u32(data + 60) != crc32(data, 60)) return "header checksum mismatch";
    if (get_u32(data + 8) != kVersion) return "unsupported format version";
    if (get_u32(data + 12) != kHeaderSize) return "unexpected header size";
    out.nonce = get_u64(data + 16);
    out.generation = get_u64(data + 24);
    out.next_id = get_u64(data + 32);
    out.payload_size = get_u64(data + 40);
    out.payload_crc = get_u32(data + 48);
    return {};
}

ParseResult parse(const BYTE* data, std::size_t size, Tree& out) {
    ParseResult result;
    Header h;
    if (auto e = parse_header(data, size, h); !e.empty()) {
        result.error = e;
        return result;
    }
    // parse_header() has already refused anything shorter than a header, so the subtraction cannot
    // wrap. A 100-byte file must state a payload of 36.
    if (h.payload_size != size - kHeaderSize) {
        result.error = "file size does not match its header (truncated or extended)";
        return result;
    }
    if (crc32(data + kHeaderSize, size - kHeaderSize) != h.payload_crc) {
        result.error = "payload checksum mismatch";
        return result;
    }
    // Built separately, so a failure further down leaves the caller's `out` as it was.
    Tree tree;
    tree.nonce = h.nonce;
    tree.generation = h.generation;
    tree.next_id = h.next_id;
    Reader r(data + kHeaderSize, size - kHeaderSize);
    tree.log_first = r.u64("change log");
    const std::uint32_t nrec = r.u32("change log");
    if (!r.failed() && nrec > r.left() / 13) r.fail("change log count out of range");
    if (!r.failed()) tree.log.reserve(nrec);
    for (std::uint32_t i = 0; i < nrec && !r.failed(); ++i) {
        ChangeRecord rec;
        rec.generation = r.u64("change record");
        const auto kind = r.u8("change record");
        rec.path = r.text("change record path", kMaxPath);
        // If the record was cut short, `kind` may be 0 and this fires too, but fail() keeps the
        // earlier message. The odd record is dropped with the local tree.
        if (kind < 1 || kind > 3) r.fail("unknown change record kind");
        rec.kind = static_cast<Change>(kind);
        tree.log.push_back(std::move(rec));
    }
    if (!r.failed()) {
        // The return value can be ignored because read_key() also records its failures in `r`,
        // which is tested next.
        read_key(r, tree.root, 0, tree.next_id);
        if (!r.failed() && tree.root.id != 1) r.fail("root key id is not 1");
        // The tree must use up the payload exactly; leftover bytes mean the counts and the content
        // disagree.
        if (!r.failed() && !r.at_end()) r.fail("trailing bytes after the key tree");
    }
    if (r.failed()) {
        result.error = r.error;
        return result;
    }
    out = std::move(tree);
    result.ok = true;
    return result;
}

}  // namespace win32::registry
