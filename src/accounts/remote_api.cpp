/*
 * Talks to the account service over HTTP and holds a token pair per account in memory, while only
 * the refresh token goes to the token storage. Sign-in, refresh and logout all pass through send,
 * which builds the request, repeats failed GETs and turns failures into AuthError. An
 * authenticated call answered with 401 renews the tokens and is sent once more. The active account
 * id selects whose token is used, so activation and logout set it before they refresh, and logout
 * afterwards returns to the previous account if that one still has tokens.
 */
#include "accounts/remote_api.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <thread>
#include <utility>

#include "accounts/json_text.h"
#include "accounts/legacy_accounts.h"
#include "accounts/service_replies.h"
#include "core/app_config.h"
#include "core/app_logging.h"
#include "core/app_paths.h"
#include "core/app_text.h"
#include "platform/curl_handles.h"
#include "platform/http_client.h"

namespace bexlor::accounts {

namespace {

using Json = nlohmann::ordered_json;

// Replies are a few hundred bytes; anything far larger is not the service talking.
constexpr std::size_t MAX_RESPONSE_BYTES = 1U << 20;
// Counts repeats after the first attempt, so a GET that keeps failing on the network is tried
// three times.
constexpr int MAX_NETWORK_RETRIES = 2;

app::Logger& logger() { return app::get_logger("bexlor"); }

// The lambda takes unsigned char because std::tolower is undefined for negative char values.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

struct UrlParts {
    std::string scheme;
    std::string host;
};

// Gives scheme and host in lower case, so the constructor can compare them directly. Unknown
// schemes are let through the parser on purpose: the constructor decides which ones are allowed.
std::optional<UrlParts> split_url(const std::string& url) {
    const platform::CurlUrl handle(curl_url());
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return std::nullopt;
    }
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
        return std::nullopt;
    }
    // Owned before the host is asked for, so that the early return below does not leak the scheme.
    const platform::CurlText scheme_owner(scheme);
    if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
        return std::nullopt;
    }
    const platform::CurlText host_owner(host);
    return UrlParts{lower(scheme), lower(host)};
}

// Whole names are compared, so "localhost.example" does not pass. The IPv6 address is accepted
// with or without the brackets a URL puts around it.
bool is_loopback_host(const std::string& host) {
    return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "[::1]";
}

}  // namespace

// The token storage and the database path are built from options_, not from the moved-from
// parameter, so options_ must stay declared before them in the class.
RemoteAccountStore::RemoteAccountStore(const std::string& api_url, RemoteAccountOptions options)
    : options_(std::move(options)),
      token_storage_(options_.token_root ? ProtectedTokenStore(*options_.token_root) : ProtectedTokenStore()),
      legacy_database_(options_.legacy_database ? *options_.legacy_database
                                                : app::databases_dir() / "accounts.sqlite3") {
    std::string url(app::trim_whitespace(api_url));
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
    // Passwords and tokens travel in these requests, so plain HTTP is limited to this machine or
    // to the "development" environment.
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

// Hands out just the data member; the status and request id that send also returns are dropped.
Json RemoteAccountStore::request(const std::string& method, const std::string& path,
                                 const std::optional<Json>& body, RequestOptions options) {
    return send(method, path, body, options, 0).data;
}

// Calls itself for both kinds of repeat, after a network failure and after a token refresh. Each
// pass builds the request anew, which is how the second pass picks up the renewed access token.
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
            // Text that is not UTF-8 makes the strict dump throw, so bad input is reported as a
            // validation error before anything is sent.
            http.body = body->dump(-1, ' ', false, Json::error_handler_t::strict);
        } catch (const Json::type_error&) {
            throw AuthError("Логин и пароль должны быть в кодировке UTF-8.", std::nullopt, "VALIDATION_ERROR");
        }
    }

    platform::HttpResponse response;
    try {
        response = platform::http_perform(http);
    } catch (const platform::HttpError& error) {
        // A GET can be repeated without changing anything at the service. A POST may have been
        // carried out although its answer was lost, so it fails at once.
        if (method == "GET" && retries_made < MAX_NETWORK_RETRIES) {
            // The wait doubles: with a retry_delay of 500 ms it is 500 ms before the first repeat
            // and 1000 ms before the second.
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
        // A 2xx status alone is not success: a body whose "ok" is missing or falsy is treated as a
        // refusal and thrown like an HTTP error.
        const auto ok = parsed->find("ok");
        if (ok == parsed->end() || !json_truthy(*ok)) {
            const RemoteApiError error = parse_remote_error(*parsed, 200, request_id, std::nullopt);
            logger().info("account_request_refused path=%s status=200 code=%s", path, error.code);
            throw AuthError(error);
        }
        const auto data = parsed->find("data");
        // A reply without "data" yields JSON null rather than an error, so callers have to check
        // the shape of what they get.
        return Reply{data == parsed->end() ? Json() : *data, response.status, request_id};
    }

    // An error body that is not JSON is passed on as null, so the status and request id still
    // reach the caller.
    const RemoteApiError error =
        parse_remote_error(parsed.value_or(Json()), response.status, request_id, parse_retry_after(response.header("Retry-After")));
    logger().info("account_request_refused path=%s status=%s code=%s", path, response.status, error.code);
    // refresh_access returns nullopt on success, hence the negation. When the refresh fails, the
    // error of the original 401 is thrown below, not that of the refresh.
    if (response.status == 401 && options.authenticated && options.refresh_on_unauthorized &&
        !refresh_access(stop)) {
        // Sent with refreshing switched off, so a second 401 is thrown instead of starting an
        // endless round of refreshes.
        return send(method, path, body, RequestOptions{options.authenticated, false}, 0, stop);
    }
    throw AuthError(error);
}

// Trades the active account's refresh token for a new pair. A service failure is returned, not
// thrown, so that callers can ask token_refused whether the session is over; nullopt means the new
// pair is in place.
std::optional<AuthError> RemoteAccountStore::refresh_access(std::stop_token stop) {
    const std::string account_id = active_account_id_;
    const auto pair = tokens_.find(account_id);
    if (account_id.empty() || pair == tokens_.end()) {
        return AuthError("Сначала войдите в аккаунт.");
    }
    std::optional<TokenPair> fresh;
    std::optional<std::string> request_id;
    try {
        // Sent without an access token and with refreshing off: a 401 here must not lead back into
        // this method.
        const Reply reply = send("POST", "/api/v1/auth/refresh", Json{{"refresh_token", pair->second.refresh_token}},
                                 RequestOptions{false, false}, 0, stop);
        fresh = token_pair_from(reply.data);
        request_id = reply.request_id;
    } catch (const AuthError& error) {
        logger().info("account_refresh_failed account=%s code=%s", account_id, error.code());
        return error;
    }
    // A reply without a usable pair leaves the old tokens untouched in memory and in storage.
    if (!fresh) {
        logger().warning("account_refresh_failed account=%s code=INVALID_SERVER_RESPONSE", account_id);
        return invalid_response(200, request_id);
    }
    // The memory copy comes first, so the new pair is still held here if saving it throws.
    tokens_[account_id] = *fresh;
    token_storage_.save(account_id, fresh->refresh_token);
    return std::nullopt;
}

void RemoteAccountStore::forget_session(const std::string& account_id) {
    tokens_.erase(account_id);
    token_storage_.remove(account_id);
}

// Shared by login and registration, which differ only in the path. The whole reply is checked
// before any state changes, so a malformed one leaves tokens and active account as they were.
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
    // Signing in does not switch accounts: with A active, signing in B stores B's tokens but
    // leaves A active until B is activated.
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

// An account whose tokens are already in memory becomes active without a request. Otherwise the
// stored refresh token is tried at the service, and only a successful refresh completes the
// activation.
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
    // refresh_access looks up the pair by the active id, so both must be set before the call. The
    // empty access token is a placeholder that the refresh replaces.
    tokens_[account_id] = TokenPair{"", refresh_token};
    if (auto failure = refresh_access()) {
        if (!token_refused(*failure)) {
            // Offline or a troubled service says nothing about the token: keep it for the next try.
            tokens_.erase(account_id);
            throw std::move(*failure);
        }
        // A refused token is of no further use, so it is removed from storage as well; restoring a
        // remembered account relies on that to tell refusal from outage.
        forget_session(account_id);
        throw AuthError("Сессия истекла. Войдите снова.");
    }
    logger().info("account_activated account=%s", account_id);
}

// Ends the session at the service first and forgets the tokens only afterwards. If the service
// cannot be reached, the tokens stay and the logout can be tried again.
void RemoteAccountStore::logout(const std::string& raw_account_id) {
    const std::string account_id(app::trim_whitespace(raw_account_id));
    if (account_id.empty()) {
        return;
    }
    const std::string previous = active_account_id_;
    // Undoes the temporary switch to the account being signed out, provided the previous one still
    // has tokens to work with.
    const auto restore_previous = [&] {
        if (tokens_.count(previous) != 0) {
            active_account_id_ = previous;
        }
    };
    if (tokens_.count(account_id) == 0) {
        const std::string refresh_token = token_storage_.load(account_id);
        // Without a refresh token there is no session to end at the service, so only the local
        // traces are cleared.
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
    // Refreshing first gives the logout call a fresh access token, and its body then carries the
    // refresh token just received.
    if (const auto failure = refresh_access()) {
        if (!token_refused(*failure)) {
            restore_previous();
            throw AuthError("Не удалось безопасно завершить сессию.", std::nullopt, "LOGOUT_FAILED");
        }
        // The service has ended this session already; there is nothing left to sign out.
    } else {
        try {
            // Refreshing is off because the body is already fixed: a renewal at this point would
            // leave the older refresh token in the repeated call.
            send("POST", "/api/v1/auth/logout", Json{{"refresh_token", tokens_.at(account_id).refresh_token}},
                 RequestOptions{true, false}, 0);
        } catch (...) {
            restore_previous();
            throw;
        }
    }
    forget_session(account_id);
    // Signing out B while A is active returns to A; signing out A itself leaves no account active.
    if (previous != account_id && tokens_.count(previous) != 0) {
        active_account_id_ = previous;
    } else {
        active_account_id_.clear();
    }
    logger().info("account_signed_out account=%s", account_id);
}

// An id found in the legacy database wins over the service's id, so data filed under the old local
// id stays in use.
std::string RemoteAccountStore::storage_account_id(const Account& account) const {
    return legacy_account_id(legacy_database_, account.login).value_or(account.id);
}

// An empty, malformed or disallowed URL in the configuration surfaces here as the constructor's
// AuthError.
RemoteAccountStore create_account_service() {
    const app::AppConfig config = app::get_config();
    RemoteAccountOptions options;
    options.environment = config.environment;
    return RemoteAccountStore(config.api_url, std::move(options));
}

}  // namespace bexlor::accounts
