// Random identifiers from the system's cryptographic generator.
#pragma once

#include <cstddef>
#include <string>

namespace bexlor::profiles {

/// 2 × `bytes` lower-case hexadecimal digits of random data.
std::string random_hex(std::size_t bytes);

/// A random (version 4) UUID as 32 lower-case hexadecimal digits without hyphens.
std::string random_uuid_hex();

}  // namespace bexlor::profiles
