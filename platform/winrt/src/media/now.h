// Inside devices, media and storage: operations whose work is done by the time they return.
#pragma once

#include "winrt/async.h"

namespace winrt::impl {

// Runs `work` at once: an operation completed with its result, or failed with what it threw.
template <class T, class F>
Windows::Foundation::IAsyncOperation<T> run_now(F&& work) {
    async_source<T> source;
    try {
        source.complete(work());
    } catch (...) {
        source.fail(std::current_exception());
    }
    return source.operation();
}

template <class F>
Windows::Foundation::IAsyncAction run_action_now(F&& work) {
    async_source<void> source;
    try {
        work();
        source.complete();
    } catch (...) {
        source.fail(std::current_exception());
    }
    return source.operation();
}

}  // namespace winrt::impl
