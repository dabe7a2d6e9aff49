// Random secrets and identifiers, and the digests under which tokens are stored.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace bexlor::account_service {

/// `count` bytes from the OpenSSL generator; throws std::runtime_error if it fails.
std::string random_bytes(std::size_t count);

/// A bearer token: 256 random bits, base64url without padding.
std::string new_token();

/// The form a token is stored in: lower-case hex SHA-256. Tokens carry 256 random bits, so a
/// fast hash is enough; only the holder of the token can produce its digest.
std::string token_digest(std::string_view token);

/// 32 lower-case hex digits of a random (version 4) UUID: account, family and request ids.
std::string new_id();

/// Seals `secret` with a key derived from `token` (AES-256-GCM, Base64 text): only a holder of
/// the token can open it, while the database keeps just the token's digest.
std::string seal_for_token_holder(std::string_view token, std::string_view secret);
/// The secret of seal_for_token_holder, or nullopt when `token` is not the one it was sealed for.
std::optional<std::string> open_for_token_holder(std::string_view token, std::string_view sealed);

std::string to_hex(std::string_view bytes);
std::string base64_encode(std::string_view bytes);
/// Standard Base64 back to bytes; throws std::runtime_error on malformed input.
std::string base64_decode(std::string_view text);

}  // namespace bexlor::account_service
