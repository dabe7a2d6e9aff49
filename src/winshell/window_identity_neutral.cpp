// Systems without the Windows shell: nothing is found, held or changed.
#include "winshell/window_identity.h"

namespace bexlor::winshell {

// The root stands alone even when it has children.
std::set<unsigned long> process_tree(unsigned long root_pid) { return {root_pid}; }
std::vector<WindowHandle> find_browser_windows(unsigned long, bool) { return {}; }
WindowHandle find_browser_window(unsigned long) { return 0; }
void set_window_properties(WindowHandle, const WindowProperties&) {}

WindowsWindowIdentity::~WindowsWindowIdentity() = default;
// Fails at once, whatever the time-out, so a caller never waits here for a window that cannot
// appear.
bool WindowsWindowIdentity::attach(Seconds) { return false; }
bool WindowsWindowIdentity::is_alive() const { return false; }
void WindowsWindowIdentity::apply(bool) {}
void WindowsWindowIdentity::refresh() {}
bool WindowsWindowIdentity::focus() { return false; }
// With no window held, there is nothing left to close, which counts as success just as it does on
// Windows.
bool WindowsWindowIdentity::close(Seconds) { return true; }
void WindowsWindowIdentity::dispose() {}
void WindowsWindowIdentity::load_and_send_icons() {}
// Neither icon step touches icons_, so dispose() has nothing to release.
void WindowsWindowIdentity::send_icons() {}

}  // namespace bexlor::winshell
