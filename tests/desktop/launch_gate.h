// Holds stand-in launches of chosen profiles until the test lets them go, as a slow agent or a
// hanging upstream would.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

namespace bexlor::test {

class LaunchGate {
public:
    void hold(const std::string& id) {
        const std::lock_guard lock(mutex_);
        held_.insert(id);
    }
    void release(const std::string& id) {
        {
            const std::lock_guard lock(mutex_);
            held_.erase(id);
        }
        changed_.notify_all();
    }
    /// Called by the launcher: blocks while `id` is held, 30 s at most.
    void pass(const std::string& id) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return held_.count(id) == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::string> held_;
};

}  // namespace bexlor::test
