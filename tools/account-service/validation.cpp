/*
 * Reads credentials and tokens out of JSON request bodies and reports bad members as field errors.
 * The login and password checks share one error list, and read_credentials throws only after both
 * have run, so a request with two bad members hears about both. Each check adds at most one error
 * and fills its part of the result only when it adds none. Token members are read one at a time
 * and throw at once.
 */
#include "validation.h"

#include <stdexcept>
#include <tuple>
#include <vector>

#include "accounts/auth.h"
#include "service_error.h"

namespace bexlor::account_service {

namespace {

using accounts::LOGIN_MAX_LENGTH;
using accounts::LOGIN_MIN_LENGTH;
using accounts::PASSWORD_MAX_LENGTH;
using accounts::PASSWORD_MIN_LENGTH;

// The JSON parser has already checked the UTF-8, so counting lead bytes counts code points.
int code_points(const std::string& text) {
    int count = 0;
    // Continuation bytes have the form 10xxxxxx and are skipped: "Я" is 0xD0 0xAF, where only 0xD0
    // counts, giving 1.
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) ++count;
    }
    return count;
}

// Code points of the login as the login rules measure it: NFKC, Unicode white space trimmed.
// Only picks the field message; whether the login is acceptable is decided by normalize_login.
int normalized_login_length(const std::string& value) {
    try {
        return code_points(accounts::login_display_form(value));
    } catch (const std::runtime_error&) {
        // When the display form cannot be made, the byte count stands in. It is above zero for any
        // non-empty login, so such a login is not reported as missing, and within the limits it
        // still goes on to normalize_login.
        return static_cast<int>(value.size());
    }
}

FieldError field_error(std::string field, std::string code, std::string message,
                       nlohmann::ordered_json constraints = nlohmann::ordered_json::object()) {
    // Without limits to report, the constraints stay an empty object and not null.
    return {std::move(field), std::move(code), std::move(message), std::move(constraints)};
}

// Absent and null read as empty, like the client sends them; other types are refused.
std::optional<std::string> string_member(const nlohmann::ordered_json& body, const std::string& member) {
    // For a body that is not a JSON object find() returns end(), so the member counts as absent.
    auto it = body.find(member);
    if (it == body.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

void check_login(const nlohmann::ordered_json& body, Credentials& out, std::vector<FieldError>& errors) {
    auto login = string_member(body, "login");
    if (!login) {
        errors.push_back(field_error("login", "INVALID_TYPE", "Логин должен быть строкой."));
        return;
    }
    int length = normalized_login_length(*login);
    // The length is taken after trimming, so a login of spaces alone is reported as missing, not
    // as too short.
    if (length == 0) {
        errors.push_back(field_error("login", "LOGIN_REQUIRED", "Введите логин."));
    } else if (length < LOGIN_MIN_LENGTH) {
        errors.push_back(field_error("login", "LOGIN_TOO_SHORT",
                                     "Логин должен содержать не менее " + std::to_string(LOGIN_MIN_LENGTH) +
                                         " символов.",
                                     {{"min_length", LOGIN_MIN_LENGTH}}));
    } else if (length > LOGIN_MAX_LENGTH) {
        errors.push_back(field_error("login", "LOGIN_TOO_LONG",
                                     "Логин должен содержать не более " + std::to_string(LOGIN_MAX_LENGTH) +
                                         " символов.",
                                     {{"max_length", LOGIN_MAX_LENGTH}}));
    } else {
        try {
            // Both forms are assigned together, and only if normalize_login does not throw. Its
            // error text goes to the client as the field message.
            std::tie(out.login, out.login_key) = accounts::normalize_login(*login);
        } catch (const accounts::AuthError& error) {
            errors.push_back(field_error("login", "LOGIN_INVALID_CHARACTERS", error.what()));
        }
    }
}

void check_password(const nlohmann::ordered_json& body, CredentialsMode mode, Credentials& out,
                    std::vector<FieldError>& errors) {
    auto password = string_member(body, "password");
    if (!password) {
        errors.push_back(field_error("password", "INVALID_TYPE", "Пароль должен быть строкой."));
        return;
    }
    // Counted exactly as sent, with no trimming or normalisation: three spaces are a password of
    // length 3.
    int length = code_points(*password);
    if (length == 0) {
        errors.push_back(field_error("password", "PASSWORD_REQUIRED", "Введите пароль."));
    } else if (mode == CredentialsMode::Registration && length < PASSWORD_MIN_LENGTH) {
        errors.push_back(field_error("password", "PASSWORD_TOO_SHORT",
                                     "Пароль должен содержать не менее " + std::to_string(PASSWORD_MIN_LENGTH) +
                                         " символов.",
                                     {{"min_length", PASSWORD_MIN_LENGTH}}));
    } else if (length > PASSWORD_MAX_LENGTH) {
        errors.push_back(field_error("password", "PASSWORD_TOO_LONG",
                                     "Пароль должен содержать не более " + std::to_string(PASSWORD_MAX_LENGTH) +
                                         " символов.",
                                     {{"max_length", PASSWORD_MAX_LENGTH}}));
    } else {
        out.password = std::move(*password);
    }
}

}  // namespace

Credentials read_credentials(const nlohmann::ordered_json& body, CredentialsMode mode) {
    Credentials credentials;
    std::vector<FieldError> errors;
    check_login(body, credentials, errors);
    check_password(body, mode, credentials, errors);
    // Half-filled credentials never leave this function, because any error ends in this throw.
    if (!errors.empty()) throw ServiceError::validation(std::move(errors));
    return credentials;
}

std::string read_token(const nlohmann::ordered_json& body, const std::string& member) {
    // A member of the wrong type already throws INVALID_TYPE in this call; absent, null and empty
    // values come back and become TOKEN_REQUIRED below.
    auto token = read_optional_token(body, member);
    if (!token || token->empty()) {
        throw ServiceError::validation({field_error(member, "TOKEN_REQUIRED", "Передайте токен.")});
    }
    return *token;
}

std::optional<std::string> read_optional_token(const nlohmann::ordered_json& body, const std::string& member) {
    auto it = body.find(member);
    if (it == body.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
        throw ServiceError::validation({field_error(member, "INVALID_TYPE", "Токен должен быть строкой.")});
    }
    // An empty string is returned as a present value, so a caller that accepts optional tokens has
    // to handle it apart from nullopt.
    return it->get<std::string>();
}

}  // namespace bexlor::account_service
