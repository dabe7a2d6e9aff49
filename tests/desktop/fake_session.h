// A running profile without a browser: tests set what it reports and read what was asked of it.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/profile_session.h"

namespace bexlor::test {

// State shared through a shared_ptr between a test and its FakeSession. A test that keeps its own
// pointer can change what the session reports while it runs and can still read the counters after
// the session object is destroyed.
struct FakeBrowser {
    std::optional<int> exit_status;  // nothing while it runs
    bool focus_result = true;
    bool has_window = true;
    bool terminate_fails = false;
    std::string external_ip;
    int local_proxy_port = 0;
    int terminated = 0;
    int focused = 0;
};

class FakeSession : public app::ProfileSession {
public:
    explicit FakeSession(std::shared_ptr<FakeBrowser> browser) : browser_(std::move(browser)) {}

    std::optional<int> poll() override { return browser_->exit_status; }
    // The count and the exit status are set before the throw, so even a failing terminate() leaves
    // the browser ended: the next poll() gives 0. An exit status the test has already set is kept.
    void terminate() override {
        ++browser_->terminated;
        if (!browser_->exit_status) browser_->exit_status = 0;
        if (browser_->terminate_fails) throw std::runtime_error("terminate failed");
    }
    bool focus() override {
        ++browser_->focused;
        return browser_->focus_result;
    }
    bool has_window() override { return browser_->has_window; }
    launch::BrowserWindowIdentity* window_identity() override { return nullptr; }
    std::string external_ip() const override { return browser_->external_ip; }
    int local_proxy_port() const override { return browser_->local_proxy_port; }

private:
    std::shared_ptr<FakeBrowser> browser_;
};

}  // namespace bexlor::test
