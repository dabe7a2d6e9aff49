// macOS tells no process the owner of another process's TCP socket without scanning every
// process's descriptors (libproc), and processes of other users cannot be scanned at all.
// Until that scan is built, every local client is served, as before this check existed.
#include "platform/peer_owner.h"

namespace bexlor::platform {

struct PeerOwnerLookup::State {};

PeerOwnerLookup::PeerOwnerLookup() = default;
PeerOwnerLookup::~PeerOwnerLookup() = default;

PeerOwner PeerOwnerLookup::owner_of(const ConnectionEnds&) { return {true, "unchecked"}; }

}  // namespace bexlor::platform
