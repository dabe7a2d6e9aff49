// A running profile as the main window sees it, over the launch's browser session.
#pragma once

#include "app/profile_session.h"
#include "launch/native_browser.h"

namespace bexlor::app {

class BrowserProfileSession final : public ProfileSession {
public:
    explicit BrowserProfileSession(launch::BrowserSession session) : session_(std::move(session)) {}

    std::optional<int> poll() override { return session_.poll(); }
    void terminate() override { session_.terminate(); }
    bool focus() override { return session_.focus(); }
    bool has_window() override { return session_.has_window(); }
    launch::BrowserWindowIdentity* window_identity() override { return session_.window_identity(); }
    std::string external_ip() const override { return session_.external_ip(); }
    int local_proxy_port() const override { return session_.local_proxy_port(); }
    std::shared_ptr<launch::DevToolsChannel> devtools() const override { return session_.devtools(); }

private:
    launch::BrowserSession session_;
};

/// The real launcher: launch_native_browser with its session behind BrowserProfileSession. Its
/// starts behind one proxy share their external-IP checks (launch::RecentProxyChecks).
ProfileLauncher browser_launcher();

}  // namespace bexlor::app
