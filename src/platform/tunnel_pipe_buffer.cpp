// Bytes pass through the caller's buffer: systems without a socket splice.
#include "platform/socket.h"
#include "platform/tunnel_held_bytes.h"

namespace bexlor::platform {

struct TunnelPipe::State {
    HeldBytes held;
};

TunnelPipe::TunnelPipe() = default;
TunnelPipe::~TunnelPipe() = default;

// Held bytes must be flushed before the next call: send_or_keep() replaces what is held, so unsent
// bytes would be lost.
TunnelPipe::Moved TunnelPipe::forward(Socket& from, Socket& to, char* buffer, std::size_t size) {
    // The state appears with the first forward(); until then flush() reports success and holding()
    // false.
    if (!state_) state_ = std::make_unique<State>();
    for (int chunk = 0; chunk < TUNNEL_CHUNKS_PER_CALL; ++chunk) {
        const CopiedChunk copied = copy_chunk(from, to, buffer, size, state_->held);
        if (copied != CopiedChunk::Full) return moved_after(copied);
    }
    // Every chunk was full, so more may be waiting.
    return Moved::Passed;
}

bool TunnelPipe::flush(Socket& to) { return !state_ || state_->held.flush(to); }

bool TunnelPipe::holding() const { return state_ && !state_->held.empty(); }

}  // namespace bexlor::platform
