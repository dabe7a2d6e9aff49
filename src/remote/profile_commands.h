// What the command line and the automation API may ask of the running window: list profiles,
// the state of one, start and stop. The window answers through the same checks and messages as
// its own buttons; a start or stop reports back once it has finished.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "launch/devtools_channel.h"

namespace bexlor::remote {

struct StartOptions {
    /// The answer carries a DevTools address for the browser.
    bool automation = false;
};

/// How a start or a stop ended: STARTED or STOPPED when `ok`, else one of the error codes below.
struct LaunchOutcome {
    bool ok = false;
    std::string code;
    /// The window's Russian text; for a failed start the launch's own reason.
    std::string message;
    std::filesystem::path user_data_dir;  // the browser's data directory, when the profile exists
};

/// One profile as the outside sees it: never a password.
struct ProfileSummary {
    std::string id;
    std::string name;
    std::string folder;  // the folder's name; empty without a folder
    std::string proxy;   // "scheme://host:port" (with the user name, no password); empty when direct
    bool running = false;
};

inline constexpr const char* STARTED = "started";
inline constexpr const char* STOPPED = "stopped";

// Error codes shared by the window, the command line and the API.
inline constexpr const char* NOT_FOUND = "profile_not_found";
inline constexpr const char* AMBIGUOUS = "profile_name_ambiguous";
inline constexpr const char* ALREADY_RUNNING = "already_running";
inline constexpr const char* NOT_RUNNING = "not_running";
inline constexpr const char* BUSY = "busy";
inline constexpr const char* LAUNCH_FAILED = "launch_failed";
/// A start given up before its browser was claimed (the account changed or the window closed).
inline constexpr const char* CANCELLED = "cancelled";

using OutcomeHandler = std::function<void(const LaunchOutcome&)>;

class ProfileCommands {
public:
    virtual ~ProfileCommands() = default;
    virtual std::vector<ProfileSummary> list() = 0;
    /// Nothing for an unknown id.
    virtual std::optional<ProfileSummary> state(const std::string& profile_id) = 0;
    /// `done` runs exactly once, possibly before this returns.
    virtual void start(const std::string& profile_id, StartOptions options, OutcomeHandler done) = 0;
    virtual void stop(const std::string& profile_id, OutcomeHandler done) = 0;
    /// The DevTools channel of the profile's running browser; null when it is not running or
    /// was started without one.
    virtual std::shared_ptr<launch::DevToolsChannel> devtools(const std::string& profile_id) = 0;
};

/// The id of the profile named by `id_or_name`: an id first, else the one profile of exactly that
/// name. Fills `failure` (NOT_FOUND or AMBIGUOUS) and returns nothing otherwise.
std::optional<std::string> resolve_profile(const std::vector<ProfileSummary>& profiles, const std::string& id_or_name,
                                           LaunchOutcome& failure);

}  // namespace bexlor::remote
