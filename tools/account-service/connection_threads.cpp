/*
 * Connections queue under mutex_, and each thread takes the oldest, runs it with the mutex
 * released and comes back for the next.
 */
#include "connection_threads.h"

#include <utility>

namespace bexlor::account_service {

ConnectionThreads::ConnectionThreads(std::size_t max_threads) : max_threads_(max_threads) {}

ConnectionThreads::~ConnectionThreads() {
    shutdown();
}

void ConnectionThreads::enqueue(std::function<void()> connection) {
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(connection));
    // A notified thread counts as idle until it wakes, so the whole queue is compared: two waiting
    // and one idle start another thread.
    if (waiting_.size() > idle_ && threads_.size() < max_threads_) {
        threads_.emplace_back([this] { work(); });
    } else {
        wake_.notify_one();
    }
}

void ConnectionThreads::shutdown() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Joined without mutex_, which work() needs to finish; enqueue() must not run meanwhile.
    for (auto& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
}

void ConnectionThreads::work() {
    std::unique_lock lock(mutex_);
    while (true) {
        ++idle_;
        wake_.wait(lock, [this] { return !waiting_.empty() || stopping_; });
        --idle_;
        if (waiting_.empty()) return;
        auto connection = std::move(waiting_.front());
        waiting_.pop_front();
        lock.unlock();
        connection();
        lock.lock();
    }
}

}  // namespace bexlor::account_service
