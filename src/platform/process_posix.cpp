/*
 * Starts children with posix_spawnp and follows them with waitpid. Process::start gathers file
 * actions, which the child carries out in the order they were added, and attributes for signals
 * and the process group, then makes a single spawn call. The resulting State keeps the pid,
 * whether it leads a group, and the exit status once known. A child can be reaped only once, so
 * poll and wait both store the status there, and later calls answer from it without asking the
 * system again.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/control_channel_state.h"

extern char** environ;

namespace bexlor::platform {

struct Process::State {
    pid_t pid = -1;
    bool group = false;
    // Empty until the child has been reaped; from then on the pid may belong to another process
    // and must not be signalled or waited for.
    std::optional<int> status;
};

namespace {

// An exit with 3 gives 3, and an end by SIGKILL (9) gives 137.
int decode_status(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return raw;
}

std::vector<std::string> merged_environment(const std::map<std::string, std::string>& extra) {
    std::vector<std::string> env;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view item(*entry);
        auto name = item.substr(0, item.find('='));
        // Entries that the extra variables replace are left out here, so no name appears twice
        // with two values.
        if (!extra.contains(std::string(name))) env.emplace_back(item);
    }
    for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
    return env;
}

// Frees the action list on every way out of start, exceptions included. SpawnAttributes does the
// same for the attributes.
class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
public:
    SpawnAttributes() { posix_spawnattr_init(&attr_); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
    posix_spawnattr_t* get() { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

}  // namespace

std::optional<std::filesystem::path> find_executable(const std::string& name) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string::npos) {
        if (::access(name.c_str(), X_OK) == 0) return std::filesystem::path(name);
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        auto colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        // An empty entry in PATH, as between the colons of "/a::/b", means the current directory.
        std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
        std::error_code ec;
        // Directories pass the X_OK test too, so the candidate must also be a regular file.
        if (::access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate, ec)) {
            return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        dirs.remove_prefix(colon + 1);
    }
}

Process Process::start(const std::vector<std::string>& argv, const ProcessOptions& options) {
    if (argv.empty() || argv.front().empty()) throw ProcessError("No program to start.");

    SpawnActions actions;
    // An inherited stream needs no action on Linux, where the descriptor simply stays open. On
    // macOS the close-by-default flag would close it unless it is named here.
    auto redirect = [&](int fd, StdStream how, int flags) {
        if (how == StdStream::Discard) {
            posix_spawn_file_actions_addopen(actions.get(), fd, "/dev/null", flags, 0);
        } else {
#ifdef __APPLE__
            posix_spawn_file_actions_addinherit_np(actions.get(), fd);
#endif
        }
    };
    redirect(STDIN_FILENO, options.std_in, O_RDONLY);
    if (options.std_out_file.empty()) {
        redirect(STDOUT_FILENO, options.std_out, O_WRONLY);
    } else {
        posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, options.std_out_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    redirect(STDERR_FILENO, options.std_err, O_WRONLY);
    if (!options.working_directory.empty()) {
        // Comes after the output file is opened, so a relative std_out_file is resolved against
        // the caller's directory and not the child's.
        posix_spawn_file_actions_addchdir_np(actions.get(), options.working_directory.c_str());
    }
    std::optional<ControlChannelPair> channel;
    if (options.control_channel != nullptr) {
        channel = make_control_channel_pair();
        // The same end serves as both descriptors. The copies are queued before the close-from
        // action, which would otherwise close the source first.
        posix_spawn_file_actions_adddup2(actions.get(), channel->child.get(), CONTROL_CHANNEL_CHILD_READ);
        posix_spawn_file_actions_adddup2(actions.get(), channel->child.get(), CONTROL_CHANNEL_CHILD_WRITE);
    }
    // Nothing but the three standard streams (and a control channel) reaches the child (macOS:
    // POSIX_SPAWN_CLOEXEC_DEFAULT below).
#ifndef __APPLE__
    posix_spawn_file_actions_addclosefrom_np(actions.get(), channel ? CONTROL_CHANNEL_CHILD_WRITE + 1 : 3);
#endif

    SpawnAttributes attributes;
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    // A signal mask survives exec. Without this, a child started from a thread that blocks SIGTERM
    // would not react to terminate().
    posix_spawnattr_setsigmask(attributes.get(), &empty_mask);
    // Ignored signals also stay ignored across exec, so these are set back to their default
    // action.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(attributes.get(), &defaults);
#ifdef __APPLE__
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    if (options.new_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // 0 makes the child's own pid the group ID, which is why terminate and kill can address
        // the group as -pid.
        posix_spawnattr_setpgroup(attributes.get(), 0);
    }
    posix_spawnattr_setflags(attributes.get(), flags);

    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    auto env_strings = merged_environment(options.extra_environment);
    std::vector<char*> env;
    // These pointers refer to the strings in env_strings, which must stay unchanged until the
    // spawn call returns.
    for (auto& item : env_strings) env.push_back(item.data());
    env.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv.front().c_str(), actions.get(), attributes.get(), args.data(), env.data());
    // posix_spawnp returns the error number itself and does not report it through errno.
    if (rc != 0) {
        throw ProcessError("Cannot start " + argv.front() + ": " + std::strerror(rc));
    }
    // Done only after a successful start, so a failure leaves the caller's channel object as it
    // was.
    if (channel) *options.control_channel = adopt_control_channel(std::move(channel->own));
    auto state = std::make_unique<State>();
    state->pid = pid;
    state->group = options.new_process_group;
    return Process(std::move(state));
}

Process::Process(std::unique_ptr<State> state) : state_(std::move(state)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

long Process::pid() const { return state_->pid; }

std::optional<int> Process::poll() {
    if (state_->status) return state_->status;
    int raw = 0;
    // WNOHANG returns 0 while the child runs, which matches neither branch and leaves the status
    // empty.
    pid_t rc = ::waitpid(state_->pid, &raw, WNOHANG);
    if (rc == state_->pid) {
        state_->status = decode_status(raw);
    } else if (rc < 0 && errno == ECHILD) {
        state_->status = -1;  // reaped elsewhere; it is gone either way
    }
    return state_->status;
}

int Process::wait(std::optional<std::chrono::milliseconds> timeout) {
    if (!timeout) {
        while (!state_->status) {
            int raw = 0;
            pid_t rc = ::waitpid(state_->pid, &raw, 0);
            if (rc == state_->pid) {
                // A call interrupted by a signal (EINTR) matches neither branch, and the loop
                // waits again.
                state_->status = decode_status(raw);
            } else if (rc < 0 && errno != EINTR) {
                state_->status = -1;
            }
        }
        return *state_->status;
    }
    auto deadline = std::chrono::steady_clock::now() + *timeout;
    // waitpid takes no timeout, so the child is polled with growing pauses: 200, 400, 800
    // microseconds and so on up to 6400, then 10000 each time.
    auto pause = std::chrono::microseconds(200);
    while (true) {
        // Asked before the deadline is checked, so even a timeout of zero returns the status of a
        // child that has ended.
        if (auto status = poll()) return *status;
        if (std::chrono::steady_clock::now() >= deadline) {
            throw ProcessTimeout("Process " + std::to_string(state_->pid) + " did not end in time.");
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(10000));
    }
}

void Process::terminate() {
    // Reaps a child that has ended and sends nothing then, since its pid may already name another
    // process.
    if (poll()) return;
    ::kill(state_->group ? -state_->pid : state_->pid, SIGTERM);
}

void Process::kill() {
    if (state_->group) {
        // The leader may be gone while its group lives on; signal the group regardless.
        ::kill(-state_->pid, SIGKILL);
        return;
    }
    if (poll()) return;
    ::kill(state_->pid, SIGKILL);
}

}  // namespace bexlor::platform
