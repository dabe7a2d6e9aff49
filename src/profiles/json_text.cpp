/*
 * Turns JSON values into text without type errors: the kind is checked before each access, so
 * records with unexpected members yield empty text instead of an exception.
 */
#include "profiles/json_text.h"

namespace bexlor::profiles {

std::string json_text(const nlohmann::ordered_json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number() || value.is_boolean()) return value.dump();
    return {};
}

std::string json_member_text(const nlohmann::ordered_json& record, const char* key) {
    if (!record.is_object()) return {};
    const auto it = record.find(key);
    return it == record.end() ? std::string() : json_text(*it);
}

}  // namespace bexlor::profiles
