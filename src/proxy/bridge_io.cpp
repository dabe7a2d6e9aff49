#include "proxy/bridge_io.h"

#include <memory>

#include "proxy/proxy_bridge.h"
#include "proxy/request_head.h"

namespace bexlor::proxy {

HeadAndRest read_head(platform::Socket& socket) {
    // Uninitialised, so the pages a short head never reaches are never touched.
    auto chunk = std::make_unique_for_overwrite<char[]>(BUFFER_SIZE);
    std::string buffer;
    for (;;) {
        std::size_t got = socket.receive(chunk.get(), BUFFER_SIZE);
        if (got == 0) return {std::move(buffer), {}};
        std::size_t searched = buffer.size() >= 3 ? buffer.size() - 3 : 0;
        buffer.append(chunk.get(), got);
        if (buffer.size() > HEADER_LIMIT) throw ProxyBridgeError("HTTP headers are too large.");
        std::size_t end = find_head_end(buffer, searched);
        if (end != std::string::npos) {
            HeadAndRest result{buffer.substr(0, end), buffer.substr(end)};
            return result;
        }
    }
}

std::string receive_exact(platform::Socket& socket, std::size_t count) {
    std::string bytes(count, '\0');
    std::size_t have = 0;
    while (have < count) {
        std::size_t got = socket.receive(bytes.data() + have, count - have);
        if (got == 0) throw ProxyBridgeError("Unexpected connection close.");
        have += got;
    }
    return bytes;
}

}  // namespace bexlor::proxy
