// Helpers of the setup tools' tests: a machine root with the stand-ins installed, fixture files,
// and runs of the tools as processes with their output captured.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "sim/machine.h"
#include "win32/test_support.h"

// Runs a program as a child process and hands back its exit code and both output streams as
// strings. ToolTest prepares the machine and a scratch folder in SetUp(), and its run() fills in
// the defaults for run_program(), which spawns the child with its output sent to files, waits, and
// reads them back with slurp(). The child gets this process's environment through environ.
extern char** environ;

namespace setup_tools {

namespace fs = std::filesystem;

struct ToolRun {
    // Stays -1 when the program could not be started or was ended by a signal; a normal exit gives
    // 0 to 255.
    int exit_code = -1;
    std::string out;
    std::string err;
};

inline std::string slurp(const fs::path& file) {
    // A file that cannot be opened reads as an empty string, with no error.
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// UTF-16LE with a byte-order mark.
inline std::string utf16_file(std::u16string_view text) {
    std::string bytes = "\xFF\xFE";
    for (char16_t c : text) {
        // Low byte first: U+20AC becomes the bytes AC 20.
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>(c >> 8);
    }
    return bytes;
}

// Runs `program` with `args` in `folder` (default: the machine root) and waits for it.
inline ToolRun run_program(const std::string& program, std::vector<std::string> args, const fs::path& folder,
                       const fs::path& scratch) {
    // Each run truncates and reuses these two files, so runs sharing a scratch folder must not
    // overlap.
    const fs::path out = scratch / "stdout", err = scratch / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not change from here until the
    // spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ToolRun run;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Returns before waitpid(), because pid is still 0 here and would stand for any child of the
    // process group.
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << program;
        return run;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = slurp(out);
    run.err = slurp(err);
    return run;
}

// A machine root set up as `soundry-sim init` sets it up.
class ToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim::init_machine();
        scratch_ = root_.path() / "scratch";
        fs::create_directories(scratch_);
    }

    const fs::path& root() const { return root_.path(); }
    const fs::path& scratch() const { return scratch_; }
    fs::path inf_folder() const { return root() / "drives" / "c" / "Windows" / "INF"; }

    ToolRun run(const std::string& program, std::vector<std::string> args, const fs::path& folder = {}) {
        return run_program(program, std::move(args), folder.empty() ? root() : folder, scratch_);
    }

private:
    win32::testing::TempMachineRoot root_;
    fs::path scratch_;
};

}  // namespace setup_tools
