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
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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
    // The size is checked once per batch, since each check serializes the whole document; the
    // result therefore overshoots `bytes` by up to a batch. Both loops advance `i`: sites 0 to 199
    // are followed by extension 200, then sites 201 to 400 by extension 401, so no number is used
    // twice.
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

// A file that cannot be opened gives an empty string, the same as an empty file; nothing is
// thrown.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

struct Stats {
    double median, p90;
};

// Needs at least one value, which the minimum of 3 runs in main provides. For 30 values it picks
// indices 15 and 27 of the sorted copy.
Stats stats(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values[std::min(values.size() - 1, values.size() * 9 / 10)]};
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs `prepare` untimed, then `step` timed, here.
double time_here(const std::function<void()>& prepare, const std::function<void()>& step) {
    // Puts the file back into the state the step is to meet. Without it a second merge would find
    // the file that the first one had already protected.
    prepare();
    const auto start = Clock::now();
    step();
    return ms_since(start);
}

// Runs `prepare` untimed, then this program again for `step` alone, which times it: nothing of
// the step's memory has been touched in that process yet, as at the first start of a profile
// after the program started.
double time_in_new_process(const std::function<void()>& prepare, const char* self, const std::string& step,
                           const fs::path& data_dir) {
    prepare();
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe's write end, so the time it prints arrives here
    // and not on the terminal.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    // The argument array takes mutable pointers, so the path needs a string of its own that lives
    // until the spawn has returned.
    std::string dir = data_dir.string();
    char* args[] = {const_cast<char*>(self), const_cast<char*>("--once"), const_cast<char*>(step.c_str()), dir.data(),
                    nullptr};
    pid_t child = 0;
    // posix_spawn does not search PATH: `self` must be a path that works from the current
    // directory.
    const int spawned = ::posix_spawn(&child, self, &actions, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    char buffer[64];
    // Reads to the end of the pipe, which comes because this process has closed its own write end
    // above; with that still open, the read would block even after the child had exited.
    for (ssize_t got; spawned == 0 && (got = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, got);
    ::close(fds[0]);
    int status = 0;
    if (spawned == 0) ::waitpid(child, &status, 0);
    // The child prints after its step has finished, so a step that throws leaves the output empty
    // and ends the benchmark here instead of adding a false time.
    if (spawned != 0 || out.empty()) throw std::runtime_error("the measuring process failed");
    return std::atof(out.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    // The child's side of time_in_new_process. It comes before any set-up because the child works
    // on the parent's directory and the file prepared there.
    if (argc == 4 && std::string_view(argv[1]) == "--once") {
        const std::string step = argv[2];
        const fs::path dir = argv[3];
        // Started inside the child, so the cost of spawning and loading the process stays out of
        // the result.
        const auto start = Clock::now();
        if (step == "protect") {
            launch::protect_browser_preferences(dir);
        } else if (step == "read") {
            (void)read_all(launch::browser_preferences_path(dir));
        } else {
            // Any other step name means "copy". The file is read in full before the replacement
            // begins, as the text is an argument of the call.
            platform::replace_file_atomically(launch::browser_preferences_path(dir),
                                              read_all(launch::browser_preferences_path(dir)));
        }
        std::printf("%.4f\n", ms_since(start));
        return 0;
    }
    const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 30;
    const double megabytes = argc > 2 ? std::atof(argv[2]) : 1.0;
    test::TempDir data;
    const fs::path file = launch::browser_preferences_path(data.path());
    // The megabytes are a lower bound: 1.0 asks for at least 1048576 bytes.
    const std::string unprotected = large_preferences(static_cast<std::size_t>(megabytes * 1024 * 1024));
    platform::replace_file_atomically(file, unprotected);
    // The protected text is made by the measured function itself and read back, so the check rows
    // meet exactly what it leaves behind.
    launch::protect_browser_preferences(data.path());
    const std::string protected_text = read_all(file);

    // The browser changed the member back while it ran: the group is there and is spliced.
    std::string reset = protected_text;
    const std::string member = R"("ip_handling_policy":"disable_non_proxied_udp")";
    // Relies on the member standing in the file in just this compact spelling. If it is not found,
    // replace throws std::out_of_range and the benchmark stops before timing the wrong case.
    reset.replace(reset.find(member), member.size(), R"("ip_handling_policy":"default")");

    auto write_unprotected = [&] { platform::replace_file_atomically(file, unprotected); };
    auto write_reset = [&] { platform::replace_file_atomically(file, reset); };
    auto write_protected = [&] { platform::replace_file_atomically(file, protected_text); };
    auto protect = [&] { launch::protect_browser_preferences(data.path()); };
    auto read_only = [&] { (void)read_all(file); };
    auto copy = [&] { platform::replace_file_atomically(file, read_all(file)); };

    struct Row {
        const char* name;
        std::function<void()> prepare;
        const char* step;  // as --once takes it
        const char* baseline;
        bool new_process;
        // The empty defaults let the rows below give just the first five values.
        std::vector<double> measured{}, baseline_ms{};
    };
    // The baseline follows the work expected: "read" where the protection should find nothing to
    // change, "copy" where it has to write the file as well.
    std::vector<Row> rows = {
        {"protected: check, first in process", write_protected, "protect", "read", true},
        {"protected: check, again", write_protected, "protect", "read", false},
        {"member missing: merge and write", write_unprotected, "protect", "copy", true},
        {"member changed: merge and write", write_reset, "protect", "copy", true},
    };
    // Maps the names that --once takes to the same work in this process. The return type is
    // spelled out because the three branches return different closure types.
    auto here = [&](const std::string& step) -> std::function<void()> {
        if (step == "protect") return protect;
        if (step == "read") return read_only;
        return copy;
    };
    // Measured and baseline alternate run by run so that both see the same machine.
    for (int i = 0; i < runs; ++i) {
        for (auto& row : rows) {
            // Holds pointers to the row's own lists, so each time lands beside its step. `prepare`
            // runs before the baseline too, which thus moves a file of the same content as the
            // measured step.
            for (auto [step, out] : {std::pair{row.step, &row.measured}, std::pair{row.baseline, &row.baseline_ms}}) {
                out->push_back(row.new_process ? time_in_new_process(row.prepare, argv[0], step, data.path())
                                               : time_here(row.prepare, here(step)));
            }
        }
    }

    // Prints the size actually generated, which can exceed the one asked for.
    std::printf("Preferences of %.2f MB, %d runs (ms)\n", unprotected.size() / (1024.0 * 1024.0), runs);
    std::printf("%-34s %8s %8s %16s %8s\n", "step", "median", "p90", "baseline median", "ratio");
    for (const auto& row : rows) {
        const auto m = stats(row.measured);
        const auto b = stats(row.baseline_ms);
        // The ratio compares medians: 6 ms against a baseline of 4 ms prints 1.50, half as much
        // again as moving the bytes alone.
        std::printf("%-34s %8.2f %8.2f %16.2f %8.2f\n", row.name, m.median, m.p90, b.median, m.median / b.median);
    }
    std::printf("baselines: reading the file (checks); reading it and writing it back atomically (merges)\n");
    return 0;
}
