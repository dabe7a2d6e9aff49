// The signed-in account, the login rules and the one failure type of everything about accounts.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "accounts/api_errors.h"

namespace bexlor::accounts {

inline constexpr int LOGIN_MIN_LENGTH = 3;
inline constexpr int LOGIN_MAX_LENGTH = 64;
inline constexpr int PASSWORD_MIN_LENGTH = 8;
inline constexpr int PASSWORD_MAX_LENGTH = 128;

struct Account {
    std::string id;
    std::string login;
    std::int64_t created_at = 0;
    std::string status = "active";
};

class AuthError : public std::runtime_error {
public:
    explicit AuthError(const std::string& message, std::optional<int> status_code = std::nullopt,
                       std::string code = "AUTH_ERROR", std::vector<RemoteFieldError> field_errors = {},
                       std::optional<std::string> request_id = std::nullopt,
                       std::optional<int> retry_after = std::nullopt);
    /// The structured fields of a parsed service failure, unchanged.
    explicit AuthError(const RemoteApiError& remote);

    std::string message() const { return what(); }
    const std::optional<int>& status_code() const { return status_code_; }
    const std::string& code() const { return code_; }
    const std::vector<RemoteFieldError>& field_errors() const { return field_errors_; }
    const std::optional<std::string>& request_id() const { return request_id_; }
    const std::optional<int>& retry_after() const { return retry_after_; }
    /// The message, and "Код запроса: {id}" on a second line when the service named the request.
    std::string user_message() const;

private:
    std::optional<int> status_code_;
    std::string code_;
    std::vector<RemoteFieldError> field_errors_;
    std::optional<std::string> request_id_;
    std::optional<int> retry_after_;
};

/// The login as the login rules measure it: NFKC, Unicode white space trimmed at both ends.
std::string login_display_form(const std::string& value);
/// (display login, login key). Throws AuthError with the length or the characters message.
std::pair<std::string, std::string> normalize_login(const std::string& value);

}  // namespace bexlor::accounts
