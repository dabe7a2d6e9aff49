// Reading the account service's replies: bodies, errors, accounts and token pairs, each checked
// before the client believes it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "accounts/auth.h"
#include "accounts/remote_api.h"

namespace bexlor::platform {
struct HttpResponse;
}

namespace bexlor::accounts {

/// nullopt for an empty text.
std::optional<std::string> non_empty(std::optional<std::string> text);

/// The body as JSON, parsed with a depth bound; nullopt for anything unreadable or cut short.
std::optional<nlohmann::ordered_json> parse_body(const platform::HttpResponse& response);
/// Whole seconds of a Retry-After header; nullopt for a date or anything else.
std::optional<int> parse_retry_after(const std::optional<std::string>& header);

AuthError invalid_response(long status, const std::optional<std::string>& request_id);
/// The account of a reply; throws invalid_response() when a required member is missing.
Account account_from(const nlohmann::ordered_json& value, long status, const std::optional<std::string>& request_id);
std::optional<TokenPair> token_pair_from(const nlohmann::ordered_json& data);

}  // namespace bexlor::accounts
