// Measures the account service over loopback: sign-in and refresh round trips and sign-ins per
// second, next to the bare password hash that bounds them (the baseline, run side by side).
//
//   account_service_bench [--iterations N] [--rounds N] [--seconds S] [--clients N]
#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The iteration count goes to both the bare hash and the service, so the two are timed at the same
// cost. `rounds` sets the number of hash and sign-in samples; `seconds` and `clients` shape only
// the load phase.
struct Settings {
    int iterations = 600'000;
    int rounds = 20;
    int seconds = 10;
    int clients = 4;
};

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Stats {
    double median = 0;
    double p95 = 0;
};

// Takes a copy, so sorting leaves the caller's order alone. The index is q * (n - 1) rounded down:
// of 20 samples the median is index 9 (9.5) and p95 is index 18 (18.05). Needs at least one
// sample.
Stats stats_of(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) { return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))]; };
    return {at(0.5), at(0.95)};
}

/// The floor of every sign-in: one PBKDF2-HMAC-SHA256 of the same cost, in this process.
Stats bare_hash(int iterations, int rounds) {
    std::vector<double> samples;
    unsigned char out[32];
    const unsigned char salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        // 14 is the length of the password without its terminator. The 32 output bytes are exactly
        // one SHA-256 digest, so PBKDF2 runs its iterations once; a longer output would repeat
        // them for every further block.
        PKCS5_PBKDF2_HMAC("bench-password", 14, salt, sizeof salt, iterations, EVP_sha256(), sizeof out, out);
        samples.push_back(ms_since(start));
    }
    return stats_of(samples);
}

class Service {
public:
    Service(const fs::path& dir, int iterations) {
        auto port_file = dir / "port";
        bexlor::platform::ProcessOptions options;
        options.std_out = bexlor::platform::StdStream::Discard;
        options.std_err = bexlor::platform::StdStream::Discard;
        // The port is not fixed here: the service is given port 0 and a file, and the constructor
        // reads the real port back from that file. The database lies in the same directory, so
        // removing the directory in main removes it too.
        process_ = bexlor::platform::Process::start(
            {(fs::path(BEXLOR_BIN_DIR) / "bexlor-account-service").string(), "--port", "0", "--port-file",
             port_file.string(), "--db", (dir / "bench.sqlite3").string(), "--pbkdf2-iterations",
             std::to_string(iterations), "--login-attempts", "0", "--address-attempts", "0"},
            options);
        auto deadline = Clock::now() + 30s;
        while (Clock::now() < deadline && !fs::exists(port_file)) std::this_thread::sleep_for(20ms);
        std::ifstream in(port_file);
        // A file still missing at the deadline and a file without a number both fail this read and
        // give the same error.
        if (!(in >> port_)) throw std::runtime_error("the service did not start");
    }
    // Asks the process to end, and kills it if it is still there after 10 s. Waiting matters
    // because main deletes the directory with the database right after this object is gone.
    ~Service() {
        process_->terminate();
        try {
            process_->wait(10s);
        } catch (const bexlor::platform::ProcessTimeout&) {
            process_->kill();
            process_->wait(5s);
        }
    }

    /// The `data` of a successful call; throws otherwise.
    nlohmann::json call(const std::string& path, const nlohmann::json& body) const {
        // Each call makes its own client, so a measured round trip includes connecting. It also
        // lets several threads use one Service: they share nothing here but `port_`, which no
        // longer changes after construction.
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(120);
        auto result = client.Post(path, body.dump(), "application/json");
        // Without a result there was no HTTP answer at all, so the message comes from the
        // transport error instead of a body.
        if (!result || result->status >= 300) {
            throw std::runtime_error(path + " failed: " + (result ? result->body : httplib::to_string(result.error())));
        }
        return nlohmann::json::parse(result->body).at("data");
    }

private:
    std::optional<bexlor::platform::Process> process_;
    int port_ = 0;
};

Settings parse(int argc, char** argv) {
    Settings settings;
    // Arguments are read in pairs and a last name without a value is dropped: "--rounds 5
    // --seconds" sets 5 rounds and leaves 10 seconds. Unknown names are skipped with their value,
    // and atoi turns text into 0.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        int value = std::atoi(argv[i + 1]);
        if (name == "--iterations") settings.iterations = value;
        else if (name == "--rounds") settings.rounds = value;
        else if (name == "--seconds") settings.seconds = value;
        else if (name == "--clients") settings.clients = value;
    }
    return settings;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings = parse(argc, argv);
    // An array and not a pointer to a literal, because mkdtemp writes the real name over the X's.
    char dir_template[] = "/tmp/bexlor-bench-XXXXXX";
    if (!::mkdtemp(dir_template)) return 1;
    fs::path dir = dir_template;
    try {
        // Runs before the service starts, so the baseline does not share the processor with it.
        Stats hash = bare_hash(settings.iterations, settings.rounds);
        Service service(dir, settings.iterations);
        nlohmann::json credentials = {{"login", "bench.user"}, {"password", "bench-password"}};
        std::string refresh_token = service.call("/api/v1/auth/register", credentials).at("refresh_token");

        std::vector<double> sign_ins;
        for (int i = 0; i < settings.rounds; ++i) {
            auto start = Clock::now();
            service.call("/api/v1/auth/login", credentials);
            sign_ins.push_back(ms_since(start));
        }
        std::vector<double> refreshes;
        for (int i = 0; i < settings.rounds * 10; ++i) {
            auto start = Clock::now();
            // Every refresh hands in the token that the one before it returned. The calls
            // therefore form a chain that has to stay on one thread, and the loop under load
            // continues the same chain.
            refresh_token = service.call("/api/v1/auth/refresh", {{"refresh_token", refresh_token}})
                                .at("refresh_token");
            refreshes.push_back(ms_since(start));
        }

        std::atomic<int> done{0};
        std::atomic<bool> failed{false};
        // One deadline for all threads. It is checked only between calls, so a sign-in begun just
        // before it still runs to its end and is counted.
        auto until = Clock::now() + std::chrono::seconds(settings.seconds);
        auto start = Clock::now();
        std::vector<std::thread> clients;
        for (int c = 0; c < settings.clients; ++c) {
            clients.emplace_back([&] {
                try {
                    while (Clock::now() < until) {
                        service.call("/api/v1/auth/login", credentials);
                        ++done;
                    }
                } catch (const std::exception&) {
                    // An exception that left a thread's function would end the whole process. The
                    // thread notes the failure and stops, while the others go on.
                    failed = true;
                }
            });
        }
        // Refreshes go on meanwhile: the hash slots must not make them wait for sign-ins.
        std::vector<double> loaded_refreshes;
        while (Clock::now() < until) {
            auto refresh_start = Clock::now();
            refresh_token = service.call("/api/v1/auth/refresh", {{"refresh_token", refresh_token}})
                                .at("refresh_token");
            loaded_refreshes.push_back(ms_since(refresh_start));
            // The pause keeps the refreshes a light probe beside the sign-ins: at most about 200
            // of them in 10 s.
            std::this_thread::sleep_for(50ms);
        }
        for (auto& client : clients) client.join();
        // Taken after the joins, so the time covers the sign-ins that ran past the deadline, just
        // as `done` does.
        double elapsed = ms_since(start) / 1000.0;
        Stats sign_in = stats_of(sign_ins);
        Stats refresh = stats_of(refreshes);
        Stats loaded_refresh = stats_of(loaded_refreshes);
        // hardware_concurrency may return 0 when the number is unknown; the ceiling below needs at
        // least one core.
        unsigned cores = std::max(1u, std::thread::hardware_concurrency());

        std::printf("PBKDF2-HMAC-SHA256 iterations: %d, cores: %u, clients: %d\n\n", settings.iterations, cores,
                    settings.clients);
        std::printf("| measure | median | p95 | ratio to baseline |\n|---|---|---|---|\n");
        std::printf("| bare password hash (baseline) | %.1f ms | %.1f ms | 1.00 |\n", hash.median, hash.p95);
        std::printf("| sign-in round trip | %.1f ms | %.1f ms | %.2f |\n", sign_in.median, sign_in.p95,
                    sign_in.median / hash.median);
        std::printf("| refresh round trip | %.2f ms | %.2f ms | %.4f |\n", refresh.median, refresh.p95,
                    refresh.median / hash.median);
        std::printf("| refresh round trip during sign-in load | %.2f ms | %.2f ms | %.4f |\n", loaded_refresh.median,
                    loaded_refresh.p95, loaded_refresh.median / hash.median);
        // The rate if every core did nothing but hash: 8 cores and a 200 ms hash give 1000 * 8 /
        // 200 = 40 sign-ins per second.
        double ceiling = 1000.0 * cores / hash.median;
        double rate = done / elapsed;
        std::printf("| sign-ins per second (%d clients, %d s) | %.1f /s | ceiling %u cores / hash = %.1f /s | %.2f |\n",
                    settings.clients, settings.seconds, rate, cores, ceiling, rate / ceiling);
        if (failed) std::printf("\nsome sign-ins failed during the throughput run\n");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench failed: %s\n", error.what());
        // The service was destroyed when the exception left the try block, so its process has been
        // stopped before its files go.
        fs::remove_all(dir);
        return 1;
    }
    fs::remove_all(dir);
    return 0;
}
