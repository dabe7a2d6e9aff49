// Reading record members whose type other programs or older versions may have got wrong.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace bexlor::profiles {

/// The text form of a JSON value: a string as it is, a number or boolean as JSON writes it,
/// anything else (null, object, array) as the empty text.
std::string json_text(const nlohmann::ordered_json& value);

/// json_text of `record[key]`; empty when `record` is not an object or has no such member.
std::string json_member_text(const nlohmann::ordered_json& record, const char* key);

}  // namespace bexlor::profiles
