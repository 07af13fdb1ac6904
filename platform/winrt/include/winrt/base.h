// The ground of the Windows Runtime stand-in: text, errors and events.
//
// Runtime text (hstring) is UTF-16. Every failure the runtime reports is an hresult_error
// carrying its HRESULT and a message; the kinds callers tell apart have their own classes.
// Runtime classes are reference types: copying a handle shares the object, a default or
// nullptr handle is null.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "win32/error.h"
#include "win32/types.h"

namespace winrt {

using hstring = std::u16string;

// UTF-8 (logs, paths, messages) to and from runtime text.
hstring to_hstring(std::string_view utf8);
std::string to_string(std::u16string_view text);

// ---- Errors ------------------------------------------------------------------------------
class hresult_error : public std::exception {
public:
    hresult_error(HRESULT code, hstring message);
    HRESULT code() const noexcept { return code_; }
    hstring const& message() const noexcept { return message_; }
    const char* what() const noexcept override { return what_.c_str(); }

private:
    HRESULT code_;
    hstring message_;
    std::string what_;
};

#define WINRT_ERROR_KIND(name, hr, text)                                           \
    class name : public hresult_error {                                            \
    public:                                                                        \
        name() : hresult_error(hr, text) {}                                        \
        explicit name(hstring message) : hresult_error(hr, std::move(message)) {}  \
    }

WINRT_ERROR_KIND(hresult_invalid_argument, E_INVALIDARG, u"The parameter is incorrect.");
WINRT_ERROR_KIND(hresult_illegal_method_call, static_cast<HRESULT>(0x8000000EL),
                 u"A method was called at an unexpected time.");
WINRT_ERROR_KIND(hresult_no_interface, E_NOINTERFACE, u"Specified cast is not valid.");
WINRT_ERROR_KIND(hresult_not_found, HRESULT_FROM_WIN32(ERROR_NOT_FOUND), u"Element not found.");
WINRT_ERROR_KIND(hresult_access_denied, E_ACCESSDENIED, u"Access is denied.");
WINRT_ERROR_KIND(hresult_closed, static_cast<HRESULT>(0x80000013L), u"The object has been closed.");
WINRT_ERROR_KIND(hresult_canceled, HRESULT_FROM_WIN32(ERROR_CANCELLED), u"The operation was canceled.");
WINRT_ERROR_KIND(hresult_out_of_bounds, E_BOUNDS, u"The index is out of bounds.");
#undef WINRT_ERROR_KIND

// Invalid operation and invalid cast under the names the app's code uses for them.
using hresult_invalid_operation = hresult_illegal_method_call;
using hresult_invalid_cast = hresult_no_interface;

// A required argument was null; the message names the parameter, unless one is given.
class hresult_argument_null : public hresult_error {
public:
    explicit hresult_argument_null(hstring parameter);
    hresult_argument_null(hstring parameter, hstring const& message);
    hstring const& parameter() const noexcept { return parameter_; }

private:
    hstring parameter_;
};

// The HRESULT and message of any exception (a foreign one counts as E_FAIL with its what()).
hresult_error to_hresult_error(std::exception_ptr error);

// ---- Events ------------------------------------------------------------------------------
struct event_token {
    std::int64_t value = 0;
    explicit operator bool() const noexcept { return value != 0; }
    friend bool operator==(event_token, event_token) = default;
};

// A multicast event. Handlers run in the order they were added, on the raising thread, from
// a snapshot: a handler removed while the event is raised may still run once.
template <class... Args>
class event {
public:
    using handler_type = std::function<void(Args...)>;

    event_token add(handler_type handler) {
        if (!handler) throw hresult_argument_null(u"handler");
        std::lock_guard lock(lock_);
        const event_token token{++next_};
        handlers_.emplace_back(token, std::move(handler));
        return token;
    }
    void remove(event_token token) {
        std::lock_guard lock(lock_);
        std::erase_if(handlers_, [&](auto const& h) { return h.first == token; });
    }
    bool empty() const {
        std::lock_guard lock(lock_);
        return handlers_.empty();
    }
    // Drops every handler (a raise under way still calls its snapshot). Owners call it once the
    // event can no longer be raised, so handlers that hold their owner do not keep it alive.
    void clear() {
        std::vector<std::pair<event_token, handler_type>> dropped;
        {
            std::lock_guard lock(lock_);
            dropped.swap(handlers_);
        }
    }
    void operator()(Args... args) const {
        std::vector<handler_type> snapshot;
        {
            std::lock_guard lock(lock_);
            for (auto const& h : handlers_) snapshot.push_back(h.second);
        }
        for (auto const& h : snapshot) h(args...);
    }

private:
    mutable std::mutex lock_;
    std::int64_t next_ = 0;
    std::vector<std::pair<event_token, handler_type>> handlers_;
};

}  // namespace winrt

namespace winrt::Windows::Foundation {
// A span of time in 100-ns ticks.
using TimeSpan = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
}  // namespace winrt::Windows::Foundation
