// What a running profile's browser looks like to its session: the process started here, or on
// macOS the per-profile application's process.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/process.h"

namespace bexlor::launch {

class BrowserProcess {
public:
    virtual ~BrowserProcess() = default;
    virtual long pid() const = 0;
    virtual std::optional<int> poll() = 0;
    /// Throws platform::ProcessTimeout when `timeout` passes first.
    virtual int wait(std::chrono::milliseconds timeout) = 0;
    virtual void terminate() = 0;
    virtual void kill() = 0;
};

/// A browser started as our own child.
class ChildBrowserProcess final : public BrowserProcess {
public:
    explicit ChildBrowserProcess(platform::Process process) : process_(std::move(process)) {}
    long pid() const override { return process_.pid(); }
    std::optional<int> poll() override { return process_.poll(); }
    int wait(std::chrono::milliseconds timeout) override { return process_.wait(timeout); }
    void terminate() override { process_.terminate(); }
    void kill() override { process_.kill(); }

private:
    platform::Process process_;
};

/// The taskbar identity of a browser's windows (Windows only); sessions elsewhere have none.
class BrowserWindowIdentity {
public:
    virtual ~BrowserWindowIdentity() = default;
    virtual bool attach(std::chrono::milliseconds timeout) = 0;
    virtual std::string last_error() const = 0;
    virtual bool is_alive() = 0;
    virtual void refresh() = 0;
    virtual bool close(std::chrono::milliseconds timeout) = 0;
    virtual bool focus() = 0;
    virtual void dispose() = 0;
    // What the taskbar button of the profile is made from.
    virtual std::uintptr_t hwnd() const = 0;
    virtual unsigned long root_pid() const = 0;
    virtual std::string app_id() const = 0;
    virtual std::filesystem::path icon_path() const = 0;
};

}  // namespace bexlor::launch
