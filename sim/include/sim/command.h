// The subcommands of soundry-sim. Each one lives in a file of its own under
// sim/src/commands and registers itself there:
//
//   SOUNDRY_SIM_COMMAND(power, {"power", "suspend, resume and display state",
//                               "usage: soundry-sim power suspend|resume|display on|off\n...",
//                               &run_power});
//
// `run` gets the arguments after the command's name and returns the exit code: 0 success,
// 1 failure, 2 a usage error (sim::kUsageError).
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

inline constexpr int kUsageError = 2;

using Arguments = std::vector<std::string>;

struct Command {
    std::string_view name;
    std::string_view summary;  // one line for the command list
    std::string_view help;     // the full text for `soundry-sim help NAME`
    int (*run)(const Arguments& args, std::ostream& out, std::ostream& err);
};

// Adds a command; a second command of the same name is refused (false).
bool register_command(const Command& command);

// The command of that name, or null.
const Command* find_command(std::string_view name);

// Every command, by name.
std::vector<const Command*> all_commands();

// Runs a whole command line: [--root DIR] COMMAND ARGS..., or help [COMMAND].
int run_command_line(const Arguments& args, std::ostream& out, std::ostream& err);

}  // namespace sim

#define SOUNDRY_SIM_COMMAND(id, ...) \
    [[maybe_unused]] static const bool soundry_sim_command_##id = ::sim::register_command(::sim::Command __VA_ARGS__)
