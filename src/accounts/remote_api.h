// The client of the account service: sign-in, registration, token pairs, sign-out, and the
// storage account under which an account's local data are filed.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "accounts/auth.h"
#include "accounts/token_storage.h"

namespace bexlor::platform {
class HttpError;
}

namespace bexlor::accounts {

struct TokenPair {
    std::string access_token;
    std::string refresh_token;
};

struct RemoteAccountOptions {
    /// "development" also allows plain HTTP to hosts other than loopback.
    std::string environment = "production";
    /// Bound of every network wait.
    std::chrono::milliseconds timeout{15000};
    /// First pause before a GET is sent again; doubles with every retry.
    std::chrono::milliseconds retry_delay{250};
    /// Vault root; default `<data root>/credentials`.
    std::optional<std::filesystem::path> token_root;
    /// Accounts database of earlier versions; default `<data root>/accounts.sqlite3`.
    std::optional<std::filesystem::path> legacy_database;
};

struct RequestOptions {
    bool authenticated = true;
    bool refresh_on_unauthorized = true;
};

class RemoteAccountStore {
public:
    /// Throws AuthError when the address is empty, invalid, or plain HTTP to a remote host
    /// outside development.
    explicit RemoteAccountStore(const std::string& api_url, RemoteAccountOptions options = {});

    /// `stop` lets another thread end the call while it waits for the service.
    Account register_account(const std::string& login, const std::string& password, std::stop_token stop = {});
    Account authenticate(const std::string& login, const std::string& password, std::stop_token stop = {});
    /// Makes the account active, from memory or by refreshing its token from the vault. The
    /// stored token is deleted only when the service refused it; a failure that got no verdict
    /// on it (network, server trouble) is raised as it is and keeps the token for a later try.
    void activate_account(const std::string& account_id);
    /// Signs the account out at the service and forgets its tokens. A session the service
    /// already refuses to refresh counts as signed out.
    void logout(const std::string& account_id);
    /// The identifier the account's local data are filed under; never fails.
    std::string storage_account_id(const Account& account) const;

    /// One call of the service; returns `data` of the success envelope (null when absent).
    nlohmann::ordered_json request(const std::string& method, const std::string& path,
                                   const std::optional<nlohmann::ordered_json>& body = std::nullopt,
                                   RequestOptions options = {});

    const std::string& api_url() const { return api_url_; }
    const std::string& active_account_id() const { return active_account_id_; }
    std::optional<TokenPair> token_pair(const std::string& account_id) const;
    const ProtectedTokenStore& token_storage() const { return token_storage_; }

private:
    struct Reply {
        nlohmann::ordered_json data;
        long status = 0;
        std::optional<std::string> request_id;
    };

    /// A stop request ends the call at once; it then fails as a network error.
    Reply send(const std::string& method, const std::string& path, const std::optional<nlohmann::ordered_json>& body,
               RequestOptions options, int retries_made, std::stop_token stop = {});
    Account sign_in(const std::string& path, const std::string& login, const std::string& password,
                    std::stop_token stop);
    /// The failure of the refresh, or nullopt when the active pair was renewed.
    std::optional<AuthError> refresh_access(std::stop_token stop = {});
    void forget_session(const std::string& account_id);

    std::string api_url_;
    RemoteAccountOptions options_;
    std::map<std::string, TokenPair> tokens_;
    std::string active_account_id_;
    ProtectedTokenStore token_storage_;
    std::filesystem::path legacy_database_;
};

/// The client for the configured service address.
RemoteAccountStore create_account_service();

/// The structured error of a failed response; `body` is null when there was none or it was unreadable.
RemoteApiError parse_remote_error(const nlohmann::ordered_json& body, long status,
                                  const std::optional<std::string>& header_request_id,
                                  const std::optional<int>& retry_after);

/// The error of a request that got no HTTP response.
AuthError network_error(const platform::HttpError& error);

/// Whether the service answered that a refresh token is dead (spent, expired, revoked or
/// unknown), as opposed to giving no verdict on it.
bool token_refused(const AuthError& error);

}  // namespace bexlor::accounts
