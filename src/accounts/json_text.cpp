/*
 * Reads JSON values of uncertain type in two ways, as a yes/no flag and as plain text. Neither
 * reading throws because a value has an unexpected type.
 */
#include "accounts/json_text.h"

namespace bexlor::accounts {

bool json_truthy(const nlohmann::ordered_json& value) {
    switch (value.type()) {
    case nlohmann::ordered_json::value_t::null:
    case nlohmann::ordered_json::value_t::discarded:
        return false;
    case nlohmann::ordered_json::value_t::boolean:
        return value.get<bool>();
    case nlohmann::ordered_json::value_t::number_integer:
        return value.get<std::int64_t>() != 0;
    case nlohmann::ordered_json::value_t::number_unsigned:
        return value.get<std::uint64_t>() != 0;
    case nlohmann::ordered_json::value_t::number_float:
        return value.get<double>() != 0.0;
    case nlohmann::ordered_json::value_t::string:
        // Judged by length alone, so the strings "0" and "false" count as true.
        return !value.get_ref<const std::string&>().empty();
    case nlohmann::ordered_json::value_t::array:
    case nlohmann::ordered_json::value_t::object:
        return !value.empty();
    case nlohmann::ordered_json::value_t::binary:
        return !value.get_binary().empty();
    }
    return false;
}

std::string json_as_text(const nlohmann::ordered_json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_boolean()) {
        return value.get<bool>() ? "True" : "False";
    }
    // With the replace handler, bytes that are not UTF-8 come out as U+FFFD; the strict one would
    // throw here. The indent of -1 keeps the text on one line.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace bexlor::accounts
