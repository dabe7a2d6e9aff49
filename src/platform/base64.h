// Base64 (RFC 4648, with padding) for the few places that must write it.
#pragma once

#include <string>
#include <string_view>

namespace bexlor::platform {

std::string base64_encode(std::string_view bytes);

}  // namespace bexlor::platform
