/*
 * Pairs each profile with the DevTools channel last granted for it. grant draws a secret from the
 * channel and files the channel under the profile; find looks the profile up and leaves it to the
 * channel to judge the secret, so no secret is stored here.
 */
#include "remote/devtools_grants.h"

namespace bexlor::remote {

std::string DevToolsGrants::grant(const std::string& profile_id,
                                  const std::shared_ptr<launch::DevToolsChannel>& channel) {
    std::string secret = channel->grant();
    std::lock_guard lock(mutex_);
    // A restarted profile has a new channel; the old one's secrets went with its browser.
    channels_[profile_id] = channel;
    return secret;
}

std::shared_ptr<launch::DevToolsChannel> DevToolsGrants::find(const std::string& profile_id,
                                                              const std::string& secret) const {
    std::shared_ptr<launch::DevToolsChannel> channel;
    {
        std::lock_guard lock(mutex_);
        const auto found = channels_.find(profile_id);
        // lock() gives null once the channel's last owner is gone, so a stopped browser's entry
        // reads like an unknown profile.
        if (found != channels_.end()) channel = found->second.lock();
    }
    return channel && channel->admits(secret) ? channel : nullptr;
}

}  // namespace bexlor::remote
