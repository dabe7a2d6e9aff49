// Runs a bound cpp-httplib server on a thread of its own.
#pragma once

#include <chrono>
#include <thread>

#include "wait_until.h"

namespace bexlor::test {

/// Starts `server` (already bound) and returns once it serves. cpp-httplib's stop() does nothing
/// before the listen loop runs, so a server stopped straight after start would never end.
template <class Server>
std::thread serve_in_background(Server& server) {
    std::thread thread([&server] { server.listen_after_bind(); });
    wait_until([&server] { return server.is_running(); }, std::chrono::seconds(5), std::chrono::milliseconds(5));
    return thread;
}

}  // namespace bexlor::test
