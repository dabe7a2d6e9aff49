// A child's control channel: a byte stream both ways between this process and one child, handed
// over at the child's start (ProcessOptions::control_channel). Nothing else holds either end.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace bexlor::platform {

/// This process's end. Move-only; closed on destruction. receive() may run on one thread while
/// send_all() and shut_down() run on others.
class ControlChannel {
public:
    ControlChannel();
    ~ControlChannel();
    ControlChannel(ControlChannel&&) noexcept;
    ControlChannel& operator=(ControlChannel&&) noexcept;
    ControlChannel(const ControlChannel&) = delete;
    ControlChannel& operator=(const ControlChannel&) = delete;

    /// Whether a start has handed an end to this object.
    bool valid() const;
    /// Blocks until bytes arrive; 0 once the child has closed its end (it ended, whatever way)
    /// or shut_down() was called.
    std::size_t receive(char* buffer, std::size_t size);
    /// Sends every byte, blocking while the child does not read. Throws ProcessError when the
    /// child's end is gone.
    void send_all(std::string_view bytes);
    /// Ends a receive() in progress (and every later one) and makes later sends fail.
    void shut_down() noexcept;

    /// Whether this system hands a control channel to a child.
    static bool supported();

    struct State;
    /// For the platform's process start.
    explicit ControlChannel(std::unique_ptr<State> state);

private:
    std::unique_ptr<State> state_;
};

}  // namespace bexlor::platform
