// Bytes pass through the caller's buffer: systems without a socket splice.
#include "platform/socket.h"
#include "platform/tunnel_held_bytes.h"

namespace bexlor::platform {

struct TunnelPipe::State {
    HeldBytes held;
};

TunnelPipe::TunnelPipe() = default;
TunnelPipe::~TunnelPipe() = default;

TunnelPipe::Moved TunnelPipe::forward(Socket& from, Socket& to, char* buffer, std::size_t size) {
    for (int chunk = 0; chunk < TUNNEL_CHUNKS_PER_CALL; ++chunk) {
        const std::optional<std::size_t> got = from.try_receive(buffer, size);
        if (!got) return Moved::Passed;
        if (*got == 0) return Moved::Closed;
        if (!state_) state_ = std::make_unique<State>();
        if (!state_->held.send_or_keep(to, buffer, *got)) return Moved::Held;
        // A short chunk took everything that had arrived; asking again would only say so.
        if (*got < size) return Moved::Passed;
    }
    return Moved::Passed;
}

bool TunnelPipe::flush(Socket& to) { return !state_ || state_->held.flush(to); }

bool TunnelPipe::holding() const { return state_ && !state_->held.empty(); }

}  // namespace bexlor::platform
