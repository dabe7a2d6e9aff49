// The window's profile commands for the command line and the automation API: the same checks,
// messages and run state as the window's own buttons.
#pragma once

#include "remote/profile_commands.h"

namespace bexlor::app {

class MainWindow;

class WindowProfileCommands final : public remote::ProfileCommands {
public:
    explicit WindowProfileCommands(MainWindow& window) : window_(window) {}

    std::vector<remote::ProfileSummary> list() override;
    std::optional<remote::ProfileSummary> state(const std::string& profile_id) override;
    void start(const std::string& profile_id, remote::StartOptions options, remote::OutcomeHandler done) override;
    void stop(const std::string& profile_id, remote::OutcomeHandler done) override;
    std::shared_ptr<launch::DevToolsChannel> devtools(const std::string& profile_id) override;

private:
    /// The refusal that applies to any request right now (an account being switched), if any.
    std::optional<remote::LaunchOutcome> refusal(const std::string& profile_id);

    MainWindow& window_;
};

}  // namespace bexlor::app
