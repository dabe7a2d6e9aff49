// Which profiles' DevTools channels the API has handed out, for the listener's thread to find the
// channel a WebSocket asks for. Holds no channel alive: a stopped browser's secrets die with it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "launch/devtools_channel.h"

namespace bexlor::remote {

/// Thread-safe.
class DevToolsGrants {
public:
    /// A fresh secret of `channel`, now findable under `profile_id`.
    std::string grant(const std::string& profile_id, const std::shared_ptr<launch::DevToolsChannel>& channel);
    /// The open channel of `profile_id` that admits `secret`, or null.
    std::shared_ptr<launch::DevToolsChannel> find(const std::string& profile_id, const std::string& secret) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::weak_ptr<launch::DevToolsChannel>> channels_;
};

}  // namespace bexlor::remote
