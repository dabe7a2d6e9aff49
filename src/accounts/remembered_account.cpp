/*
 * Keeps one account in a small JSON file and reopens it at the service on a later start. Loading
 * is strict about id, login and creation time but lenient about their JSON types, and gives
 * nothing rather than throwing when the file is unusable. Restoring loads the file, activates the
 * account and, on failure, uses the stored token to decide whether the file is deleted or kept for
 * another try.
 */
#include "accounts/remembered_account.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "accounts/remote_api.h"
#include "core/app_logging.h"
#include "core/app_paths.h"
#include "core/app_text.h"

namespace bexlor::accounts {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Files of this size are not ours; they are not read into memory.
constexpr std::uintmax_t MAX_FILE_BYTES = 64 * 1024;

// Strings, and numbers as their decimal text.
std::optional<std::string> text_member(const Json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end()) {
        return std::nullopt;
    }
    if (it->is_string()) {
        return it->get<std::string>();
    }
    if (it->is_number()) {
        return it->dump();
    }
    return std::nullopt;
}

// Accepts integers, floats cut toward zero and decimal strings: 12.9 gives 12 and " +5 " gives 5,
// while "12.5", true and null give nullopt.
std::optional<std::int64_t> whole_number(const Json& value) {
    if (value.is_number_integer()) {
        // Unsigned values count as integers here too, and one above the signed maximum would turn
        // negative in the conversion below.
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()) {
            return std::nullopt;
        }
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        const double number = std::trunc(value.get<double>());
        // The limit lies just under 2^63 (about 9.22e18). Casting a double outside the signed
        // range is undefined, so larger values, infinities and NaN stop here.
        if (!std::isfinite(number) || std::fabs(number) >= 9.2e18) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(number);
    }
    if (value.is_string()) {
        const std::string text(app::trim_whitespace(value.get_ref<const std::string&>()));
        std::int64_t number = 0;
        const char* begin = text.data();
        const char* end = begin + text.size();
        // std::from_chars takes a leading '-' but not a '+', so the plus is skipped by hand.
        if (!text.empty() && *begin == '+') {
            ++begin;
        }
        const auto [stop, error] = std::from_chars(begin, end, number);
        // Requiring the parse to reach the end refuses trailing text: "12abc" is not read as 12.
        if (begin == end || error != std::errc() || stop != end) {
            return std::nullopt;
        }
        return number;
    }
    return std::nullopt;
}

}  // namespace

fs::path remembered_account_path() {
    return app::user_data_dir() / "session" / "last-account.json";
}

void save_remembered_account(const Account& account, const fs::path& path) {
    Json document;
    document["id"] = account.id;
    document["login"] = account.login;
    document["created_at"] = account.created_at;
    document["status"] = account.status.empty() ? std::string("active") : account.status;
    // The strict handler throws on text that is not UTF-8. As this happens before the file is
    // replaced, the previous file then stays as it was.
    const std::string text = document.dump(2, ' ', false, Json::error_handler_t::strict) + "\n";

    platform::replace_file_atomically(path, text, platform::FileAccess::OwnerOnly);
}

std::optional<Account> load_remembered_account(const fs::path& path) {
    try {
        std::error_code error;
        // Through the error code, a missing file ends here without an exception.
        const auto size = fs::file_size(path, error);
        if (error || size > MAX_FILE_BYTES) {
            return std::nullopt;
        }
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            return std::nullopt;
        }
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A byte-order mark is not JSON; nlohmann would skip it silently.
        if (text.rfind("\xEF\xBB\xBF", 0) == 0) {
            return std::nullopt;
        }
        // Malformed JSON throws, and the handler at the end turns that into nullopt.
        const Json document = Json::parse(text);
        if (!document.is_object()) {
            return std::nullopt;
        }
        const auto id = text_member(document, "id");
        const auto login = text_member(document, "login");
        if (!id || !login) {
            return std::nullopt;
        }
        Account account;
        account.id = std::string(app::trim_whitespace(*id));
        account.login = std::string(app::trim_whitespace(*login));
        if (account.id.empty() || account.login.empty()) {
            return std::nullopt;
        }
        const auto created_at = document.find("created_at");
        if (created_at == document.end()) {
            return std::nullopt;
        }
        const auto number = whole_number(*created_at);
        if (!number || *number <= 0) {
            return std::nullopt;
        }
        account.created_at = *number;
        // Unlike the other members, a missing, blank or non-text status does not reject the file;
        // it falls back to "active", as saving does for an empty one.
        const std::string status_text(app::trim_whitespace(text_member(document, "status").value_or("")));
        account.status = status_text.empty() ? "active" : status_text;
        return account;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void clear_remembered_account(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

namespace {

// A storage that cannot be read counts as holding no token, so restoring then drops the file
// instead of raising the error.
bool token_kept(const RemoteAccountStore& account_service, const std::string& account_id) {
    try {
        return !account_service.token_storage().load(account_id).empty();
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

// Activation tells its two kinds of failure apart by what it leaves in the token storage. A
// refused token has been removed, so the file is deleted and nullopt returned; after an outage the
// token is still there, so the file stays and the error goes on to the caller.
std::optional<Account> restore_remembered_account(RemoteAccountStore& account_service, const fs::path& path) {
    const auto account = load_remembered_account(path);
    if (!account) {
        return std::nullopt;
    }
    try {
        account_service.activate_account(account->id);
    } catch (const std::exception& error) {
        // Failures other than AuthError carry no service code. They are logged as LOCAL_ERROR and
        // lead to deletion of the file, whether or not a token is left.
        const auto* auth = dynamic_cast<const AuthError*>(&error);
        app::get_logger("bexlor").info("remembered_account_restore_failed account=%s code=%s", account->id,
                                       auth ? auth->code() : std::string("LOCAL_ERROR"));
        // A token that outlived the failure got no verdict from the service (offline, say):
        // the next start tries it again, so the file stays with it.
        if (auth != nullptr && token_kept(account_service, account->id)) {
            // A bare throw passes on the original AuthError with its code intact.
            throw;
        }
        clear_remembered_account(path);
        return std::nullopt;
    }
    return account;
}

}  // namespace bexlor::accounts
