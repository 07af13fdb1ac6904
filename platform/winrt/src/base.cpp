// Text conversions, errors and the shared state of asynchronous operations.
#include "winrt/async.h"
#include "win32/unicode.h"

namespace winrt {

// Converts text between UTF-8 and UTF-16, maps exceptions to one error type, and keeps the state
// behind asynchronous operations. An operation begins as Started, and finish moves it once to a
// final status. Callbacks registered through on_done and set_completed_handler are run by finish,
// while wait, rethrow_if_failed and error_code read the outcome. One lock guards this state, and
// callbacks run outside it.
hstring to_hstring(std::string_view utf8) { return win32::utf8_to_utf16(utf8); }
std::string to_string(std::u16string_view text) { return win32::utf16_to_utf8(text); }

hresult_error::hresult_error(HRESULT code, hstring message)
    : code_(code), message_(std::move(message)), what_(win32::utf16_to_utf8(message_)) {}

hresult_argument_null::hresult_argument_null(hstring parameter)
    : hresult_error(E_POINTER, u"Value cannot be null. (Parameter '" + parameter + u"')"),
      parameter_(std::move(parameter)) {}

hresult_argument_null::hresult_argument_null(hstring parameter, hstring const& message)
    : hresult_error(E_POINTER, message), parameter_(std::move(parameter)) {}

// Rethrows the pointer so that the catch clauses can sort it by type. A derived error comes back
// as a plain hresult_error with its code and message, and a null pointer becomes E_FAIL without
// text.
hresult_error to_hresult_error(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
        return hresult_error(E_FAIL, u"");
    } catch (hresult_error const& e) {
        return e;
    } catch (std::exception const& e) {
        return hresult_error(E_FAIL, win32::utf8_to_utf16(e.what()));
    } catch (...) {
        return hresult_error(E_FAIL, u"An unknown error occurred.");
    }
}

}  // namespace winrt

namespace winrt::impl {

// Only the first call takes effect; later ones return false and change nothing, so rival outcomes
// can race.
bool AsyncStateBase::finish(AsyncStatus status, std::exception_ptr error) {
    std::vector<std::function<void()>> continuations;
    std::function<void()> handler;
    {
        std::lock_guard lock(lock_);
        if (status_ != AsyncStatus::Started) return false;
        status_ = status;
        error_ = std::move(error);
        continuations.swap(continuations_);
        // Taken out under the lock but called after it, since a callback may query this object,
        // which takes the same lock.
        handler = std::move(completed_handler_);
        completed_handler_ = nullptr;
    }
    done_.notify_all();
    if (handler) handler();
    for (auto& then : continuations) then();
    return true;
}

// False means the operation had already finished and the callback was not kept, so the caller must
// carry on by itself.
bool AsyncStateBase::on_done(std::function<void()> then) {
    std::lock_guard lock(lock_);
    if (status_ != AsyncStatus::Started) return false;
    continuations_.push_back(std::move(then));
    return true;
}

void AsyncStateBase::set_completed_handler(std::function<void()> handler) {
    {
        std::lock_guard lock(lock_);
        if (handler_set_) throw hresult_illegal_method_call(u"The operation already has a completion handler.");
        // Stays set after finish clears completed_handler_, so a second handler is refused even
        // then.
        handler_set_ = true;
        if (status_ == AsyncStatus::Started) {
            completed_handler_ = std::move(handler);
            return;
        }
    }
    handler();
}

void AsyncStateBase::wait() const {
    std::unique_lock lock(lock_);
    done_.wait(lock, [&] { return status_ != AsyncStatus::Started; });
}

void AsyncStateBase::rethrow_if_failed() const {
    std::lock_guard lock(lock_);
    switch (status_) {
        case AsyncStatus::Completed: return;
        case AsyncStatus::Error: std::rethrow_exception(error_);
        case AsyncStatus::Canceled: throw hresult_canceled();
        case AsyncStatus::Started: throw hresult_illegal_method_call(u"The operation has not completed.");
    }
}

HRESULT AsyncStateBase::error_code() const {
    std::exception_ptr error;
    {
        std::lock_guard lock(lock_);
        // ERROR_CANCELLED is 1223, which gives 0x800704C7. A running operation reports S_OK, just
        // as a completed one does.
        if (status_ == AsyncStatus::Canceled) return HRESULT_FROM_WIN32(ERROR_CANCELLED);
        if (status_ != AsyncStatus::Error) return S_OK;
        error = error_;
    }
    return to_hresult_error(error).code();
}

Windows::Foundation::IAsyncAction completed_action() {
    async_source<void> source;
    source.complete();
    return source.operation();
}

}  // namespace winrt::impl
