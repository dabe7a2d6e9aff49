/*
 * Prepares the strings that label a browser window, using no Windows API. The constructor trims
 * its text inputs and fills defaults once, so title() can join its two parts without checking for
 * empties.
 */
#include "winshell/window_identity.h"

#include "core/app_text.h"
#include "platform/utf8_path.h"

namespace bexlor::winshell {

std::string relaunch_icon_resource(const std::filesystem::path& icon_path) {
    // The suffix is the icon's index within the file, so C:\p\a.ico becomes "C:\p\a.ico,0". The
    // path is made absolute because the shell reads it outside this process's working directory.
    return platform::path_to_utf8(std::filesystem::absolute(icon_path)) + ",0";
}

WindowsWindowIdentity::WindowsWindowIdentity(unsigned long root_pid, const std::string& profile_name,
                                             const std::string& app_id, std::filesystem::path icon_path,
                                             const std::string& browser_label, const std::string& relaunch_command)
    : root_pid_(root_pid),
      profile_name_(app::trim_whitespace(profile_name)),
      app_id_(app::trim_whitespace(app_id)),
      icon_path_(std::move(icon_path)),
      browser_label_(app::trim_whitespace(browser_label)),
      relaunch_command_(app::trim_whitespace(relaunch_command)) {
    if (profile_name_.empty()) profile_name_ = "Профиль";
    // With root pid 4321 this gives "Bexlor.Browser.Profile.pid4321". An empty relaunch command
    // gets no default and stays empty.
    if (app_id_.empty()) app_id_ = "Bexlor.Browser.Profile.pid" + std::to_string(root_pid_);
    if (browser_label_.empty()) browser_label_ = "Chrome";
}

std::string WindowsWindowIdentity::title() const { return profile_name_ + " \u2014 " + browser_label_; }

}  // namespace bexlor::winshell
