// What a POSIX process start needs of a control channel: the pair it makes and the end it keeps.
#pragma once

#include "platform/control_channel.h"
#include "platform/unique_fd.h"

namespace bexlor::platform {

/// Where the child finds its end: it reads on the first and writes on the second.
inline constexpr int CONTROL_CHANNEL_CHILD_READ = 3;
inline constexpr int CONTROL_CHANNEL_CHILD_WRITE = 4;

struct ControlChannel::State {
    UniqueFd own;
};

struct ControlChannelPair {
    UniqueFd own;    // close-on-exec
    UniqueFd child;  // close-on-exec, above CONTROL_CHANNEL_CHILD_WRITE
};

/// Throws ProcessError.
ControlChannelPair make_control_channel_pair();
/// The channel that owns `own`.
ControlChannel adopt_control_channel(UniqueFd own);

}  // namespace bexlor::platform
