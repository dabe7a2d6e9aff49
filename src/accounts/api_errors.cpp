/*
 * Turns one JSON element of the service's field-error list into a RemoteFieldError and builds the
 * text shown for a RemoteApiError. Parsing falls back instead of rejecting: an element that is not
 * an object gets the same three default texts as an object whose members are absent or falsy.
 */
#include "accounts/api_errors.h"

#include "accounts/json_text.h"

namespace bexlor::accounts {

namespace {

std::string member_text_or(const nlohmann::ordered_json& object, const char* name, const char* fallback) {
    const auto it = object.find(name);
    if (it == object.end() || !json_truthy(*it)) {
        return fallback;
    }
    return json_as_text(*it);
}

}  // namespace

RemoteFieldError RemoteFieldError::from_mapping(const nlohmann::ordered_json& object) {
    RemoteFieldError error;
    if (!object.is_object()) {
        error.field = "request";
        error.code = "VALIDATION_ERROR";
        error.message = "Проверьте значение.";
        return error;
    }
    error.field = member_text_or(object, "field", "request");
    error.code = member_text_or(object, "code", "VALIDATION_ERROR");
    error.message = member_text_or(object, "message", "Проверьте значение.");
    const auto constraints = object.find("constraints");
    // Constraints of another type are dropped, so the member keeps its empty-object initialiser.
    if (constraints != object.end() && constraints->is_object()) {
        error.constraints = *constraints;
    }
    return error;
}

std::string RemoteApiError::user_message() const {
    if (!request_id || request_id->empty()) {
        return message;
    }
    return message + "\nКод запроса: " + *request_id;
}

}  // namespace bexlor::accounts
