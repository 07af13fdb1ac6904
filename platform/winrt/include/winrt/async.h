// Asynchronous actions and operations as C++20 coroutines.
//
// A coroutine returning IAsyncAction or IAsyncOperation<T> starts eagerly: it runs on the
// caller's thread up to its first await of something not yet complete, and the caller gets
// the running operation back. co_await on an operation resumes the awaiting coroutine on the
// UI thread when it awaited there, else on the thread that completed the operation.
//
//   IAsyncOperation<uint32_t> ReadAsync() {
//       co_await ThreadPool::RunAsync([](auto&&) { ... });   // runs on a pool thread
//       co_return 42;                                        // back on the UI thread
//   }
//
// get() blocks the calling thread until the operation ends (allowed on the UI thread for work
// that does not need it). An error escaping a fire_and_forget coroutine is raised on the UI
// thread as CoreApplication.UnhandledErrorDetected.
#pragma once

#include <coroutine>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "winrt/base.h"
#include "win32/clock.h"

namespace winrt::impl {

class DispatcherCore;

// Where an awaiting coroutine continues: the UI dispatcher it awaited on, or wherever the
// awaited operation completes.
struct resume_context {
    std::shared_ptr<DispatcherCore> ui;
};
resume_context capture_context();
void resume_on(resume_context const& context, std::coroutine_handle<> coroutine);

// Hands an error that escaped a fire-and-forget body to the UI thread.
void raise_unhandled(std::exception_ptr error);

}  // namespace winrt::impl

namespace winrt::Windows::Foundation {

enum class AsyncStatus : std::int32_t { Started = 0, Completed = 1, Canceled = 2, Error = 3 };

}  // namespace winrt::Windows::Foundation

namespace winrt::impl {

using Windows::Foundation::AsyncStatus;

// The shared state of one operation: its status, its error, who waits for it.
class AsyncStateBase {
public:
    AsyncStatus status() const {
        std::lock_guard lock(lock_);
        return status_;
    }
    // Ends the operation (the first end wins; later ones are ignored and return false).
    bool finish(AsyncStatus status, std::exception_ptr error = nullptr);
    // Runs `then` once the operation has ended: false (nothing registered) if it already has.
    bool on_done(std::function<void()> then);
    void set_completed_handler(std::function<void()> handler);
    void wait() const;
    void rethrow_if_failed() const;
    HRESULT error_code() const;

protected:
    mutable std::mutex lock_;

private:
    mutable win32::clock::Condition done_;
    AsyncStatus status_ = AsyncStatus::Started;
    std::exception_ptr error_;
    std::vector<std::function<void()>> continuations_;
    std::function<void()> completed_handler_;
    bool handler_set_ = false;
};

template <class T>
class AsyncState : public AsyncStateBase {
public:
    void set_value(T value) {
        std::lock_guard lock(lock_);
        value_ = std::move(value);
    }
    T value() const {
        rethrow_if_failed();
        std::lock_guard lock(lock_);
        return *value_;
    }

private:
    std::optional<T> value_;
};

template <>
class AsyncState<void> : public AsyncStateBase {
public:
    void value() const { rethrow_if_failed(); }
};

template <class State>
struct async_awaiter {
    std::shared_ptr<State> state;
    bool await_ready() const { return state->status() != AsyncStatus::Started; }
    bool await_suspend(std::coroutine_handle<> coroutine) {
        return state->on_done([context = capture_context(), coroutine] { resume_on(context, coroutine); });
    }
    auto await_resume() const { return state->value(); }
};

// Completes the shared state once the coroutine frame is gone.
template <class State>
struct final_awaiter {
    bool await_ready() const noexcept { return false; }
    template <class Promise>
    void await_suspend(std::coroutine_handle<Promise> coroutine) noexcept {
        std::shared_ptr<State> state = std::move(coroutine.promise().state);
        std::exception_ptr error = std::move(coroutine.promise().error);
        coroutine.destroy();
        if (error) state->finish(AsyncStatus::Error, error);
        else state->finish(AsyncStatus::Completed);
    }
    void await_resume() const noexcept {}
};

template <class Async, class T>
struct promise_base {
    std::shared_ptr<AsyncState<T>> state = std::make_shared<AsyncState<T>>();
    std::exception_ptr error;
    Async get_return_object() { return Async(state); }
    std::suspend_never initial_suspend() noexcept { return {}; }
    final_awaiter<AsyncState<T>> final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { error = std::current_exception(); }
};

}  // namespace winrt::impl

namespace winrt::Windows::Foundation {

template <class Async, class T>
class AsyncBase {
public:
    AsyncBase() = default;
    AsyncBase(std::nullptr_t) {}
    explicit AsyncBase(std::shared_ptr<impl::AsyncState<T>> state) : state_(std::move(state)) {}
    explicit operator bool() const noexcept { return state_ != nullptr; }

    AsyncStatus Status() const { return checked().status(); }
    HRESULT ErrorCode() const { return checked().error_code(); }
    // Ends a running operation as Canceled; its body runs on, its result is dropped.
    void Cancel() const { checked().finish(AsyncStatus::Canceled); }
    // The handler runs once, when the operation ends (at once when it already has). A second
    // handler is refused.
    void Completed(std::function<void(Async const&, AsyncStatus)> handler) const {
        if (!handler) throw hresult_argument_null(u"handler");
        auto self = static_cast<Async const&>(*this);
        checked().set_completed_handler([self, handler] { handler(self, self.Status()); });
    }
    // The result; the operation's error when it failed; invalid operation while it runs.
    auto GetResults() const {
        if (Status() == AsyncStatus::Started) throw hresult_illegal_method_call(u"The operation has not completed.");
        return state_->value();
    }
    // Blocks until the operation ends, then GetResults().
    auto get() const {
        checked().wait();
        return state_->value();
    }
    impl::async_awaiter<impl::AsyncState<T>> operator co_await() const { return {state_}; }

    friend bool operator==(AsyncBase const& a, AsyncBase const& b) { return a.state_ == b.state_; }

protected:
    impl::AsyncState<T>& checked() const {
        if (!state_) throw hresult_argument_null(u"operation");
        return *state_;
    }
    std::shared_ptr<impl::AsyncState<T>> state_;
};

class IAsyncAction : public AsyncBase<IAsyncAction, void> {
public:
    using AsyncBase::AsyncBase;
    struct promise_type : impl::promise_base<IAsyncAction, void> {
        void return_void() noexcept {}
    };
};

template <class T>
class IAsyncOperation : public AsyncBase<IAsyncOperation<T>, T> {
public:
    using AsyncBase<IAsyncOperation<T>, T>::AsyncBase;
    struct promise_type : impl::promise_base<IAsyncOperation<T>, T> {
        void return_value(T value) { this->state->set_value(std::move(value)); }
    };
};

}  // namespace winrt::Windows::Foundation

namespace winrt {

// A coroutine whose caller does not wait; what escapes its body reaches the UI thread as an
// unhandled error of the application.
struct fire_and_forget {
    struct promise_type {
        fire_and_forget get_return_object() const noexcept { return {}; }
        std::suspend_never initial_suspend() const noexcept { return {}; }
        std::suspend_never final_suspend() const noexcept { return {}; }
        void return_void() const noexcept {}
        void unhandled_exception() const noexcept { impl::raise_unhandled(std::current_exception()); }
    };
};

}  // namespace winrt

namespace winrt::impl {

// An operation completed by hand (by a transport, a timer, a dialog).
template <class T>
class async_source {
public:
    using Async = std::conditional_t<std::is_void_v<T>, Windows::Foundation::IAsyncAction,
                                     Windows::Foundation::IAsyncOperation<T>>;
    async_source() : state_(std::make_shared<AsyncState<T>>()) {}
    Async operation() const { return Async(state_); }
    template <class U = T>
        requires(!std::is_void_v<U>)
    bool complete(U value) const {
        if (state_->status() != AsyncStatus::Started) return false;
        state_->set_value(std::move(value));
        return state_->finish(AsyncStatus::Completed);
    }
    bool complete() const
        requires std::is_void_v<T>
    {
        return state_->finish(AsyncStatus::Completed);
    }
    bool fail(std::exception_ptr error) const { return state_->finish(AsyncStatus::Error, error); }
    bool cancel() const { return state_->finish(AsyncStatus::Canceled); }
    bool done() const { return state_->status() != AsyncStatus::Started; }

private:
    std::shared_ptr<AsyncState<T>> state_;
};

template <class T>
Windows::Foundation::IAsyncOperation<T> completed_operation(T value) {
    async_source<T> source;
    source.complete(std::move(value));
    return source.operation();
}
Windows::Foundation::IAsyncAction completed_action();

}  // namespace winrt::impl
