// Readiness of many sockets at once, for a thread that serves them all without blocking on any:
// epoll on Linux, kqueue on macOS, WSAPoll on Windows. Level-triggered everywhere: a socket
// stays reported for as long as it is ready for what is watched.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/socket.h"

namespace bexlor::platform {

/// What to be told about; 0 keeps a socket registered but quiet (failures still show).
enum WatchInterest : unsigned { WATCH_NONE = 0, WATCH_READ = 1, WATCH_WRITE = 2 };

struct PollEvent {
    std::uint64_t token = 0;
    bool readable = false;
    bool writable = false;
    bool failed = false;  // an error or a reset, whatever was watched
};

/// Not thread-safe except wake(): one thread owns it.
class EventPoller {
public:
    /// Throws SocketError when the system has no poller to give.
    EventPoller();
    ~EventPoller();
    EventPoller(const EventPoller&) = delete;
    EventPoller& operator=(const EventPoller&) = delete;

    /// Registers `socket`, reported with `token`. Throws SocketError.
    void add(Socket::Native socket, std::uint64_t token, unsigned interest);
    /// Changes what a registered socket is watched for. Throws SocketError.
    void modify(Socket::Native socket, std::uint64_t token, unsigned interest);
    /// Unregisters; call right before the socket is closed. With epoll the close itself
    /// unregisters (no descriptor of the agent's is shared with another process), so this
    /// costs no call there.
    void remove(Socket::Native socket) noexcept;
    /// Waits up to `timeout_ms` (-1: no limit) for readiness or a wake(); replaces `events`
    /// with what it found (nothing for a wake-up or a time-out).
    void wait(std::vector<PollEvent>& events, int timeout_ms);
    /// Ends a wait() in progress or the next one; safe from any thread.
    void wake() noexcept;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace bexlor::platform
