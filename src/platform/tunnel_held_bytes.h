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

}  // namespace bexlor::platform
