// The system's own type for a socket: a descriptor on POSIX, a SOCKET (an unsigned handle) on
// Windows, spelled here without the Windows headers so that portable code can hold one.
#pragma once

#include <cstdint>

namespace bexlor::platform {

#ifdef _WIN32
using SocketHandle = std::uintptr_t;
inline constexpr SocketHandle INVALID_SOCKET_HANDLE = ~SocketHandle{0};
#else
using SocketHandle = int;
inline constexpr SocketHandle INVALID_SOCKET_HANDLE = -1;
#endif

}  // namespace bexlor::platform
