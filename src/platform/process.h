// Child processes started from an argument vector, never through a shell.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/control_channel.h"

namespace bexlor::platform {

class ProcessError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Raised by Process::wait when the time runs out; the process keeps running.
class ProcessTimeout : public ProcessError {
public:
    using ProcessError::ProcessError;
};

enum class StdStream { Inherit, Discard };

struct ProcessOptions {
    std::filesystem::path working_directory;                // empty: the caller's
    StdStream std_in = StdStream::Discard;
    StdStream std_out = StdStream::Inherit;
    StdStream std_err = StdStream::Inherit;
    std::filesystem::path std_out_file;  // when set, standard output goes to this file (truncated)
    std::map<std::string, std::string> extra_environment;  // added to (or replacing in) ours
    bool new_process_group = false;  // POSIX: own process group, so the whole tree can be signalled
    bool no_window = false;          // Windows: CREATE_NO_WINDOW
    /// Windows: the child joins a job object of this process that ends it when this process
    /// ends, crash included. Elsewhere the child arranges that itself (stop_when_parent_ends).
    bool end_with_parent = false;
    /// When set (and ControlChannel::supported()), the child gets the other end of a new control
    /// channel as its descriptors 3 and 4, and this process's end lands here.
    ControlChannel* control_channel = nullptr;
};

/// The full path of a program found on the executable search path, or nullopt.
std::optional<std::filesystem::path> find_executable(const std::string& name);

/// A started child. Destroying the object neither waits for nor stops the child.
class Process {
public:
    /// argv[0] is the program: a path, or a bare name looked up on the search path.
    /// Throws ProcessError when the program cannot be started.
    static Process start(const std::vector<std::string>& argv, const ProcessOptions& options = {});

    Process(Process&&) noexcept;
    Process& operator=(Process&&) noexcept;
    ~Process();

    long pid() const;
    /// The exit status once the child has ended (128+signal when killed by a signal on POSIX),
    /// nullopt while it runs.
    std::optional<int> poll();
    /// Waits for the end; throws ProcessTimeout when `timeout` passes first.
    int wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    /// Asks the child to end (SIGTERM; TerminateProcess on Windows). With a process group, the group.
    void terminate();
    /// Ends the child at once (SIGKILL). With a process group, the group.
    void kill();

private:
    struct State;
    explicit Process(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace bexlor::platform
