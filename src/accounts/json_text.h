// How loosely typed JSON members of the service are read as text.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace bexlor::accounts {

/// False for null, false, 0, "" and empty arrays or objects.
bool json_truthy(const nlohmann::ordered_json& value);

/// Strings as they are, numbers in decimal, true/false as "True"/"False", anything else as JSON.
std::string json_as_text(const nlohmann::ordered_json& value);

}  // namespace bexlor::accounts
