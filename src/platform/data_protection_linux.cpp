// Data protection where the system offers none: AES-256-GCM under a random per-user key kept
// in a 0600 file under the user's configuration directory, outside the data root, so a copied
// data root does not carry its key.
//
// Blob: version byte, 12-byte nonce, ciphertext, 16-byte tag. The version byte and the entropy
// are authenticated as additional data, so a blob sealed with another entropy does not open.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/data_protection.h"
#include "platform/openssl_handles.h"
#include "platform/private_files.h"
#include "platform/unique_fd.h"

namespace bexlor::platform {

namespace fs = std::filesystem;

namespace {

constexpr unsigned char BLOB_VERSION = 1;
constexpr std::size_t KEY_SIZE = 32;
constexpr std::size_t NONCE_SIZE = 12;
constexpr std::size_t TAG_SIZE = 16;

using Key = std::array<unsigned char, KEY_SIZE>;

[[noreturn]] void fail(const std::string& what, int error) {
    throw DataProtectionError(what + ": " + std::strerror(error));
}

fs::path home_directory() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return found->pw_dir;
    }
    throw DataProtectionError("The home directory of the current user is unknown.");
}

/// `$XDG_CONFIG_HOME/bexlor/data-protection.key`, or under `~/.config`; relative values are
/// ignored, as the base-directory rules ask.
fs::path key_file_path() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    fs::path base = (config != nullptr && config[0] == '/') ? fs::path(config) : home_directory() / ".config";
    return base / "bexlor" / "data-protection.key";
}

void read_exactly(int fd, unsigned char* out, std::size_t size, const fs::path& path) {
    while (size > 0) {
        ssize_t got = ::read(fd, out, size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) throw DataProtectionError("The data-protection key " + path.string() + " is damaged.");
        out += got;
        size -= static_cast<std::size_t>(got);
    }
}

/// Refuses a key that is not a private regular file of this user: one that others can read or
/// replace protects nothing.
void check_key_file(const struct stat& info, const fs::path& path) {
    const std::string name = "Файл ключа защиты данных " + path.string();
    if (!S_ISREG(info.st_mode)) throw DataProtectionError(name + " не является обычным файлом.");
    if (info.st_uid != ::geteuid()) throw DataProtectionError(name + " принадлежит другому пользователю.");
    if ((info.st_mode & 077) != 0) {
        throw DataProtectionError(name + " доступен другим пользователям; оставьте доступ только владельцу (chmod 600).");
    }
}

/// The key in `path`, or nullopt when there is none. A key file of the wrong kind, owner, mode
/// or size is an error, never silently replaced: that would orphan everything sealed under it.
std::optional<Key> read_key(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        if (errno == ELOOP) throw DataProtectionError("Файл ключа защиты данных " + path.string() + " является ссылкой.");
        fail("Cannot read the data-protection key " + path.string(), errno);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) fail("Cannot read the data-protection key " + path.string(), errno);
    check_key_file(info, path);
    if (info.st_size != static_cast<off_t>(KEY_SIZE)) {
        throw DataProtectionError("The data-protection key " + path.string() + " is damaged.");
    }
    Key key{};
    read_exactly(fd.get(), key.data(), key.size(), path);
    return key;
}

/// Writes a fresh key beside its place and moves it there unless another is there already, so a
/// concurrent first use in another process either wins whole or finds this key whole.
Key create_key(const fs::path& path) {
    try {
        create_private_directories(path.parent_path());
    } catch (const fs::filesystem_error& error) {
        throw DataProtectionError(std::string("Cannot create the data-protection key: ") + error.what());
    }
    Key key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
        throw DataProtectionError("No random bytes for a data-protection key.");
    }
    bool created = false;
    try {
        created = platform::create_file_atomically(
            path, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), platform::FileAccess::OwnerOnly);
    } catch (const fs::filesystem_error& error) {
        OPENSSL_cleanse(key.data(), key.size());
        fail("Cannot create the data-protection key " + path.string(), error.code().value());
    }
    if (created) return key;
    OPENSSL_cleanse(key.data(), key.size());
    auto existing = read_key(path);
    if (!existing) throw DataProtectionError("The data-protection key " + path.string() + " vanished.");
    return *existing;
}

/// Keys by file, read once per process: a store save seals every password it writes.
std::optional<Key> user_key(bool create) {
    static std::mutex mutex;
    static std::map<fs::path, Key> cache;
    const fs::path path = key_file_path();
    std::lock_guard lock(mutex);
    if (auto found = cache.find(path); found != cache.end()) return found->second;
    auto key = read_key(path);
    if (!key && create) key = create_key(path);
    if (key) cache.emplace(path, *key);
    return key;
}

const unsigned char* bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

int checked_length(std::size_t size) {
    if (size > static_cast<std::size_t>(INT_MAX)) throw DataProtectionError("The data is too large to seal.");
    return static_cast<int>(size);
}

}  // namespace

bool sealing_available() { return true; }

std::string seal_for_user(std::string_view plain, std::string_view entropy) {
    const Key key = *user_key(true);
    const int plain_length = checked_length(plain.size());
    const int entropy_length = checked_length(entropy.size());

    std::string blob(1 + NONCE_SIZE + plain.size() + TAG_SIZE, '\0');
    auto* out = reinterpret_cast<unsigned char*>(blob.data());
    out[0] = BLOB_VERSION;
    unsigned char* nonce = out + 1;
    unsigned char* cipher = nonce + NONCE_SIZE;
    unsigned char* tag = cipher + plain.size();
    if (RAND_bytes(nonce, static_cast<int>(NONCE_SIZE)) != 1) throw DataProtectionError("No random bytes for a nonce.");

    CipherContext context(EVP_CIPHER_CTX_new());
    int length = 0;
    bool ok = context && EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
              EVP_EncryptUpdate(context.get(), nullptr, &length, out, 1) == 1 &&
              (entropy_length == 0 ||
               EVP_EncryptUpdate(context.get(), nullptr, &length, bytes(entropy), entropy_length) == 1) &&
              (plain_length == 0 || EVP_EncryptUpdate(context.get(), cipher, &length, bytes(plain), plain_length) == 1) &&
              EVP_EncryptFinal_ex(context.get(), cipher + plain.size(), &length) == 1 &&
              EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(TAG_SIZE), tag) == 1;
    if (!ok) throw DataProtectionError("Sealing failed.");
    return blob;
}

std::optional<std::string> unseal_for_user(std::string_view blob, std::string_view entropy) {
    if (blob.size() < 1 + NONCE_SIZE + TAG_SIZE || static_cast<unsigned char>(blob[0]) != BLOB_VERSION) {
        return std::nullopt;
    }
    std::optional<Key> key;
    try {
        // No key yet means nothing was ever sealed here; do not make one just to fail.
        key = user_key(false);
    } catch (const DataProtectionError&) {
        return std::nullopt;
    }
    if (!key) return std::nullopt;

    const auto* in = bytes(blob);
    const unsigned char* nonce = in + 1;
    const unsigned char* cipher = nonce + NONCE_SIZE;
    const std::size_t cipher_size = blob.size() - 1 - NONCE_SIZE - TAG_SIZE;
    const unsigned char* tag = cipher + cipher_size;
    if (cipher_size > static_cast<std::size_t>(INT_MAX) || entropy.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::nullopt;
    }

    std::string plain(cipher_size, '\0');
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    CipherContext context(EVP_CIPHER_CTX_new());
    int length = 0;
    bool ok = context && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) == 1 &&
              EVP_DecryptUpdate(context.get(), nullptr, &length, in, 1) == 1 &&
              (entropy.empty() || EVP_DecryptUpdate(context.get(), nullptr, &length, bytes(entropy),
                                                    static_cast<int>(entropy.size())) == 1) &&
              (cipher_size == 0 ||
               EVP_DecryptUpdate(context.get(), out, &length, cipher, static_cast<int>(cipher_size)) == 1) &&
              EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(TAG_SIZE),
                                  const_cast<unsigned char*>(tag)) == 1 &&
              EVP_DecryptFinal_ex(context.get(), out + cipher_size, &length) == 1;
    if (!ok) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return std::nullopt;
    }
    return plain;
}

}  // namespace bexlor::platform
