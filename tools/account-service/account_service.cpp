/*
 * Runs registration, sign-in, token refresh and sign-out on top of an account store and a password
 * hasher. Registration and sign-in first spend an attempt of the caller's address, then read the
 * body, and both end in session_data, which starts a token family and returns its first pair.
 * Refresh swaps one pair for the next inside that family; sign-out revokes it. Of the tokens the
 * store is handed digests, and the raw pair only in sealed form. Refusals leave as ServiceError.
 */
#include "account_service.h"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "client_address.h"
#include "service_error.h"
#include "tokens.h"
#include "validation.h"

namespace bexlor::account_service {

namespace {

// Expired tokens are swept after this many new sessions, besides once at start-up.
constexpr unsigned PURGE_INTERVAL = 1024;

// Default clock. The cast cuts fractions, so 12.9 s counts as 12.
std::int64_t system_now() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// The wait goes out twice: in the text for people and as a number in the last argument.
ServiceError rate_limited(int seconds) {
    return ServiceError(429, "RATE_LIMITED",
                        "Слишком много попыток. Повторите через " + std::to_string(seconds) + " с.", {}, seconds);
}

// Unknown login and wrong password share this answer, so the reply does not tell which it was.
ServiceError invalid_credentials() {
    return ServiceError(401, "INVALID_CREDENTIALS", "Неверный логин или пароль.");
}

ServiceError login_taken() {
    const std::string message = "Этот логин уже занят.";
    return ServiceError(409, "LOGIN_ALREADY_EXISTS", message, {{"login", "LOGIN_ALREADY_EXISTS", message}});
}

// Any status other than "disabled" is reported as blocked.
ServiceError inactive_account(const std::string& status) {
    if (status == "disabled") return ServiceError(403, "ACCOUNT_DISABLED", "Аккаунт отключён.");
    return ServiceError(403, "ACCOUNT_BLOCKED", "Аккаунт заблокирован.");
}

ServiceError token_error(TokenState state) {
    switch (state) {
    case TokenState::Expired:
        return ServiceError(401, "TOKEN_EXPIRED", "Срок действия токена истёк.");
    case TokenState::Revoked:
        return ServiceError(401, "TOKEN_REVOKED", "Сессия завершена. Войдите снова.");
    case TokenState::Reused:
        return ServiceError(401, "TOKEN_REUSE_DETECTED",
                            "Токен обновления уже использован. Все сессии этого входа завершены, войдите снова.");
    // The answer for states not listed above; refresh deals with Replayed and AccountInactive
    // before it calls this.
    default:
        return ServiceError(401, "UNAUTHORIZED", "Токен недействителен. Войдите снова.");
    }
}

}  // namespace

// The store and the hasher are held by reference and must outlive the service. An empty Clock
// selects system_now.
AccountService::AccountService(AccountStore& store, PasswordHasher& hasher, const ServiceOptions& options,
                               Clock clock)
    : store_(store),
      hasher_(hasher),
      access_ttl_(options.access_ttl),
      refresh_ttl_(options.refresh_ttl),
      refresh_grace_(options.refresh_grace),
      sign_in_backoff_(options.login_attempts, std::chrono::seconds(options.rate_window)),
      address_limiter_(options.address_attempts, std::chrono::seconds(options.rate_window)),
      clock_(clock ? std::move(clock) : Clock(system_now)) {}

nlohmann::ordered_json AccountService::register_account(const nlohmann::ordered_json& body,
                                                        const std::string& address) {
    check_address(address);
    Credentials credentials = read_credentials(body, CredentialsMode::Registration);
    // Checked before hashing so that a taken login costs no CPU; the insert decides races.
    if (store_.find_by_login_key(credentials.login_key)) throw login_taken();
    AccountRecord account;
    account.id = new_id();
    account.login = credentials.login;
    account.login_key = credentials.login_key;
    account.password_hash = hasher_.hash(credentials.password);
    account.created_at = clock_();
    // False means that another registration took the login while this one was hashing.
    if (!store_.insert_account(account)) throw login_taken();
    return session_data(account);
}

nlohmann::ordered_json AccountService::sign_in(const nlohmann::ordered_json& body, const std::string& address) {
    check_address(address);
    Credentials credentials = read_credentials(body, CredentialsMode::SignIn);
    // Keyed by the address too, so guesses from one place cannot lock the owner out elsewhere.
    const std::string backoff_key = credentials.login_key + '\n' + client_key(address);
    // acquire gives the seconds left to wait, or nothing when the attempt may go on.
    if (auto wait = sign_in_backoff_.acquire(backoff_key)) throw rate_limited(*wait);

    auto account = store_.find_by_login_key(credentials.login_key);
    if (!account) {
        // An unknown login costs hashing time as well, so that a quicker answer does not give it
        // away.
        hasher_.verify_dummy(credentials.password);
        throw invalid_credentials();
    }
    auto verification = hasher_.verify(credentials.password, account->password_hash);
    if (!verification.matches) throw invalid_credentials();
    // Cleared before the status check: the right password is no failed guess, even for a blocked
    // account. The status itself is told only to someone who knows the password.
    sign_in_backoff_.succeeded(backoff_key);
    if (account->status != ACCOUNT_ACTIVE) throw inactive_account(account->status);
    // The plain password is at hand now, so an outdated hash can be replaced without asking the
    // owner.
    if (verification.needs_rehash) {
        store_.update_password_hash(account->id, hasher_.hash(credentials.password));
    }
    return session_data(*account);
}

nlohmann::ordered_json AccountService::refresh(const nlohmann::ordered_json& body) {
    std::string presented = read_token(body, "refresh_token");
    std::string access_token;
    std::string refresh_token;
    Rotation rotation;
    // The next pair is made before the token is checked, so that the store can check, spend and
    // insert in one transaction. If the check fails, the pair is dropped.
    rotation.next = new_digests(access_token, refresh_token);
    // Sealed with the presented token, of which the store gets just the digest, so reading the
    // pair back takes the token itself.
    rotation.sealed_next = seal_for_token_holder(presented, access_token + ' ' + refresh_token);
    rotation.replay_seconds = refresh_grace_;
    TokenCheck check = store_.rotate_refresh_token(token_digest(presented), clock_(), rotation);
    if (check.state == TokenState::Replayed) {
        // The client never saw the answer of the rotation: the same pair again, not a new one.
        const auto pair = open_for_token_holder(presented, check.sealed_successor);
        const auto space = pair ? pair->find(' ') : std::string::npos;
        // Covers a pair that does not open and one without a space. With "A1 R1" the space is at
        // 2, giving "A1" and "R1".
        if (space == std::string::npos) throw std::runtime_error("stored successor pair does not open");
        return token_data(pair->substr(0, space), pair->substr(space + 1));
    }
    if (check.state == TokenState::AccountInactive) throw inactive_account(check.account_status);
    if (check.state != TokenState::Valid) throw token_error(check.state);
    return token_data(access_token, refresh_token);
}

nlohmann::ordered_json AccountService::sign_out(const nlohmann::ordered_json& body,
                                                const std::optional<std::string>& bearer) {
    if (!bearer || bearer->empty()) {
        throw ServiceError(401, "UNAUTHORIZED", "Требуется вход в аккаунт.");
    }
    auto now = clock_();
    TokenCheck check = store_.check_access_token(token_digest(*bearer), now);
    if (check.state != TokenState::Valid) throw token_error(check.state);
    // The body may name a refresh token from another family of the same account; that session then
    // ends too.
    std::optional<std::string> refresh_digest;
    if (auto presented = read_optional_token(body, "refresh_token")) refresh_digest = token_digest(*presented);
    store_.revoke_session(check.account_id, check.family_id, refresh_digest, now);
    return nlohmann::ordered_json::object();
}

nlohmann::ordered_json AccountService::session_data(const AccountRecord& account) {
    std::string access_token;
    std::string refresh_token;
    TokenDigests digests = new_digests(access_token, refresh_token);
    store_.start_family(account.id, clock_(), digests);
    purge_now_and_then();

    nlohmann::ordered_json data;
    data["account"] = {{"id", account.id},
                       {"login", account.login},
                       {"created_at", account.created_at},
                       {"status", account.status}};
    data.update(token_data(access_token, refresh_token));
    return data;
}

nlohmann::ordered_json AccountService::token_data(const std::string& access_token,
                                                  const std::string& refresh_token) const {
    return {{"access_token", access_token},
            {"refresh_token", refresh_token},
            {"token_type", "Bearer"},
            {"expires_in", access_ttl_}};
}

// The raw tokens leave through the parameters, their digests and expiry times through the result.
// With now 1000 and lifetimes of 900 and 5000 the pair expires at 1900 and 6000.
TokenDigests AccountService::new_digests(std::string& access_token, std::string& refresh_token) const {
    access_token = new_token();
    refresh_token = new_token();
    auto now = clock_();
    return {token_digest(access_token), now + access_ttl_, token_digest(refresh_token), now + refresh_ttl_};
}

void AccountService::check_address(const std::string& address) {
    if (auto wait = address_limiter_.acquire(client_key(address))) throw rate_limited(*wait);
}

void AccountService::purge_now_and_then() {
    // The atomic increment hands each count to one caller, so sessions 1024, 2048 and so on
    // trigger one sweep each, paid for by that request.
    if (++sessions_started_ % PURGE_INTERVAL == 0) store_.purge_expired(clock_());
}

}  // namespace bexlor::account_service
