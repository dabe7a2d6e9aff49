// Openbox on the display of $DISPLAY, for tests whose windows must be managed and focused, and
// a look at what the window manager says of windows.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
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

/// One 32-bit value of a property of `window` (the root window for XCB_NONE) on the display of
/// $DISPLAY; 0 when it has none.
std::uint32_t window_property(xcb_window_t window, const char* name, xcb_atom_t type);

}  // namespace bexlor::test
