// What the main window needs from a running profile (the browser session of a launch).
#pragma once

#include <optional>

namespace bexlor::app {

class ProfileSession {
public:
    virtual ~ProfileSession() = default;
    /// The exit status once the profile has ended; nothing while it runs. Asked afresh each time.
    virtual std::optional<int> poll() = 0;
};

}  // namespace bexlor::app
