#include "launch/recent_proxy_checks.h"

#include <stdexcept>

#include "launch/launch_error.h"
#include "launch/proxy_agent_launcher.h"
#include "platform/sha256.h"

namespace bexlor::launch {

namespace {

std::string digest_of(const std::string& text) {
    try {
        platform::Sha256 sha;
        sha.update(text);
        return sha.hex_digest();
    } catch (const std::runtime_error&) {
        throw LaunchError("Не удалось вычислить хеш настроек прокси.");
    }
}

}  // namespace

bool RecentProxyChecks::fresh(const Entry& entry) const {
    return !entry.ip.empty() && Clock::now() - entry.passed_at < fresh_for_;
}

void RecentProxyChecks::finish(Entry& entry, const std::string& ip, bool leader) {
    {
        const std::lock_guard lock(mutex_);
        if (!ip.empty()) {
            entry.ip = ip;
            entry.passed_at = Clock::now();
        }
        if (leader) entry.running = false;
    }
    changed_.notify_all();
}

std::string RecentProxyChecks::external_ip(const nlohmann::ordered_json& upstream,
                                           const std::function<std::string()>& check, const std::stop_token& stop) {
    const std::string key = digest_of(upstream.dump());
    bool leader = false;
    Entry* entry = nullptr;
    {
        std::unique_lock lock(mutex_);
        entry = &entries_[key];  // entries are never removed, so the address stays valid
        if (fresh(*entry)) return entry->ip;
        if (!entry->running) {
            entry->running = true;
            leader = true;
        } else {
            if (!changed_.wait(lock, stop, [entry] { return !entry->running; })) {
                throw LaunchError(LAUNCH_CANCELLED_MESSAGE);
            }
            if (fresh(*entry)) return entry->ip;
            // That check failed: this start finds out for itself, alongside the others.
        }
    }
    std::string ip;
    try {
        ip = check();
    } catch (...) {
        finish(*entry, {}, leader);
        throw;
    }
    finish(*entry, ip, leader);
    return ip;
}

}  // namespace bexlor::launch
