/*
 * Stores, reads and deletes one refresh token per account, either as a sealed file under the root
 * or as a macOS keychain item. Each of the three operations first reduces the account id to a safe
 * name and then asks sealing_available() which of the two places to use, so all three agree on
 * where a token lives. Saving reports failures by throwing, while loading and removing pass over
 * storage failures quietly. An id without letters or digits makes all of them throw before any
 * storage is touched.
 */
#include "accounts/token_storage.h"

#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "platform/atomic_file.h"
#include "core/app_paths.h"
#include "build_settings.h"
#include "platform/data_protection.h"
#include "platform/private_files.h"
#include "platform/utf8_path.h"

namespace bexlor::accounts {

namespace fs = std::filesystem;
namespace keychain = platform::keychain;

// The result becomes part of a file name, so separators and dots must not survive: "../user-42"
// becomes "user42" and stays inside the root.
std::string safe_account_id(const std::string& account_id) {
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(account_id);
    icu::UnicodeString kept;
    // Steps by whole code points. Advancing by one UTF-16 unit would split letters outside the
    // basic plane into surrogates, which are neither letters nor digits.
    for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
        const UChar32 c = text.char32At(i);
        // U+FFFD stands for bytes that were not UTF-8 and is a symbol, so it is dropped too.
        if ((U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0) {
            kept.append(c);
        }
    }
    if (kept.isEmpty()) {
        throw InvalidAccountId();
    }
    std::string out;
    kept.toUTF8String(out);
    return out;
}

std::string keychain_service() {
    return std::string(build::REVERSE_DOMAIN_PREFIX) + ".browser.refresh-token";
}

ProtectedTokenStore::ProtectedTokenStore() : ProtectedTokenStore(app::user_data_dir() / "credentials") {}

ProtectedTokenStore::ProtectedTokenStore(fs::path root) : root_(std::move(root)) {}

// Only computes the name; the file need not exist. The operations below spell out the same suffix
// themselves, so a change to it must be made in each of them.
fs::path ProtectedTokenStore::token_path(const std::string& account_id) const {
    return root_ / platform::path_from_utf8(safe_account_id(account_id) + ".refresh.dpapi");
}

namespace {

// Any failure to read counts as no file; libstdc++ even throws for a directory.
std::optional<std::string> read_whole_file(const fs::path& path) {
    try {
        std::error_code error;
        if (!fs::is_regular_file(path, error)) {
            return std::nullopt;
        }
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            return std::nullopt;
        }
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) {
            return std::nullopt;
        }
        return data;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool valid_utf8(const std::string& text) {
    // Bytes that are not UTF-8 decode to U+FFFD and so do not survive the round trip.
    std::string back;
    // A byte such as 0xFF comes back as the three bytes of U+FFFD and the comparison fails. A
    // genuine U+FFFD in the text comes back unchanged and passes.
    icu::UnicodeString::fromUTF8(text).toUTF8String(back);
    return back == text;
}

}  // namespace

void ProtectedTokenStore::save(const std::string& account_id, const std::string& refresh_token) const {
    const std::string safe_id = safe_account_id(account_id);
    // Without sealing, the keychain is the only place left. Both failures throw, since there is no
    // plain-file fallback and a quiet return would lose the token.
    if (!platform::sealing_available()) {
        if (!keychain::available()) {
            throw std::runtime_error("macOS Keychain backend is unavailable.");
        }
        if (keychain::set(keychain_service(), safe_id, refresh_token) != keychain::Status::Ok) {
            throw std::runtime_error("Не удалось сохранить авторизацию в Связке ключей macOS.");
        }
        return;
    }
    // Only its user may even list whose tokens are kept; a folder made open by an older version
    // is closed too.
    platform::create_private_directories(root_);
    platform::restrict_to_owner(root_);
    // load() must unseal with the same entropy value; changing it makes the files already stored
    // unreadable, and they then load as "".
    const std::string blob = platform::seal_for_user(refresh_token, build::DATA_PROTECTION_ENTROPY);
    // The temporary file lies in the same folder as its target, so both are on one volume. It
    // receives data that is already sealed.
    platform::replace_file_atomically(root_ / platform::path_from_utf8(safe_id + ".refresh.dpapi"), blob,
                                      root_ / platform::path_from_utf8(safe_id + ".refresh.tmp"), platform::FileAccess::OwnerOnly);
}

std::string ProtectedTokenStore::load(const std::string& account_id) const {
    const std::string safe_id = safe_account_id(account_id);
    if (!platform::sealing_available()) {
        std::string secret;
        if (!keychain::available() || keychain::get(keychain_service(), safe_id, secret) != keychain::Status::Ok) {
            return {};
        }
        return secret;
    }
    const auto blob = read_whole_file(root_ / platform::path_from_utf8(safe_id + ".refresh.dpapi"));
    if (!blob) {
        return {};
    }
    const auto plain = platform::unseal_for_user(*blob, build::DATA_PROTECTION_ENTROPY);
    // An entry that cannot be unsealed, or whose content is not UTF-8, looks to the caller just
    // like a missing one.
    if (!plain || !valid_utf8(*plain)) {
        return {};
    }
    return *plain;
}

void ProtectedTokenStore::remove(const std::string& account_id) const {
    const std::string safe_id = safe_account_id(account_id);
    if (!platform::sealing_available()) {
        if (keychain::available()) {
            (void)keychain::remove(keychain_service(), safe_id);
        }
        return;
    }
    std::error_code ignored;
    // With the error_code overload a file that is already gone is no error, so removing twice is
    // harmless.
    fs::remove(root_ / platform::path_from_utf8(safe_id + ".refresh.dpapi"), ignored);
}

}  // namespace bexlor::accounts
