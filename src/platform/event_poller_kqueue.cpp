/*
 * Reports socket readiness through a kqueue, with a user event for wake-ups. Adding a socket
 * registers a read and a write filter, modifying it switches them on or off, and removing it
 * deletes both. The token travels in the filter's udata and wait() turns it back into a number.
 * State holds the queue and the result buffer that each wait() overwrites.
 */
#include "platform/event_poller.h"

#include <sys/event.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/socket_posix_os.h"
#include "platform/unique_fd.h"

namespace bexlor::platform {

namespace {

constexpr int MAX_EVENTS = 256;
// Cannot clash with descriptor 1: kqueue tells events apart by identifier and filter together, and
// sockets use other filters.
constexpr uintptr_t WAKE_IDENT = 1;

[[noreturn]] void fail(const char* operation) {
    throw SocketError(std::string(operation) + ": " + posix_os::error_text(errno));
}

void* udata_of(std::uint64_t token) { return reinterpret_cast<void*>(static_cast<uintptr_t>(token)); }

}  // namespace

struct EventPoller::State {
    UniqueFd queue{::kqueue()};
    struct kevent found[MAX_EVENTS];

    // Both filters stay registered; interest only enables or disables them.
    void apply(Socket::Native socket, std::uint64_t token, unsigned interest, bool adding) {
        struct kevent changes[2];
        const auto fd = static_cast<uintptr_t>(socket);
        // Without EV_ADD, changing a socket that was not registered fails, and modify() throws
        // instead of adding it.
        const unsigned short add = adding ? EV_ADD : 0;
        EV_SET(&changes[0], fd, EVFILT_READ, add | ((interest & WATCH_READ) ? EV_ENABLE : EV_DISABLE), 0, 0,
               udata_of(token));
        EV_SET(&changes[1], fd, EVFILT_WRITE, add | ((interest & WATCH_WRITE) ? EV_ENABLE : EV_DISABLE), 0, 0,
               udata_of(token));
        // With no room given for events, a rejected change comes back as the call's own failure,
        // so this one test covers both changes.
        if (::kevent(queue.get(), changes, 2, nullptr, 0, nullptr) != 0) fail("kevent");
    }
};

EventPoller::EventPoller() : state_(std::make_unique<State>()) {
    if (state_->queue.get() < 0) fail("kqueue");
    // kqueue() takes no flags, so close-on-exec is set in a second step.
    if (::fcntl(state_->queue.get(), F_SETFD, FD_CLOEXEC) != 0) fail("fcntl");
    struct kevent wake;
    // EV_CLEAR resets the event once it is collected, so wait() has nothing to drain.
    EV_SET(&wake, WAKE_IDENT, EVFILT_USER, EV_ADD | EV_CLEAR, 0, 0, nullptr);
    if (::kevent(state_->queue.get(), &wake, 1, nullptr, 0, nullptr) != 0) fail("kevent");
}

EventPoller::~EventPoller() = default;

void EventPoller::add(Socket::Native socket, std::uint64_t token, unsigned interest) {
    state_->apply(socket, token, interest, true);
}

void EventPoller::modify(Socket::Native socket, std::uint64_t token, unsigned interest) {
    state_->apply(socket, token, interest, false);
}

void EventPoller::remove(Socket::Native socket) noexcept {
    struct kevent changes[2];
    EV_SET(&changes[0], static_cast<uintptr_t>(socket), EVFILT_READ, EV_DELETE, 0, 0, nullptr);
    EV_SET(&changes[1], static_cast<uintptr_t>(socket), EVFILT_WRITE, EV_DELETE, 0, 0, nullptr);
    ::kevent(state_->queue.get(), changes, 2, nullptr, 0, nullptr);
}

void EventPoller::wait(std::vector<PollEvent>& events, int timeout_ms) {
    events.clear();
    // Splits milliseconds into seconds and nanoseconds: 1500 gives 1 and 500000000. A negative
    // timeout would make an invalid value here, so the call below passes null for it, meaning no
    // limit.
    timespec limit{timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1000000L};
    int count = ::kevent(state_->queue.get(), nullptr, 0, state_->found, MAX_EVENTS, timeout_ms < 0 ? nullptr : &limit);
    if (count < 0) {
        if (errno == EINTR) return;
        fail("kevent");
    }
    for (int i = 0; i < count; ++i) {
        const struct kevent& event = state_->found[i];
        if (event.filter == EVFILT_USER) continue;
        // The filters report separately: a socket ready both ways yields two entries with the same
        // token, one readable and one writable.
        PollEvent ready;
        ready.token = static_cast<std::uint64_t>(reinterpret_cast<uintptr_t>(event.udata));
        ready.failed = (event.flags & EV_ERROR) != 0;
        // A peer's close shows as EV_EOF on a readable socket: the receive then returns 0.
        ready.readable = event.filter == EVFILT_READ;
        ready.writable = event.filter == EVFILT_WRITE;
        events.push_back(ready);
    }
}

void EventPoller::wake() noexcept {
    struct kevent wake;
    // Identifier and filter must match those registered in the constructor. A trigger sent before
    // wait() stays pending and ends the next one; several before then merge into one.
    EV_SET(&wake, WAKE_IDENT, EVFILT_USER, 0, NOTE_TRIGGER, 0, nullptr);
    ::kevent(state_->queue.get(), &wake, 1, nullptr, 0, nullptr);
}

}  // namespace bexlor::platform
