// A process's top-level window on the desktop, found and raised through the window manager.
#pragma once

#include <optional>
#include <stdexcept>

namespace bexlor::platform {

/// No window manager answers on the desktop, so no window can be brought to the front;
/// what() is the Russian message for the user.
class NoWindowManager : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Whether the window manager lists a top-level window of the process `pid`, of a process in
/// its process group or of one of its descendants. Cheap enough for a periodic refresh.
/// nullopt where this system has no such lookup.
std::optional<bool> process_has_window(long pid);

/// Asks the window manager to activate that window (as a pager would); false when there is
/// none. Throws NoWindowManager when a display has no window manager; nullopt where this system
/// has no such lookup or there is no display to ask.
std::optional<bool> activate_process_window(long pid);

}  // namespace bexlor::platform
