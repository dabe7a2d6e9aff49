/*
 * Shares one external-IP check among starts that use the same upstream configuration. Under the
 * mutex, external_ip either waits for a running check, reuses a fresh address or claims the entry
 * and runs the check itself. run_check works without the lock and reports through finish, which
 * records the outcome and wakes the waiters.
 */
#include "launch/recent_proxy_checks.h"

#include <stdexcept>

#include "launch/launch_error.h"
#include "launch/proxy_agent_launcher.h"
#include "platform/sha256.h"

namespace bexlor::launch {

namespace {

// The key covers the exact dumped text, so the same settings with their keys in another order
// count as a different proxy.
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

void RecentProxyChecks::finish(Entry& entry, const std::string& ip, const std::string& failure) {
    {
        const std::lock_guard lock(mutex_);
        // Without an address the old ip and time stay as they were, so a failed check never renews
        // freshness.
        if (!ip.empty()) {
            entry.ip = ip;
            entry.passed_at = Clock::now();
        }
        entry.running = false;
        ++entry.runs;
        // A cancelled check says nothing of the proxy: whoever waited checks for itself.
        entry.last_failure = failure == LAUNCH_CANCELLED_MESSAGE ? std::string() : failure;
    }
    changed_.notify_all();
}

std::string RecentProxyChecks::external_ip(const nlohmann::ordered_json& upstream,
                                           const std::function<std::string()>& check, const std::stop_token& stop,
                                           const std::function<void()>& prove) {
    const std::string key = digest_of(upstream.dump());
    std::string reused;
    {
        std::unique_lock lock(mutex_);
        Entry* entry = &entries_[key];  // entries are never removed, so the address stays valid
        if (entry->running) {
            // Number of the run being awaited: with runs at 4, finish makes it 5. If runs is
            // already 6 on waking, last_failure belongs to a later check and is not thrown here.
            const std::uint64_t waited_for = entry->runs + 1;
            ++entry->waiting;
            const bool ended = changed_.wait(lock, stop, [entry] { return !entry->running; });
            --entry->waiting;
            // The wait returns false only when a stop was requested while the check was still
            // running; a check that has ended takes precedence over the stop.
            if (!ended) throw LaunchError(LAUNCH_CANCELLED_MESSAGE);
            // The check this start waited for failed: it says so for this start too.
            if (entry->runs == waited_for && !entry->last_failure.empty()) throw LaunchError(entry->last_failure);
        }
        if (fresh(*entry)) {
            reused = entry->ip;
        } else {
            // Set before the lock is released, so a second start with this key waits instead of
            // checking too. The unlock must precede run_check, because finish locks the same
            // mutex.
            entry->running = true;
            lock.unlock();
            return run_check(*entry, check);
        }
    }
    // Runs after the lock is gone, so a slow proof does not hold up starts behind other proxies.
    if (prove) prove();
    return reused;
}

int RecentProxyChecks::waiting(const nlohmann::ordered_json& upstream) {
    const std::string key = digest_of(upstream.dump());
    const std::lock_guard lock(mutex_);
    // An unknown key gets an empty entry here and reports 0.
    return entries_[key].waiting;
}

std::string RecentProxyChecks::run_check(Entry& entry, const std::function<std::string()>& check) {
    std::string ip;
    try {
        ip = check();
    } catch (const std::exception& failure) {
        finish(entry, {}, failure.what());
        // The starter gets the original exception, while waiters get a LaunchError built from its
        // text. Without finish on both failure paths, running would stay true and later starts
        // would wait until stopped.
        throw;
    } catch (...) {
        finish(entry, {}, "Проверка прокси не удалась.");
        throw;
    }
    finish(entry, ip, {});
    return ip;
}

}  // namespace bexlor::launch
