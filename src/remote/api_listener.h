// The automation API's listener: HTTP/1.1 and WebSocket (Boost.Beast) on 127.0.0.1, served by a
// thread of its own. A request whose Host is not this listener's own loopback address is refused
// before anything else looks at it. Idle connections cannot shut the API out: a request head has
// HEAD_DEADLINE to arrive, and of the connections still waiting for one the oldest is closed
// when a new one would be one too many. An upgrade to /devtools/<profile id>/<secret> from a
// process of this user joins that profile's DevTools channel; every other request goes to the
// router, one per connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "launch/devtools_channel.h"
#include "remote/automation_api.h"
#include "remote/http_request.h"

namespace bexlor::remote {

inline constexpr std::chrono::seconds HEAD_DEADLINE{10};
/// Connections that have not yet sent a whole request.
inline constexpr std::size_t MAX_WAITING_CONNECTIONS = 64;
/// The largest WebSocket message a client may send; a larger one closes its connection.
inline constexpr std::size_t MAX_DEVTOOLS_MESSAGE = 16 * 1024 * 1024;

struct ApiListenerHooks {
    /// A request whose Host passed; on the listener's thread. `respond` may run on any thread,
    /// once.
    std::function<void(HttpRequest, std::function<void(HttpResponse)>)> handle;
    /// The open channel of a profile that admits a secret, or null; on the listener's thread.
    std::function<std::shared_ptr<launch::DevToolsChannel>(const std::string& profile_id, const std::string& secret)>
        devtools;
};

class ApiListener {
public:
    explicit ApiListener(ApiListenerHooks hooks);
    /// Closes every connection; DevTools clients leave their channels.
    ~ApiListener();
    ApiListener(const ApiListener&) = delete;
    ApiListener& operator=(const ApiListener&) = delete;

    /// Listens on 127.0.0.1:`port` (0: a free port the system picks); false, with `error`
    /// filled, when it cannot. Call once.
    bool listen(int port, std::string& error);
    /// The port listened on; 0 before.
    int port() const { return port_; }

    struct Core;

private:
    std::shared_ptr<Core> core_;
    std::thread thread_;
    int port_ = 0;
};

}  // namespace bexlor::remote
