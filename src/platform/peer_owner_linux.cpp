// The kernel's socket table answers directly: a sock_diag query for the one TCP socket whose
// local end is our peer's address and whose remote end is ours gives its owner's uid.
#include "platform/peer_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/socket_posix_os.h"
#include "platform/unique_fd.h"

namespace bexlor::platform {

namespace {

/// The address and port of one end, as sock_diag wants them (network order).
struct Endpoint {
    int family = AF_INET;
    std::uint32_t address[4] = {};
    std::uint16_t port = 0;
};

std::optional<Endpoint> endpoint_of(const SocketAddress& socket_address) {
    sockaddr_storage address{};
    if (socket_address.length <= 0 || static_cast<std::size_t>(socket_address.length) > sizeof address) {
        return std::nullopt;
    }
    std::memcpy(&address, socket_address.bytes.data(), static_cast<std::size_t>(socket_address.length));
    Endpoint end;
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        end.address[0] = v4.sin_addr.s_addr;
        end.port = v4.sin_port;
        return end;
    }
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        end.family = AF_INET6;
        std::memcpy(end.address, &v6.sin6_addr, sizeof end.address);
        end.port = v6.sin6_port;
        return end;
    }
    return std::nullopt;
}

/// An IPv4 end as an IPv6 socket sees it (::ffff:a.b.c.d).
Endpoint mapped_to_ipv6(Endpoint end) {
    end.family = AF_INET6;
    end.address[3] = end.address[0];
    end.address[0] = end.address[1] = 0;
    end.address[2] = htonl(0xffff);
    return end;
}

struct LookupResult {
    std::optional<uid_t> owner;
    int error = 0;  // of the query itself; ENOENT: no such socket
};

// One reply: a message with the socket's inet_diag_msg and a few attributes, or an error.
constexpr std::size_t REPLY_SIZE = 4096;

/// The uid of the TCP socket from `local` to `remote`, in the family of `local`.
LookupResult socket_owner(int netlink, char* reply, const Endpoint& local, const Endpoint& remote) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.body.sdiag_family = static_cast<std::uint8_t>(local.family);
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0U;
    request.body.id.idiag_sport = local.port;
    request.body.id.idiag_dport = remote.port;
    std::memcpy(request.body.id.idiag_src, local.address, sizeof local.address);
    std::memcpy(request.body.id.idiag_dst, remote.address, sizeof remote.address);
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(netlink, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        return {std::nullopt, errno};
    }
    ssize_t got;
    do {
        got = ::recv(netlink, reply, REPLY_SIZE, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return {std::nullopt, errno};
    auto length = static_cast<unsigned>(got);
    for (auto* message = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(message, length);
         message = NLMSG_NEXT(message, length)) {
        if (message->nlmsg_type == NLMSG_ERROR) {
            const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
            return {std::nullopt, failure->error == 0 ? ENOENT : -failure->error};
        }
        if (message->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
            return {static_cast<const inet_diag_msg*>(NLMSG_DATA(message))->idiag_uid, 0};
        }
    }
    return {std::nullopt, EPROTO};
}

}  // namespace

struct PeerOwnerLookup::State {
    std::mutex mutex;  // one query at a time on the shared socket, so each reply is its own
    UniqueFd netlink{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
    int open_error = errno;
    const uid_t own_user = ::geteuid();  // fixed for the process's life: asked once
    // Under `mutex`. Not on the stack: a connection thread keeps every stack page it has
    // touched for as long as its tunnel lasts, and this buffer alone would be one more.
    alignas(nlmsghdr) char reply[REPLY_SIZE];
};

PeerOwnerLookup::PeerOwnerLookup() : state_(std::make_unique<State>()) {}
PeerOwnerLookup::~PeerOwnerLookup() = default;

PeerOwner PeerOwnerLookup::owner_of(const ConnectionEnds& ends) {
    if (state_->netlink.get() < 0) return {false, "unknown (sock_diag: " + posix_os::error_text(state_->open_error) + ")"};
    std::optional<Endpoint> local = endpoint_of(ends.local), peer = endpoint_of(ends.peer);
    if (!local || !peer) return {false, "unknown (not a TCP connection)"};

    // The peer's socket runs from its address to ours. An IPv6 socket that reached our IPv4
    // listener is filed under IPv6 with mapped addresses.
    std::lock_guard lock(state_->mutex);
    LookupResult found = socket_owner(state_->netlink.get(), state_->reply, *peer, *local);
    if (!found.owner && found.error == ENOENT && peer->family == AF_INET) {
        found = socket_owner(state_->netlink.get(), state_->reply, mapped_to_ipv6(*peer), mapped_to_ipv6(*local));
    }
    if (!found.owner) return {false, "unknown (sock_diag: " + posix_os::error_text(found.error) + ")"};
    return {*found.owner == state_->own_user, "uid=" + std::to_string(*found.owner)};
}

}  // namespace bexlor::platform
