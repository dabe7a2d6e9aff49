// The AuthError an action raises; a test failure when it raises none.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "accounts/auth.h"

namespace bexlor::accounts::test {

inline AuthError error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const AuthError& error) {
        return error;
    }
    ADD_FAILURE() << "no AuthError raised";
    return AuthError("none");
}

}  // namespace bexlor::accounts::test
