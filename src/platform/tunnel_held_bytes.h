// Bytes a tunnel pipe copied but the receiver could not take yet; shared by its variants.
#pragma once

#include <cstddef>
#include <string>

#include "platform/socket.h"

namespace bexlor::platform {

struct HeldBytes {
    std::string bytes;
    std::size_t sent = 0;

    bool empty() const { return sent == bytes.size(); }
    /// Keeps what `to` did not take of `data`; true when it took everything.
    bool send_or_keep(Socket& to, const char* data, std::size_t size) {
        const std::size_t taken = to.try_send(data, size);
        if (taken == size) return true;
        bytes.assign(data + taken, size - taken);
        sent = 0;
        return false;
    }
    /// True once everything held has gone; an emptied holder frees its memory.
    bool flush(Socket& to) {
        if (empty()) return true;
        sent += to.try_send(bytes.data() + sent, bytes.size() - sent);
        if (!empty()) return false;
        std::string().swap(bytes);
        sent = 0;
        return true;
    }
};

// Chunks taken per call before other connections get their turn.
inline constexpr int TUNNEL_CHUNKS_PER_CALL = 16;

enum class CopiedChunk {
    Partial,  // everything that had arrived went on (or nothing had)
    Full,     // a full buffer went on: more may be waiting
    Held,     // `to` took only part: the rest is in `held`
    Closed,   // the peer of `from` has closed its side
};

/// Moves one chunk from `from` to `to` through `buffer`.
inline CopiedChunk copy_chunk(Socket& from, Socket& to, char* buffer, std::size_t size, HeldBytes& held) {
    const std::optional<std::size_t> got = from.try_receive(buffer, size);
    if (!got) return CopiedChunk::Partial;
    if (*got == 0) return CopiedChunk::Closed;
    if (!held.send_or_keep(to, buffer, *got)) return CopiedChunk::Held;
    // A short chunk took everything that had arrived; asking again would only say so.
    return *got < size ? CopiedChunk::Partial : CopiedChunk::Full;
}

/// What a copied chunk means for the caller of TunnelPipe::forward(), unless it was Full.
inline TunnelPipe::Moved moved_after(CopiedChunk chunk) {
    return chunk == CopiedChunk::Held     ? TunnelPipe::Moved::Held
           : chunk == CopiedChunk::Closed ? TunnelPipe::Moved::Closed
                                          : TunnelPipe::Moved::Passed;
}

}  // namespace bexlor::platform
