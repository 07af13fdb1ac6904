// Small machine-wide records under the machine root: a text file that every process reads and
// rewrites whole under an exclusive file lock (the desktop, the power and session state), and
// the liveness test that lets a record drop what belongs to processes that have ended.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "win32/types.h"

namespace win32::detail {

// The start time of a live process (clock ticks since boot), or nullopt when it has ended (a
// zombie counts as ended).
std::optional<std::uint64_t> process_start(DWORD pid);
// This process's start time.
std::uint64_t own_process_start_time();
// Whether `pid` still runs the process that started at `start` (0: any process of that id).
bool process_alive(DWORD pid, std::uint64_t start);

// One record: <root>/<folder>/<name>, locked through <root>/<folder>/<name>.lock.
struct MachineRecord {
    std::string_view folder;
    std::string_view name;
    std::size_t max_size;
};

// Reads the record's text ("" when it does not exist; nullopt when it is larger than allowed).
std::optional<std::string> read_record(const MachineRecord& record);
// Runs `change` on the record's text under the exclusive lock and stores what it leaves; the
// record is replaced whole (written beside it, then renamed), so a reader never sees half of it.
void update_record(const MachineRecord& record, const std::function<void(std::string&)>& change);

// Text fields of a record: UTF-16 text as "x" followed by four hex digits a character (never
// empty, never with a space), and back (nullopt for anything else or longer than `max_chars`).
std::string hex_text(std::u16string_view text);
std::optional<std::u16string> unhex_text(std::string_view text, std::size_t max_chars);

}  // namespace win32::detail
