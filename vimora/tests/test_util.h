// Small helpers shared by the library's tests.
#pragma once

#include <functional>
#include <string>

#include "vimora/error.h"

namespace vimora_test {

// The message of the library error that `action` raises, or "no error".
inline std::string error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const vimora::BaseRuntimeError& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace vimora_test
