#include "rate_limiter.h"

#include <utility>

namespace bexlor::account_service {

namespace {
// Windows of keys that stopped trying are dropped now and then, so memory stays bounded by the
// number of keys active within one window.
constexpr std::size_t SWEEP_THRESHOLD = 4096;
}  // namespace

RateLimiter::RateLimiter(int limit, std::chrono::seconds window, Clock clock)
    : limit_(limit), window_(window), clock_(std::move(clock)), last_sweep_(clock_()) {}

std::optional<int> RateLimiter::acquire(const std::string& key) {
    if (limit_ <= 0) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto now = clock_();
    if (windows_.size() >= SWEEP_THRESHOLD && now - last_sweep_ >= window_) sweep(now);

    auto& entry = windows_[key];
    if (entry.count == 0 || now - entry.start >= window_) {
        entry.start = now;
        entry.count = 0;
    }
    if (entry.count >= limit_) {
        auto left = entry.start + window_ - now;
        auto seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
        return static_cast<int>(seconds < 1 ? 1 : seconds);
    }
    ++entry.count;
    return std::nullopt;
}

void RateLimiter::sweep(std::chrono::steady_clock::time_point now) {
    for (auto it = windows_.begin(); it != windows_.end();) {
        if (now - it->second.start >= window_) {
            it = windows_.erase(it);
        } else {
            ++it;
        }
    }
    last_sweep_ = now;
}

}  // namespace bexlor::account_service
