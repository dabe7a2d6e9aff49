// Openbox on the display of $DISPLAY, for tests whose windows must be managed and focused.
#pragma once

#include <optional>

#include "platform/process.h"

namespace bexlor::test {

/// Starts openbox and waits until it manages new windows; started again when it could not open a
/// display that has just come up (it exits then, now and then). Stopped at the end. `running()` is
/// false when openbox is not installed or never got ready.
class WindowManager {
public:
    WindowManager();
    ~WindowManager();
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

    bool running() const { return running_; }

private:
    std::optional<platform::Process> process_;
    bool running_ = false;
};

}  // namespace bexlor::test
