// Times the desktop application: process start to the main window with a remembered account and a
// local account service (baseline: process start to the sign-in dialog), opening the main window
// and refreshing its profiles table with many profiles (baseline: the same rows as plain text
// items, no cell widgets), and the memory of an idle main window.
// Usage: desktop_bench [profiles=10000] [runs=5] [table]   (QT_QPA_PLATFORM=offscreen is set for you)
// With "table" only the window and table measurements run (for profiling).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <QApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTableWidget>

#include <nlohmann/json.hpp>

#include "app/main_window.h"
#include "app/ui_theme.h"
#include "profiles/icon_renderer_qt.h"
#include "profiles/storage.h"
#include "service_process.h"
#include "test_support.h"

using namespace bexlor;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// Picks the element at size / 2: the third smallest of 5, and the larger of the two middle ones
// when the count is even. Needs at least one value, which the minimum of 3 runs in main provides.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Walks the status file word by word until the VmRSS key and returns the number behind it, which
// the kernel gives in KiB. Returns -1 when the file cannot be read or has no such key.
long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long value = 0;
            status >> value;
            return value;
        }
        // Drops the rest of the line, so that only the first word of each line is compared as a
        // key.
        status.ignore(4096, '\n');
    }
    return -1;
}

/// Starts the driver and returns the milliseconds until it prints a line starting with `marker`.
double time_to_line(const QProcessEnvironment& env, const std::string& marker) {
    QProcess process;
    process.setProcessEnvironment(env);
    const auto start = Clock::now();
    process.start(QString(BEXLOR_BIN_DIR) + "/desktop_startup_driver", {});
    std::string out;
    double elapsed = -1;
    // Ends when the marker is found, when the driver exits, or after 30 s without output; in the
    // last two cases `elapsed` stays -1. The output is gathered in `out` and searched as a whole
    // because a marker may arrive split over two reads.
    while (elapsed < 0 && process.waitForReadyRead(30000)) {
        out += process.readAllStandardOutput().toStdString();
        if (out.find(marker) != std::string::npos) {
            elapsed = ms_since(start);
        }
    }
    // The driver is given time to end by itself before it is killed, so one run is over before the
    // next begins. This wait is not part of the returned time.
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished(5000);
    }
    if (elapsed < 0) {
        std::fprintf(stderr, "driver never printed %s: %s\n", marker.c_str(), out.c_str());
        std::exit(1);
    }
    return elapsed;
}

// Reads the variable at each call, so main has to set BEXLOR_DATA_DIR before anything here asks
// for the directory.
std::filesystem::path bench_account_dir() {
    return profiles::account_data_dir(std::getenv("BEXLOR_DATA_DIR"), "bench");
}

// Replaces the account's three record files. An ofstream creates files but not directories, so the
// account's directory has to exist already; main calls ensure_storage first.
void write_profiles(int count) {
    Json list = Json::array();
    for (int i = 0; i < count; ++i) {
        // The remainders mix the rows: profile 0 has a folder, a proxy and the selection, profile
        // 1 has none of them. Of 100 profiles 34 are in the folder, 15 are selected and 50 have
        // the proxy. The ids "f1" and "x1" must match the records written below.
        list.push_back({{"id", "p" + std::to_string(i)},
                        {"name", "Профиль " + std::to_string(i)},
                        {"folder_id", i % 3 == 0 ? "f1" : ""},
                        {"selected", i % 7 == 0},
                        {"proxy_id", i % 2 == 0 ? "x1" : ""}});
    }
    std::ofstream(bench_account_dir() / "profiles.json", std::ios::trunc) << list.dump(2);
    std::ofstream(bench_account_dir() / "folders.json", std::ios::trunc)
        << Json::array({{{"id", "f1"}, {"name", "Работа"}}}).dump(2);
    // The server's address is from a range reserved for documentation, so it belongs to no real
    // host.
    std::ofstream(bench_account_dir() / "proxies.json", std::ios::trunc)
        << Json::array({{{"id", "x1"},
                         {"name", "Main"},
                         {"proxy_type", "HTTP"},
                         {"config", {{"server", "http://192.0.2.1:3128"}}},
                         {"last_external_ip", "192.0.2.1"},
                         {"last_latency_ms", 10}}})
               .dump(2);
}

// Deletes the old items and creates new ones on every call, so repeated runs do the same work. The
// table owns the items given to setItem. All six columns show the profile's name; the count must
// match the columns of the baseline table in main.
void plain_table(QTableWidget& table, const profiles::RecordList& records) {
    table.clearContents();
    table.setRowCount(static_cast<int>(records.size()));
    for (int row = 0; row < table.rowCount(); ++row) {
        const auto& record = records[static_cast<std::size_t>(row)];
        for (int column = 0; column < 6; ++column) {
            table.setItem(row, column, new QTableWidgetItem(QString::fromStdString(record.value("name", ""))));
        }
    }
}

// Draws each icon size once and hands out copies: the table, not the icon painter, is measured.
class ReusedIcons final : public profiles::IconRenderer {
public:
    std::string render_png(int size, std::string_view color, std::string_view text) const override {
        // The size alone is the key: the first color and text asked for at a size are returned for
        // every later request of that size. An empty string means not drawn yet.
        auto& png = pngs_[size];
        if (png.empty()) {
            png = profiles::render_icon_png(size, color, text);
        }
        return png;
    }

private:
    // Mutable because render_png is const but fills the cache. There is no lock, so calls must not
    // overlap between threads.
    mutable std::map<int, std::string> pngs_;
};

std::unique_ptr<app::MainWindow> open_window() {
    // Static, because each window gets only a pointer to it and it has to outlive them all. The
    // cache also carries over from one window to the next, so later opens do not pay for drawing
    // again.
    static const ReusedIcons icons;
    return std::make_unique<app::MainWindow>(accounts::Account{"a", "bench", 0, "active"}, nullptr,
                                             std::make_unique<profiles::ProfileStore>(std::getenv("BEXLOR_DATA_DIR"), "bench"),
                                             app::MainWindowServices{nullptr, &icons});
}

}  // namespace

int main(int argc, char** argv) {
    // Text or a small number falls back to the minimum: "50 1" gives 100 profiles and 3 runs. The
    // minimum of 100 keeps the second pass from being smaller than the first.
    const int many = argc > 1 ? std::max(100, std::atoi(argv[1])) : 10000;
    const int runs = argc > 2 ? std::max(3, std::atoi(argv[2])) : 5;
    // With line buffering each finished row appears at once even when the output goes to a pipe.
    // setvbuf must come before the first output.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Has to precede the QApplication, which chooses its platform plugin when it is constructed.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    test::TempDir temp;
    const std::string data = (temp.path() / "data").string();
    setenv("BEXLOR_DATA_DIR", data.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (temp.path() / "config").c_str(), 1);
    std::filesystem::create_directories(temp.path() / "runtime");
    // The XDG rules ask for a runtime directory that only its owner can access.
    std::filesystem::permissions(temp.path() / "runtime", std::filesystem::perms::owner_all);

    QApplication app(argc, argv);
    app::apply_theme(app);

    std::printf("| measurement | value | baseline | ratio |\n|---|---|---|---|\n");

    const bool table_only = argc > 3 && std::string(argv[3]) == "table";
    // Process start to the main window, remembered account, local service.
    if (!table_only) {
        test::ServiceProcess service(temp.path() / "service.sqlite3");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("BEXLOR_ENV");
        env.insert("XDG_RUNTIME_DIR", QString::fromStdString((temp.path() / "runtime").string()));
        // All driver runs share this directory, separate from the one this process uses. What the
        // registering run leaves there is what the later runs find.
        env.insert("BEXLOR_DATA_DIR", QString::fromStdString((temp.path() / "process-data").string()));
        env.insert("BEXLOR_API_URL", QString("http://127.0.0.1:%1").arg(service.port()));
        QProcessEnvironment cancel = env;
        cancel.insert("BEXLOR_TEST_SIGN_IN", "cancel");
        // These runs must come before the registration: with the same `cancel` environment, the
        // driver reaches the main window once an account is remembered.
        std::vector<double> dialog_times;
        for (int i = 0; i < runs; ++i) {
            dialog_times.push_back(time_to_line(cancel, "sign_in_dialog"));
        }
        QProcessEnvironment registration = env;
        registration.insert("BEXLOR_TEST_SIGN_IN", "register:bench_user:bench-password");
        // Run only to register the account, so its time is dropped.
        time_to_line(registration, "main_window_shown");
        std::vector<double> window_times;
        for (int i = 0; i < runs; ++i) {
            window_times.push_back(time_to_line(cancel, "main_window_shown"));
        }
        std::printf("| process start → main window (remembered account, 0 profiles), ms | %.0f | %.0f (→ sign-in dialog) | %.2f |\n",
                    median(window_times), median(dialog_times), median(window_times) / median(dialog_times));
    }

    profiles::ProfileStore(data, "bench").ensure_storage();
    for (const int count : {100, many}) {
        write_profiles(count);
        auto first_start = Clock::now();
        // The returned window is destroyed at the end of this statement, so the first open
        // includes closing it but not showing it.
        open_window();  // draws every profile icon once
        const double first_open = ms_since(first_start);

        std::vector<double> opens;
        std::unique_ptr<app::MainWindow> window;
        for (int i = 0; i < runs; ++i) {
            // Closes the previous window before the clock starts. The window of the last run stays
            // open for the refreshes below.
            window.reset();
            const auto start = Clock::now();
            window = open_window();
            window->show();
            // Showing a window only queues much of its layout and painting; handling the events
            // here brings that work into the measured time. The refresh and baseline loops do the
            // same, which keeps their ratio fair.
            QApplication::processEvents();
            opens.push_back(ms_since(start));
        }
        std::vector<double> refreshes;
        for (int i = 0; i < runs; ++i) {
            const auto start = Clock::now();
            window->refresh_profiles_table();
            QApplication::processEvents();
            refreshes.push_back(ms_since(start));
        }
        QTableWidget baseline(0, 6);
        // Only visible rows are painted, so the fixed size limits the painting share of the
        // baseline at either number of profiles.
        baseline.resize(1200, 700);
        baseline.show();
        std::vector<double> plain;
        for (int i = 0; i < runs; ++i) {
            const auto start = Clock::now();
            plain_table(baseline, window->book().profiles());
            QApplication::processEvents();
            plain.push_back(ms_since(start));
        }
        std::printf("| first open with %d profiles (identity files written), ms | %.0f | | |\n", count, first_open);
        std::printf("| open and show main window, %d profiles, ms | %.0f | | |\n", count, median(opens));
        std::printf("| profiles table refresh, %d profiles, ms | %.0f | %.0f (plain items) | %.1f |\n", count,
                    median(refreshes), median(plain), median(refreshes) / median(plain));
        // Read in the small pass, before the large one makes the process grow. Pending events are
        // handled first so that the window is idle.
        if (count == 100) {
            QApplication::processEvents();
            std::printf("| RSS of the idle main window process, 100 profiles, MiB | %.1f | | |\n", rss_kib() / 1024.0);
        }
    }
    return 0;
}
