// On macOS every profile runs from its own re-branded, ad-hoc signed copy of the Chromium
// application, kept in the profile directory. The code is plain C++ over the system tools (see
// ToolRunner), so it builds and is tested everywhere; only macOS calls it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "launch/browser_process.h"
#include "profiles/records.h"
#include "launch/tool_runner.h"
#include "profiles/profile_identity.h"

namespace bexlor::launch {

inline constexpr const char* PROFILE_APP_FOLDER = "identity/macos";
inline constexpr const char* PROFILE_APP_BUNDLE = "Tovane Profile.app";
inline constexpr const char* PROFILE_APP_METADATA = "profile-app.json";
inline constexpr std::chrono::milliseconds PROFILE_APP_START_TIMEOUT{20000};

struct MacOSProfileApplication {
    std::filesystem::path app_path;
    std::filesystem::path executable_path;
    std::string display_name;
    std::string bundle_id;
};

/// The profile's name with line feeds as spaces, trimmed; "Профиль" when nothing is left.
std::string profile_display_name(const profiles::Profile& profile);

/// The reverse-domain prefix, ".profile.", and the profile ID's ASCII letters and digits in lower
/// case ("profile" when there are none), cut to 255 characters.
std::string profile_bundle_id(const profiles::Profile& profile);

/// `<profile_dir>/identity/macos/Tovane Profile.app`.
std::filesystem::path profile_application_bundle(const std::filesystem::path& profile_dir);

/// Clones `source_app` into the profile directory when there is no copy or the source's version
/// changed, and re-brands, re-signs and registers the copy when its metadata are not current.
/// The metadata file is written last, so an interrupted run is repeated in full next time.
/// Throws LaunchError (and the renderer's IconError).
MacOSProfileApplication ensure_macos_profile_application(const profiles::Profile& profile,
                                                         const std::filesystem::path& profile_dir,
                                                         const std::filesystem::path& source_app,
                                                         const profiles::IconRenderer& renderer,
                                                         const ToolRunner& tools = ToolRunner());

/// The browser of a profile application. It is not our child, so its exit status is never known:
/// a process that is gone reports 0.
class MacOSProfileProcess final : public BrowserProcess {
public:
    MacOSProfileProcess(MacOSProfileApplication application, long pid, ToolRunner tools = ToolRunner());

    const MacOSProfileApplication& application() const { return application_; }
    std::optional<int> returncode() const { return returncode_; }

    long pid() const override { return pid_; }
    std::optional<int> poll() override;
    /// Throws platform::ProcessTimeout naming the executable and the time-out.
    int wait(std::chrono::milliseconds timeout) override;
    /// SIGTERM to every process of the application.
    void terminate() override;
    /// SIGKILL to every process of the application.
    void kill() override;

private:
    void signal_application(int signal_number);

    MacOSProfileApplication application_;
    long pid_;
    std::optional<int> returncode_;
    ToolRunner tools_;
};

/// Starts a new instance of the application through `open` with `arguments` and returns its main
/// process once it appears in the process list; a LaunchError when none appears within `start_timeout`.
MacOSProfileProcess launch_macos_profile_application(const MacOSProfileApplication& application,
                                                     const std::vector<std::string>& arguments,
                                                     const ToolRunner& tools = ToolRunner(),
                                                     std::chrono::milliseconds start_timeout = PROFILE_APP_START_TIMEOUT);

}  // namespace bexlor::launch
