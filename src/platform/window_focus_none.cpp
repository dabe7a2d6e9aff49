#include "platform/window_focus.h"

namespace bexlor::platform {

// Windows and macOS reach a browser's windows through the window identity of the launch.
std::optional<bool> process_has_window(long) { return std::nullopt; }
std::optional<bool> activate_process_window(long) { return std::nullopt; }

}  // namespace bexlor::platform
