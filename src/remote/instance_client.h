// The client side of the running instance's socket file on POSIX systems, without Qt: a second
// start hands its request over before it loads any of the desktop program's libraries. (Windows
// talks to the instance's named pipe from the shell.)
#pragma once

#include <filesystem>

#include "platform/unique_fd.h"
#include "remote/remote_arguments.h"

namespace bexlor::remote {

/// The socket file this user's instance listens on: in the user's private runtime directory, else
/// in `fallback_dir` (also when the runtime directory's path is too long for a socket address).
std::filesystem::path instance_socket_path(const std::filesystem::path& fallback_dir);

/// False when `socket` exists but is not a socket of this user: never send it anything.
bool instance_socket_is_ours(const std::filesystem::path& socket);

class InstanceConnection {
public:
    explicit InstanceConnection(platform::UniqueFd fd) : fd_(std::move(fd)) {}

    /// Sends `request` and waits at most `timeout_ms` for the instance's answer.
    LaunchOutcome exchange(const InstanceRequest& request, int timeout_ms);

private:
    platform::UniqueFd fd_;
};

/// Connects to `socket`; nothing when no instance listens there (no file, or one a crash left).
std::optional<InstanceConnection> connect_to_instance(const std::filesystem::path& socket);

/// The whole exchange: the owner check, the connection and the answer, each failure as an outcome
/// with its message ("foreign_socket", "no_instance", "timeout").
LaunchOutcome send_instance_request(const std::filesystem::path& socket, const InstanceRequest& request, int timeout_ms);

}  // namespace bexlor::remote
