// Test helpers: a temporary machine root for the life of a fixture.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "win32/machine_root.h"

namespace win32::testing {

class TempMachineRoot {
public:
    TempMachineRoot() {
        std::string templ = (std::filesystem::temp_directory_path() / "soundry-test-XXXXXX").string();
        // mkdtemp writes the unique name over the six X's in place, so templ must be a writable
        // string; afterwards it holds the real path.
        if (!::mkdtemp(templ.data())) std::abort();
        path_ = templ;
        set_machine_root(path_);
    }
    ~TempMachineRoot() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(path_, ec);
    }
    // A copy would delete the same directory a second time.
    TempMachineRoot(const TempMachineRoot&) = delete;
    TempMachineRoot& operator=(const TempMachineRoot&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace win32::testing
