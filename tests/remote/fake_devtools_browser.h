// The browser's end of a DevTools channel, played by a test: NUL-ended JSON messages over a
// socket pair whose other end the channel owns, as a browser started with it would.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "launch/devtools_channel.h"
#include "platform/control_channel_state.h"

namespace bexlor::test {

class FakeDevToolsBrowser {
public:
    FakeDevToolsBrowser() {
        int ends[2] = {-1, -1};
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        browser_ = platform::UniqueFd(ends[1]);
        channel = std::make_shared<launch::DevToolsChannel>(platform::adopt_control_channel(platform::UniqueFd(ends[0])));
    }

    /// The next message the channel sent the browser; null when none came within `timeout`.
    nlohmann::json next(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (const std::size_t end = buffer_.find('\0'); end != std::string::npos) {
                nlohmann::json message = nlohmann::json::parse(buffer_.substr(0, end));
                buffer_.erase(0, end + 1);
                return message;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd ready{browser_.get(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return nullptr;
            char chunk[4096];
            const ssize_t got = ::recv(browser_.get(), chunk, sizeof chunk, 0);
            if (got <= 0) return nullptr;
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    void send(const nlohmann::json& message) {
        const std::string bytes = message.dump() + '\0';
        ASSERT_EQ(::send(browser_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    /// Answers the channel's request for a client's browser session with `session`.
    void open_session(const std::string& session) {
        const nlohmann::json request = next();
        ASSERT_EQ(request.value("method", ""), "Target.attachToBrowserTarget") << request;
        send({{"id", request["id"]}, {"result", {{"sessionId", session}}}});
    }

    /// The browser ends: its end of the channel closes.
    void hang_up() { browser_ = platform::UniqueFd(); }

    std::shared_ptr<launch::DevToolsChannel> channel;

private:
    platform::UniqueFd browser_;
    std::string buffer_;
};

/// A client that keeps what the channel hands it.
class RecordingClient final : public launch::DevToolsClient {
public:
    void deliver(std::string message) override {
        std::lock_guard lock(mutex_);
        messages_.push_back(std::move(message));
        changed_.notify_all();
    }
    void end() override {
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    /// The next delivered message; null when none came within `timeout`.
    nlohmann::json next(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, timeout, [this] { return !messages_.empty(); })) return nullptr;
        std::string message = std::move(messages_.front());
        messages_.pop_front();
        return nlohmann::json::parse(message);
    }
    bool wait_ended(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [this] { return ended_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> messages_;
    bool ended_ = false;
};

}  // namespace bexlor::test
