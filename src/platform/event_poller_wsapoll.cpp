#include "platform/event_poller.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>
#include <unordered_map>

#include "platform/win_text.h"

namespace bexlor::platform {

namespace {

[[noreturn]] void fail(const char* operation, int error = ::WSAGetLastError()) {
    throw SocketError(std::string(operation) + ": " + win::error_text(static_cast<DWORD>(error)));
}

SHORT events_for(unsigned interest) {
    return static_cast<SHORT>(((interest & WATCH_READ) ? POLLRDNORM : 0) | ((interest & WATCH_WRITE) ? POLLWRNORM : 0));
}

}  // namespace

// WSAPoll takes the whole set on every call; entry 0 is a UDP socket connected to itself, which
// a wake() makes readable.
struct EventPoller::State {
    // Winsock counts its users; this one holds it until its sockets are closed.
    struct WinsockUse {
        WinsockUse() {
            WSADATA data;
            if (int rc = ::WSAStartup(MAKEWORD(2, 2), &data); rc != 0) fail("WSAStartup", rc);
        }
        ~WinsockUse() { ::WSACleanup(); }
    } winsock;
    std::vector<WSAPOLLFD> fds;
    std::vector<std::uint64_t> tokens;
    std::unordered_map<SOCKET, std::size_t> index;
    Socket waker;
    // The set of one wait: the watched entries of `fds` and where each came from.
    std::vector<WSAPOLLFD> polled;
    std::vector<std::size_t> polled_slots;

    std::size_t slot(Socket::Native socket) const {
        auto found = index.find(static_cast<SOCKET>(socket));
        if (found == index.end()) throw SocketError("poll: socket not registered");
        return found->second;
    }
};

EventPoller::EventPoller() : state_(std::make_unique<State>()) {
    SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) fail("socket");
    state_->waker = Socket(static_cast<Socket::Native>(s));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), length) != 0) fail("bind");
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) fail("getsockname");
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), length) != 0) fail("connect");
    u_long non_blocking = 1;
    ::ioctlsocket(s, FIONBIO, &non_blocking);
    state_->fds.push_back({s, POLLRDNORM, 0});
    state_->tokens.push_back(0);
}

EventPoller::~EventPoller() = default;

void EventPoller::add(Socket::Native socket, std::uint64_t token, unsigned interest) {
    const auto s = static_cast<SOCKET>(socket);
    state_->index[s] = state_->fds.size();
    state_->fds.push_back({s, events_for(interest), 0});
    state_->tokens.push_back(token);
}

void EventPoller::modify(Socket::Native socket, std::uint64_t token, unsigned interest) {
    const std::size_t at = state_->slot(socket);
    state_->fds[at].events = events_for(interest);
    state_->tokens[at] = token;
}

void EventPoller::remove(Socket::Native socket) noexcept {
    auto found = state_->index.find(static_cast<SOCKET>(socket));
    if (found == state_->index.end()) return;
    const std::size_t at = found->second;
    state_->index.erase(found);
    const std::size_t last = state_->fds.size() - 1;
    if (at != last) {
        state_->fds[at] = state_->fds[last];
        state_->tokens[at] = state_->tokens[last];
        state_->index[state_->fds[at].fd] = at;
    }
    state_->fds.pop_back();
    state_->tokens.pop_back();
}

void EventPoller::wait(std::vector<PollEvent>& events, int timeout_ms) {
    events.clear();
    // WSAPoll reports a hang-up even on a socket asked for nothing, again on every call: quiet
    // sockets stay out of the set, or a closed peer would keep the loop spinning.
    State& state = *state_;
    state.polled.clear();
    state.polled_slots.clear();
    for (std::size_t i = 0; i < state.fds.size(); ++i) {
        if (state.fds[i].events == 0) continue;
        state.polled.push_back({state.fds[i].fd, state.fds[i].events, 0});
        state.polled_slots.push_back(i);
    }
    int count = ::WSAPoll(state.polled.data(), static_cast<ULONG>(state.polled.size()), timeout_ms);
    if (count < 0) fail("WSAPoll");
    for (std::size_t i = 0; i < state.polled.size() && count > 0; ++i) {
        const SHORT revents = state.polled[i].revents;
        if (revents == 0) continue;
        const std::size_t slot = state.polled_slots[i];
        if (slot == 0) {
            char drained[64];
            while (::recv(state.fds[0].fd, drained, sizeof drained, 0) > 0) {
            }
            continue;
        }
        // A graceful close by the peer shows as POLLHUP: readable, its receive returns 0.
        events.push_back({state.tokens[slot], (revents & (POLLRDNORM | POLLHUP)) != 0, (revents & POLLWRNORM) != 0,
                          (revents & (POLLERR | POLLNVAL)) != 0});
    }
}

void EventPoller::wake() noexcept {
    const char one = 1;
    ::send(state_->fds[0].fd, &one, 1, 0);
}

}  // namespace bexlor::platform
