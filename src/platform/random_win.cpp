/*
 * Fills the buffer from the generator Windows prefers, in pieces that fit a ULONG length.
 */
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <limits>

#include "platform/random.h"

namespace bexlor::platform {

void random_bytes(unsigned char* data, std::size_t size) {
    while (size > 0) {
        const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size, std::numeric_limits<ULONG>::max()));
        // The null algorithm handle goes with BCRYPT_USE_SYSTEM_PREFERRED_RNG, so no provider is
        // opened or closed.
        const NTSTATUS status = ::BCryptGenRandom(nullptr, data, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (status < 0) throw RandomError("The system random generator failed.");
        data += chunk;
        size -= chunk;
    }
}

}  // namespace bexlor::platform
