// A local stream socket pair: one end stays here, the other becomes the child's descriptors 3
// (it reads) and 4 (it writes). A socket rather than two pipes: a child that has ended makes a
// send fail with EPIPE instead of raising SIGPIPE, and shutdown() wakes a waiting receive.
#include "platform/control_channel.h"

#include <sys/socket.h>

#include <cerrno>

#include "platform/control_channel_state.h"
#include "platform/process.h"
#include "platform/socket_posix_os.h"

namespace bexlor::platform {

ControlChannel::ControlChannel() = default;
ControlChannel::ControlChannel(std::unique_ptr<State> state) : state_(std::move(state)) {}
ControlChannel::~ControlChannel() = default;
ControlChannel::ControlChannel(ControlChannel&&) noexcept = default;
ControlChannel& ControlChannel::operator=(ControlChannel&&) noexcept = default;

bool ControlChannel::valid() const { return state_ && state_->own.get() >= 0; }

bool ControlChannel::supported() { return true; }

std::size_t ControlChannel::receive(char* buffer, std::size_t size) {
    if (!valid()) return 0;
    for (;;) {
        const ssize_t got = ::recv(state_->own.get(), buffer, size, 0);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno == EINTR) continue;
        return 0;  // a reset: the child is gone as surely as with an orderly end
    }
}

void ControlChannel::send_all(std::string_view bytes) {
    if (!valid()) throw ProcessError("The control channel is closed.");
    while (!bytes.empty()) {
        const ssize_t sent = ::send(state_->own.get(), bytes.data(), bytes.size(), posix_os::SEND_FLAGS);
        if (sent < 0) {
            if (errno == EINTR) continue;
            throw ProcessError("Control channel: " + posix_os::error_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

void ControlChannel::shut_down() noexcept {
    if (valid()) ::shutdown(state_->own.get(), SHUT_RDWR);
}

ControlChannelPair make_control_channel_pair() {
    int ends[2] = {-1, -1};
#if BEXLOR_LINUX_SOCKETS
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        throw ProcessError("Cannot make a control channel: " + posix_os::error_text(errno));
    }
    ControlChannelPair pair{UniqueFd(ends[0]), UniqueFd(ends[1])};
#else
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) {
        throw ProcessError("Cannot make a control channel: " + posix_os::error_text(errno));
    }
    ControlChannelPair pair{UniqueFd(posix_os::prepare_descriptor(ends[0])), UniqueFd(posix_os::prepare_descriptor(ends[1]))};
    if (pair.own.get() < 0 || pair.child.get() < 0) {
        throw ProcessError("Cannot make a control channel: " + posix_os::error_text(errno));
    }
#endif
    // Above the descriptors the child's copies go to, so that placing one cannot overwrite the other.
    if (pair.child.get() <= CONTROL_CHANNEL_CHILD_WRITE) {
        UniqueFd high(::fcntl(pair.child.get(), F_DUPFD_CLOEXEC, CONTROL_CHANNEL_CHILD_WRITE + 1));
        if (high.get() < 0) throw ProcessError("Cannot make a control channel: " + posix_os::error_text(errno));
        pair.child = std::move(high);
    }
    return pair;
}

ControlChannel adopt_control_channel(UniqueFd own) {
    auto state = std::make_unique<ControlChannel::State>();
    state->own = std::move(own);
    return ControlChannel(std::move(state));
}

}  // namespace bexlor::platform
