// The simulated machine's installed packages and the stand-in programs behind them.
//
// The package table is <root>/system/packages: one line a package, "FAMILY<TAB>APPLICATION
// <TAB>IMAGE" (UTF-8), IMAGE being the Windows path of the application's executable. A line
// that is not of that form is skipped.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct Package {
    std::u16string family;       // "VelantoCorp.VelantoMusicPlayerV3_93q8f1a2ktb8a"
    std::u16string application;  // "App"
    std::u16string image;        // Windows path of the executable
};

std::vector<Package> packages();
// The package of an application (family name and application id compared ignoring case).
std::optional<Package> find_package(std::u16string_view family, std::u16string_view application);
// Adds or replaces the entry of the package's application; false when the fields cannot be
// stored (empty, with a tab or a line break) or the table cannot be written.
bool install_package(const Package& package);

// The stand-in program of the outside components (idle processes, the launcher, the media
// player), as built beside soundry-sim.
std::filesystem::path standin_program();

// Installs the stand-ins where the machine has them: the launcher as
// C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe (that folder on the machine's Path),
// the driver-kit tool as C:\Windows\System32\devcon.exe (sim/driverstore.h)
// and the media player as its package's "App" ("MarlowVelPlayer.exe"). Kept when present.
void install_standins();

}  // namespace sim
