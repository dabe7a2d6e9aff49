// The local proxy bridge: a plain HTTP proxy on 127.0.0.1 that asks the browser for nothing
// and forwards every connection through one upstream proxy with its credentials.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace bexlor::proxy {

inline constexpr std::size_t BUFFER_SIZE = 65536;
inline constexpr std::size_t HEADER_LIMIT = 1048576;
// Room for a burst of a thousand browser connections, and for those past the cap.
inline constexpr int LISTEN_BACKLOG = 1024;
inline constexpr std::chrono::milliseconds CLIENT_TIMEOUT{20000};
inline constexpr std::chrono::milliseconds UPSTREAM_TIMEOUT{20000};
inline constexpr std::chrono::milliseconds STOP_WAIT{3000};
// A browser keeps up to 256 sockets plus 32 for WebSockets; more wait in the listen queue.
inline constexpr std::size_t MAX_CONNECTIONS = 1024;
// How long accepting pauses when the system is out of descriptors or memory.
inline constexpr std::chrono::milliseconds ACCEPT_RETRY{100};

/// The upstream endpoint. `scheme` "socks5" selects SOCKS5; anything else an HTTP proxy.
/// With an empty user name no authentication is offered.
struct UpstreamProxy {
    std::string scheme;
    std::string host;
    int port = 0;
    std::string username;
    std::string password;
};

/// How the upstream proxy itself failed, named in the 502 so that a client can tell a person
/// what to fix without parsing English text. `Target`: the upstream answered as a proxy but
/// would not open the way to the target; `Protocol`: it did not answer as a proxy of its kind
/// (often a proxy of the other type).
enum class UpstreamFault { None, Login, Refused, Timeout, Target, Protocol };

/// A failure of the bridge; its English message reaches the browser as a 502 body.
class ProxyBridgeError : public std::runtime_error {
public:
    explicit ProxyBridgeError(const std::string& message, UpstreamFault fault = UpstreamFault::None)
        : std::runtime_error(message), fault_(fault) {}
    UpstreamFault fault() const { return fault_; }

private:
    UpstreamFault fault_;
};

/// A request the bridge will not serve as asked (no absolute target, a bad CONNECT target,
/// a bare CR or LF, a body whose end is not certain); it is answered 400 with the message as
/// the body.
class ProxyRequestError : public ProxyBridgeError {
public:
    explicit ProxyRequestError(const std::string& message) : ProxyBridgeError(message) {}
};

/// Limits of one bridge; tests make them small.
struct BridgeLimits {
    std::size_t max_connections = MAX_CONNECTIONS;  // served at once; more wait to be accepted
    std::chrono::milliseconds head_time = CLIENT_TIMEOUT;  // for the whole first request head
};

/// Receives the event lines the bridge wants logged as warnings (a refused client, accepting
/// paused); called from the bridge's threads.
using BridgeWarning = std::function<void(const std::string& event)>;

class BridgeLoop;

/// The server, only for connections from this process's own user. A few loop threads serve
/// every connection without blocking; the first of them also accepts.
class LocalProxyBridge {
public:
    explicit LocalProxyBridge(UpstreamProxy upstream, BridgeLimits limits = {}, BridgeWarning warning = {});
    ~LocalProxyBridge();
    LocalProxyBridge(const LocalProxyBridge&) = delete;
    LocalProxyBridge& operator=(const LocalProxyBridge&) = delete;

    /// Listens on a free port of 127.0.0.1 and starts accepting; returns the port.
    /// Socket failures propagate as platform::SocketError.
    int start();
    /// Stops accepting and waits a bounded time for the port to close. Connections being
    /// served go on until they end.
    void stop();

    int port() const { return port_; }
    const UpstreamProxy& upstream() const;
    /// Why accepting ended for good when the listener failed while serving; nullopt otherwise.
    std::optional<std::string> failure() const;

private:
    friend class BridgeLoop;
    struct Shared;
    std::shared_ptr<Shared> shared_;
    int port_ = 0;
};

}  // namespace bexlor::proxy
