// soundry-sim eventlog: reads an event source's records.
#include <fstream>
#include <ostream>

#include "sim/command.h"
#include "win32/eventlog.h"
#include "win32/unicode.h"

namespace {

// Finds the log file that belongs to an event source and copies it unchanged to the output. A name
// that yields no path is a usage error, whereas a log that cannot be opened counts as one without
// records and ends in success with no output.
int run_eventlog(const sim::Arguments& args, std::ostream& out, std::ostream& err) {
    if (args.size() != 2 || args[0] != "show") {
        err << "usage: soundry-sim eventlog show SOURCE\n";
        return sim::kUsageError;
    }
    // The path lookup takes UTF-16, so the argument is converted first; the result is empty for
    // names that cannot serve as a source.
    const auto path = win32::event_log_path(win32::utf8_to_utf16(args[1]));
    if (!path) {
        err << "soundry-sim: \"" << args[1] << "\" cannot be an event source\n";
        return sim::kUsageError;
    }
    std::ifstream log(*path);
    if (!log) return 0;  // no record yet
    out << log.rdbuf();
    return 0;
}

}  // namespace

// The record format below is documentation for readers of the output: the command does not parse
// the lines, so this text has to follow the code that writes them.
SOUNDRY_SIM_COMMAND(eventlog, {"eventlog", "show an event source's records",
                               "usage: soundry-sim eventlog show SOURCE\n"
                               "\n"
                               "Prints the records of eventlog/<SOURCE>.log (nothing when there are\n"
                               "none), one record a line:\n"
                               "\n"
                               "  <local time>\\t<type>\\t<category>\\t<event ID>\\t<string 1>[\\t<string 2>...]\n"
                               "\n"
                               "  local time  YYYY-MM-DD hh:mm:ss.mmm\n"
                               "  type        Success, Error, Warning, Information, AuditSuccess, AuditFailure\n"
                               "  category    decimal\n"
                               "  event ID    decimal (all 32 bits)\n"
                               "  strings     UTF-8; \\ is written \\\\, line feed \\n, carriage return \\r,\n"
                               "              tab \\t, other control characters \\xHH\n"
                               "\n"
                               "Each record is appended with a single write, so the records of several\n"
                               "processes never mix within a line.\n",
                               &run_eventlog});
