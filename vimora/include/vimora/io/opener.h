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

// Opens the named resource for binary reading; raises "resource not found: <name>", or
// "resource is not a regular file: <name>".
std::shared_ptr<std::istream> ref_input_open(const std::string& resource);
// Creates or empties the named file for binary writing; raises "resource cannot be opened: ...".
std::shared_ptr<std::ostream> ref_output_open(const std::string& resource);

}  // namespace vimora
