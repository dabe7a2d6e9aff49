// bexlor-account-service: the reference account service (see README.md).
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "account_service.h"
#include "account_store.h"
#include "database_files.h"
#include "http_api.h"
#include "listening_server.h"
#include "password_hash.h"
#include "platform/atomic_file.h"
#include "service_options.h"

namespace {

using namespace bexlor::account_service;

// Used twice: main blocks this set and the waiter thread in run passes it to sigwait, which needs
// its signals blocked beforehand.
sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

std::int64_t unix_now() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

/// The store, or a failure that names the database's file.
std::unique_ptr<AccountStore> open_store(const std::filesystem::path& db) {
    // Stands outside the try, so whatever it throws reaches main unchanged; only a SqliteError
    // gets the path put in front.
    check_database_files(db);
    try {
        return std::make_unique<AccountStore>(db);
    } catch (const SqliteError& error) {
        throw std::runtime_error("database " + db.string() + ": " + error.what());
    }
}

// The service uses the store and the hasher, and the server's routes use the service; declared in
// this order, they are destroyed in reverse, server first. Set-up failures leave as exceptions for
// main to print.
int run(const ServiceOptions& options) {
    std::unique_ptr<AccountStore> opened = open_store(options.db);
    AccountStore& store = *opened;
    store.purge_expired(unix_now());
    // hardware_concurrency may return 0 when the count is unknown; one hash slot is used then.
    int cores = static_cast<int>(std::thread::hardware_concurrency());
    PasswordHasher hasher(options.pbkdf2_iterations,
                          options.hash_threads > 0 ? options.hash_threads : (cores > 0 ? cores : 1));
    AccountService service(store, hasher, options);

    std::unique_ptr<httplib::Server> server = make_server(options);
    std::atomic<bool> storage_lost{false};
    install_api(*server, service, options, [&] {
        // Set before stop(), so the flag is already true when listen_after_bind returns and the
        // exit status becomes 1.
        storage_lost = true;
        server->stop();
    });

    int port = bind_server(*server, options);
    if (port <= 0) {
        throw std::runtime_error("cannot listen on " + options.host + ":" + std::to_string(options.port));
    }
    // Written only after the bind succeeded, and from port rather than options.port, which stays 0
    // when any free port was asked for.
    if (!options.port_file.empty()) bexlor::platform::replace_file_atomically(options.port_file, std::to_string(port) + "\n");
    // A colon marks an IPv6 literal, which needs brackets in a URL to keep its colons apart from
    // the port's.
    std::string host = options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
    std::printf("account_service_listening url=%s://%s:%d pbkdf2_iterations=%d\n",
                options.tls_cert.empty() ? "http" : "https", host.c_str(), port, hasher.iterations());
    // Stdout is usually fully buffered when it is a pipe; without the flush a reader might not see
    // the line while the server runs.
    std::fflush(stdout);

    // SIGINT and SIGTERM are blocked in every thread (see main) and taken here, where stopping
    // the server is safe.
    std::atomic<bool> ended{false};
    std::thread waiter([&] {
        sigset_t signals = stop_signals();
        int signal_number = 0;
        sigwait(&signals, &signal_number);
        // stop() only stops a running server; a signal may come just before it runs.
        while (!ended && !server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        server->stop();
    });
    bool listened = server->listen_after_bind();
    // Must come before the wake-up: a server that has ended is not running, so with ended still
    // false the waiter would keep sleeping in its loop and join would hang.
    ended = true;
    // Wakes the waiter when the server ended on its own.
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    std::fprintf(stderr, "account_service_stopped port=%d\n", port);
    return listened && !storage_lost ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    ServiceOptions options;
    try {
        options = parse_options(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const UsageError& error) {
        std::fprintf(stderr, "bexlor-account-service: %s\n%s", error.what(), usage_text().c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(usage_text().c_str(), stdout);
        return 0;
    }

    // The database holds password hashes: keep it and its journal private.
    ::umask(077);
    ::signal(SIGPIPE, SIG_IGN);
    // New threads inherit the signal mask, so the blocking has to precede run, where threads
    // start.
    sigset_t signals = stop_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        return run(options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "account_service_failed error=%s\n", error.what());
        return 1;
    }
}
