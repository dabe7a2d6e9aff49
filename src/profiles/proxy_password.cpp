/*
 * Converts proxy passwords between plain text and a stored form whose prefix tells how to undo it.
 * Protecting seals the password for the current user where the platform can; otherwise the
 * password goes into the keychain and only the item's account is stored. A process-wide cache is
 * asked before the system in both directions. A value that cannot be undone travels in memory as a
 * small object, so that a save can write its stored text back.
 */
#include "profiles/proxy_password.h"

#include "build_settings.h"
#include "platform/base64.h"
#include "platform/data_protection.h"
#include "profiles/random_ids.h"

#include <mutex>
#include <unordered_map>

namespace bexlor::profiles {

namespace {

// Sealed bytes in Base64 (Windows, Linux), or the account of a keychain item (macOS).
constexpr std::string_view SEALED_PREFIX = "dp1:";
constexpr std::string_view KEYCHAIN_PREFIX = "kc1:";
constexpr std::string_view KEYCHAIN_SERVICE_SUFFIX = ".bexlor.proxy-password";
constexpr std::size_t CACHE_LIMIT = 100000;
constexpr const char* UNAVAILABLE_MEMBER = "unavailable";

/// The stored text that an unavailable password keeps, or null for any other value.
const std::string* kept_stored_text(const nlohmann::ordered_json& value) {
    // Exactly the shape unavailable_password makes: one member, holding text with a known prefix.
    // Any other object is not taken for a password.
    if (!value.is_object() || value.size() != 1) return nullptr;
    const auto kept = value.find(UNAVAILABLE_MEMBER);
    if (kept == value.end() || !kept->is_string()) return nullptr;
    const std::string& stored = kept->get_ref<const std::string&>();
    return is_protected_password(stored) ? &stored : nullptr;
}

std::string keychain_service() { return std::string(build::REVERSE_DOMAIN_PREFIX) + std::string(KEYCHAIN_SERVICE_SUFFIX); }

/// Both directions remembered, so a save does not seal again what was loaded or saved before
/// (saves rewrite every record after every change).
class PasswordCache {
public:
    // Returns a copy made under the lock, because remember() on another thread may clear the map.
    std::optional<std::string> protected_for(const std::string& plain) {
        std::lock_guard lock(mutex_);
        const auto it = by_plain_.find(plain);
        return it == by_plain_.end() ? std::nullopt : std::optional(it->second);
    }
    std::optional<std::string> plain_for(const std::string& stored) {
        std::lock_guard lock(mutex_);
        const auto it = by_stored_.find(stored);
        return it == by_stored_.end() ? std::nullopt : std::optional(it->second);
    }
    void remember(const std::string& plain, const std::string& stored) {
        std::lock_guard lock(mutex_);
        // Both maps are emptied together; a forgotten password is sealed or undone again when next
        // needed.
        if (by_plain_.size() >= CACHE_LIMIT) {
            by_plain_.clear();
            by_stored_.clear();
        }
        // emplace keeps the first entry. If two stored texts hold the same password, both lead to
        // it, and protecting it gives the one seen first.
        by_plain_.emplace(plain, stored);
        by_stored_.emplace(stored, plain);
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::string> by_plain_;
    std::unordered_map<std::string, std::string> by_stored_;
};

PasswordCache& cache() {
    static PasswordCache instance;
    return instance;
}

std::optional<std::string> undo_protection(std::string_view stored) {
    if (stored.substr(0, SEALED_PREFIX.size()) == SEALED_PREFIX) {
        const std::optional<std::string> blob = platform::base64_decode(stored.substr(SEALED_PREFIX.size()));
        if (!blob) return std::nullopt;
        return platform::unseal_for_user(*blob, build::DATA_PROTECTION_ENTROPY);
    }
    // Callers have checked is_protected_password, so text without the sealed prefix names a
    // keychain account.
    std::string secret;
    if (platform::keychain::get(keychain_service(), stored.substr(KEYCHAIN_PREFIX.size()), secret) !=
        platform::keychain::Status::Ok) {
        return std::nullopt;
    }
    return secret;
}

std::string apply_protection(const std::string& password) {
    if (platform::sealing_available()) {
        const std::string sealed = platform::seal_for_user(password, build::DATA_PROTECTION_ENTROPY);
        return std::string(SEALED_PREFIX) + platform::base64_encode(sealed);
    }
    // A fresh account for each password, so storing one does not overwrite another's item.
    const std::string account = random_uuid_hex();
    if (platform::keychain::set(keychain_service(), account, password) != platform::keychain::Status::Ok) {
        // Throwing keeps the caller from saving an account that has no password behind it.
        throw platform::DataProtectionError("the keychain refused to store a proxy password");
    }
    return std::string(KEYCHAIN_PREFIX) + account;
}

}  // namespace

bool is_protected_password(std::string_view stored) {
    return stored.substr(0, SEALED_PREFIX.size()) == SEALED_PREFIX ||
           stored.substr(0, KEYCHAIN_PREFIX.size()) == KEYCHAIN_PREFIX;
}

std::string protect_password(const std::string& password) {
    if (std::optional<std::string> known = cache().protected_for(password)) return *known;
    // Text already known as a stored form comes back unchanged, so it is not protected twice. The
    // lookup above goes first: a plain password that merely looks like a stored form, once sealed,
    // is found there.
    if (cache().plain_for(password)) return password;
    // A protected value that unprotects here is kept; anything else is a plain password,
    // even one that happens to start like a protected value.
    if (is_protected_password(password) && undo_protection(password)) return password;
    std::string stored = apply_protection(password);
    cache().remember(password, stored);
    return stored;
}

std::optional<std::string> unprotect_password(const std::string& stored) {
    if (!is_protected_password(stored)) return stored;
    if (std::optional<std::string> known = cache().plain_for(stored)) return known;
    std::optional<std::string> plain = undo_protection(stored);
    // Failures are not remembered, so the next call asks the system again and succeeds once the
    // key is back.
    if (plain) cache().remember(*plain, stored);
    return plain;
}

nlohmann::ordered_json unavailable_password(const std::string& stored) {
    return nlohmann::ordered_json{{UNAVAILABLE_MEMBER, stored}};
}

bool password_unavailable(const nlohmann::ordered_json& config) {
    if (!config.is_object()) return false;
    const auto password = config.find("password");
    return password != config.end() && kept_stored_text(*password) != nullptr;
}

std::optional<std::string> password_at_rest(const nlohmann::ordered_json& value) {
    if (value.is_string()) {
        const std::string& plain = value.get_ref<const std::string&>();
        if (plain.empty()) return std::nullopt;
        return protect_password(plain);
    }
    // Already in stored form, so it bypasses protect_password, which would take text it cannot
    // undo for a plain password and seal it again.
    if (const std::string* stored = kept_stored_text(value)) return *stored;
    return std::nullopt;
}

}  // namespace bexlor::profiles
