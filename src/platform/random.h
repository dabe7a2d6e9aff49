// Random bytes from the system's cryptographic generator.
#pragma once

#include <cstddef>
#include <stdexcept>

namespace bexlor::platform {

class RandomError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Fills `data` with `size` random bytes; throws RandomError when the generator fails.
void random_bytes(unsigned char* data, std::size_t size);

}  // namespace bexlor::platform
