// What the main window needs from a running profile (the browser session of a launch).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "launch/browser_process.h"
#include "launch/devtools_channel.h"
#include "profiles/list_file.h"

namespace bexlor::profiles {
class IconRenderer;
}

namespace bexlor::app {

class ProfileSession {
public:
    virtual ~ProfileSession() = default;
    /// The exit status once the profile has ended; nothing while it runs. Asked afresh each time.
    virtual std::optional<int> poll() = 0;
    /// Stops the browser, its process tree and its proxy agent.
    virtual void terminate() = 0;
    /// Brings the browser window to the front; false when there is none to bring.
    virtual bool focus() = 0;
    /// Whether there is a window focus() can bring, as far as a lookup tells; true where it
    /// cannot be told. Called on a worker thread, alongside the other calls: it reads nothing
    /// they change.
    virtual bool has_window() { return true; }
    /// The taskbar identity of the browser's windows; null where there is none (outside Windows).
    virtual launch::BrowserWindowIdentity* window_identity() = 0;
    /// The address seen through the proxy; empty without a proxy.
    virtual std::string external_ip() const = 0;
    /// The local agent's port the browser talks to; 0 without a proxy.
    virtual int local_proxy_port() const = 0;
    /// The browser's DevTools channel; null where it has none.
    virtual std::shared_ptr<launch::DevToolsChannel> devtools() const { return nullptr; }
};

struct LaunchedProfile {
    std::unique_ptr<ProfileSession> session;
    std::string browser_name;
};

/// Starts a runtime profile (its `proxy` the config of its saved proxy, or null) from its
/// directory. Throws launch::LaunchError and the failures of identity and agent; a stop request
/// ends the waits inside the start (agent start-up, IP check) with a LaunchError at once.
using ProfileLauncher = std::function<LaunchedProfile(const profiles::Record& runtime_profile,
                                                      const std::filesystem::path& profile_root,
                                                      const profiles::IconRenderer& renderer, std::stop_token stop)>;

}  // namespace bexlor::app
