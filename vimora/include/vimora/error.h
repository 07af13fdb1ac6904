// The library's error family: every failure is raised as a BaseRuntimeError (or one of its
// typed subclasses) carrying the raise point and, optionally, the error that was being handled.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

namespace vimora {

class BaseRuntimeError : public std::runtime_error {
public:
    // `cause` is the error being handled when this one is raised, or null. Its message chain is
    // recorded here and owned by this error, so it stays readable after the cause is gone.
    BaseRuntimeError(const char* file, std::uint64_t line, const char* function,
                     const std::exception* cause, const std::string& message);
    BaseRuntimeError(const BaseRuntimeError&) = default;
    BaseRuntimeError& operator=(const BaseRuntimeError&) = default;
    ~BaseRuntimeError() override;

    // The recorded cause chain, then ";", then this error's own message; just the message when
    // there is no cause.
    virtual std::string get_message_chain() const;

    const char* file;         // source file of the raise point (static text, not owned)
    std::uint64_t line;       // source line of the raise point
    const char* function;     // qualified name of the raising function (static text)
    std::shared_ptr<const std::string> cause;  // message chain of the cause; null when none
};

// Stored data does not begin with the expected type label or magic.
class InvalidFormat : public BaseRuntimeError {
public:
    InvalidFormat(const char* file, std::uint64_t line, const char* function,
                  const std::string& expected);
    InvalidFormat(const InvalidFormat&) = default;
};

// A registry was asked for a name it does not hold.
class BuilderNotFound : public BaseRuntimeError {
public:
    BuilderNotFound(const char* file, std::uint64_t line, const char* function,
                    const std::string& name);
    BuilderNotFound(const BuilderNotFound&) = default;
};

class TypeMismatchError : public BaseRuntimeError {
public:
    TypeMismatchError(const char* file, std::uint64_t line, const char* function,
                      const std::string& expected, const std::string& actual);
    TypeMismatchError(const TypeMismatchError&) = default;
};

class DimensionMismatchError : public BaseRuntimeError {
public:
    DimensionMismatchError(const char* file, std::uint64_t line, const char* function,
                           const std::string& expected_side, const std::string& actual_side,
                           std::int64_t expected, std::int64_t actual);
    DimensionMismatchError(const DimensionMismatchError&) = default;
};

class MissingTagError : public BaseRuntimeError {
public:
    MissingTagError(const char* file, std::uint64_t line, const char* function,
                    const std::string& node_kind, const std::string& tag);
    MissingTagError(const MissingTagError&) = default;
};

class InvalidOutportError : public BaseRuntimeError {
public:
    InvalidOutportError(const char* file, std::uint64_t line, const char* function,
                        const std::string& node, const std::string& port);
    InvalidOutportError(const InvalidOutportError&) = default;
};

// Formats the message printf-style (at most 8191 characters survive) and raises a
// BaseRuntimeError. `file` is recorded after its last backslash.
[[noreturn]] void throw_runtime_error(const char* file, std::uint64_t line, const char* function,
                                      const std::exception* cause, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

}  // namespace vimora
