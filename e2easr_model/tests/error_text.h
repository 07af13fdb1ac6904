// The text of the speech layer's error that an action raises.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <typeinfo>

template <class Action>
std::string errorText(Action&& action) {
    try {
        action();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(typeid(e), typeid(std::runtime_error)) << e.what();
        return e.what();
    }
    ADD_FAILURE() << "nothing was raised";
    return {};
}
