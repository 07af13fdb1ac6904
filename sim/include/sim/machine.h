// Setting up the simulated machine.
#pragma once

#include <filesystem>
#include <vector>

namespace sim {

// Creates the machine root's folders (registry, devices, audio, eventlog, system with its
// service table, users/<user> with its application-data and temporary folders, and drive C's
// Windows, ProgramData and Program Files folders) and installs the stand-ins with the media
// player's package (sim/packages.h). State already there is kept. Returns the folders it made
// sure of.
std::vector<std::filesystem::path> init_machine();

}  // namespace sim
