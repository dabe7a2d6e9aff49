// Bexlor on POSIX systems. The desktop program loads some eighty shared libraries before its
// first line runs, which is most of the time a second start spends; so a --start-profile or
// --stop-profile for a running instance is handed over from this small program, and everything
// else (the first start, the proxy agent, any failure to reach an instance) becomes the desktop
// program in this same process, with the same arguments.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/app_paths.h"
#include "platform/process_control.h"
#include "remote/instance_client.h"

namespace {

using namespace bexlor;

constexpr const char* DESKTOP_PROGRAM = "bexlor-desktop";

/// The exit status when a running instance took the request; nothing when the desktop program
/// has to decide (no instance answers, bad switches, a socket of another user).
std::optional<int> hand_over(int argc, char** argv) {
    const std::vector<std::string> args = platform::program_arguments(argc, argv);
    if (std::find(args.begin(), args.end(), "--proxy-agent") != args.end()) return std::nullopt;
    const remote::RemoteArguments parsed = remote::parse_remote_arguments(args);
    if (!parsed.error.empty() || parsed.action == remote::RemoteArguments::Action::None) return std::nullopt;
    const std::filesystem::path socket = remote::instance_socket_path(app::user_data_dir());
    if (!remote::instance_socket_is_ours(socket)) return std::nullopt;
    std::optional<remote::InstanceConnection> connection = remote::connect_to_instance(socket);
    if (!connection) return std::nullopt;
    return remote::report_hand_over(
        parsed, connection->exchange(remote::hand_over_request(parsed), remote::HAND_OVER_REPLY_TIMEOUT_MS));
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (const std::optional<int> status = hand_over(argc, argv)) return *status;
    } catch (const std::exception&) {
        // The desktop program meets the same problem (a data root it cannot make) and reports it.
    }
    const std::string desktop = (app::program_dir() / DESKTOP_PROGRAM).string();
    ::execv(desktop.c_str(), argv);
    std::cerr << "Cannot run " << desktop << ": " << std::strerror(errno) << std::endl;
    return 1;
}
