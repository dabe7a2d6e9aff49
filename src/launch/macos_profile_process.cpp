// The process side of a profile application: started through `open`, found in the process list,
// watched and stopped with signals.
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>

#include "launch/launch_error.h"
#include "launch/macos_profile_app.h"
#include "launch/process_list.h"

namespace bexlor::launch {

namespace {

constexpr std::chrono::milliseconds POLL_INTERVAL{100};

std::vector<ProcessRow> process_rows(const ToolRunner& tools) {
    auto result = tools.run_checked(tools.paths().ps, {"-axo", "pid=,command="}, ToolOutput::Capture);
    return parse_process_rows(result.output);
}

}  // namespace

MacOSProfileProcess::MacOSProfileProcess(MacOSProfileApplication application, long pid, ToolRunner tools)
    : application_(std::move(application)), pid_(pid), tools_(std::move(tools)) {}

std::optional<int> MacOSProfileProcess::poll() {
    if (returncode_) return returncode_;
    if (::kill(static_cast<pid_t>(pid_), 0) != 0 && errno == ESRCH) returncode_ = 0;
    // EPERM: the process exists but belongs to someone else; it still runs.
    return returncode_;
}

int MacOSProfileProcess::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (auto code = poll()) return *code;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            std::ostringstream message;
            message << "Command '" << application_.executable_path.string() << "' timed out after "
                    << static_cast<double>(timeout.count()) / 1000.0 << " seconds";
            throw platform::ProcessTimeout(message.str());
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(POLL_INTERVAL, deadline - now));
    }
}

void MacOSProfileProcess::signal_application(int signal_number) {
    for (long pid : bundle_process_ids(process_rows(tools_), application_.app_path)) {
        // 0 and negative IDs would signal whole process groups, ours included.
        if (pid <= 0) continue;
        if (::kill(static_cast<pid_t>(pid), signal_number) != 0 && errno != ESRCH) {
            throw platform::ProcessError("Cannot signal process " + std::to_string(pid) + ": " + std::strerror(errno));
        }
    }
}

void MacOSProfileProcess::terminate() { signal_application(SIGTERM); }

void MacOSProfileProcess::kill() { signal_application(SIGKILL); }

MacOSProfileProcess launch_macos_profile_application(const MacOSProfileApplication& application,
                                                     const std::vector<std::string>& arguments,
                                                     const ToolRunner& tools,
                                                     std::chrono::milliseconds start_timeout) {
    const std::set<long> before = main_process_ids(process_rows(tools), application.executable_path);

    std::vector<std::string> open_arguments = {"-n", "-a", application.app_path.string(), "--args"};
    open_arguments.insert(open_arguments.end(), arguments.begin(), arguments.end());
    tools.run_checked(tools.paths().open, open_arguments);

    const auto deadline = std::chrono::steady_clock::now() + start_timeout;
    while (true) {
        std::optional<long> newest;
        for (long pid : main_process_ids(process_rows(tools), application.executable_path)) {
            if (pid > 0 && !before.contains(pid)) newest = pid;  // the set is ordered, so the last is the highest
        }
        if (newest) return MacOSProfileProcess(application, *newest, tools);
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
    throw LaunchError("macOS запустила профильное приложение, но процесс Chromium не был найден.");
}

}  // namespace bexlor::launch
