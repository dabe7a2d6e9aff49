// Base64 (RFC 4648, with padding) for the few places that must read or write it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bexlor::platform {

std::string base64_encode(std::string_view bytes);

/// True for padded Base64 and nothing else: no white space, no line breaks, no stray '='.
bool well_formed_base64(std::string_view text);

/// The bytes of well-formed Base64; nullopt for any other text.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace bexlor::platform
