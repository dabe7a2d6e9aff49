/*
 * Fills the buffer through OpenSSL, in pieces because RAND_bytes takes its length as an int.
 */
#include <openssl/rand.h>

#include <algorithm>
#include <limits>

#include "platform/random.h"

namespace bexlor::platform {

void random_bytes(unsigned char* data, std::size_t size) {
    while (size > 0) {
        // Sizes up to INT_MAX take one pass; zero takes none.
        const int chunk = static_cast<int>(std::min<std::size_t>(size, std::numeric_limits<int>::max()));
        if (RAND_bytes(data, chunk) != 1) throw RandomError("The system random generator failed.");
        data += chunk;
        size -= static_cast<std::size_t>(chunk);
    }
}

}  // namespace bexlor::platform
