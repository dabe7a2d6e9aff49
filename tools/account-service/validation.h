// Checks of the members of request bodies; every problem becomes a field error.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace bexlor::account_service {

enum class CredentialsMode { Registration, SignIn };

struct Credentials {
    std::string login;      // display form
    std::string login_key;  // comparison key
    std::string password;
};

/// Reads `login` and `password` by the client's login rules and password limits (registration
/// also asks for the minimum password length). Throws a 422 ServiceError naming every bad field.
Credentials read_credentials(const nlohmann::ordered_json& body, CredentialsMode mode);

/// A token member that must be a non-empty string; throws a 422 ServiceError otherwise.
std::string read_token(const nlohmann::ordered_json& body, const std::string& member);

/// A token member that may be absent or null; anything else but a string is a 422.
std::optional<std::string> read_optional_token(const nlohmann::ordered_json& body, const std::string& member);

}  // namespace bexlor::account_service
