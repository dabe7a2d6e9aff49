// Runs a bound cpp-httplib server on a thread of its own.
#pragma once

#include <chrono>
#include <thread>

namespace bexlor::test {

/// Starts `server` (already bound) and returns once it serves. cpp-httplib's stop() does nothing
/// before the listen loop runs, so a server stopped straight after start would never end.
template <class Server>
std::thread serve_in_background(Server& server) {
    std::thread thread([&server] { server.listen_after_bind(); });
    for (int i = 0; i < 1000 && !server.is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return thread;
}

}  // namespace bexlor::test
