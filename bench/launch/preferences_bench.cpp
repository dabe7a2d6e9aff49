// Times what the preference protection adds to the start of a proxied profile with a large
// Preferences file (a long-used profile: site settings, engagement scores, extensions), against a
// baseline run side by side that only moves the same bytes (read; read and atomic write).
// Usage: preferences_bench [runs] [megabytes]   (prints medians and p90 in milliseconds)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "launch/browser_preferences.h"
#include "platform/atomic_file.h"
#include "test_support.h"

using namespace bexlor;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Compact, as the browser writes it.
std::string large_preferences(std::size_t bytes) {
    json prefs;
    prefs["browser"] = {{"window_placement", {{"bottom", 1040}, {"left", 0}, {"maximized", true}}}};
    prefs["intl"] = {{"selected_languages", "ru-RU,ru,en-US,en"}};
    json& sites = prefs["profile"]["content_settings"]["exceptions"]["site_engagement"];
    json& extensions = prefs["extensions"]["settings"];
    for (int i = 0; prefs.dump().size() < bytes; ++i) {
        for (int j = 0; j < 200; ++j, ++i) {
            sites["https://сайт" + std::to_string(i) + ".example:443,*"] = {
                {"last_modified", "13350000000000000"},
                {"setting", {{"lastEngagementTime", 1.335e16 + i}, {"rawScore", 3.25 * i}}}};
        }
        extensions[std::to_string(i) + "abcdefghijklmnopabcdefghijklmnop"] = {
            {"active_permissions", {{"api", {"storage", "tabs"}}, {"manifest_permissions", json::array()}}},
            {"manifest", {{"name", "Расширение " + std::to_string(i)}, {"version", "1.2.3"}}}};
    }
    return prefs.dump();
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

struct Stats {
    double median, p90;
};

Stats stats(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values[std::min(values.size() - 1, values.size() * 9 / 10)]};
}

// Runs `prepare` untimed, then `step` timed, `runs` times.
std::vector<double> time_runs(int runs, const std::function<void()>& prepare, const std::function<void()>& step) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        prepare();
        const auto start = Clock::now();
        step();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 30;
    const double megabytes = argc > 2 ? std::atof(argv[2]) : 1.0;
    test::TempDir data;
    const fs::path file = launch::browser_preferences_path(data.path());
    const std::string unprotected = large_preferences(static_cast<std::size_t>(megabytes * 1024 * 1024));
    platform::replace_file_atomically(file, unprotected);
    launch::protect_browser_preferences(data.path());
    const std::string protected_text = read_all(file);

    auto write_unprotected = [&] { platform::replace_file_atomically(file, unprotected); };
    auto write_protected = [&] { platform::replace_file_atomically(file, protected_text); };
    auto protect = [&] { launch::protect_browser_preferences(data.path()); };
    auto read_only = [&] { (void)read_all(file); };
    auto copy = [&] { platform::replace_file_atomically(file, read_all(file)); };

    struct Row {
        const char* name;
        std::vector<double> measured, baseline;
    };
    // Measured and baseline alternate run by run so that both see the same machine.
    std::vector<Row> rows = {{"already protected: check", {}, {}}, {"member missing: merge and write", {}, {}}};
    for (int i = 0; i < runs; ++i) {
        auto a = time_runs(1, write_protected, protect);
        auto b = time_runs(1, write_protected, read_only);
        auto c = time_runs(1, write_unprotected, protect);
        auto d = time_runs(1, write_unprotected, copy);
        rows[0].measured.push_back(a[0]);
        rows[0].baseline.push_back(b[0]);
        rows[1].measured.push_back(c[0]);
        rows[1].baseline.push_back(d[0]);
    }

    std::printf("Preferences of %.2f MB, %d runs (ms)\n", unprotected.size() / (1024.0 * 1024.0), runs);
    std::printf("%-34s %8s %8s %16s %8s\n", "step", "median", "p90", "baseline median", "ratio");
    for (const auto& row : rows) {
        const auto m = stats(row.measured);
        const auto b = stats(row.baseline);
        std::printf("%-34s %8.2f %8.2f %16.2f %8.2f\n", row.name, m.median, m.p90, b.median, m.median / b.median);
    }
    std::printf("baselines: reading the file; reading it and writing it back atomically\n");
    return 0;
}
