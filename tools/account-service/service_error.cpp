/*
 * Builds the errors that the service reports and the JSON bodies for success and failure. Both
 * envelopes use ordered_json, so keys are written in the order they are assigned here.
 */
#include "service_error.h"

#include <utility>

namespace bexlor::account_service {

ServiceError::ServiceError(int status, std::string code, const std::string& message,
                           std::vector<FieldError> field_errors, std::optional<int> retry_after)
    : std::runtime_error(message),
      status_(status),
      code_(std::move(code)),
      field_errors_(std::move(field_errors)),
      retry_after_(retry_after) {}

ServiceError ServiceError::validation(std::vector<FieldError> field_errors) {
    // Several problems, or an empty list, get the general code and message instead.
    if (field_errors.size() == 1) {
        // Code and message are copied out first because the return statement moves the vector they
        // live in.
        auto code = field_errors.front().code;
        auto message = field_errors.front().message;
        return ServiceError(422, std::move(code), message, std::move(field_errors));
    }
    return ServiceError(422, "VALIDATION_ERROR", "Проверьте введённые данные.", std::move(field_errors));
}

nlohmann::ordered_json success_envelope(nlohmann::ordered_json data) {
    nlohmann::ordered_json body;
    body["ok"] = true;
    body["data"] = std::move(data);
    return body;
}

nlohmann::ordered_json error_envelope(const ServiceError& error, const std::string& request_id) {
    nlohmann::ordered_json body;
    body["ok"] = false;
    body["code"] = error.code();
    body["error"] = error.what();
    // Starts as an explicit array, so an error without field problems is sent with [] and not
    // null.
    auto fields = nlohmann::ordered_json::array();
    for (const auto& field : error.field_errors()) {
        fields.push_back({{"field", field.field},
                          {"code", field.code},
                          {"message", field.message},
                          {"constraints", field.constraints}});
    }
    body["field_errors"] = std::move(fields);
    body["request_id"] = request_id;
    return body;
}

}  // namespace bexlor::account_service
