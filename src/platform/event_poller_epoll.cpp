/*
 * Reports socket readiness through an epoll set that also holds an eventfd for wake-ups. Each
 * registration carries its caller's token in the event data, and wait() hands it back, filtering
 * out the reserved token of the eventfd. The descriptors and the result buffer sit in State, and
 * the buffer is reused by each wait().
 */
#include "platform/event_poller.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/socket_posix_os.h"
#include "platform/unique_fd.h"

namespace bexlor::platform {

namespace {

// Limits one wait(), not the number of sockets. With 300 ready, one call returns 256 and the rest
// stay ready for later calls.
constexpr int MAX_EVENTS = 256;
// Reserved: a socket added with this token would have its events taken for wake-ups.
constexpr std::uint64_t WAKE_TOKEN = ~std::uint64_t{0};

// Reads errno, so call it straight after the failed system call.
[[noreturn]] void fail(const char* operation) {
    throw SocketError(std::string(operation) + ": " + posix_os::error_text(errno));
}

// WATCH_NONE gives 0, yet epoll still reports errors and hang-ups. EPOLLRDHUP goes with reading so
// that a peer's close wakes a reader.
std::uint32_t events_for(unsigned interest) {
    return ((interest & WATCH_READ) ? EPOLLIN | EPOLLRDHUP : 0u) | ((interest & WATCH_WRITE) ? EPOLLOUT : 0u);
}

}  // namespace

struct EventPoller::State {
    UniqueFd epoll{::epoll_create1(EPOLL_CLOEXEC)};
    UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    epoll_event found[MAX_EVENTS];
};

EventPoller::EventPoller() : state_(std::make_unique<State>()) {
    if (state_->epoll.get() < 0 || state_->wake.get() < 0) fail("epoll");
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.u64 = WAKE_TOKEN;
    if (::epoll_ctl(state_->epoll.get(), EPOLL_CTL_ADD, state_->wake.get(), &wake) != 0) fail("epoll_ctl");
}

EventPoller::~EventPoller() = default;

void EventPoller::add(Socket::Native socket, std::uint64_t token, unsigned interest) {
    epoll_event event{};
    event.events = events_for(interest);
    event.data.u64 = token;
    if (::epoll_ctl(state_->epoll.get(), EPOLL_CTL_ADD, static_cast<int>(socket), &event) != 0) fail("epoll_ctl");
}

void EventPoller::modify(Socket::Native socket, std::uint64_t token, unsigned interest) {
    epoll_event event{};
    event.events = events_for(interest);
    event.data.u64 = token;
    if (::epoll_ctl(state_->epoll.get(), EPOLL_CTL_MOD, static_cast<int>(socket), &event) != 0) fail("epoll_ctl");
}

// Closing the socket's only descriptor takes it off the epoll set. Should a child started in
// between still hold a copy until its exec, the events it may bring carry a token no
// connection has any more (tokens are never reused) and are dropped.
void EventPoller::remove(Socket::Native) noexcept {}

void EventPoller::wait(std::vector<PollEvent>& events, int timeout_ms) {
    events.clear();
    int count = ::epoll_wait(state_->epoll.get(), state_->found, MAX_EVENTS, timeout_ms);
    if (count < 0) {
        // A signal ends the wait early with no events, which looks like a time-out to the caller.
        if (errno == EINTR) return;
        fail("epoll_wait");
    }
    for (int i = 0; i < count; ++i) {
        const epoll_event& event = state_->found[i];
        if (event.data.u64 == WAKE_TOKEN) {
            // One read resets the counter however many wakes added to it. Left unread, the
            // level-triggered eventfd would end each later wait at once.
            std::uint64_t drained;
            [[maybe_unused]] ssize_t ignored = ::read(state_->wake.get(), &drained, sizeof drained);
            continue;
        }
        events.push_back({event.data.u64, (event.events & (EPOLLIN | EPOLLRDHUP)) != 0, (event.events & EPOLLOUT) != 0,
                          (event.events & (EPOLLERR | EPOLLHUP)) != 0});
    }
}

// The counter keeps its value until read, so a wake sent before wait() is not lost. Should it be
// full, the write fails, but the eventfd is then readable already.
void EventPoller::wake() noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(state_->wake.get(), &one, sizeof one);
}

}  // namespace bexlor::platform
