/*
 * Turns passwords into self-describing text records and checks passwords against them. Hashing and
 * checking share one derivation, which waits for a semaphore slot before the costly step. Each
 * record carries its own iteration count and salt, so records made at an older cost still verify
 * and are reported as due for a new hash. The constructor prepares a dummy record that gives a
 * check without a real account the same work to do.
 */
#include "password_hash.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <charconv>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/openssl_handles.h"
#include "tokens.h"

namespace bexlor::account_service {

namespace {

constexpr std::size_t SALT_BYTES = 16;
constexpr std::size_t HASH_BYTES = 32;
constexpr std::string_view SCHEME = "pbkdf2-sha256";

// Keeps empty parts: "a$" gives "a" and "", and empty text gives one empty part. On the last part
// end is npos, and substr cuts the oversized count at the end of the text. The views are valid
// only while the text lives.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto end = text.find(separator, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

}  // namespace

PasswordHasher::PasswordHasher(int iterations, int hash_threads)
    : iterations_(iterations), slots_(hash_threads) {
    if (iterations < PBKDF2_MIN_ITERATIONS || iterations > PBKDF2_MAX_ITERATIONS) {
        throw std::invalid_argument("PBKDF2 iteration count out of range");
    }
    if (hash_threads < 1 || hash_threads > MAX_HASH_THREADS) {
        throw std::invalid_argument("hash thread count out of range");
    }
    // Hashed at the configured cost, so verify_dummy runs as many rounds as a check of a record
    // with the current cost.
    dummy_ = hash(new_token());
}

std::string PasswordHasher::derive(const std::string& password, const std::string& salt, int iterations) {
    platform::Kdf kdf(EVP_KDF_fetch(nullptr, "PBKDF2", nullptr));
    if (!kdf) throw std::runtime_error("PBKDF2 is not available");
    platform::KdfContext ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) throw std::runtime_error("PBKDF2 context failed");

    std::string digest_name = "SHA256";
    auto rounds = static_cast<std::uint64_t>(iterations);
    // These entries hold pointers, not copies: password, salt, rounds and digest_name must live
    // until the derivation is done. The digest length 0 makes OpenSSL measure the string itself.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<char*>(password.data()),
                                          password.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &rounds),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name.data(), 0),
        OSSL_PARAM_construct_end(),
    };
    std::string out(HASH_BYTES, '\0');
    // Nothing between acquire and release may throw or return early, or the slot is lost for good;
    // this is why ok is tested only after the release.
    slots_.acquire();
    int ok = EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), out.size(), params);
    slots_.release();
    if (ok != 1) throw std::runtime_error("PBKDF2 failed");
    return out;
}

std::string PasswordHasher::hash(const std::string& password) {
    std::string salt = random_bytes(SALT_BYTES);
    std::string derived = derive(password, salt, iterations_);
    return std::string(SCHEME) + "$" + std::to_string(iterations_) + "$" + base64_encode(salt) + "$" +
           base64_encode(derived);
}

PasswordHasher::Verification PasswordHasher::verify(const std::string& password, const std::string& stored) {
    auto parts = split(stored, '$');
    if (parts.size() != 4 || parts[0] != SCHEME) return {};
    int iterations = 0;
    auto [end, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), iterations);
    // The end test refuses a count such as 1000x, and the range keeps a damaged record from
    // demanding an endless derivation.
    if (ec != std::errc() || end != parts[1].data() + parts[1].size() || iterations < PBKDF2_MIN_ITERATIONS ||
        iterations > PBKDF2_MAX_ITERATIONS) {
        return {};
    }
    std::string salt;
    std::string expected;
    try {
        salt = base64_decode(parts[2]);
        expected = base64_decode(parts[3]);
    } catch (const std::runtime_error&) {
        return {};
    }
    // The comparison below reads HASH_BYTES from both buffers, so a shorter decoded value must not
    // reach it.
    if (expected.size() != HASH_BYTES) return {};
    std::string derived = derive(password, salt, iterations);
    bool matches = CRYPTO_memcmp(derived.data(), expected.data(), HASH_BYTES) == 0;
    // With a current cost of 600000, a record made at 100000 gives {true, true} for the right
    // password and {false, false} for a wrong one.
    return {matches, matches && iterations != iterations_};
}

void PasswordHasher::verify_dummy(const std::string& password) {
    verify(password, dummy_);
}

}  // namespace bexlor::account_service
