// What both POSIX stream forwarders share: blocking sends over a socket that the other direction
// may have made non-blocking, and the copy of waiting chunks through a per-call buffer.
#pragma once

#include <cstddef>

namespace bexlor::platform::stream_copy {

// Chunks taken from one side per wake-up before the other side gets its turn: a busy
// download does not wait for a readiness poll between chunks, and the upload still flows.
inline constexpr int CHUNKS_PER_WAKEUP = 16;

/// Throws SocketError naming the operation and the system's reason.
[[noreturn]] void fail(const char* operation);
void set_nonblocking(int fd);
/// Blocks until `fd` can take more bytes; a peer that has gone wakes it too.
void wait_writable(int fd);
/// Sends every byte, blocking as needed.
void send_fully(int fd, const char* data, std::size_t size);
enum class CopyResult {
    Drained,      // everything that had arrived is sent
    MoreWaiting,  // `chunks` full chunks were sent and more may be waiting
    Closed,       // the peer of `from` has closed its side
};

/// Moves up to `chunks` chunks waiting on `from` to `to` through a buffer taken for this call
/// only (an idle connection holds none). Never waits for `from`, blocking or not.
CopyResult copy_through_buffer(int from, int to, std::size_t max_bytes, int chunks = CHUNKS_PER_WAKEUP);

}  // namespace bexlor::platform::stream_copy
