// TCP sockets for the local proxy: an owning handle, loopback listening, connecting with a
// time-out, blocking sends and receives, a readiness wait on a pair of sockets, and the
// non-blocking calls and byte pipe of a thread that serves many sockets.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/socket_handle.h"

namespace bexlor::platform {

/// A socket operation failed; what() is the operation and the system's text.
class SocketError : public std::runtime_error {
public:
    enum class Cause { Other, TimedOut, OutOfResources, Refused };
    SocketError(const std::string& message, bool timed_out = false)
        : std::runtime_error(message), cause_(timed_out ? Cause::TimedOut : Cause::Other) {}
    SocketError(const std::string& message, Cause cause) : std::runtime_error(message), cause_(cause) {}
    Cause cause() const { return cause_; }
    bool timed_out() const { return cause_ == Cause::TimedOut; }
    /// The peer's host turned the connection down (nothing listens on its port).
    bool refused() const { return cause_ == Cause::Refused; }
    /// The system was out of descriptors, buffers or memory: the same call may work later.
    bool out_of_resources() const { return cause_ == Cause::OutOfResources; }

private:
    Cause cause_;
};

/// One resolved address of a host, ready for a connect.
struct SocketAddress {
    std::array<unsigned char, 128> bytes{};  // a sockaddr of the address's family
    int length = 0;
};

/// An owned TCP socket. Move-only; closes on destruction.
class Socket {
public:
    using Native = SocketHandle;
    static constexpr Native INVALID = INVALID_SOCKET_HANDLE;

    Socket() = default;
    explicit Socket(Native native) : native_(native) {}
    Socket(Socket&& other) noexcept : timeout_ms_(other.timeout_ms_), native_(other.release()) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { close(); }

    bool valid() const { return native_ != INVALID; }
    Native native() const { return native_; }
    Native release() noexcept;
    /// Closes the socket, ignoring errors.
    void close() noexcept;

    /// An IPv4 socket on 127.0.0.1 with a port the system picks, SO_REUSEADDR set, listening.
    static Socket listen_loopback(int backlog);
    /// The locally bound port.
    int local_port() const;
    /// The locally bound address and port.
    SocketAddress local_address() const;
    /// Waits up to `timeout` for a connection; nullopt when none came. Throws SocketError
    /// when the listener fails or has stopped listening, or (out_of_resources) when the
    /// system has no descriptor or memory for the connection, which stays queued.
    std::optional<Socket> accept(std::chrono::milliseconds timeout);
    /// Makes a thread blocked in accept() return and the port refuse new connections.
    /// Safe to call from another thread; the socket itself stays open until closed.
    void stop_listening() noexcept;

    /// Resolves `host` and tries each address in turn, each attempt limited by `timeout`.
    static Socket connect(const std::string& host, int port, std::chrono::milliseconds timeout);

    /// Limits every later send and receive to `timeout`; nullopt clears the limit.
    void set_timeout(std::optional<std::chrono::milliseconds> timeout);
    /// Receives up to `size` bytes; 0 when the peer has closed its side.
    std::size_t receive(void* buffer, std::size_t size);
    /// Sends every byte, blocking as needed.
    void send_all(const void* data, std::size_t size);
    void send_all(std::string_view data) { send_all(data.data(), data.size()); }
    /// Shuts down both directions, ignoring errors.
    void shutdown_both() noexcept;

    // Non-blocking use, for a thread that serves many sockets from a readiness poll.

    /// Every address of `host` in the system's order. Blocks while the system resolves a name.
    static std::vector<SocketAddress> resolve(const std::string& host, int port);
    /// Starts connecting to `address` without waiting; the socket is non-blocking and becomes
    /// writable when the attempt has ended, finish_connect() then tells how.
    static Socket start_connect(const SocketAddress& address);
    /// Throws SocketError (refused() when it was) if the connect started here failed.
    void finish_connect();
    void set_nonblocking();
    /// On a non-blocking listener: a waiting connection, non-blocking too, or nullopt when none
    /// waits; `peer`, when given, receives the address it came from. Throws as accept() does.
    std::optional<Socket> try_accept(SocketAddress* peer = nullptr);
    /// On a non-blocking socket: the bytes that have arrived, up to `size`; 0 when the peer
    /// has closed its side, nullopt when nothing has arrived. Throws SocketError.
    std::optional<std::size_t> try_receive(void* buffer, std::size_t size);
    /// On a non-blocking socket: sends what fits now and returns how much that was.
    /// Throws SocketError.
    std::size_t try_send(const void* data, std::size_t size);

private:
    int timeout_ms_ = -1;  // of set_timeout; POSIX waits for it with poll()
    Native native_ = INVALID;
};

/// What a readiness wait on two sockets found.
struct PairReadiness {
    bool first_readable = false;
    bool second_readable = false;
    bool exceptional = false;  // an error or urgent data on either socket
};

/// Waits until either socket is readable or has an exceptional condition, at most `timeout`.
/// Throws SocketError when the wait itself fails.
PairReadiness wait_readable(const Socket& first, const Socket& second, std::chrono::milliseconds timeout);

/// Moves bytes in one direction between two connected non-blocking sockets without waiting.
/// Idle, it holds no memory; on systems that can, bulk bytes pass through the kernel without a
/// user-space copy. What the receiver cannot take yet is held until flush().
class TunnelPipe {
public:
    enum class Moved {
        Passed,  // what had arrived went on (maybe not all: more chunks than one call takes)
        Held,    // the receiver is full: bytes wait for flush(); do not forward meanwhile
        Closed,  // the peer of `from` has closed its side, after everything before went on
    };

    TunnelPipe();
    ~TunnelPipe();
    TunnelPipe(const TunnelPipe&) = delete;
    TunnelPipe& operator=(const TunnelPipe&) = delete;

    /// Call when `from` is readable and nothing is held. `buffer` of `size` bytes serves for the
    /// duration of the call only. Throws SocketError.
    Moved forward(Socket& from, Socket& to, char* buffer, std::size_t size);
    /// Sends what is held; true once nothing is. Throws SocketError.
    bool flush(Socket& to);
    bool holding() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

/// The 4 bytes of a dotted IPv4 literal, or nullopt.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4_literal(const std::string& text);
/// The 16 bytes of an IPv6 literal (without brackets), or nullopt.
std::optional<std::array<std::uint8_t, 16>> parse_ipv6_literal(const std::string& text);

/// Whether a system error code of a failed connect means that the peer refused the connection
/// (as opposed to an unreachable host or network).
bool is_connection_refused(long system_error) noexcept;

/// Raises this process's limit on open descriptors to the most it may have.
void raise_open_file_limit() noexcept;

}  // namespace bexlor::platform
