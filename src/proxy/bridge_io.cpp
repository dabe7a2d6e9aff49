/*
 * Reads from a socket by receives that may wait: read_head() collects bytes up to a blank line
 * under one overall deadline, and receive_exact() collects a known count.
 */
#include "proxy/bridge_io.h"

#include <memory>

#include "proxy/proxy_bridge.h"
#include "proxy/request_head.h"

namespace bexlor::proxy {

HeadAndRest read_head(platform::Socket& socket, std::chrono::milliseconds time_limit) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + time_limit;
    // Uninitialised, so the pages a short head never reaches are never touched.
    auto chunk = std::make_unique_for_overwrite<char[]>(BUFFER_SIZE);
    std::string buffer;
    for (;;) {
        // Rounded up, so that 0.4 ms left becomes 1 ms and not 0, which would end the wait early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) throw platform::SocketError("recv: timed out", true);
        socket.set_timeout(left);
        std::size_t got = socket.receive(chunk.get(), BUFFER_SIZE);
        // A close is no error here: the caller gets what has arrived, perhaps nothing, and must
        // check it.
        if (got == 0) {
            socket.set_timeout(time_limit);
            return {std::move(buffer), {}};
        }
        std::size_t searched = buffer.size() >= 3 ? buffer.size() - 3 : 0;
        buffer.append(chunk.get(), got);
        // The cap counts bytes after the blank line too, as it is checked before the search.
        if (buffer.size() > HEADER_LIMIT) throw ProxyBridgeError("HTTP headers are too large.");
        std::size_t end = find_head_end(buffer, searched);
        if (end != std::string::npos) {
            socket.set_timeout(time_limit);
            return {buffer.substr(0, end), buffer.substr(end)};
        }
    }
}

std::string receive_exact(platform::Socket& socket, std::size_t count) {
    std::string bytes(count, '\0');
    std::size_t have = 0;
    while (have < count) {
        // A receive may bring less than asked, such as 4 and then 6 of 10 bytes.
        std::size_t got = socket.receive(bytes.data() + have, count - have);
        if (got == 0) throw ProxyBridgeError("Unexpected connection close.");
        have += got;
    }
    return bytes;
}

}  // namespace bexlor::proxy
