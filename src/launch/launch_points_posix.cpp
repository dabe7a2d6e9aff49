// Stopping a browser on POSIX systems, where the browser (Linux: its process group; macOS: every
// process of the profile application) is reached through signals.
#include "launch/launch_points.h"

namespace bexlor::launch::launch_points {

// A polite stop first, so the browser saves its session; then nothing of it may remain.
void terminate_browser_tree(BrowserProcess& process) {
    process.terminate();
    try {
        process.wait(std::chrono::milliseconds(1500));
    } catch (const platform::ProcessTimeout&) {
    }
    process.kill();
    process.wait(std::chrono::milliseconds(1500));
}

bool request_browser_tree_stop(BrowserProcess& process) {
    process.terminate();
    return true;
}

}  // namespace bexlor::launch::launch_points
