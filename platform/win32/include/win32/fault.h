// Failure injection for tests: make a chosen platform call fail, by name, on its Nth call.
//
//   win32::fault::inject("CreateThread", 1, ERROR_NOT_ENOUGH_MEMORY);  // the next call fails
//   win32::fault::inject("RegSetValueExW", 3, ERROR_ACCESS_DENIED, 2); // the 3rd and 4th fail
//
// Every platform call that can fail starts with `if (auto e = win32::fault::check("Name"))`
// and fails with *e in the way that call reports failure (a FALSE/NULL return with the last
// error set, an HRESULT, an NTSTATUS, ...). Calls are counted per name from the time of the
// inject; nothing is counted while no injection is armed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace win32::fault {

// Arms a failure: calls number `nth` .. `nth + count - 1` (1-based, counted from now) of
// `call` fail with `code` (a Win32 error, HRESULT or NTSTATUS as the call reports them).
void inject(std::string_view call, unsigned nth, std::uint32_t code, unsigned count = 1);

// Disarms every injection.
void clear();

// Whether this call of `call` must fail, and with which code.
std::optional<std::uint32_t> check(std::string_view call);

// Number of calls of `call` seen since it was armed (0 when not armed).
unsigned calls(std::string_view call);

// RAII: clears all injections at scope end (use in test fixtures).
struct Scope {
    Scope() = default;
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope() { clear(); }
};

}  // namespace win32::fault
