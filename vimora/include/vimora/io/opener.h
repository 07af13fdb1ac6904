// Resource names to shared streams: "-" is standard input or output, anything else a file path.
#pragma once

#include <istream>
#include <memory>
#include <ostream>
#include <string>

namespace vimora {

// Whether the path names something that exists and is not a regular file (a directory, FIFO,
// device or socket). Such a path is never opened as a resource: a FIFO would block the reader.
bool is_non_regular_file(const std::string& path);

// Opens a file for binary reading when, and only when, it is a regular file. The name is opened
// without waiting and checked on what was opened, so a FIFO, a device or a directory under the
// name (also one put there after an earlier look) is refused at once, never waited on. Null when
// it does not open; `not_regular` then tells whether it was there but not a regular file.
std::unique_ptr<std::istream> open_regular_file(const std::string& path, bool& not_regular);

// Opens the named resource for binary reading; raises "resource not found: <name>", or
// "resource is not a regular file: <name>".
std::shared_ptr<std::istream> ref_input_open(const std::string& resource);
// Creates or empties the named file for binary writing; raises "resource cannot be opened: ...".
std::shared_ptr<std::ostream> ref_output_open(const std::string& resource);

// A resource that a model or flow file names (a reference) is a file: "-" would make the
// loader wait on the standard input, so it is refused with `function` and the message
// "<what> resource \"-\" (standard input) is refused".
void refuse_standard_input(const std::string& name, const char* what, const char* file, unsigned line,
                           const char* function);

}  // namespace vimora
