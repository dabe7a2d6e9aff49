// What the four endpoints do, apart from HTTP: registration, sign-in, refresh, sign-out.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "account_store.h"
#include "password_hash.h"
#include "rate_limiter.h"
#include "sign_in_backoff.h"
#include "service_options.h"

namespace bexlor::account_service {

class AccountService {
public:
    using Clock = std::function<std::int64_t()>;  // whole seconds since the Unix epoch

    AccountService(AccountStore& store, PasswordHasher& hasher, const ServiceOptions& options, Clock clock = {});

    /// Each returns the `data` of the success envelope or throws ServiceError.
    nlohmann::ordered_json register_account(const nlohmann::ordered_json& body, const std::string& address);
    nlohmann::ordered_json sign_in(const nlohmann::ordered_json& body, const std::string& address);
    nlohmann::ordered_json refresh(const nlohmann::ordered_json& body);
    /// `bearer` is the token of the Authorization header, if any.
    nlohmann::ordered_json sign_out(const nlohmann::ordered_json& body, const std::optional<std::string>& bearer);

private:
    nlohmann::ordered_json session_data(const AccountRecord& account);
    nlohmann::ordered_json token_data(const std::string& access_token, const std::string& refresh_token) const;
    TokenDigests new_digests(std::string& access_token, std::string& refresh_token) const;
    void check_address(const std::string& address);
    void purge_now_and_then();

    AccountStore& store_;
    PasswordHasher& hasher_;
    int access_ttl_;
    int refresh_ttl_;
    int refresh_grace_;
    SignInBackoff sign_in_backoff_;
    RateLimiter address_limiter_;
    Clock clock_;
    std::atomic<unsigned> sessions_started_{0};
};

}  // namespace bexlor::account_service
