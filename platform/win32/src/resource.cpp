// Resources of a module: the entries of its exported table (win32/resource_table.h).
#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "module_internal.h"
#include "win32/error.h"
#include "win32/fault.h"
#include "win32/module.h"
#include "win32/resource_table.h"
#include "win32/unicode.h"

namespace win32 {
namespace {

using resources::Entry;
using resources::Table;

// Two steps are needed because # does not expand its argument: the outer macro first replaces
// SOUNDRY_RESOURCE_TABLE_SYMBOL by its definition, and the inner one quotes the result.
#define SOUNDRY_STRINGIFY2(x) #x
#define SOUNDRY_STRINGIFY(x) SOUNDRY_STRINGIFY2(x)

// The module's table; null with the last error set when it has none or names no module.
const Table* table_of(HMODULE module) {
    const auto symbol = module_symbol(module, SOUNDRY_STRINGIFY(SOUNDRY_RESOURCE_TABLE_SYMBOL));
    // An empty result means the handle names no module; a result holding null means a module
    // without the export, which falls through to the missing-table error below.
    if (!symbol) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    using Get = const Table* (*)();
    const Table* table = *symbol ? reinterpret_cast<Get>(*symbol)() : nullptr;
    // Magic and version are compared before any other field is used, since the rest of the table
    // is read by the layout they stand for.
    if (!table || table->magic != resources::kTableMagic || table->version != resources::kTableVersion) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    return table;
}

// Visits the counted array first, then the range of declared pointers, skipping null slots there.
// `visit` returns false to stop the whole walk. find() relies on this order when it falls back to
// the first language.
template <class Visit>
void for_each_entry(const Table& table, Visit visit) {
    for (std::uint32_t i = 0; i < table.count; ++i)
        if (!visit(table.entries[i])) return;
    if (table.declared_begin && table.declared_end)
        for (const Entry* const* p = table.declared_begin; p < table.declared_end; ++p)
            if (*p && !visit(**p)) return;
}

// A type or name: a number, or a text (a type name; "#n" is the number n).
struct Key {
    std::optional<WORD> number;
    std::u16string_view text;
};

std::optional<Key> parse_key(LPCWSTR value) {
    if (!value) return std::nullopt;
    // This test has to come before the text is read: a small number passed as a pointer must not
    // be dereferenced.
    if (IS_INTRESOURCE(value)) return Key{static_cast<WORD>(reinterpret_cast<ULONG_PTR>(value)), {}};
    const std::u16string_view text = wide_view(value);
    if (text.empty()) return std::nullopt;
    if (text[0] == u'#') {
        unsigned n = 0;
        // One to five digits after the '#', so n stays at or below 99999 and cannot overflow
        // before the range check: "#65535" gives 65535, "#65536" is refused.
        if (text.size() < 2 || text.size() > 6) return std::nullopt;
        for (char16_t c : text.substr(1)) {
            if (c < u'0' || c > u'9') return std::nullopt;
            n = n * 10 + (c - u'0');
        }
        if (n > 0xFFFF) return std::nullopt;
        return Key{static_cast<WORD>(n), {}};
    }
    return Key{std::nullopt, text};
}

// A numeric type matches only entries without a type name, so an entry that has a name is never
// found through its type_id.
bool type_matches(const Entry& entry, const Key& type) {
    if (type.number) return !entry.type_name && entry.type_id == *type.number;
    return entry.type_name && equals_ignore_case(wide_view(entry.type_name), type.text);
}

// Compares addresses only, so a handle can be looked up without reading what it points to.
bool owns(const Table& table, const Entry* wanted) {
    bool found = false;
    for_each_entry(table, [&](const Entry& entry) {
        found = &entry == wanted;
        return !found;
    });
    return found;
}

// An HRSRC is the address of an Entry in the module's table. It is returned for use only after the
// walk has found it in the table of this very module.
const Entry* entry_of(HMODULE module, HRSRC resource) {
    const Table* table = table_of(module);
    if (!table) return nullptr;
    const auto* entry = reinterpret_cast<const Entry*>(resource);
    if (!entry || !owns(*table, entry)) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    return entry;
}

// The resource in `language`, else in the first language the module has it in.
HRSRC find(HMODULE module, LPCWSTR type_text, LPCWSTR name_text, WORD language) {
    const Table* table = table_of(module);
    if (!table) return nullptr;
    const auto type = parse_key(type_text);
    const auto name = parse_key(name_text);
    if (!type) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return nullptr;
    }
    if (!name || !name->number) {  // resources are numbered
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    const Entry* first = nullptr;
    const Entry* exact = nullptr;
    bool type_seen = false;
    // The walk ends early only on an exact language match. type_seen is set before the id is
    // compared, so a known type with an unknown id reports a missing name, not a missing type.
    for_each_entry(*table, [&](const Entry& entry) {
        if (!type_matches(entry, *type)) return true;
        type_seen = true;
        if (entry.id != *name->number) return true;
        if (!first) first = &entry;
        if (entry.language == language) exact = &entry;
        return !exact;
    });
    const Entry* chosen = exact ? exact : first;
    if (!chosen) {
        SetLastError(type_seen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<HRSRC>(const_cast<Entry*>(chosen));
}

}  // namespace
}  // namespace win32

namespace w = win32;

HRSRC WINAPI FindResourceExW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, WORD wLanguage) {
    if (auto e = w::fault::check("FindResourceExW")) {
        SetLastError(*e);
        return nullptr;
    }
    return w::find(hModule, lpType, lpName, wLanguage);
}

HRSRC WINAPI FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType) {
    // The name and type parameters are in the opposite order in the two functions.
    return FindResourceExW(hModule, lpType, lpName, MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL));
}

HGLOBAL WINAPI LoadResource(HMODULE hModule, HRSRC hResInfo) {
    const w::resources::Entry* entry = w::entry_of(hModule, hResInfo);
    // The handle is the data pointer itself, which is why LockResource can return it unchanged and
    // FreeResource has nothing to release.
    return entry ? const_cast<void*>(entry->data) : nullptr;
}

LPVOID WINAPI LockResource(HGLOBAL hResData) { return hResData; }

DWORD WINAPI SizeofResource(HMODULE hModule, HRSRC hResInfo) {
    const w::resources::Entry* entry = w::entry_of(hModule, hResInfo);
    return entry ? entry->size : 0;
}

BOOL WINAPI FreeResource(HGLOBAL) { return FALSE; }

// Returns the number of UTF-16 units, without the terminator, or 0 on failure. String 37, for
// example, is in block 37 / 16 + 1 = 3, at position 37 & 15 = 5, so five strings are stepped over.
int WINAPI LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax) {
    if (!lpBuffer || cchBufferMax < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Strings are kept in blocks of sixteen, block n holding strings 16 (n - 1) to 16 n - 1,
    // each a 16-bit length and that many UTF-16 units.
    HRSRC block = FindResourceW(hInstance, MAKEINTRESOURCEW((uID >> 4) + 1), RT_STRING);
    if (!block) return 0;
    const auto* bytes = static_cast<const BYTE*>(LockResource(LoadResource(hInstance, block)));
    const DWORD size = SizeofResource(hInstance, block);
    DWORD at = 0;
    WORD length = 0;
    for (UINT i = 0; i <= (uID & 15); ++i) {
        // A skipped length may carry `at` past the end, so that is tested first; the unsigned
        // subtraction would otherwise wrap.
        if (at > size || size - at < sizeof length) {
            SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
            return 0;
        }
        std::memcpy(&length, bytes + at, sizeof length);
        at += sizeof length;
        // The wanted string's own text is not skipped, so the loop leaves `at` at its first unit.
        if (i < (uID & 15)) at += length * 2u;
    }
    if (size - at < length * 2u) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return 0;
    }
    // A block has a slot for each of its sixteen numbers; a length of zero is treated as a string
    // that does not exist.
    if (length == 0) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    const auto* text = reinterpret_cast<const WCHAR*>(bytes + at);
    // With a size of 0 the buffer receives a pointer to the text inside the module, so it must
    // have room for a pointer. No terminator is added there; the caller has to use the returned
    // length.
    if (cchBufferMax == 0) {
        const WCHAR* in_module = text;
        std::memcpy(lpBuffer, &in_module, sizeof in_module);
        return length;
    }
    // One unit is kept for the terminator: a string of 10 units with a buffer of 5 is cut to 4,
    // and 4 is returned.
    const int copied = std::min<int>(length, cchBufferMax - 1);
    std::memcpy(lpBuffer, text, copied * sizeof(WCHAR));
    lpBuffer[copied] = 0;
    return copied;
}
