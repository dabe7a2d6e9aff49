// A running browser's DevTools channel, kept by Bexlor for the browser's whole life: messages of
// the DevTools protocol, each ended by a NUL byte, over the control channel the browser was
// started with. Automation clients share it: each gets a browser session of its own, its message
// ids are rewritten so that answers find it, and the sessions it opens are its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/control_channel.h"

namespace bexlor::launch {

/// One automation client as the channel sees it. Called on the channel's reader thread, with
/// the channel's lock held: pass the work on, never call back into the channel.
class DevToolsClient {
public:
    virtual ~DevToolsClient() = default;
    /// One message of the protocol for this client.
    virtual void deliver(std::string message) = 0;
    /// The browser is gone or the channel closed: the client's connection ends.
    virtual void end() = 0;
};

class DevToolsChannel {
public:
    /// Starts reading `pipe` on a thread of its own.
    explicit DevToolsChannel(platform::ControlChannel pipe);
    /// Closes the channel.
    ~DevToolsChannel();
    DevToolsChannel(const DevToolsChannel&) = delete;
    DevToolsChannel& operator=(const DevToolsChannel&) = delete;

    /// A fresh secret (256 random bits, hexadecimal) that admits clients until the channel closes.
    std::string grant();
    /// Whether `secret` was granted and the channel is still open; compared in constant time.
    bool admits(const std::string& secret) const;
    bool is_open() const;

    /// Adds a client; its messages wait until its browser session is ready. 0 when the channel
    /// has closed (the client is ended at once).
    std::uint64_t attach(std::shared_ptr<DevToolsClient> client);
    /// One message from client `id`. False, and nothing sent, when it is not a command of the
    /// protocol (a JSON object with a numeric id and a method): the caller drops the client.
    bool send(std::uint64_t id, std::string_view message);
    /// Removes a client; the browser forgets its sessions.
    void detach(std::uint64_t id);
    /// Ends every client and stops reading; later grants admit nobody. Called when the browser
    /// ends or its session is let go.
    void close();

    struct Hub;

private:
    std::shared_ptr<Hub> hub_;
};

}  // namespace bexlor::launch
