// Requests from outside the window take the way of the window's own buttons.
#include "app/main_window_remote.h"

#include "app/main_window.h"
#include "profiles/json_text.h"
#include "profiles/profile_book.h"

namespace bexlor::app {

namespace {

using profiles::json_member_text;

/// "scheme://user@host:port": enough to tell proxies apart, never the password.
std::string proxy_summary(const std::optional<Record>& proxy) {
    // A missing proxy, or one without a config object, gives an empty summary instead of an
    // exception from at().
    if (!proxy || !proxy->contains("config") || !proxy->at("config").is_object()) {
        return {};
    }
    const Record& config = proxy->at("config");
    std::string server = json_member_text(config, "server");
    const std::string user = json_member_text(config, "username");
    if (const std::size_t scheme_end = server.find("://"); !user.empty() && scheme_end != std::string::npos) {
        server.insert(scheme_end + 3, user + "@");
    }
    return server;
}

/// A failed start as the outside reads it: the window's own warning, not only the reason.
LaunchOutcome for_outside(LaunchOutcome outcome) {
    // Other codes pass through unchanged. Both start() and stop() send their outcomes through
    // here.
    if (outcome.code == remote::LAUNCH_FAILED) {
        outcome.message = "Браузер не запущен.\n\nПричина:\n" + outcome.message;
    }
    return outcome;
}

}  // namespace

std::vector<remote::ProfileSummary> WindowProfileCommands::list() {
    std::vector<remote::ProfileSummary> out;
    const RecordList& profiles = window_.book().profiles();
    out.reserve(profiles.size());
    for (const Record& profile : profiles) {
        const std::string id = json_member_text(profile, "id");
        // A profile whose folder is not found is still listed, with an empty folder name.
        const Record* folder = window_.folder_by_id(json_member_text(profile, "folder_id"));
        out.push_back({id, json_member_text(profile, "name"), folder ? json_member_text(*folder, "name") : std::string(),
                       proxy_summary(window_.proxy_for_profile(profile)),
                       window_.has_session(id) && window_.is_running(id)});
    }
    return out;
}

std::optional<remote::ProfileSummary> WindowProfileCommands::state(const std::string& profile_id) {
    // Builds the whole list to find one id, so a single state can't differ in form from a list
    // entry. The list is a temporary, so the match can be moved out of it.
    for (remote::ProfileSummary& summary : list()) {
        if (summary.id == profile_id) return std::move(summary);
    }
    return std::nullopt;
}

std::optional<remote::LaunchOutcome> WindowProfileCommands::refusal(const std::string& profile_id) {
    // Asked before the lookup: during an account switch even an unknown id is answered with BUSY,
    // not NOT_FOUND.
    if (window_.switching_account()) {
        return remote::LaunchOutcome{false, remote::BUSY, "Идёт смена аккаунта. Повторите позже.", {}};
    }
    if (window_.get_profile(profile_id) == nullptr) {
        return remote::LaunchOutcome{false, remote::NOT_FOUND, "Профиль не найден: " + profile_id, {}};
    }
    return std::nullopt;
}

void WindowProfileCommands::start(const std::string& profile_id, remote::StartOptions options,
                                  remote::OutcomeHandler done) {
    // A refusal reaches the caller through done before start() returns, and the window is never
    // asked. It skips for_outside, which would leave its code and message alone anyway.
    if (auto refused = refusal(profile_id)) return done(*refused);
    window_.request_start(profile_id, options,
                          [done = std::move(done)](const LaunchOutcome& outcome) { done(for_outside(outcome)); });
}

std::shared_ptr<launch::DevToolsChannel> WindowProfileCommands::devtools(const std::string& profile_id) {
    // A profile that is not running gives null, without asking the window for a channel.
    return window_.is_running(profile_id) ? window_.devtools_channel(profile_id) : nullptr;
}

void WindowProfileCommands::stop(const std::string& profile_id, remote::OutcomeHandler done) {
    if (auto refused = refusal(profile_id)) return done(*refused);
    window_.request_stop(profile_id, [done = std::move(done)](const LaunchOutcome& outcome) { done(for_outside(outcome)); });
}

}  // namespace bexlor::app
