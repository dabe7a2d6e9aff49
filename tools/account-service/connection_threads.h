// The HTTP server's task queue: every connection runs on a thread of its own, up to a bound,
// so a client that sends slowly holds only its own thread and never one that others wait for.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace bexlor::account_service {

class ConnectionThreads final : public httplib::TaskQueue {
public:
    /// Threads are started as connections need them, at most `max_threads`; further
    /// connections wait for one to come free. Idle threads stay for the next burst.
    explicit ConnectionThreads(std::size_t max_threads);
    ~ConnectionThreads() override;
    ConnectionThreads(const ConnectionThreads&) = delete;
    ConnectionThreads& operator=(const ConnectionThreads&) = delete;

    void enqueue(std::function<void()> connection) override;
    /// Lets the waiting connections run, then joins every thread.
    void shutdown() override;

private:
    void work();

    std::size_t max_threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> waiting_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace bexlor::account_service
