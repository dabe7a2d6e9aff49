// Waiting in tests for something another thread or process does: bounded, polled.
#pragma once

#include <chrono>
#include <thread>

namespace bexlor::test {

/// Asks `done` until it answers true or `limit` has passed; its last answer.
template <class Predicate>
bool wait_until(Predicate&& done, std::chrono::steady_clock::duration limit,
                std::chrono::steady_clock::duration step = std::chrono::milliseconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace bexlor::test
