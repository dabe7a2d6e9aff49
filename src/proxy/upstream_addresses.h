// The upstream proxy's addresses for connection attempts made from a loop thread, which must
// never wait for the system resolver.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/socket.h"

namespace bexlor::proxy {

struct ResolvedUpstream {
    std::vector<platform::SocketAddress> addresses;
    std::string error;  // why there are none
};

/// An IP literal is taken as it is. A name is looked up on a helper thread; the answer serves
/// every connection for a few seconds, and connections that ask during a lookup share it.
class UpstreamAddresses {
public:
    using Ready = std::function<void(const ResolvedUpstream&)>;

    UpstreamAddresses(std::string host, int port);

    /// The addresses when they are at hand; otherwise nullopt, and `ready` gets them later on
    /// the helper thread.
    std::optional<ResolvedUpstream> get(Ready ready);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace bexlor::proxy
