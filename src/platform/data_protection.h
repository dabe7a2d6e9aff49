// Keeps small secrets at rest for the current user: Windows DPAPI, on Linux AES-256-GCM with a
// random per-user key kept outside the data root, and the macOS keychain as a credential store.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace bexlor::platform {

class DataProtectionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// True where seal_for_user/unseal_for_user work (Windows, Linux); false on macOS.
bool sealing_available();

/// Seals `plain` for the current user; `entropy` must be given again to unseal.
/// Throws DataProtectionError when the system refuses.
std::string seal_for_user(std::string_view plain, std::string_view entropy);

/// The plain bytes, or nullopt for a blob that does not unseal (another user or key,
/// another entropy, damage).
std::optional<std::string> unseal_for_user(std::string_view blob, std::string_view entropy);

/// The system credential store (macOS keychain): generic passwords by service and account.
namespace keychain {

enum class Status { Ok, Missing, Unavailable, Error };

bool available();
Status set(std::string_view service, std::string_view account, std::string_view secret);
/// The secret, or the reason there is none.
Status get(std::string_view service, std::string_view account, std::string& secret);
Status remove(std::string_view service, std::string_view account);

}  // namespace keychain

}  // namespace bexlor::platform
