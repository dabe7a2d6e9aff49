#include "proxy/proxy_bridge.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/peer_owner.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "proxy/connection_handler.h"

namespace bexlor::proxy {

namespace {

// Connection threads need little stack; a small one keeps many idle tunnels cheap.
constexpr std::size_t CONNECTION_STACK_SIZE = 256 * 1024;
constexpr std::size_t ACCEPT_BATCH = 1024;
// Starting a thread costs more than a tenth of a millisecond; waking one that has finished
// its connection costs a few microseconds. So finished connection threads wait a little for
// the next connection, but no more of them than a browser's burst needs.
constexpr std::size_t MAX_IDLE_WORKERS = 16;
constexpr std::chrono::seconds WORKER_IDLE_KEEP{5};

}  // namespace

// What the accepting thread and the connection threads share with the bridge object; it lives
// as long as any of them, so a bridge destroyed early leaves no thread on freed memory.
struct LocalProxyBridge::Shared : std::enable_shared_from_this<LocalProxyBridge::Shared> {
    Shared(UpstreamProxy proxy, BridgeLimits bridge_limits, BridgeWarning warning_sink)
        : upstream(std::move(proxy)), limits(bridge_limits), warning(std::move(warning_sink)) {
        if (limits.max_connections == 0) limits.max_connections = 1;
    }

    const UpstreamProxy upstream;
    BridgeLimits limits;
    const BridgeWarning warning;
    std::atomic<bool> stop_requested{false};

    std::mutex mutex;
    std::condition_variable accept_ended_signal;
    bool accept_ended = false;
    std::optional<std::string> listener_failure;  // under `mutex`
    platform::Socket listener;  // closed only by the accepting thread, under `mutex`

    void warn(const std::string& event) {
        if (!warning) return;
        try {
            warning(event);
        } catch (...) {
            // Logging never ends serving.
        }
    }

    // Connections being served; at the limit, new ones wait in the listen queue.
    std::mutex capacity_mutex;
    std::condition_variable capacity_freed;
    std::size_t active = 0;

    /// Waits (a bounded time, to see the stop flag) until one more connection may be served.
    bool room_for_one() {
        std::unique_lock lock(capacity_mutex);
        return capacity_freed.wait_for(lock, ACCEPT_WAKEUP,
                                       [this] { return active < limits.max_connections || stop_requested.load(); }) &&
               !stop_requested.load();
    }
    /// Counts an accepted connection in; false (not counted) at the limit.
    bool count_in() {
        std::lock_guard lock(capacity_mutex);
        if (active >= limits.max_connections) return false;
        ++active;
        return true;
    }
    void count_out() {
        {
            std::lock_guard lock(capacity_mutex);
            --active;
        }
        capacity_freed.notify_one();
    }

    // Each foreign owner is logged once: a stream of refused connections must not flood the log.
    std::mutex refused_mutex;
    std::set<std::string> refused_owners;
    platform::PeerOwnerLookup owners;

    void serve_if_own_user(platform::Socket connection) {
        platform::PeerOwner owner = owners.owner_of(connection);
        if (owner.same_user) {
            handle_connection(std::move(connection), upstream, limits.head_time);
            return;
        }
        connection.close();  // without a byte
        bool first;
        {
            std::lock_guard lock(refused_mutex);
            first = refused_owners.insert(owner.description).second;
        }
        if (first) warn("proxy_client_refused reason=other_user owner=" + owner.description);
    }

    /// Accepts one connection; nullopt when none came in time or the system is short of
    /// resources (then after a pause, so a full descriptor table does not spin the thread).
    /// Throws when the listener itself fails.
    std::optional<platform::Socket> accept_one(std::chrono::milliseconds wait, bool& paused) {
        try {
            std::optional<platform::Socket> accepted = listener.accept(wait);
            if (accepted && paused) {
                paused = false;
                warn("proxy_accept_resumed");
            }
            return accepted;
        } catch (const platform::SocketError& error) {
            if (!error.out_of_resources()) throw;
            if (!paused) warn(std::string("proxy_accept_paused error=\"") + error.what() + "\"");
            paused = true;
            std::this_thread::sleep_for(ACCEPT_RETRY);
            return std::nullopt;
        }
    }

    /// Run by whichever thread accepts at the moment. A lone connection is served by the
    /// thread that accepted it, which first hands accepting on to an idle or a new thread
    /// (waking another thread to serve it would keep it waiting for that wake-up): it is
    /// returned. Nullopt once accepting has ended.
    std::optional<platform::Socket::Native> accept_connections() {
        bool listener_failed = false;
        bool paused = false;
        while (!listener_failed && !stop_requested.load()) {
            if (!room_for_one()) continue;
            std::optional<platform::Socket> accepted;
            std::vector<platform::Socket> batch;
            try {
                accepted = accept_one(ACCEPT_WAKEUP, paused);
                if (!accepted) continue;
                count_in();  // room_for_one() kept a place; only this thread counts in
                // The rest of a burst is taken off the listen queue before threads are started
                // for it, so the queue does not overflow.
                while (batch.size() < ACCEPT_BATCH && count_in()) {
                    std::optional<platform::Socket> more = accept_one(std::chrono::milliseconds(0), paused);
                    if (!more) {
                        count_out();
                        break;
                    }
                    batch.push_back(std::move(*more));
                }
            } catch (const std::exception& error) {
                // The listener failed; what was taken is served, then accepting ends.
                listener_failed = true;
                std::lock_guard lock(mutex);
                if (!stop_requested.load()) listener_failure = error.what();
                if (!accepted) break;
            }
            if (batch.empty() && !listener_failed && hand_on_accepting()) return accepted->release();
            serve(std::move(*accepted));
            for (platform::Socket& connection : batch) serve(std::move(connection));
        }
        std::lock_guard lock(mutex);
        listener.close();
        accept_ended = true;
        accept_ended_signal.notify_all();
        return std::nullopt;
    }

    std::mutex workers_mutex;
    std::condition_variable work_ready;
    // Handed to idle workers, not yet taken; TAKE_ACCEPTING asks one to accept instead.
    std::deque<platform::Socket::Native> handed_over;
    std::size_t idle_workers = 0;
    static constexpr platform::Socket::Native TAKE_ACCEPTING = platform::Socket::INVALID;

    /// Gives accepting to an idle worker, or else to a new thread. False when neither can take it.
    bool hand_on_accepting() {
        if (hand_to_idle_worker(TAKE_ACCEPTING)) return true;
        try {
            platform::start_detached_thread("proxy-accept", CONNECTION_STACK_SIZE,
                                            [self = shared_from_this()] { self->work(TAKE_ACCEPTING); });
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    }

    bool hand_to_idle_worker(platform::Socket::Native item) {
        {
            std::lock_guard lock(workers_mutex);
            if (idle_workers <= handed_over.size()) return false;
            handed_over.push_back(item);
        }
        // Outside the lock, so the woken worker does not wait for it.
        work_ready.notify_one();
        return true;
    }

    void serve(platform::Socket connection) {
        platform::Socket::Native native = connection.release();
        if (hand_to_idle_worker(native)) return;
        try {
            platform::start_detached_thread("proxy-conn", CONNECTION_STACK_SIZE,
                                            [self = shared_from_this(), native] { self->work(native); });
        } catch (const std::system_error&) {
            platform::Socket dropped(native);  // no thread to serve it: close it
            count_out();
        }
    }

    /// A connection thread: serves its connection (or accepts, given TAKE_ACCEPTING), then
    /// what is handed over while it waits.
    void work(platform::Socket::Native native) {
        for (;;) {
            if (native == TAKE_ACCEPTING) {
                std::optional<platform::Socket::Native> lone = accept_connections();
                if (!lone) return;
                native = *lone;
            }
            serve_if_own_user(platform::Socket(native));
            count_out();
            std::unique_lock lock(workers_mutex);
            if (idle_workers >= MAX_IDLE_WORKERS || stop_requested.load()) return;
            ++idle_workers;
            work_ready.wait_for(lock, WORKER_IDLE_KEEP,
                                [this] { return !handed_over.empty() || stop_requested.load(); });
            --idle_workers;
            if (handed_over.empty()) return;
            native = handed_over.front();
            handed_over.pop_front();
        }
    }

    void release_waiting_threads() {
        { std::lock_guard lock(workers_mutex); }  // a worker about to wait sees the stop flag
        work_ready.notify_all();
        { std::lock_guard lock(capacity_mutex); }
        capacity_freed.notify_all();
    }
};

LocalProxyBridge::LocalProxyBridge(UpstreamProxy upstream, BridgeLimits limits, BridgeWarning warning)
    : shared_(std::make_shared<Shared>(std::move(upstream), limits, std::move(warning))) {}

LocalProxyBridge::~LocalProxyBridge() { stop(); }

const UpstreamProxy& LocalProxyBridge::upstream() const { return shared_->upstream; }

std::optional<std::string> LocalProxyBridge::failure() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->listener_failure;
}

int LocalProxyBridge::start() {
    platform::Socket listener = platform::Socket::listen_loopback(LISTEN_BACKLOG);
    port_ = listener.local_port();
    shared_->listener = std::move(listener);
    try {
        platform::start_detached_thread("proxy-bridge-" + std::to_string(port_), CONNECTION_STACK_SIZE,
                                        [self = shared_] { self->work(Shared::TAKE_ACCEPTING); });
    } catch (...) {
        shared_->listener.close();
        throw;
    }
    return port_;
}

void LocalProxyBridge::stop() {
    shared_->stop_requested.store(true);
    shared_->release_waiting_threads();
    std::unique_lock lock(shared_->mutex);
    if (!shared_->listener.valid()) return;
    shared_->listener.stop_listening();
    shared_->accept_ended_signal.wait_for(lock, STOP_WAIT, [this] { return shared_->accept_ended; });
}

}  // namespace bexlor::proxy
