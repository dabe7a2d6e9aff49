// Structured failures reported by the account service.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace bexlor::accounts {

struct RemoteFieldError {
    std::string field;
    std::string code;
    std::string message;
    nlohmann::ordered_json constraints = nlohmann::ordered_json::object();

    /// One element of the service's `field_errors` array; defaults for missing or empty members.
    static RemoteFieldError from_mapping(const nlohmann::ordered_json& object);
};

struct RemoteApiError {
    std::string message;
    std::optional<int> status_code;
    std::string code = "UNKNOWN_ERROR";
    std::vector<RemoteFieldError> field_errors;
    std::optional<std::string> request_id;
    std::optional<int> retry_after;

    std::string user_message() const;
};

}  // namespace bexlor::accounts
