#include "proxy/proxy_bridge.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <queue>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/event_poller.h"
#include "platform/peer_owner.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "proxy/bridge_connection.h"
#include "proxy/upstream_addresses.h"

namespace bexlor::proxy {

namespace {

// Loop threads hold one connection's bytes at a time; a small stack is plenty.
constexpr std::size_t LOOP_STACK_SIZE = 256 * 1024;
// One loop per core serves a browser's load; more would only take turns on the same cores.
constexpr unsigned MAX_LOOPS = 4;
// Connections taken off the listen queue per wake-up before the others get a turn.
constexpr int ACCEPT_BATCH = 256;
constexpr std::uint64_t LISTENER_TOKEN = 0;
// How many more connections the accepting loop serves than the least busy before it hands over.
constexpr std::size_t SPREAD_SLACK = 4;

using Clock = std::chrono::steady_clock;

unsigned loop_count() { return std::clamp(std::thread::hardware_concurrency(), 1U, MAX_LOOPS); }

}  // namespace

class BridgeLoop;

// What the loop threads share with the bridge object; it lives as long as any of them, so a
// bridge destroyed early leaves no thread on freed memory.
struct LocalProxyBridge::Shared : std::enable_shared_from_this<LocalProxyBridge::Shared> {
    Shared(UpstreamProxy proxy, BridgeLimits bridge_limits, BridgeWarning warning_sink)
        : upstream(std::move(proxy)),
          limits(bridge_limits),
          warning(std::move(warning_sink)),
          addresses(upstream.host, upstream.port) {
        if (limits.max_connections == 0) limits.max_connections = 1;
    }

    const UpstreamProxy upstream;
    BridgeLimits limits;
    const BridgeWarning warning;
    UpstreamAddresses addresses;
    platform::PeerOwnerLookup owners;
    std::vector<std::unique_ptr<BridgeLoop>> loops;
    std::atomic<bool> stop_requested{false};
    // Connections being served; at the limit, new ones wait in the listen queue.
    std::atomic<std::size_t> active{0};

    std::mutex mutex;
    std::condition_variable accept_ended_signal;
    bool accept_ended = false;                    // under `mutex`
    std::optional<std::string> listener_failure;  // under `mutex`
    platform::Socket listener;                    // used by the first loop only, once started
    platform::SocketAddress listen_address;       // the local end of every accepted connection

    // Each foreign owner is logged once: a stream of refused connections must not flood the log.
    std::set<std::string> refused_owners;  // the first loop's

    void warn(const std::string& event) {
        if (!warning) return;
        try {
            warning(event);
        } catch (...) {
            // Logging never ends serving.
        }
    }

    void connection_ended();
};

/// One loop thread: its connections, their deadlines, and (the first one) the listener.
class BridgeLoop final : public ConnectionHost {
public:
    BridgeLoop(LocalProxyBridge::Shared& shared, std::size_t index)
        : shared_(shared), index_(index), scratch_(std::make_unique_for_overwrite<char[]>(BUFFER_SIZE)) {}

    /// Connections this loop serves, for spreading new ones.
    std::atomic<std::size_t> load{0};

    /// Runs a task on this loop's thread soon; safe from any thread.
    void post(std::function<void()> task) {
        {
            std::lock_guard lock(inbox_mutex_);
            tasks_.push_back(std::move(task));
        }
        poller_.wake();
    }

    /// Hands over an accepted connection; the caller wakes the loop once its batch is handed out.
    void adopt(platform::Socket connection) {
        ++load;
        std::lock_guard lock(inbox_mutex_);
        arrivals_.push_back(std::move(connection));
    }

    void wake() { poller_.wake(); }

    void start_accepting() {
        poller_.add(shared_.listener.native(), LISTENER_TOKEN, platform::WATCH_READ);
        accepting_ = true;
    }

    void run() {
        std::vector<platform::PollEvent> events;
        // The first loop ends only after it has closed the port, which stop() waits for.
        while (!(shared_.stop_requested.load() && connections_.empty() && !accepting_)) {
            poller_.wait(events, wait_time());
            for (const platform::PollEvent& event : events) dispatch(event);
            run_inbox();
            run_deadlines();
        }
    }

    // ConnectionHost
    void watch(BridgeConnection& connection, Side side, const platform::Socket& socket, bool first,
               unsigned interest) override {
        const std::uint64_t token = connection.id() << 1 | static_cast<std::uint64_t>(side);
        if (first) {
            poller_.add(socket.native(), token, interest);
        } else {
            poller_.modify(socket.native(), token, interest);
        }
    }
    void unwatch(const platform::Socket& socket) override { poller_.remove(socket.native()); }
    void set_deadline(BridgeConnection& connection, Clock::time_point when) override {
        deadlines_.push({when, connection.id(), ++connection.deadline_stamp});
    }
    void request_addresses(BridgeConnection& connection) override {
        std::weak_ptr<LocalProxyBridge::Shared> bridge = shared_.weak_from_this();
        std::optional<ResolvedUpstream> found =
            shared_.addresses.get([bridge, index = index_, id = connection.id()](const ResolvedUpstream& result) {
                // The bridge may have ended while the name was looked up.
                if (std::shared_ptr<LocalProxyBridge::Shared> alive = bridge.lock()) {
                    BridgeLoop& loop = *alive->loops[index];
                    loop.post([&loop, id, result] { loop.with_connection(id, [&](BridgeConnection& c) { c.on_addresses(result); }); });
                }
            });
        if (found) connection.on_addresses(*found);
    }
    char* scratch() override { return scratch_.get(); }
    const UpstreamProxy& upstream() const override { return shared_.upstream; }

    /// Closes the listener (the first loop); from stop().
    void stop_accepting() {
        if (shared_.listener.valid()) {
            poller_.remove(shared_.listener.native());
            shared_.listener.close();
        }
        accepting_ = false;
        std::lock_guard lock(shared_.mutex);
        shared_.accept_ended = true;
        shared_.accept_ended_signal.notify_all();
    }

    /// The connection count fell below the cap: the listener is watched again.
    void room_again() {
        if (!paused_for_cap_) return;
        paused_for_cap_ = false;
        if (!retry_at_ && shared_.listener.valid()) {
            poller_.modify(shared_.listener.native(), LISTENER_TOKEN, platform::WATCH_READ);
        }
    }

private:
    struct Deadline {
        Clock::time_point when;
        std::uint64_t id;
        std::uint64_t stamp;
        bool operator>(const Deadline& other) const { return when > other.when; }
    };

    int wait_time() const {
        std::optional<Clock::time_point> next = retry_at_;
        if (!deadlines_.empty() && (!next || deadlines_.top().when < *next)) next = deadlines_.top().when;
        if (!next) return -1;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 0, 60000));
    }

    template <class Action>
    void with_connection(std::uint64_t id, Action action) {
        auto found = connections_.find(id);
        if (found == connections_.end()) return;
        action(*found->second);
        if (found->second->finished()) {
            connections_.erase(found);
            --load;
            shared_.connection_ended();
        }
    }

    void dispatch(const platform::PollEvent& event) {
        if (event.token == LISTENER_TOKEN) return accept_ready();
        const auto side = static_cast<Side>(event.token & 1);
        with_connection(event.token >> 1, [&](BridgeConnection& c) { c.on_event(side, event); });
    }

    void run_inbox() {
        std::vector<std::function<void()>> tasks;
        std::vector<platform::Socket> arrivals;
        {
            std::lock_guard lock(inbox_mutex_);
            tasks.swap(tasks_);
            arrivals.swap(arrivals_);
        }
        for (platform::Socket& connection : arrivals) serve(std::move(connection));
        for (auto& task : tasks) task();
    }

    void run_deadlines() {
        const Clock::time_point now = Clock::now();
        if (retry_at_ && *retry_at_ <= now) {
            retry_at_.reset();
            if (shared_.listener.valid() && !paused_for_cap_) {
                poller_.modify(shared_.listener.native(), LISTENER_TOKEN, platform::WATCH_READ);
            }
        }
        while (!deadlines_.empty() && deadlines_.top().when <= now) {
            const Deadline due = deadlines_.top();
            deadlines_.pop();
            with_connection(due.id, [&](BridgeConnection& c) {
                if (c.deadline_stamp == due.stamp) c.on_deadline();
            });
        }
    }

    /// Starts serving a connection this loop has been given (counted in its load already).
    void serve(platform::Socket connection) {
        const std::uint64_t id = ++next_id_;  // never 0, the listener's token
        try {
            auto served = std::make_unique<BridgeConnection>(*this, id, std::move(connection), shared_.limits.head_time);
            connections_.emplace(id, std::move(served));
            // A browser sends its request right after connecting: it has often arrived by now,
            // and reading it at once saves a round through the poller.
            platform::PollEvent arrived;
            arrived.readable = true;
            with_connection(id, [&](BridgeConnection& c) { c.on_event(Side::Browser, arrived); });
        } catch (...) {
            // No room to watch it: it is closed unserved.
            --load;
            shared_.connection_ended();
        }
    }

    void accept_ready() {
        std::vector<BridgeLoop*> woken;
        for (int i = 0; i < ACCEPT_BATCH; ++i) {
            if (shared_.active.load() >= shared_.limits.max_connections) {
                paused_for_cap_ = true;
                poller_.modify(shared_.listener.native(), LISTENER_TOKEN, platform::WATCH_NONE);
                // A connection may have ended meanwhile: look again, so the pause cannot stick.
                if (shared_.active.load() < shared_.limits.max_connections) room_again();
                break;
            }
            std::optional<platform::Socket> accepted;
            platform::SocketAddress peer;
            try {
                accepted = shared_.listener.try_accept(&peer);
            } catch (const platform::SocketError& error) {
                if (error.out_of_resources()) {
                    back_off(error);
                } else {
                    listener_failed(error);
                }
                break;
            }
            if (!accepted) break;
            if (accept_paused_) {
                accept_paused_ = false;
                shared_.warn("proxy_accept_resumed");
            }
            if (!own_user(*accepted, peer)) continue;
            ++shared_.active;
            BridgeLoop* target = this;
            for (auto& loop : shared_.loops) {
                if (loop->load.load() < target->load.load()) target = loop.get();
            }
            // Handing over costs the other thread's wake-up, which a lone new connection would
            // wait for: this loop keeps it unless it clearly has more to do.
            if (load.load() <= target->load.load() + SPREAD_SLACK) target = this;
            if (target == this) {
                ++load;
                serve(std::move(*accepted));
            } else {
                target->adopt(std::move(*accepted));
                if (std::find(woken.begin(), woken.end(), target) == woken.end()) woken.push_back(target);
            }
        }
        for (BridgeLoop* loop : woken) loop->wake();
    }

    bool own_user(platform::Socket& connection, const platform::SocketAddress& peer) {
        platform::PeerOwner owner = shared_.owners.owner_of({shared_.listen_address, peer});
        if (owner.same_user) return true;
        connection.close();  // without a byte
        if (shared_.refused_owners.insert(owner.description).second) {
            shared_.warn("proxy_client_refused reason=other_user owner=" + owner.description);
        }
        return false;
    }

    /// The system is out of descriptors or memory: accepting pauses, so a full table does not
    /// spin the loop; the connection waits in the queue.
    void back_off(const platform::SocketError& error) {
        if (!accept_paused_) shared_.warn(std::string("proxy_accept_paused error=\"") + error.what() + "\"");
        accept_paused_ = true;
        retry_at_ = Clock::now() + ACCEPT_RETRY;
        poller_.modify(shared_.listener.native(), LISTENER_TOKEN, platform::WATCH_NONE);
    }

    void listener_failed(const platform::SocketError& error) {
        {
            std::lock_guard lock(shared_.mutex);
            if (!shared_.stop_requested.load()) shared_.listener_failure = error.what();
        }
        stop_accepting();
    }

    LocalProxyBridge::Shared& shared_;
    const std::size_t index_;
    platform::EventPoller poller_;
    std::unique_ptr<char[]> scratch_;
    std::unordered_map<std::uint64_t, std::unique_ptr<BridgeConnection>> connections_;
    std::priority_queue<Deadline, std::vector<Deadline>, std::greater<>> deadlines_;
    std::uint64_t next_id_ = 0;
    std::optional<Clock::time_point> retry_at_;  // accepting resumes then
    bool accept_paused_ = false;                 // for want of resources
    bool paused_for_cap_ = false;
    bool accepting_ = false;  // the first loop, from start() until the port is closed

    std::mutex inbox_mutex_;
    std::vector<std::function<void()>> tasks_;
    std::vector<platform::Socket> arrivals_;
};

void LocalProxyBridge::Shared::connection_ended() {
    // Only the step below the cap can find the first loop paused.
    if (active.fetch_sub(1) == limits.max_connections) {
        BridgeLoop& first = *loops.front();
        first.post([&first] { first.room_again(); });
    }
}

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
    listener.set_nonblocking();
    port_ = listener.local_port();
    shared_->listen_address = listener.local_address();
    const unsigned count = loop_count();
    for (unsigned i = 0; i < count; ++i) shared_->loops.push_back(std::make_unique<BridgeLoop>(*shared_, i));
    shared_->listener = std::move(listener);
    shared_->loops.front()->start_accepting();
    std::size_t started = 0;
    try {
        for (; started < count; ++started) {
            platform::start_detached_thread("proxy-loop-" + std::to_string(started), LOOP_STACK_SIZE,
                                            [self = shared_, started] { self->loops[started]->run(); });
        }
    } catch (...) {
        // Without all its loops the bridge does not start; those running end at once.
        if (started == 0) {
            shared_->stop_requested.store(true);
            shared_->listener.close();
        } else {
            stop();
        }
        throw;
    }
    return port_;
}

void LocalProxyBridge::stop() {
    if (shared_->stop_requested.exchange(true)) return;
    if (shared_->loops.empty()) return;
    BridgeLoop& first = *shared_->loops.front();
    first.post([&first] { first.stop_accepting(); });
    for (auto& loop : shared_->loops) loop->wake();
    std::unique_lock lock(shared_->mutex);
    shared_->accept_ended_signal.wait_for(lock, STOP_WAIT, [this] { return shared_->accept_ended; });
}

}  // namespace bexlor::proxy
