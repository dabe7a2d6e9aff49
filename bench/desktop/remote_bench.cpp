// Times profiles reached from outside the window:
// - `Bexlor --start-profile` handed to a running instance: from the client process's start to the
//   running window's launcher being called, and from the request's arrival at the instance to the
//   launcher (baselines: the same program started with an argument it refuses at once, which the
//   desktop program does, so its process start alone; and the desktop program handing over itself);
// - the automation API's list of N profiles: request to complete answer over loopback (baseline:
//   a request refused for its token, the server's floor).
// Usage: remote_bench [handovers=20] [profiles=1000] [requests=50]   (offscreen; this process is the
// running instance, holding the single-instance guard in a temporary data root)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QProcess>
#include <QEventLoop>
#include <QTest>
#include <QTimer>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/automation_server.h"
#include "app/instance_channel.h"
#include "app/main_window.h"
#include "app/main_window_remote.h"
#include "core/app_logging.h"
#include "core/app_paths.h"
#include "fake_session.h"
#include "platform/windows_instance.h"
#include "profiles/icon_renderer_qt.h"
#include "profiles/storage.h"
#include "test_support.h"

using namespace bexlor;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

/// The CPU time of the calling thread: what the work costs whatever else the machine runs.
double thread_cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

struct Summary {
    double median;
    double p95;
};

Summary summarize(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const auto at = [&](double share) {
        return values[std::min(values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())))];
    };
    return {at(0.5), at(0.95)};
}

void write_profiles(const std::filesystem::path& account_dir, int count) {
    Json list = Json::array();
    for (int i = 0; i < count; ++i) {
        list.push_back({{"id", "p" + std::to_string(i)},
                        {"name", "Профиль " + std::to_string(i)},
                        {"folder_id", i % 3 == 0 ? "f1" : ""},
                        {"proxy_id", i % 2 == 0 ? "x1" : ""}});
    }
    std::ofstream(account_dir / "profiles.json", std::ios::trunc) << list.dump(2);
    std::ofstream(account_dir / "folders.json", std::ios::trunc) << Json::array({{{"id", "f1"}, {"name", "Работа"}}}).dump(2);
    std::ofstream(account_dir / "proxies.json", std::ios::trunc)
        << Json::array({{{"id", "x1"},
                         {"name", "Main"},
                         {"proxy_type", "SOCKS5"},
                         {"config", {{"server", "socks5://192.0.2.1:1080"}, {"username", "u"}, {"password", "secret"}}}}})
               .dump(2);
}

/// Icons are drawn once per size: the window, not the painter, is what runs here.
class ReusedIcons final : public profiles::IconRenderer {
public:
    std::string render_png(int size, std::string_view color, std::string_view text) const override {
        std::string& png = cache_[size];
        if (png.empty()) png = profiles::render_icon_png(size, color, text);
        return png;
    }

private:
    mutable std::map<int, std::string> cache_;
};

/// Notes when the running instance logs a request from its socket: the request has arrived.
class RequestArrivals final : public app::LogHandler {
public:
    std::atomic<Clock::rep> last{0};

protected:
    void write_record(const app::LogRecord& record) override {
        if (record.message.rfind("instance_request", 0) == 0) last = Clock::now().time_since_epoch().count();
    }
};

/// Runs this thread's event loop until `quit` is called from any thread (or 60 s pass): a real
/// loop, so that nothing measured waits on a polling interval.
class Serving {
public:
    Serving() {
        QTimer::singleShot(60000, &loop_, [] {
            std::fprintf(stderr, "nothing came within 60 s\n");
            std::exit(1);
        });
    }
    void run() { loop_.exec(); }
    void quit() { QMetaObject::invokeMethod(&loop_, &QEventLoop::quit, Qt::QueuedConnection); }

private:
    QEventLoop loop_;
};

/// Runs `program` with `arguments` to its end while this thread's event loop keeps serving.
void run_serving(const QString& program, const QStringList& arguments) {
    QProcess process;
    Serving serving;
    QObject::connect(&process, &QProcess::finished, [&] { serving.quit(); });
    process.start(program, arguments);
    serving.run();
}

}  // namespace

int main(int argc, char** argv) {
    const int handovers = argc > 1 ? std::atoi(argv[1]) : 20;
    const int profile_count = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int requests = argc > 3 ? std::atoi(argv[3]) : 50;
    test::TempDir temp;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("BEXLOR_DATA_DIR", temp.path().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (temp.path() / "runtime").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (temp.path() / "share").c_str(), 1);
    std::filesystem::create_directories(temp.path() / "runtime");
    std::filesystem::permissions(temp.path() / "runtime", std::filesystem::perms::owner_all);
    QApplication app(argc, argv);

    app::ApplicationMutex guard(app::user_data_dir());
    if (!guard.acquire()) {
        std::fprintf(stderr, "the single-instance guard is held\n");
        return 1;
    }
    profiles::ProfileStore(temp.path(), "bench").ensure_storage();
    write_profiles(profiles::account_data_dir(temp.path(), "bench"), profile_count);

    // The launcher notes when it is reached and starts nothing.
    std::atomic<Clock::rep> reached{0};
    Serving* waiting = nullptr;  // the loop a hand-over waits in
    static const ReusedIcons icons;
    app::MainWindow window(accounts::Account{"bench", "bench", 0, "active"}, nullptr,
                           std::make_unique<profiles::ProfileStore>(temp.path(), "bench"),
                           app::MainWindowServices{.icon_renderer = &icons, .launcher = [&](auto&&...) {
                                                       reached = Clock::now().time_since_epoch().count();
                                                       waiting->quit();
                                                       return app::LaunchedProfile{
                                                           std::make_unique<test::FakeSession>(
                                                               std::make_shared<test::FakeBrowser>()),
                                                           "Chromium"};
                                                   }});
    app::WindowProfileCommands commands(window);
    app::InstanceServer instances(commands, [] {});
    if (!instances.listen(app::instance_server_name(app::user_data_dir()))) {
        std::fprintf(stderr, "cannot listen: %s\n", instances.error_text().toUtf8().constData());
        return 1;
    }

    const auto arrivals = std::make_shared<RequestArrivals>();
    app::get_logger("root").set_level(app::LogLevel::Info);
    app::get_logger("root").add_handler(arrivals);

    const QString bexlor = QString(BEXLOR_BIN_DIR) + "/Bexlor";
    // The desktop program takes the same switch itself: the hand-over as it was before Bexlor
    // became a small client in front of it.
    const QString desktop = QString(BEXLOR_BIN_DIR) + "/bexlor-desktop";
    std::vector<double> handed, from_arrival, desktop_handed, refused;
    // Hands p1 over with `program`, notes the time to the launcher and stops p1 again.
    const auto hand_over = [&](const QString& program, std::vector<double>& times) {
        reached = 0;
        Serving serving;
        waiting = &serving;
        const auto start = Clock::now();
        QProcess client;
        client.start(program, {"--start-profile", "p1"});
        serving.run();
        const Clock::time_point launcher{Clock::duration(reached.load())};
        times.push_back(ms_between(start, launcher));
        bool stopped = false;
        if (!QTest::qWaitFor([&] { return client.state() == QProcess::NotRunning; }, 30000)) std::exit(1);
        window.request_stop("p1", [&](const app::LaunchOutcome&) { stopped = true; });
        if (!QTest::qWaitFor([&] { return stopped; }, 30000)) std::exit(1);
        return launcher;
    };
    for (int i = 0; i < handovers; ++i) {
        const Clock::time_point launcher = hand_over(bexlor, handed);
        from_arrival.push_back(ms_between(Clock::time_point(Clock::duration(arrivals->last.load())), launcher));
        hand_over(desktop, desktop_handed);

        const auto baseline_start = Clock::now();
        run_serving(bexlor, {"--start-profile"});  // refused: the switch lacks its profile
        refused.push_back(ms_between(baseline_start, Clock::now()));
    }

    const std::string token(64, 'b');
    app::AutomationServer api(commands, token);
    if (!api.listen(0)) {
        std::fprintf(stderr, "cannot listen: %s\n", api.error_text().toUtf8().constData());
        return 1;
    }
    // The client runs on its own thread; this one serves, and its CPU time is the server's.
    const auto serve_requests = [&](const std::string& bearer, std::vector<double>& wall, double& server_cpu_ms) {
        Serving serving;
        std::size_t bytes = 0;
        std::thread client([&] {
            httplib::Client http("127.0.0.1", api.port());
            const httplib::Headers headers{{"Authorization", "Bearer " + bearer}};
            for (int i = 0; i < requests; ++i) {
                const auto start = Clock::now();
                const auto answer = http.Get("/profiles", headers);
                wall.push_back(ms_between(start, Clock::now()));
                if (!answer) break;
                bytes = answer->body.size();
            }
            serving.quit();
        });
        const double cpu_before = thread_cpu_ms();
        serving.run();
        server_cpu_ms = (thread_cpu_ms() - cpu_before) / requests;
        client.join();
        if (wall.size() != static_cast<std::size_t>(requests)) {
            std::fprintf(stderr, "a request failed\n");
            std::exit(1);
        }
        return bytes;
    };
    std::vector<double> listed, unauthorized;
    double list_cpu = 0, unauthorized_cpu = 0;
    const std::size_t listed_bytes = serve_requests(token, listed, list_cpu);
    serve_requests(std::string(64, 'x'), unauthorized, unauthorized_cpu);

    const Summary hand = summarize(handed), arrived = summarize(from_arrival), base = summarize(refused);
    const Summary before = summarize(desktop_handed);
    const Summary list = summarize(listed), floor = summarize(unauthorized);
    std::printf("| measure | median ms | p95 ms | baseline median ms | ratio |\n|---|---|---|---|---|\n");
    std::printf("| --start-profile to the running window's launcher (%d hand-overs) | %.1f | %.1f | %.1f (process refusing at once) | %.2f |\n",
                handovers, hand.median, hand.p95, base.median, hand.median / base.median);
    std::printf("| the same from the request's arrival at the running instance | %.2f | %.2f | | |\n", arrived.median,
                arrived.p95);
    std::printf("| the same handed over by the desktop program itself | %.1f | %.1f | | %.2f (Bexlor to it) |\n",
                before.median, before.p95, hand.median / before.median);
    std::printf("| API list of %d profiles (%zu bytes, %d requests) | %.2f | %.2f | %.2f (401) | %.2f |\n", profile_count,
                listed_bytes, requests, list.median, list.p95, floor.median, list.median / floor.median);
    std::printf("| the server's CPU time per list request (mean) | %.2f | | %.2f (401) | %.2f |\n", list_cpu,
                unauthorized_cpu, list_cpu / unauthorized_cpu);
    return 0;
}
