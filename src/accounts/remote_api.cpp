#include "accounts/remote_api.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <thread>
#include <utility>

#include <curl/curl.h>

#include "accounts/json_text.h"
#include "accounts/legacy_accounts.h"
#include "core/app_config.h"
#include "core/app_logging.h"
#include "core/app_paths.h"
#include "platform/http_client.h"

namespace bexlor::accounts {

namespace {

using Json = nlohmann::ordered_json;

// Replies are a few hundred bytes; anything far larger is not the service talking.
constexpr std::size_t MAX_RESPONSE_BYTES = 1U << 20;
// Deeper JSON is refused before it can exhaust the stack of a recursive copy.
constexpr std::size_t MAX_JSON_DEPTH = 64;
constexpr int MAX_NETWORK_RETRIES = 2;

const char* const INVALID_RESPONSE_MESSAGE = "Сервер Tovane вернул некорректный ответ.";

app::Logger& logger() { return app::get_logger("bexlor"); }

std::string trim(std::string_view text) {
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!text.empty() && blank(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

struct UrlParts {
    std::string scheme;
    std::string host;
};

std::optional<UrlParts> split_url(const std::string& url) {
    struct Free {
        void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
        void operator()(char* text) const { curl_free(text); }
    };
    std::unique_ptr<CURLU, Free> handle(curl_url());
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return std::nullopt;
    }
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
        return std::nullopt;
    }
    std::unique_ptr<char, Free> scheme_owner(scheme);
    if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
        return std::nullopt;
    }
    std::unique_ptr<char, Free> host_owner(host);
    return UrlParts{lower(scheme), lower(host)};
}

bool is_loopback_host(const std::string& host) {
    return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "[::1]";
}

// Bodies are parsed with a depth bound; nullopt for anything unreadable.
struct TooDeep {};

std::optional<Json> parse_body(const platform::HttpResponse& response) {
    if (response.truncated) {
        return std::nullopt;
    }
    try {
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
    const std::string value = trim(*header);
    if (value.empty() || value.size() > 9 ||
        !std::all_of(value.begin(), value.end(), [](unsigned char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return std::stoi(value);
}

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

std::string error_message_of(const Json& body) {
    auto it = body.find("error");
    if (it == body.end() || !json_truthy(*it)) {
        it = body.find("detail");
    }
    if (it != body.end() && it->is_string() && !trim(it->get_ref<const std::string&>()).empty()) {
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
    if (!errors.empty()) {
        return errors;
    }
    const auto details = body.find("details");
    if (details != body.end() && details->is_array()) {
        for (const auto& item : *details) {
            if (item.is_object()) {
                const auto loc = item.find("loc");
                errors.push_back(RemoteFieldError{loc == item.end() ? "request" : field_from_loc(*loc),
                                                  "VALIDATION_ERROR", "Проверьте значение поля.", Json::object()});
            }
        }
    }
    return errors;
}

std::string fallback_code(long status) {
    if (status == 503) {
        return "SERVICE_UNAVAILABLE";
    }
    return status >= 500 ? "SERVER_ERROR" : "UNKNOWN_ERROR";
}

std::optional<std::string> nonempty_text_member(const Json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || it->is_null()) {
        return std::nullopt;
    }
    return non_empty(json_as_text(*it));
}

AuthError invalid_response(long status, const std::optional<std::string>& request_id) {
    return AuthError(parse_remote_error(nullptr, status, request_id, std::nullopt));
}

Account account_from(const Json& value, long status, const std::optional<std::string>& request_id) {
    if (!value.is_object()) {
        throw invalid_response(status, request_id);
    }
    const auto id = nonempty_text_member(value, "id");
    const auto login = nonempty_text_member(value, "login");
    const auto created_at = value.find("created_at");
    if (!id || !login || created_at == value.end() || !created_at->is_number()) {
        throw invalid_response(status, request_id);
    }
    Account account;
    account.id = *id;
    account.login = *login;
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
    if (access == data.end() || refresh == data.end() || !access->is_string() || !refresh->is_string() ||
        access->get_ref<const std::string&>().empty() || refresh->get_ref<const std::string&>().empty()) {
        return std::nullopt;
    }
    return TokenPair{access->get<std::string>(), refresh->get<std::string>()};
}

}  // namespace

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
    error.code = code == body.end() || code->is_null() ? std::string() : trim(json_as_text(*code));
    if (error.code.empty()) {
        error.code = fallback_code(status);
    }
    error.message = error_message_of(body);
    error.field_errors = field_errors_of(body);
    error.request_id = nonempty_text_member(body, "request_id");
    if (!error.request_id) {
        error.request_id = non_empty(header_request_id);
    }
    return error;
}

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
    return error.code().starts_with("TOKEN_") || (error.status_code() == 401 && error.code() == "UNAUTHORIZED");
}

RemoteAccountStore::RemoteAccountStore(const std::string& api_url, RemoteAccountOptions options)
    : options_(std::move(options)),
      token_storage_(options_.token_root ? ProtectedTokenStore(*options_.token_root) : ProtectedTokenStore()),
      legacy_database_(options_.legacy_database ? *options_.legacy_database
                                                : app::databases_dir() / "accounts.sqlite3") {
    std::string url = trim(api_url);
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    if (url.empty()) {
        throw AuthError("Адрес сервера Tovane не задан.");
    }
    const auto parts = split_url(url);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty()) {
        throw AuthError("Адрес сервера Tovane указан неверно.");
    }
    if (parts->scheme != "https" && !is_loopback_host(parts->host) && options_.environment != "development") {
        throw AuthError("К рабочему серверу Tovane можно подключаться только по HTTPS.");
    }
    api_url_ = std::move(url);
}

std::optional<TokenPair> RemoteAccountStore::token_pair(const std::string& account_id) const {
    const auto it = tokens_.find(account_id);
    if (it == tokens_.end()) {
        return std::nullopt;
    }
    return it->second;
}

Json RemoteAccountStore::request(const std::string& method, const std::string& path,
                                 const std::optional<Json>& body, RequestOptions options) {
    return send(method, path, body, options, 0).data;
}

RemoteAccountStore::Reply RemoteAccountStore::send(const std::string& method, const std::string& path,
                                                   const std::optional<Json>& body, RequestOptions options,
                                                   int retries_made, std::stop_token stop) {
    platform::HttpRequest http;
    http.method = method;
    http.url = api_url_ + path;
    http.timeout = options_.timeout;
    http.max_body = MAX_RESPONSE_BYTES;
    http.stop = stop;
    http.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json; charset=utf-8"}};
    if (options.authenticated) {
        const auto pair = tokens_.find(active_account_id_);
        if (active_account_id_.empty() || pair == tokens_.end()) {
            throw AuthError("Сначала войдите в аккаунт.");
        }
        http.headers.emplace_back("Authorization", "Bearer " + pair->second.access_token);
    }
    if (body) {
        try {
            http.body = body->dump(-1, ' ', false, Json::error_handler_t::strict);
        } catch (const Json::type_error&) {
            throw AuthError("Логин и пароль должны быть в кодировке UTF-8.", std::nullopt, "VALIDATION_ERROR");
        }
    }

    platform::HttpResponse response;
    try {
        response = platform::http_perform(http);
    } catch (const platform::HttpError& error) {
        if (method == "GET" && retries_made < MAX_NETWORK_RETRIES) {
            std::this_thread::sleep_for(options_.retry_delay * (1 << retries_made));
            return send(method, path, body, options, retries_made + 1, stop);
        }
        const AuthError failure = network_error(error);
        if (error.kind() == platform::HttpErrorKind::Aborted) {
            logger().info("account_request_cancelled method=%s path=%s", method, path);
            throw failure;
        }
        logger().warning("account_request_failed method=%s path=%s code=%s detail=%s", method, path, failure.code(),
                         error.what());
        throw failure;
    }

    const auto request_id = non_empty(response.header("X-Request-ID"));
    const std::optional<Json> parsed = parse_body(response);
    if (response.status >= 200 && response.status < 300) {
        if (!parsed) {
            throw invalid_response(response.status, request_id);
        }
        if (!parsed->is_object()) {
            throw invalid_response(200, request_id);
        }
        const auto ok = parsed->find("ok");
        if (ok == parsed->end() || !json_truthy(*ok)) {
            const RemoteApiError error = parse_remote_error(*parsed, 200, request_id, std::nullopt);
            logger().info("account_request_refused path=%s status=200 code=%s", path, error.code);
            throw AuthError(error);
        }
        const auto data = parsed->find("data");
        return Reply{data == parsed->end() ? Json() : *data, response.status, request_id};
    }

    const RemoteApiError error =
        parse_remote_error(parsed.value_or(Json()), response.status, request_id, parse_retry_after(response.header("Retry-After")));
    logger().info("account_request_refused path=%s status=%s code=%s", path, response.status, error.code);
    if (response.status == 401 && options.authenticated && options.refresh_on_unauthorized &&
        !refresh_access(stop)) {
        return send(method, path, body, RequestOptions{options.authenticated, false}, 0, stop);
    }
    throw AuthError(error);
}

std::optional<AuthError> RemoteAccountStore::refresh_access(std::stop_token stop) {
    const std::string account_id = active_account_id_;
    const auto pair = tokens_.find(account_id);
    if (account_id.empty() || pair == tokens_.end()) {
        return AuthError("Сначала войдите в аккаунт.");
    }
    std::optional<TokenPair> fresh;
    std::optional<std::string> request_id;
    try {
        const Reply reply = send("POST", "/api/v1/auth/refresh", Json{{"refresh_token", pair->second.refresh_token}},
                                 RequestOptions{false, false}, 0, stop);
        fresh = token_pair_from(reply.data);
        request_id = reply.request_id;
    } catch (const AuthError& error) {
        logger().info("account_refresh_failed account=%s code=%s", account_id, error.code());
        return error;
    }
    if (!fresh) {
        logger().warning("account_refresh_failed account=%s code=INVALID_SERVER_RESPONSE", account_id);
        return invalid_response(200, request_id);
    }
    tokens_[account_id] = *fresh;
    token_storage_.save(account_id, fresh->refresh_token);
    return std::nullopt;
}

void RemoteAccountStore::forget_session(const std::string& account_id) {
    tokens_.erase(account_id);
    token_storage_.remove(account_id);
}

Account RemoteAccountStore::sign_in(const std::string& path, const std::string& login, const std::string& password,
                                    std::stop_token stop) {
    const Reply reply =
        send("POST", path, Json{{"login", login}, {"password", password}}, RequestOptions{false, true}, 0, stop);
    if (!reply.data.is_object()) {
        throw invalid_response(reply.status, reply.request_id);
    }
    const auto account_member = reply.data.find("account");
    const auto pair = token_pair_from(reply.data);
    if (account_member == reply.data.end() || !pair) {
        throw invalid_response(reply.status, reply.request_id);
    }
    const Account account = account_from(*account_member, reply.status, reply.request_id);
    tokens_[account.id] = *pair;
    token_storage_.save(account.id, pair->refresh_token);
    if (active_account_id_.empty()) {
        active_account_id_ = account.id;
    }
    logger().info("account_signed_in account=%s", account.id);
    return account;
}

Account RemoteAccountStore::register_account(const std::string& login, const std::string& password,
                                             std::stop_token stop) {
    return sign_in("/api/v1/auth/register", login, password, std::move(stop));
}

Account RemoteAccountStore::authenticate(const std::string& login, const std::string& password, std::stop_token stop) {
    return sign_in("/api/v1/auth/login", login, password, std::move(stop));
}

void RemoteAccountStore::activate_account(const std::string& account_id) {
    if (tokens_.count(account_id) != 0) {
        active_account_id_ = account_id;
        return;
    }
    const std::string refresh_token = token_storage_.load(account_id);
    if (refresh_token.empty()) {
        throw AuthError("Для аккаунта нет активного токена.");
    }
    active_account_id_ = account_id;
    tokens_[account_id] = TokenPair{"", refresh_token};
    if (auto failure = refresh_access()) {
        if (!token_refused(*failure)) {
            // Offline or a troubled service says nothing about the token: keep it for the next try.
            tokens_.erase(account_id);
            throw std::move(*failure);
        }
        forget_session(account_id);
        throw AuthError("Сессия истекла. Войдите снова.");
    }
    logger().info("account_activated account=%s", account_id);
}

void RemoteAccountStore::logout(const std::string& raw_account_id) {
    const std::string account_id = trim(raw_account_id);
    if (account_id.empty()) {
        return;
    }
    const std::string previous = active_account_id_;
    const auto restore_previous = [&] {
        if (tokens_.count(previous) != 0) {
            active_account_id_ = previous;
        }
    };
    if (tokens_.count(account_id) == 0) {
        const std::string refresh_token = token_storage_.load(account_id);
        if (refresh_token.empty()) {
            token_storage_.remove(account_id);
            if (active_account_id_ == account_id) {
                active_account_id_.clear();
            }
            return;
        }
        tokens_[account_id] = TokenPair{"", refresh_token};
    }
    active_account_id_ = account_id;
    if (const auto failure = refresh_access()) {
        if (!token_refused(*failure)) {
            restore_previous();
            throw AuthError("Не удалось безопасно завершить сессию.", std::nullopt, "LOGOUT_FAILED");
        }
        // The service has ended this session already; there is nothing left to sign out.
    } else {
        try {
            send("POST", "/api/v1/auth/logout", Json{{"refresh_token", tokens_.at(account_id).refresh_token}},
                 RequestOptions{true, false}, 0);
        } catch (...) {
            restore_previous();
            throw;
        }
    }
    forget_session(account_id);
    if (previous != account_id && tokens_.count(previous) != 0) {
        active_account_id_ = previous;
    } else {
        active_account_id_.clear();
    }
    logger().info("account_signed_out account=%s", account_id);
}

std::string RemoteAccountStore::storage_account_id(const Account& account) const {
    return legacy_account_id(legacy_database_, account.login).value_or(account.id);
}

RemoteAccountStore create_account_service() {
    const app::AppConfig config = app::get_config();
    RemoteAccountOptions options;
    options.environment = config.environment;
    return RemoteAccountStore(config.api_url, std::move(options));
}

}  // namespace bexlor::accounts
