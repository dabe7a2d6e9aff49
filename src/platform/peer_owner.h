// Whose process holds the other end of a loopback TCP connection: a local proxy serves only
// its own user, never another account on the same machine.
#pragma once

#include <memory>
#include <string>

#include "platform/socket.h"

namespace bexlor::platform {

/// The owner of a connection's other end, as far as the system tells.
struct PeerOwner {
    bool same_user = false;  // false too when the owner cannot be found: refuse rather than guess
    std::string description;  // for the log: the owner ("uid=1000", a SID), or why it is unknown
};

/// Both ends of an accepted connection: the listener's address and the peer's from accept(),
/// so that neither is asked of the system again.
struct ConnectionEnds {
    SocketAddress local;
    SocketAddress peer;
};

/// Looks up owners of connections accepted on a loopback listener. What it needs from the
/// system is opened once, up front: a lookup works even when the descriptor table is full.
/// Safe to use from several threads.
class PeerOwnerLookup {
public:
    PeerOwnerLookup();
    ~PeerOwnerLookup();
    PeerOwnerLookup(const PeerOwnerLookup&) = delete;
    PeerOwnerLookup& operator=(const PeerOwnerLookup&) = delete;

    /// The user of the process whose socket is the other end of the connection between
    /// `ends`, compared with this process's user.
    PeerOwner owner_of(const ConnectionEnds& ends);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace bexlor::platform
