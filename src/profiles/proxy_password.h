// Proxy passwords at rest: written protected for the current user, read back plain.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace bexlor::profiles {

/// True for text in the protected form (it may still fail to unprotect).
bool is_protected_password(std::string_view stored);

/// The protected form of `password`; a value that is already protected and unprotects for
/// this user is returned unchanged. Throws std::runtime_error when the system refuses.
std::string protect_password(const std::string& password);

/// The plain password for `stored`: plain text as it is, the protected form undone, or
/// nullopt when it is protected but cannot be undone here (another user, a lost key).
std::optional<std::string> unprotect_password(const std::string& stored);

/// What a proxy config holds in memory as its `password` when the stored value cannot be
/// unprotected here: the stored text, kept so that saves write it back unchanged (the key may
/// come back). Everything that reads passwords as text sees no password.
nlohmann::ordered_json unavailable_password(const std::string& stored);

/// True when the proxy config `config` holds a password that cannot be unprotected here; the
/// proxy is then used without one until a new password replaces it.
bool password_unavailable(const nlohmann::ordered_json& config);

/// The text a proxy config's `password` value is written as: a plain password protected, an
/// unavailable one as it was stored; nullopt for values written as they are (empty, not text).
std::optional<std::string> password_at_rest(const nlohmann::ordered_json& value);

}  // namespace bexlor::profiles
