// Finding the installed Chromium-family browser, preparing a profile's browser data directory,
// starting a profile (with its proxy agent) and the session that watches it.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "launch/browser_discovery.h"
#include "launch/browser_process.h"
#include "launch/devtools_channel.h"
#include "profiles/records.h"
#include "launch/launch_error.h"
#include "platform/process.h"
#include "profiles/profile_identity.h"

namespace bexlor::launch {

class RecentProxyChecks;

/// Whether browsers started here get a DevTools channel: not on macOS, where a profile starts
/// through its own application and no descriptor reaches the browser.
bool devtools_channel_available();

/// `<profile dir>/<chrome_user_data_name>`, created if missing, after moving a legacy
/// `native_chrome` directory into place.
std::filesystem::path prepare_chrome_data_directory(const profiles::Profile& profile,
                                                    const std::filesystem::path& profile_root);

/// Arguments 2 and on of the browser command line (everything after the executable). On Linux
/// the profile's name leads each window's title, as nothing else tells the windows apart there.
/// With `control_channel` the browser speaks DevTools over the descriptors it is started with.
std::vector<std::string> browser_arguments(const std::filesystem::path& data_dir, const std::string& profile_id,
                                           const std::string& profile_name, std::optional<int> proxy_port,
                                           bool control_channel = false);

/// One running profile. Used by one thread only.
class BrowserSession {
public:
    BrowserSession(std::unique_ptr<BrowserProcess> process, std::optional<platform::Process> agent,
                   std::string browser_name, std::string external_ip, int local_proxy_port,
                   std::unique_ptr<BrowserWindowIdentity> window_identity,
                   std::shared_ptr<DevToolsChannel> devtools = nullptr);
    BrowserSession(BrowserSession&&) noexcept;
    BrowserSession& operator=(BrowserSession&&) noexcept;
    ~BrowserSession();

    long pid() const { return process_->pid(); }
    const std::string& browser_name() const { return browser_name_; }
    const std::string& external_ip() const { return external_ip_; }
    int local_proxy_port() const { return local_proxy_port_; }
    bool has_agent() const { return agent_.has_value(); }
    std::optional<long> agent_pid() const;
    BrowserWindowIdentity* window_identity() const { return window_identity_.get(); }
    /// The browser's DevTools channel; null where the start hands none over (macOS). Closed
    /// once the browser ends or is stopped.
    const std::shared_ptr<DevToolsChannel>& devtools() const { return devtools_; }

    /// The exit status once the profile has ended, nothing while it runs. A session whose agent
    /// died has its browser stopped here. Never waits for a process: an agent that outlived its
    /// browser is asked to end, and terminate() afterwards waits for it.
    std::optional<int> poll();
    /// Stops the browser, its process tree and its agent.
    void terminate();
    /// Brings the browser window to the front; false when there is no window to bring. Without a
    /// window identity it asks the desktop's window manager, and throws LaunchError when none
    /// answers.
    bool focus();
    /// Whether there is a window that focus() can bring: with a window identity always, else
    /// as far as the desktop's window manager knows (a cheap lookup).
    bool has_window() const;

private:
    void terminate_process_tree();
    std::optional<int> stop_without_agent();
    void stop_agent();
    void release_agent();
    void dispose_identity();
    void close_devtools();

    std::unique_ptr<BrowserProcess> process_;
    std::optional<platform::Process> agent_;
    std::string browser_name_;
    std::string external_ip_;
    int local_proxy_port_ = 0;
    std::unique_ptr<BrowserWindowIdentity> window_identity_;
    std::shared_ptr<DevToolsChannel> devtools_;
    static constexpr std::chrono::milliseconds STOP_GRACE{1500};
    std::optional<std::chrono::steady_clock::time_point> stop_requested_at_;
};

struct LaunchResult {
    BrowserSession session;
    std::string browser_name;
};

/// Starts a profile. `profile` is a copy of the stored record whose `proxy` is the config of its
/// saved proxy (or null); `profile_root` its directory. Where the system can, the browser gets a
/// DevTools channel and no debugging port. Throws LaunchError and the failures of the identity and the agent. A stop
/// request ends the start where it is (LAUNCH_CANCELLED_MESSAGE) and leaves no agent running;
/// a browser already started is the caller's to stop.
/// With `recent_checks`, a check of the same proxy that passed a moment ago (or is under way
/// for another start) stands for this start's own external-IP check.
LaunchResult launch_native_browser(const profiles::Profile& profile, const std::filesystem::path& profile_root,
                                   const profiles::IconRenderer& renderer, const std::stop_token& stop = {},
                                   RecentProxyChecks* recent_checks = nullptr);

}  // namespace bexlor::launch
