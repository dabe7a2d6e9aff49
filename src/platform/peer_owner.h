// Whose process holds the other end of a loopback TCP connection: a local proxy serves only
// its own user, never another account on the same machine.
#pragma once

#include <string>

#include "platform/socket.h"

namespace bexlor::platform {

/// The owner of a connection's other end, as far as the system tells.
struct PeerOwner {
    bool same_user = false;  // false too when the owner cannot be found: refuse rather than guess
    std::string description;  // for the log: the owner ("uid=1000", a SID), or why it is unknown
};

/// Looks up the user of the process whose socket is the peer of `connection`, a connection
/// accepted on a loopback listener, and compares it with this process's user.
PeerOwner loopback_peer_owner(const Socket& connection);

}  // namespace bexlor::platform
