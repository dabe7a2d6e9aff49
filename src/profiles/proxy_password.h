// Proxy passwords at rest: written protected for the current user, read back plain.
#pragma once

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

}  // namespace bexlor::profiles
