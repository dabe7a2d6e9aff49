#include "proxy/proxy_bridge.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/socket.h"
#include "platform/thread.h"
#include "proxy/connection_handler.h"

namespace bexlor::proxy {

namespace {

// Connection threads need little stack; a small one keeps many idle tunnels cheap.
constexpr std::size_t CONNECTION_STACK_SIZE = 256 * 1024;
constexpr std::size_t ACCEPT_STACK_SIZE = 256 * 1024;
constexpr std::size_t ACCEPT_BATCH = 1024;
// Starting a thread costs more than a tenth of a millisecond; waking one that has finished
// its connection costs a few microseconds. So finished connection threads wait a little for
// the next connection, but no more of them than a browser's burst needs.
constexpr std::size_t MAX_IDLE_WORKERS = 16;
constexpr std::chrono::seconds WORKER_IDLE_KEEP{5};

}  // namespace

// What the accept thread and the connection threads share with the bridge object; it lives
// as long as any of them, so a bridge destroyed early leaves no thread on freed memory.
struct LocalProxyBridge::Shared : std::enable_shared_from_this<LocalProxyBridge::Shared> {
    explicit Shared(UpstreamProxy proxy) : upstream(std::move(proxy)) {}

    const UpstreamProxy upstream;
    std::atomic<bool> stop_requested{false};

    std::mutex mutex;
    std::condition_variable accept_ended_signal;
    bool accept_ended = false;
    platform::Socket listener;  // closed only by the accept thread, under `mutex`

    void accept_loop() {
        for (;;) {
            if (stop_requested.load()) break;
            std::optional<platform::Socket> accepted;
            try {
                accepted = listener.accept(ACCEPT_WAKEUP);
            } catch (const std::exception&) {
                break;
            }
            if (!accepted) continue;
            // The first is served at once (a lone connection should not wait for a look at
            // the queue); the rest of a burst is taken off the listen queue before threads are
            // started for it, so the queue does not overflow.
            serve(std::move(*accepted));
            std::vector<platform::Socket> batch;
            try {
                while (batch.size() < ACCEPT_BATCH) {
                    std::optional<platform::Socket> more = listener.accept(std::chrono::milliseconds(0));
                    if (!more) break;
                    batch.push_back(std::move(*more));
                }
            } catch (const std::exception&) {
                // The listener failed; serve what was taken, then the next wait ends the loop.
            }
            for (platform::Socket& connection : batch) serve(std::move(connection));
        }
        std::lock_guard lock(mutex);
        listener.close();
        accept_ended = true;
        accept_ended_signal.notify_all();
    }

    std::mutex workers_mutex;
    std::condition_variable work_ready;
    std::deque<platform::Socket::Native> handed_over;  // to idle workers, not yet taken
    std::size_t idle_workers = 0;

    void serve(platform::Socket connection) {
        platform::Socket::Native native = connection.release();
        {
            std::lock_guard lock(workers_mutex);
            if (idle_workers > handed_over.size()) {
                handed_over.push_back(native);
                work_ready.notify_one();
                return;
            }
        }
        try {
            platform::start_detached_thread("proxy-conn", CONNECTION_STACK_SIZE,
                                            [self = shared_from_this(), native] { self->work(native); });
        } catch (const std::system_error&) {
            platform::Socket dropped(native);  // no thread to serve it: close it
        }
    }

    /// A connection thread: serves its connection, then the next ones handed over while it waits.
    void work(platform::Socket::Native native) {
        for (;;) {
            handle_connection(platform::Socket(native), upstream);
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

    void release_idle_workers() {
        { std::lock_guard lock(workers_mutex); }  // a worker about to wait sees the stop flag
        work_ready.notify_all();
    }
};

LocalProxyBridge::LocalProxyBridge(UpstreamProxy upstream)
    : shared_(std::make_shared<Shared>(std::move(upstream))) {}

LocalProxyBridge::~LocalProxyBridge() { stop(); }

const UpstreamProxy& LocalProxyBridge::upstream() const { return shared_->upstream; }

int LocalProxyBridge::start() {
    platform::Socket listener = platform::Socket::listen_loopback(LISTEN_BACKLOG);
    port_ = listener.local_port();
    shared_->listener = std::move(listener);
    try {
        platform::start_detached_thread("proxy-bridge-" + std::to_string(port_), ACCEPT_STACK_SIZE,
                                        [self = shared_] { self->accept_loop(); });
    } catch (...) {
        shared_->listener.close();
        throw;
    }
    return port_;
}

void LocalProxyBridge::stop() {
    shared_->stop_requested.store(true);
    shared_->release_idle_workers();
    std::unique_lock lock(shared_->mutex);
    if (!shared_->listener.valid()) return;
    shared_->listener.stop_listening();
    shared_->accept_ended_signal.wait_for(lock, STOP_WAIT, [this] { return shared_->accept_ended; });
}

}  // namespace bexlor::proxy
