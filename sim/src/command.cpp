/*
 * Keeps the table of subcommands and turns a command line into a call of one of them. Command
 * files add their entries during static initialisation; run_command_line then takes off an
 * optional --root, answers help itself, and otherwise looks up the first word and passes the rest
 * to that command's run function. Lookups and listings hand out pointers into the table's own
 * storage, so they hold only until another command is registered.
 */
#include "sim/command.h"

#include <algorithm>
#include <ostream>

#include "win32/machine_root.h"

namespace sim {
namespace {

// A function-local static is built on the first call, so a command file can register whatever
// order the static initialisers of the files run in.
std::vector<Command>& registry() {
    static std::vector<Command> commands;  // filled by static initialisers of the command files
    return commands;
}

void print_overview(std::ostream& out) {
    out << "usage: soundry-sim [--root DIR] COMMAND [ARGS...]\n"
           "       soundry-sim help [COMMAND]\n\n"
           "Sets up and drives the simulated notebook kept in the machine root\n"
           "(--root DIR, else $SOUNDRY_ROOT, else ~/.local/state/soundry).\n\n"
           "commands:\n";
    // Starts at the length of "help", so the unsigned width - 4 below cannot wrap. With a longest
    // name of 7 letters, help is followed by 7 - 4 + 2 = 5 spaces.
    std::size_t width = 4;
    for (const Command* c : all_commands()) width = std::max(width, c->name.size());
    out << "  " << std::string("help") << std::string(width - 4 + 2, ' ') << "this text, or a command's own\n";
    for (const Command* c : all_commands())
        out << "  " << c->name << std::string(width - c->name.size() + 2, ' ') << c->summary << '\n';
}

}  // namespace

bool register_command(const Command& command) {
    // "help" is reserved because run_command_line answers it before any lookup. Refusing an entry
    // without a run function lets the dispatch call run unchecked.
    if (find_command(command.name) || command.name == "help" || !command.run) return false;
    registry().push_back(command);
    return true;
}

const Command* find_command(std::string_view name) {
    for (const Command& c : registry())
        if (c.name == name) return &c;
    return nullptr;
}

std::vector<const Command*> all_commands() {
    std::vector<const Command*> list;
    for (const Command& c : registry()) list.push_back(&c);
    // Registration order follows static initialisation across files, which is not fixed, so the
    // list is sorted by name.
    std::sort(list.begin(), list.end(), [](const Command* a, const Command* b) { return a->name < b->name; });
    return list;
}

int run_command_line(const Arguments& args_in, std::ostream& out, std::ostream& err) {
    Arguments args = args_in;
    if (args.size() >= 1 && args[0] == "--root") {
        if (args.size() < 2 || args[1].empty()) {
            err << "soundry-sim: --root needs a folder\n";
            return kUsageError;
        }
        // Made absolute now, so a later change of the working directory cannot move the root.
        win32::set_machine_root(std::filesystem::absolute(args[1]));
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) {
        print_overview(err);
        return kUsageError;
    }
    if (args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
        if (args.size() < 2) {
            print_overview(out);
            return 0;
        }
        const Command* c = find_command(args[1]);
        if (!c) {
            err << "soundry-sim: no command \"" << args[1] << "\"\n";
            return kUsageError;
        }
        out << c->help;
        if (!c->help.empty() && c->help.back() != '\n') out << '\n';
        return 0;
    }
    const Command* c = find_command(args[0]);
    if (!c) {
        err << "soundry-sim: no command \"" << args[0] << "\" (try soundry-sim help)\n";
        return kUsageError;
    }
    return c->run(Arguments(args.begin() + 1, args.end()), out, err);
}

}  // namespace sim
