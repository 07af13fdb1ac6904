/*
 * Builds the library's exceptions and the text they carry. The specific error types fix a message
 * pattern, pass no cause and leave the rest to the shared base, while throw_runtime_error formats
 * a printf-style message and can link a causing exception. A cause is copied as text at
 * construction, so the new error stays usable after the caught one is gone; the recorded texts can
 * then be read back as one chain.
 */
#include "vimora/error.h"

#include <cstdarg>
#include <cstring>

#include "format.h"

namespace vimora {
namespace {

// Flattens the cause to text while it is still alive. One of the library's own errors contributes
// its whole chain, so nesting survives; other exceptions contribute just what(). Null stays null,
// which get_message_chain reads as no cause.
std::shared_ptr<const std::string> record_chain(const std::exception* cause) {
    if (cause == nullptr) return nullptr;
    if (const auto* error = dynamic_cast<const BaseRuntimeError*>(cause))
        return std::make_shared<const std::string>(error->get_message_chain());
    return std::make_shared<const std::string>(cause->what());
}

// Cuts at backslashes only: C:\a\b.cpp becomes b.cpp, while a path with forward slashes comes back
// whole. The result points into the argument; nothing is copied.
const char* after_last_backslash(const char* path) {
    if (path == nullptr) return path;
    const char* cut = std::strrchr(path, '\\');
    return cut != nullptr ? cut + 1 : path;
}

}  // namespace

BaseRuntimeError::BaseRuntimeError(const char* file, std::uint64_t line, const char* function,
                                   const std::exception* cause, const std::string& message)
    : std::runtime_error(message),
      file(file),
      line(line),
      function(function),
      cause(record_chain(cause)) {}

BaseRuntimeError::~BaseRuntimeError() = default;

std::string BaseRuntimeError::get_message_chain() const {
    if (!cause) return what();
    // The oldest cause comes first: "disk full" wrapped by "load failed" reads "disk full;load
    // failed", and a further wrapper appends after that.
    std::string chain = *cause;
    chain += ';';
    chain += what();
    return chain;
}

InvalidFormat::InvalidFormat(const char* file, std::uint64_t line, const char* function,
                             const std::string& expected)
    : BaseRuntimeError(file, line, function, nullptr,
                       "invalid format (expected \"" + expected + "\")") {}

BuilderNotFound::BuilderNotFound(const char* file, std::uint64_t line, const char* function,
                                 const std::string& name)
    : BaseRuntimeError(file, line, function, nullptr,
                       name + " is not registered in the builder") {}

TypeMismatchError::TypeMismatchError(const char* file, std::uint64_t line, const char* function,
                                     const std::string& expected, const std::string& actual)
    : BaseRuntimeError(file, line, function, nullptr,
                       "Flow types are mismatched (expected=" + expected + ", actual=" + actual +
                           ")") {}

DimensionMismatchError::DimensionMismatchError(const char* file, std::uint64_t line,
                                               const char* function,
                                               const std::string& expected_side,
                                               const std::string& actual_side,
                                               std::int64_t expected, std::int64_t actual)
    : BaseRuntimeError(file, line, function, nullptr,
                       "Dimensionalities are mismatched (" + expected_side + " vs " +
                           actual_side + ";expected=" + std::to_string(expected) +
                           ", actual=" + std::to_string(actual) + ")") {}

MissingTagError::MissingTagError(const char* file, std::uint64_t line, const char* function,
                                 const std::string& node_kind, const std::string& tag)
    : BaseRuntimeError(file, line, function, nullptr,
                       "Required tag " + tag + " is missing in " + node_kind + " node") {}

InvalidOutportError::InvalidOutportError(const char* file, std::uint64_t line,
                                         const char* function, const std::string& node,
                                         const std::string& port)
    : BaseRuntimeError(file, line, function, nullptr,
                       "Output port (" + port + ") is not found on the Node (" + node + ")") {}

void throw_runtime_error(const char* file, std::uint64_t line, const char* function,
                         const std::exception* cause, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string message = detail::format_bounded(format, args);
    // Has to run before the throw below, because leaving the function by that exception would
    // otherwise skip it.
    va_end(args);
    throw BaseRuntimeError(after_last_backslash(file), line, function, cause, message);
}

}  // namespace vimora
