// The machine's driver store: the driver packages published as C:\Windows\INF\oem<N>.inf.
//
// Publishing copies an INF file (at most 16 MiB) as the lowest free oem<N>.inf, writes its
// precompiled companion oem<N>.PNF beside it and enters the package in the store's table,
// <root>/system/driverstore (one line a package: "oem<N>.inf<TAB>original name<TAB>0|1", the
// last field telling whether the package is in use, which makes its deletion fail). Deleting
// removes the INF, the PNF and the table line, and only ever touches the INF folder of the
// machine root.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct DriverPackage {
    std::string published;  // "oem3.inf"
    std::string original;   // "relay.inf"
    bool locked = false;
};

// The host folder of C:\Windows\INF (created on first use).
std::filesystem::path inf_folder();

// Whether `name` is a published name, "oem<digits>.inf" (ignoring case), and nothing else (no
// folder, drive or "..").
bool is_published_name(std::string_view name);

// Publishes a copy of `file`; the published name, or nullopt with `error` set to what went
// wrong (missing or unreadable file, larger than 16 MiB, the store cannot be written).
std::optional<std::string> publish_driver_package(const std::filesystem::path& file, std::string& error);

// The published packages, by number.
std::vector<DriverPackage> driver_packages();

enum class DeleteResult { deleted, not_published, locked, bad_name, failed };

// Marks a package in use (or not); false when it is not published.
bool lock_driver_package(std::string_view name, bool locked = true);

// Deletes a published package (INF, PNF and table line).
DeleteResult delete_driver_package(std::string_view name);

}  // namespace sim
