// The relay table: what the bridge does with each control code the app sends.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

enum class RelayKind {
    Set,            // payload in, no output; reply "bin" = UInt32 0
    Read,           // no input, output bytes; reply "bin" = those bytes
    ReadWithInput,  // payload in, output bytes; reply "bin" = those bytes
    TextRead,       // no input, 520-byte output; reply "WCHAR" = its text
    TextReadWithInput,
    NoCall,         // empty reply
    Exit,           // the bridge's own exit request
    NotRelayed,     // reply "bin" = UInt32 1
};

struct RelayEntry {
    DWORD code;
    RelayKind kind;
    std::uint32_t output;  // output bytes of the driver call (0 when there is none)
};

// Every relayed code (76 entries, ascending). A code not listed is not relayed.
std::span<const RelayEntry> RelayTable();
// The entry of a code; a code outside the table gives kind NotRelayed.
RelayEntry FindRelay(DWORD code);

// The control code of a "request" value's text form: unsigned decimal digits that fit 32 bits.
std::optional<DWORD> ParseRequestCode(std::u16string_view text);
