// An upstream proxy for tests of checks and starts that must be cut short.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/socket.h"

namespace bexlor::test {

// An upstream proxy that takes connections and never says a word, as a dead one behind a live
// port does: the start's IP check would wait out both of its time-outs.
class SilentUpstream {
public:
    SilentUpstream() : listener_(platform::Socket::listen_loopback(8)), port_(listener_.local_port()) {
        thread_ = std::thread([this] {
            try {
                for (int i = 0; i < 8; ++i) {
                    auto connection = listener_.accept(std::chrono::seconds(60));
                    if (!connection) return;
                    held_.push_back(std::move(*connection));
                    ++accepted_;
                }
            } catch (const platform::SocketError&) {
                // The listener was stopped.
            }
        });
    }
    ~SilentUpstream() {
        listener_.stop_listening();
        thread_.join();
    }
    int port() const { return port_; }
    int accepted() const { return accepted_; }

private:
    platform::Socket listener_;
    int port_;
    std::vector<platform::Socket> held_;
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

}  // namespace bexlor::test
