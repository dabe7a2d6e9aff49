// The command-line switches that reach profiles from outside the window, and the one-line
// messages a second start sends to the running instance over the local socket.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "remote/profile_commands.h"

namespace bexlor::remote {

struct RemoteArguments {
    enum class Action { None, Start, Stop };
    Action action = Action::None;
    std::string profile;            // id or exact name
    std::optional<int> api_port;    // --api-port N
    std::string error;              // non-empty when the switches could not be read
};

/// Reads `--start-profile X`, `--stop-profile X` and `--api-port N` (also as `--name=value`) from
/// the arguments after the program name;
/// every other argument is left to Qt.
RemoteArguments parse_remote_arguments(const std::vector<std::string>& args);

/// What a second start asks of the running instance.
struct InstanceRequest {
    std::string command;  // "start", "stop" or "raise"
    std::string profile;
};

std::string encode_request(const InstanceRequest& request);
/// Nothing for a line that is not a request.
std::optional<InstanceRequest> decode_request(const std::string& line);
std::string encode_outcome(const LaunchOutcome& outcome);
/// A reply that cannot be read is a failure with a message saying so.
LaunchOutcome decode_outcome(const std::string& line);

/// The largest message either side reads; longer ones are refused.
inline constexpr std::size_t MAX_INSTANCE_MESSAGE = 64 * 1024;

/// A hand-over that got no answer: no instance to connect to ("no_instance"), or none in time
/// ("timeout").
LaunchOutcome no_instance_reached();
LaunchOutcome instance_answer_late();

/// How long a second start waits for the running instance's answer: a start waits for the agent
/// and the browser, and the window answers when it is done.
inline constexpr int HAND_OVER_REPLY_TIMEOUT_MS = 120000;

/// Exit status of a --start-profile or --stop-profile that was refused.
inline constexpr int REFUSED_STATUS = 2;

/// Tells the person why (a message box on Windows, the standard error elsewhere); REFUSED_STATUS.
int refuse_on_command_line(const std::string& message);
/// The request a --start-profile or --stop-profile stands for.
InstanceRequest hand_over_request(const RemoteArguments& args);
/// Writes how the running instance answered that request; the exit status.
int report_hand_over(const RemoteArguments& args, const LaunchOutcome& outcome);

}  // namespace bexlor::remote
