// Salted slow password hashes (PBKDF2-HMAC-SHA256), checked in constant time.
#pragma once

#include <semaphore>
#include <string>

namespace bexlor::account_service {

inline constexpr int PBKDF2_MIN_ITERATIONS = 1000;
inline constexpr int PBKDF2_MAX_ITERATIONS = 100'000'000;
inline constexpr int MAX_HASH_THREADS = 64;

class PasswordHasher {
public:
    /// `hash_threads` bounds how many hashes run at once, so sign-in bursts queue instead of
    /// starving every other request of CPU.
    PasswordHasher(int iterations, int hash_threads);
    PasswordHasher(const PasswordHasher&) = delete;
    PasswordHasher& operator=(const PasswordHasher&) = delete;

    /// "pbkdf2-sha256$<iterations>$<salt>$<hash>" with a fresh 128-bit salt, Base64 parts.
    std::string hash(const std::string& password);

    struct Verification {
        bool matches = false;
        bool needs_rehash = false;  // stored with another cost than the current one
    };
    /// A malformed stored value never matches.
    Verification verify(const std::string& password, const std::string& stored);

    /// Spends the time of one verification, so an unknown login answers as slowly as a known one.
    void verify_dummy(const std::string& password);

    int iterations() const { return iterations_; }

private:
    std::string derive(const std::string& password, const std::string& salt, int iterations);

    int iterations_;
    std::counting_semaphore<MAX_HASH_THREADS> slots_;
    std::string dummy_;
};

}  // namespace bexlor::account_service
