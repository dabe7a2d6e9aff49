#include "proxy/upstream_addresses.h"

#include <mutex>
#include <system_error>

#include "platform/thread.h"

namespace bexlor::proxy {

namespace {

// Long enough that a burst of connections makes one lookup, short enough to follow a change.
constexpr std::chrono::seconds NAME_KEEP{10};
constexpr std::size_t RESOLVER_STACK_SIZE = 256 * 1024;

using Clock = std::chrono::steady_clock;

}  // namespace

struct UpstreamAddresses::State : std::enable_shared_from_this<State> {
    std::string host;
    int port = 0;
    bool literal = false;
    std::mutex mutex;
    std::optional<ResolvedUpstream> known;  // under `mutex`
    Clock::time_point known_until;
    std::vector<Ready> waiting;  // a lookup runs while not empty

    ResolvedUpstream look_up() const {
        try {
            return {platform::Socket::resolve(host, port), {}};
        } catch (const std::exception& error) {
            return {{}, error.what()};
        }
    }

    void finish_lookup(const ResolvedUpstream& found) {
        std::vector<Ready> ready;
        {
            std::lock_guard lock(mutex);
            // A failed lookup is not kept: the next connection asks again.
            if (!found.addresses.empty()) {
                known = found;
                known_until = Clock::now() + NAME_KEEP;
            }
            ready.swap(waiting);
        }
        for (Ready& callback : ready) callback(found);
    }
};

UpstreamAddresses::UpstreamAddresses(std::string host, int port) : state_(std::make_shared<State>()) {
    state_->host = std::move(host);
    state_->port = port;
    state_->literal = platform::parse_ipv4_literal(state_->host) || platform::parse_ipv6_literal(state_->host);
    // A literal needs no lookup, so it is converted once, here.
    if (state_->literal) state_->known = state_->look_up();
}

std::optional<ResolvedUpstream> UpstreamAddresses::get(Ready ready) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->known && (state_->literal || Clock::now() < state_->known_until)) return state_->known;
        state_->waiting.push_back(std::move(ready));
        if (state_->waiting.size() > 1) return std::nullopt;
    }
    try {
        platform::start_detached_thread("proxy-resolve", RESOLVER_STACK_SIZE,
                                        [state = state_] { state->finish_lookup(state->look_up()); });
    } catch (const std::system_error& error) {
        state_->finish_lookup({{}, std::string("cannot resolve ") + state_->host + ": " + error.what()});
    }
    return std::nullopt;
}

}  // namespace bexlor::proxy
