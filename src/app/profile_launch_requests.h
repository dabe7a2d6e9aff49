// The narrow entry through which anything (a row button, the command line, a local API) asks the
// window to start or stop a profile. The work runs off the GUI thread; `done` is called on the
// GUI thread exactly once, when it has ended.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include <QString>

namespace bexlor::app {

struct StartOptions {
    /// Reserved: start the browser with an automation port.
    bool automation = false;
};

struct LaunchOutcome {
    bool ok = false;
    /// "started", "stopped", "not_found", "busy", "already_running", "not_running", "cancelled",
    /// "launch_failed".
    std::string code;
    /// What the window would tell a person; for a failed start the launch's own reason.
    QString message;
    /// The profile's browser data directory, when the profile exists.
    std::filesystem::path user_data_dir;
};

using LaunchDone = std::function<void(const LaunchOutcome&)>;

class ProfileLaunchRequests {
public:
    virtual ~ProfileLaunchRequests() = default;
    virtual void request_start(const std::string& profile_id, StartOptions options, LaunchDone done) = 0;
    virtual void request_stop(const std::string& profile_id, LaunchDone done) = 0;
};

}  // namespace bexlor::app
