#include "sim/machine.h"

#include <string>
#include <system_error>

#include "sim/packages.h"
#include "win32/machine_root.h"

namespace sim {

std::vector<std::filesystem::path> init_machine() {
    const std::filesystem::path root = win32::machine_root();
    const std::string user(win32::machine_user());
    const std::filesystem::path user_dir = root / "users" / user;
    std::vector<std::filesystem::path> folders = {
        root / "registry",
        root / "devices",
        root / "audio",
        root / "eventlog",
        root / "system" / "services",
        user_dir / "AppData" / "Local" / "Temp",
        user_dir / "AppData" / "Roaming",
        user_dir / "Documents",
        root / "drives" / "c" / "Windows",
        root / "drives" / "c" / "ProgramData",
        root / "drives" / "c" / "Program Files",
    };
    for (const auto& folder : folders) {
        std::error_code ec;
        // A folder that is already there leaves ec clear, so the set-up can be repeated; parents
        // such as "users" are made on the way.
        std::filesystem::create_directories(folder, ec);
        if (ec) throw std::filesystem::filesystem_error("cannot create the folder", folder, ec);
    }
    install_standins();
    return folders;
}

}  // namespace sim
