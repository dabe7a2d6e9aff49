// The byte pipe between a browser connection and its upstream connection.
#pragma once

#include "platform/socket.h"

namespace bexlor::proxy {

/// What the relay does to the bytes from upstream.
enum class AnswerHandling {
    Unchanged,        // a CONNECT tunnel: a pure relay
    CloseAfterAnswer  // a plain request: the answer's final head gets "Connection: close"
};

/// Carries bytes both ways until either side closes, fails or shows an exceptional
/// condition; an idle pipe is never closed. Then shuts down and closes both sockets.
void relay(platform::Socket& browser, platform::Socket& upstream,
           AnswerHandling answer = AnswerHandling::Unchanged) noexcept;

}  // namespace bexlor::proxy
