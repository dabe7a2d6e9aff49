// How long the main window's event loop can stall while profiles start, and how a bulk start
// compares with single starts.
//   - longest gap between 5 ms timer ticks during a stand-in start that takes 2 s, against the
//     longest gap of the same idle window over the same time (baseline);
//   - the same during a real proxied start: the program's own agent, a local SOCKS5 upstream
//     (microsocks) with a password, a local HTTPS IP echo, and a stand-in browser program;
//   - a bulk start of N such profiles (20 by default) against the slowest single start;
//   - where the real starts spend their time (medians of the launch's own phase log lines).
// Usage: launch_responsiveness_bench [profiles=20] [runs=3]   (runs offscreen)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <optional>
#include <thread>
#include <utility>

#include <sys/resource.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <nlohmann/json.hpp>

#include "app/main_window.h"
#include "core/app_logging.h"
#include "ip_echo_server.h"
#include "platform/process.h"
#include "profiles/storage.h"
#include "test_support.h"

using namespace bexlor;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

const char* const ACCOUNT = "acc_bench";

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

/// Processor time (user and system, ms) of this process, or of its ended and waited-for children.
double cpu_ms(int who) {
    rusage usage{};
    getrusage(who, &usage);
    const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

/// The longest gap between ticks of a 5 ms timer while `busy` holds (60 s at most).
double longest_gap_while(const std::function<bool()>& busy) {
    double longest = 0;
    auto last = Clock::now();
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        longest = std::max(longest, ms_since(last));
        last = Clock::now();
    });
    ticker.start(5);
    if (!QTest::qWaitFor([&] { return !busy(); }, 60000)) {
        std::fprintf(stderr, "still busy after 60 s\n");
    }
    longest = std::max(longest, ms_since(last));
    return longest;
}

class IdleSession final : public app::ProfileSession {
public:
    std::optional<int> poll() override { return ended_ ? std::optional<int>(0) : std::nullopt; }
    void terminate() override { ended_ = true; }
    bool focus() override { return false; }
    launch::BrowserWindowIdentity* window_identity() override { return nullptr; }
    std::string external_ip() const override { return {}; }
    int local_proxy_port() const override { return 0; }

private:
    bool ended_ = false;
};

/// Tells how long the longest single event took to handle: a tick gap far above it is the
/// processor being busy elsewhere, not work on the window's thread.
class TimedApplication final : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        const auto start = Clock::now();
        const double cpu_start = thread_cpu_ms();
        const int type = event->type();
        const char* receiver_class = receiver->metaObject()->className();
        const bool handled = QApplication::notify(receiver, event);
        const double took = ms_since(start);
        if (took > longest_event) {
            longest_event = took;
            longest_what = std::string(receiver_class) + " event " + std::to_string(type);
        }
        longest_event_cpu = std::max(longest_event_cpu, thread_cpu_ms() - cpu_start);
        return handled;
    }
    static double thread_cpu_ms() {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
    }
    double longest_event = 0;
    double longest_event_cpu = 0;  // processor time of the window's thread: preemption left out
    std::string longest_what;  // the receiver's class and the event's type
};

/// Collects the phase times of every start from the launch's log lines.
class PhaseLog final : public app::LogHandler {
public:
    std::map<std::string, std::vector<double>> take() {
        const std::lock_guard lock(mutex_);
        return std::exchange(phases_, {});
    }

protected:
    void write_record(const app::LogRecord& record) override {
        static const std::regex phase(R"((\w+)_ms=(\d+))");
        if (record.message.rfind("profile_start_phases", 0) != 0) return;
        const std::lock_guard lock(mutex_);
        for (std::sregex_iterator it(record.message.begin(), record.message.end(), phase), end; it != end; ++it) {
            phases_[(*it)[1]].push_back(std::stod((*it)[2]));
        }
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::vector<double>> phases_;
};

void print_phases(const char* what, std::map<std::string, std::vector<double>> phases) {
    std::printf("  phases of %-37s", what);
    for (const char* name : {"prepare", "agent", "check", "browser"}) {
        if (!phases[name].empty()) std::printf(" %s %.0f", name, median(phases[name]));
    }
    std::printf("  (ms, medians)\n");
}

Json proxied_profile(int index, bool selected) {
    return Json{{"id", "p" + std::to_string(index)}, {"name", "Профиль " + std::to_string(index)},
                {"folder_id", ""},  {"selected", selected}, {"proxy_id", "x1"}, {"proxy_type", "SOCKS5"}};
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::max(2, std::atoi(argv[1])) : 20;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int qt_argc = 1;
    TimedApplication qt(qt_argc, argv);

    auto phase_log = std::make_shared<PhaseLog>();
    phase_log->add_filter(app::SensitiveDataFilter{});
    app::get_logger().set_level(app::LogLevel::Info);
    app::get_logger().add_handler(phase_log);

    test::TempDir data;
    test::ScopedEnv data_env("BEXLOR_DATA_DIR", data.path().c_str());
    test::ScopedEnv config_env("XDG_CONFIG_HOME", (data.path() / "config").c_str());
    // The browser the launcher finds: a stand-in that only waits, so the agent's start-up and the
    // external-IP check are what a real start measures.
    std::filesystem::create_directories(data / "bin");
    std::filesystem::copy_file(IDLE_BROWSER, data / "bin/chromium");
    test::ScopedEnv path_env("PATH", ((data / "bin").string() + ":/usr/bin:/bin").c_str());

    const int socks_port = test::free_loopback_port();
    platform::ProcessOptions quiet;
    quiet.std_out = platform::StdStream::Discard;
    quiet.std_err = platform::StdStream::Discard;
    auto upstream = platform::Process::start(
        {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_port), "-u", "bench", "-P", "pw"}, quiet);
    if (!test::wait_for_port(socks_port, std::chrono::seconds(5))) {
        std::fprintf(stderr, "microsocks did not start\n");
        return 1;
    }
    test::LocalIpEcho echo(data / "certs");

    profiles::ProfileStore(data.path(), ACCOUNT).ensure_storage();
    const std::filesystem::path account_dir = profiles::account_data_dir(data.path(), ACCOUNT);
    Json profiles_list = Json::array();
    for (int i = 0; i < count; ++i) profiles_list.push_back(proxied_profile(i, true));
    test::write_file(account_dir / "profiles.json", profiles_list.dump(2));
    test::write_file(account_dir / "proxies.json",
                     Json::array({{{"id", "x1"},
                                   {"name", "Upstream"},
                                   {"proxy_type", "SOCKS5"},
                                   {"config",
                                    {{"server", "socks5://127.0.0.1:" + std::to_string(socks_port)},
                                     {"username", "bench"},
                                     {"password", "pw"}}}}})
                         .dump(2));

    const auto open = [&](app::ProfileLauncher launcher) {
        app::MainWindowServices services;
        services.launcher = std::move(launcher);
        return std::make_unique<app::MainWindow>(accounts::Account{"id-1", "bench", 0, "active"}, nullptr,
                                                 std::make_unique<profiles::ProfileStore>(data.path(), ACCOUNT),
                                                 std::move(services));
    };
    const auto stop_all = [](app::MainWindow& window) {
        window.close_selected_profiles();
        if (!QTest::qWaitFor([&] { return window.background_idle(); }, 60000)) {
            std::fprintf(stderr, "the stops did not end within 60 s\n");
        }
    };

    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) != 3) load[0] = load[1] = load[2] = -1;
    std::printf("launch responsiveness, %d runs (ms, medians); load average %.2f %.2f %.2f on %u cores\n", runs,
                load[0], load[1], load[2], std::thread::hardware_concurrency());

    // Stand-in start of 2 s against the idle window.
    {
        auto window = open([](const profiles::Record&, const std::filesystem::path&, const profiles::IconRenderer&, std::stop_token) {
            std::this_thread::sleep_for(std::chrono::seconds(2));
            return app::LaunchedProfile{std::make_unique<IdleSession>(), "Chromium"};
        });
        std::vector<double> idle, during;
        for (int run = 0; run < runs; ++run) {
            const auto start = Clock::now();
            idle.push_back(longest_gap_while([&] { return ms_since(start) < 2000; }));
            window->open_profile("p0");
            during.push_back(longest_gap_while([&] { return !window->background_idle(); }));
            stop_all(*window);
        }
        std::printf("  longest tick gap, idle window (baseline)        %8.1f\n", median(idle));
        std::printf("  longest tick gap, stand-in start of 2 s         %8.1f  (%.2fx)\n", median(during),
                    median(during) / median(idle));
    }

    // Real proxied starts, one at a time and all together. Each run has a window of its own, so
    // no run profits from the proxy check of another.
    {
        std::unique_ptr<app::MainWindow> window;
        std::vector<double> gaps, singles;
        double slowest = 0;
        for (int run = 0; run < runs; ++run) {
            const std::string id = "p" + std::to_string(run % count);
            window.reset();
            window = open({});
            const auto start = Clock::now();
            window->open_profile(id);
            gaps.push_back(longest_gap_while([&] { return !window->background_idle(); }));
            const double took = ms_since(start);
            if (!window->is_running(id)) {
                std::fprintf(stderr, "the proxied start of %s failed\n", id.c_str());
                return 1;
            }
            singles.push_back(took);
            slowest = std::max(slowest, took);
            stop_all(*window);
        }
        std::printf("  longest tick gap, real proxied start            %8.1f\n", median(gaps));
        std::printf("  single proxied start (median / slowest)         %8.1f / %.1f\n", median(singles), slowest);
        print_phases("a single start", phase_log->take());

        std::vector<double> bulks, bulk_gaps, bulk_events, bulk_asks;
        std::vector<std::string> bulk_event_kinds;
        std::vector<double> bulk_event_cpu, bulk_own_cpu, bulk_children_cpu;
        for (int run = 0; run < runs; ++run) {
            window.reset();
            window = open({});
            const double own_before = cpu_ms(RUSAGE_SELF);
            const double children_before = cpu_ms(RUSAGE_CHILDREN);
            const auto start = Clock::now();
            qt.longest_event = 0;
            qt.longest_event_cpu = 0;
            window->open_selected_profiles();
            bulk_asks.push_back(ms_since(start));
            bulk_gaps.push_back(longest_gap_while([&] { return !window->background_idle(); }));
            bulk_events.push_back(qt.longest_event);
            bulk_event_kinds.push_back(qt.longest_what);
            bulk_event_cpu.push_back(qt.longest_event_cpu);
            bulks.push_back(ms_since(start));
            bulk_own_cpu.push_back(cpu_ms(RUSAGE_SELF) - own_before);
            int running = 0;
            for (int i = 0; i < count; ++i) running += window->is_running("p" + std::to_string(i)) ? 1 : 0;
            if (running != count) {
                std::fprintf(stderr, "bulk start: %d of %d running\n", running, count);
                return 1;
            }
            stop_all(*window);
            bulk_children_cpu.push_back(cpu_ms(RUSAGE_CHILDREN) - children_before);
        }
        std::printf("  bulk start of %2d proxied profiles               %8.1f  (%.2fx the slowest single start; "
                    "runs %.0f..%.0f)\n",
                    count, median(bulks), median(bulks) / slowest, *std::min_element(bulks.begin(), bulks.end()),
                    *std::max_element(bulks.begin(), bulks.end()));
        std::printf("  first event of asking for the %2d starts          %6.1f\n", count, median(bulk_asks));
        std::printf("  longest tick gap during the bulk start          %8.1f\n", median(bulk_gaps));
        std::printf("  longest event handled during the bulk start     %8.1f  (last run: %s)\n", median(bulk_events),
                    bulk_event_kinds.back().c_str());
        std::printf("  most processor time of one event, bulk start    %8.1f\n", median(bulk_event_cpu));
        print_phases("each start of a bulk start", phase_log->take());
        // The processes a start makes are counted over their whole life (until the stop waited
        // for them); divided by the cores, the sum is how fast the bulk start could be at best.
        const double cores = std::max(1u, std::thread::hardware_concurrency());
        std::printf("  processor time of a bulk start                  %8.1f  (window %.1f, its processes %.1f; "
                    "%.1f per core)\n",
                    median(bulk_own_cpu) + median(bulk_children_cpu), median(bulk_own_cpu),
                    median(bulk_children_cpu), (median(bulk_own_cpu) + median(bulk_children_cpu)) / cores);
    }
    upstream.kill();
    upstream.wait(std::chrono::seconds(5));
    return 0;
}
