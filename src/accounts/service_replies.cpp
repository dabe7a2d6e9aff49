/*
 * Turns what comes back from the account service into typed values or errors. A response body goes
 * through parse_body first; the resulting JSON is then read as an account, as a token pair, or as
 * a structured error by parse_remote_error. Replies that break the expected shape end in the same
 * error type as failures the service reports itself, so callers handle one kind of error.
 * Transport failures without a response go through network_error instead, and token_refused tells
 * a dead refresh token from other trouble. Nothing here keeps state between calls.
 */
#include "accounts/service_replies.h"

#include <algorithm>

#include <curl/curl.h>

#include "accounts/json_text.h"
#include "core/app_text.h"
#include "platform/http_client.h"

namespace bexlor::accounts {

using Json = nlohmann::ordered_json;

namespace {

// Deeper JSON is refused before it can exhaust the stack of a recursive copy.
constexpr std::size_t MAX_JSON_DEPTH = 64;

const char* const INVALID_RESPONSE_MESSAGE = "Сервер Tovane вернул некорректный ответ.";

// Thrown out of the parser callback in parse_body and caught there. It has no base class, so the
// handler for JSON exceptions would not catch it.
struct TooDeep {};

// Joins the parts of a validation location with dots and skips the words that only name where the
// input came from. ["body", "user", "name"] gives "user.name"; ["body"] alone leaves nothing and
// gives "request", so the result is never empty.
std::string field_from_loc(const Json& loc) {
    if (!loc.is_array()) {
        return "request";
    }
    std::string field;
    for (const auto& part : loc) {
        if (part.is_string()) {
            const auto& text = part.get_ref<const std::string&>();
            if (text == "body" || text == "path" || text == "query") {
                continue;
            }
        }
        if (!field.empty()) {
            field += '.';
        }
        field += json_as_text(part);
    }
    return field.empty() ? "request" : field;
}

// Uses "detail" only when "error" is missing or falsy. A truthy "error" that is not text, such as
// an object, does not fall through to "detail" but ends in the general message. Trimming serves
// the blank check only; the text is returned with its spaces.
std::string error_message_of(const Json& body) {
    auto it = body.find("error");
    if (it == body.end() || !json_truthy(*it)) {
        it = body.find("detail");
    }
    if (it != body.end() && it->is_string() && !app::trim_whitespace(it->get_ref<const std::string&>()).empty()) {
        return it->get<std::string>();
    }
    return "Ошибка сервера Tovane.";
}

std::vector<RemoteFieldError> field_errors_of(const Json& body) {
    std::vector<RemoteFieldError> errors;
    const auto field_errors = body.find("field_errors");
    if (field_errors != body.end() && field_errors->is_array()) {
        for (const auto& item : *field_errors) {
            if (item.is_object()) {
                errors.push_back(RemoteFieldError::from_mapping(item));
            }
        }
    }
    // The "details" list is a fallback: it is read only when "field_errors" produced no entry, so
    // one faulty field is not reported from both lists.
    if (!errors.empty()) {
        return errors;
    }
    const auto details = body.find("details");
    if (details != body.end() && details->is_array()) {
        for (const auto& item : *details) {
            if (item.is_object()) {
                const auto loc = item.find("loc");
                // Only the location is taken from a "details" item. Code and message are fixed
                // here, so the item's own wording does not reach the user.
                errors.push_back(RemoteFieldError{loc == item.end() ? "request" : field_from_loc(*loc),
                                                  "VALIDATION_ERROR", "Проверьте значение поля.", Json::object()});
            }
        }
    }
    return errors;
}

// Covers bodies that carry no code of their own. 503 is tested before the wider range, which would
// otherwise claim it: 503 gives SERVICE_UNAVAILABLE, 502 gives SERVER_ERROR, 404 gives
// UNKNOWN_ERROR.
std::string fallback_code(long status) {
    if (status == 503) {
        return "SERVICE_UNAVAILABLE";
    }
    return status >= 500 ? "SERVER_ERROR" : "UNKNOWN_ERROR";
}

// Treats a missing member, null and empty text alike. Values that are not strings are converted by
// json_as_text rather than rejected.
std::optional<std::string> nonempty_text_member(const Json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || it->is_null()) {
        return std::nullopt;
    }
    return non_empty(json_as_text(*it));
}

}  // namespace

std::optional<Json> parse_body(const platform::HttpResponse& response) {
    // The start of a cut body can still be valid JSON: "123" cut after two bytes reads as 12. It
    // is therefore refused before parsing.
    if (response.truncated) {
        return std::nullopt;
    }
    try {
        // The callback throws because returning false would only discard the value and let the
        // parser read on. Depth 64 passes, 65 ends the parse.
        Json::parser_callback_t bound = [](int depth, Json::parse_event_t, Json&) {
            if (static_cast<std::size_t>(depth) > MAX_JSON_DEPTH) {
                throw TooDeep{};
            }
            return true;
        };
        // nlohmann rejects bytes that are not UTF-8 inside strings.
        return Json::parse(response.body, bound);
    } catch (const TooDeep&) {
        return std::nullopt;
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> non_empty(std::optional<std::string> text) {
    if (text && text->empty()) {
        return std::nullopt;
    }
    return text;
}

std::optional<int> parse_retry_after(const std::optional<std::string>& header) {
    if (!header) {
        return std::nullopt;
    }
    const std::string value(app::trim_whitespace(*header));
    // Nine digits at most, so the largest value, 999999999, fits a 32-bit int and std::stoi cannot
    // throw. The digit check also turns away signs and fractions: "120" gives 120, "-5" and "1.5"
    // give nullopt.
    if (value.empty() || value.size() > 9 ||
        !std::all_of(value.begin(), value.end(), [](unsigned char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return std::stoi(value);
}

AuthError invalid_response(long status, const std::optional<std::string>& request_id) {
    // The null body takes the branch for non-objects in parse_remote_error, so the status alone
    // picks the code: 200 gives INVALID_SERVER_RESPONSE, 500 gives SERVER_ERROR.
    return AuthError(parse_remote_error(nullptr, status, request_id, std::nullopt));
}

Account account_from(const Json& value, long status, const std::optional<std::string>& request_id) {
    if (!value.is_object()) {
        throw invalid_response(status, request_id);
    }
    const auto id = nonempty_text_member(value, "id");
    const auto login = nonempty_text_member(value, "login");
    const auto created_at = value.find("created_at");
    // Id, login and a numeric creation time are required; a time sent as text fails the reply. The
    // status member is optional and falls back to "active" below.
    if (!id || !login || created_at == value.end() || !created_at->is_number()) {
        throw invalid_response(status, request_id);
    }
    Account account;
    account.id = *id;
    account.login = *login;
    // A fractional time loses its fraction: 1700000000.9 becomes 1700000000.
    account.created_at = created_at->is_number_float() ? static_cast<std::int64_t>(created_at->get<double>())
                                                       : created_at->get<std::int64_t>();
    account.status = nonempty_text_member(value, "status").value_or("active");
    return account;
}

std::optional<TokenPair> token_pair_from(const Json& data) {
    if (!data.is_object()) {
        return std::nullopt;
    }
    const auto access = data.find("access_token");
    const auto refresh = data.find("refresh_token");
    // The order matters: the end checks guard the dereferences, and the type checks guard get_ref,
    // which throws on a value that is not a string. Half a pair counts as no pair.
    if (access == data.end() || refresh == data.end() || !access->is_string() || !refresh->is_string() ||
        access->get_ref<const std::string&>().empty() || refresh->get_ref<const std::string&>().empty()) {
        return std::nullopt;
    }
    return TokenPair{access->get<std::string>(), refresh->get<std::string>()};
}

RemoteApiError parse_remote_error(const Json& body, long status, const std::optional<std::string>& header_request_id,
                                  const std::optional<int>& retry_after) {
    RemoteApiError error;
    error.status_code = static_cast<int>(status);
    error.retry_after = retry_after;
    if (!body.is_object()) {
        if (status == 503) {
            error.code = "SERVICE_UNAVAILABLE";
            error.message = "Сервис Tovane временно недоступен.";
        } else {
            error.code = status >= 500 ? "SERVER_ERROR" : "INVALID_SERVER_RESPONSE";
            error.message = INVALID_RESPONSE_MESSAGE;
        }
        error.request_id = non_empty(header_request_id);
        return error;
    }
    const auto code = body.find("code");
    error.code = code == body.end() || code->is_null() ? std::string()
                                                        : std::string(app::trim_whitespace(json_as_text(*code)));
    // Reached for a missing or null code and for one that is blank after trimming.
    if (error.code.empty()) {
        error.code = fallback_code(status);
    }
    error.message = error_message_of(body);
    error.field_errors = field_errors_of(body);
    // The id in the body wins over the one from the header, which only fills the gap.
    error.request_id = nonempty_text_member(body, "request_id");
    if (!error.request_id) {
        error.request_id = non_empty(header_request_id);
    }
    return error;
}

// Checks run from the most specific cause to the general message, and the first match decides.
// None of the codes given here satisfies token_refused, so a lost connection does not count as a
// refused token.
AuthError network_error(const platform::HttpError& error) {
    using platform::HttpErrorKind;
    if (error.kind() == HttpErrorKind::Timeout || error.curl_code() == CURLE_OPERATION_TIMEDOUT) {
        return AuthError("Время ожидания ответа сервера Tovane истекло.", std::nullopt, "CONNECTION_TIMEOUT");
    }
    if (error.kind() == HttpErrorKind::Resolve || error.curl_code() == CURLE_COULDNT_RESOLVE_HOST) {
        return AuthError("Не удалось найти сервер Tovane в сети.", std::nullopt, "DNS_ERROR");
    }
    if (error.kind() == HttpErrorKind::Tls) {
        return AuthError("Не удалось установить безопасное соединение с Tovane.", std::nullopt, "TLS_ERROR");
    }
    // An unreachable host or network is not a refusal: it gets the general network message.
    if (error.kind() == HttpErrorKind::Refused) {
        return AuthError("Сервер Tovane отклонил подключение.", std::nullopt, "CONNECTION_REFUSED");
    }
    return AuthError(
        "Не удалось подключиться к серверу Tovane. Проверьте интернет-соединение и повторите попытку.",
        std::nullopt, "SERVICE_UNAVAILABLE");
}

bool token_refused(const AuthError& error) {
    // A code beginning with TOKEN_ counts under any status, while UNAUTHORIZED counts only
    // together with 401. A 401 with some other code is no verdict on the token.
    return error.code().starts_with("TOKEN_") || (error.status_code() == 401 && error.code() == "UNAUTHORIZED");
}

}  // namespace bexlor::accounts
