// The narrow entry through which anything (a row button, the command line, a local API) asks the
// window to start or stop a profile. The work runs off the GUI thread; `done` is called on the
// GUI thread exactly once, when it has ended.
#pragma once

#include <functional>
#include <string>

#include "remote/profile_commands.h"

namespace bexlor::app {

// The outside's own types: what the window answers is what the command line and the API pass on.
using remote::LaunchOutcome;
using remote::StartOptions;

using LaunchDone = std::function<void(const LaunchOutcome&)>;

class ProfileLaunchRequests {
public:
    virtual ~ProfileLaunchRequests() = default;
    virtual void request_start(const std::string& profile_id, StartOptions options, LaunchDone done) = 0;
    virtual void request_stop(const std::string& profile_id, LaunchDone done) = 0;
};

}  // namespace bexlor::app
