// The resource table of a module: the one table through which FindResourceW finds a module's
// resources, returned by the function SOUNDRY_RESOURCE_TABLE_SYMBOL that each module exports. The build generates it (soundry_resources() in cmake/Soundry.cmake); C++
// sources add entries of their own with SOUNDRY_RESOURCE, which the linker gathers into the
// section that the table names. Only plain data: a module includes this without linking to
// the platform.
#pragma once

#include <cstdint>

namespace win32::resources {

inline constexpr std::uint32_t kTableMagic = 0x43525353;  // "SSRC"
inline constexpr std::uint32_t kTableVersion = 1;

struct Entry {
    const char16_t* type_name;  // a named type ("REGISTRY", "TYPELIB"), or null
    std::uint16_t type_id;      // a numbered type (RT_STRING is 6, ...), when type_name is null
    std::uint16_t id;           // the resource's number
    std::uint16_t language;     // LANGID, 0 for neutral
    const void* data;
    std::uint32_t size;
};

struct Table {
    std::uint32_t magic;
    std::uint32_t version;
    const Entry* entries;
    std::uint32_t count;
    const Entry* const* declared_begin;  // entries added from C++ sources
    const Entry* const* declared_end;
};

}  // namespace win32::resources

#define SOUNDRY_RESOURCE_TABLE_SYMBOL soundry_resource_table
#define SOUNDRY_RESOURCE_SECTION soundry_rsrc

#define SOUNDRY_RESOURCE_CAT2(a, b) a##b
#define SOUNDRY_RESOURCE_CAT(a, b) SOUNDRY_RESOURCE_CAT2(a, b)

// Adds a resource to this module's table from C++:
//   SOUNDRY_RESOURCE(u"TYPELIB", 1, 0x0411, &g_library_block, sizeof g_library_block);
#define SOUNDRY_RESOURCE(type_name, id, language, data, size)                                          \
    static const ::win32::resources::Entry SOUNDRY_RESOURCE_CAT(soundry_resource_entry_, __LINE__){    \
        type_name, 0, static_cast<std::uint16_t>(id), static_cast<std::uint16_t>(language), data,      \
        static_cast<std::uint32_t>(size)};                                                             \
    [[gnu::used, gnu::section("soundry_rsrc")]] static const ::win32::resources::Entry* const           \
        SOUNDRY_RESOURCE_CAT(soundry_resource_ref_, __LINE__) = &SOUNDRY_RESOURCE_CAT(soundry_resource_entry_, __LINE__)
