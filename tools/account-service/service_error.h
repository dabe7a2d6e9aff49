// Failures that the service answers with an error envelope instead of a result.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace bexlor::account_service {

/// One problem with one request field, shown by the client under that field.
struct FieldError {
    std::string field;
    std::string code;
    std::string message;
    nlohmann::ordered_json constraints = nlohmann::ordered_json::object();
};

class ServiceError : public std::runtime_error {
public:
    ServiceError(int status, std::string code, const std::string& message,
                 std::vector<FieldError> field_errors = {}, std::optional<int> retry_after = std::nullopt);

    int status() const { return status_; }
    const std::string& code() const { return code_; }
    const std::vector<FieldError>& field_errors() const { return field_errors_; }
    const std::optional<int>& retry_after() const { return retry_after_; }

    /// 422 with the given field problems: one problem lends its code and message to the whole error.
    static ServiceError validation(std::vector<FieldError> field_errors);

private:
    int status_;
    std::string code_;
    std::vector<FieldError> field_errors_;
    std::optional<int> retry_after_;
};

/// `{"ok": true, "data": ...}`
nlohmann::ordered_json success_envelope(nlohmann::ordered_json data);
/// `{"ok": false, "code", "error", "field_errors", "request_id"}`
nlohmann::ordered_json error_envelope(const ServiceError& error, const std::string& request_id);

}  // namespace bexlor::account_service
