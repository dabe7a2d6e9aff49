/*
 * Slows repeated sign-in failures by keeping a failure count and a blocked-until time per key. An
 * attempt is counted as failed up front and success erases the key; one mutex guards the map for
 * both calls. Stale entries are reset on use or swept out in bulk.
 */
#include "sign_in_backoff.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace bexlor::account_service {

namespace {
// Keys that stopped trying are dropped now and then, so memory stays bounded by the keys
// active within about two of the longest waits.
constexpr std::size_t SWEEP_THRESHOLD = 4096;
// 2^20 s is far past any max_wait the options allow.
constexpr int MAX_DOUBLINGS = 20;
}  // namespace

SignInBackoff::SignInBackoff(int free_attempts, std::chrono::seconds max_wait, Clock clock)
    : free_attempts_(free_attempts), max_wait_(max_wait), clock_(std::move(clock)), last_sweep_(clock_()) {}

// Quiet time runs from the later of the two times, because a wait can end well after the last
// counted attempt.
bool SignInBackoff::forgotten(const Entry& entry, TimePoint now) const {
    return now - std::max(entry.last, entry.blocked_until) >= max_wait_;
}

std::optional<int> SignInBackoff::acquire(const std::string& key) {
    if (free_attempts_ <= 0) return std::nullopt;
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    if (entries_.size() >= SWEEP_THRESHOLD && now - last_sweep_ >= max_wait_) sweep(now);

    auto& entry = entries_[key];
    if (entry.failures > 0 && forgotten(entry, now)) entry = Entry{};
    if (now < entry.blocked_until) {
        const auto seconds = std::chrono::ceil<std::chrono::seconds>(entry.blocked_until - now).count();
        return static_cast<int>(std::max<decltype(seconds)>(seconds, 1));
    }
    ++entry.failures;
    entry.last = now;
    if (entry.failures >= free_attempts_) {
        // With 10 free attempts and a 300 s limit, the 10th failure blocks for 1 s, the 11th for 2
        // s, the 18th for 256 s and the 19th for 300 s instead of 512.
        const int doublings = std::min(entry.failures - free_attempts_, MAX_DOUBLINGS);
        entry.blocked_until = now + std::min(std::chrono::seconds(std::int64_t{1} << doublings), max_wait_);
    }
    return std::nullopt;
}

void SignInBackoff::succeeded(const std::string& key) {
    if (free_attempts_ <= 0) return;
    std::lock_guard lock(mutex_);
    entries_.erase(key);
}

void SignInBackoff::sweep(TimePoint now) {
    std::erase_if(entries_, [&](const auto& item) { return forgotten(item.second, now); });
    last_sweep_ = now;
}

}  // namespace bexlor::account_service
