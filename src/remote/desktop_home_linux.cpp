// Linux shells read per-user desktop entries from the XDG data directory.
#include "remote/desktop_entry.h"

#include <cstdlib>

namespace bexlor::remote {

std::optional<std::filesystem::path> desktop_data_home() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
        return std::filesystem::path(xdg);
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
        return std::nullopt;
    }
    return std::filesystem::path(home) / ".local" / "share";
}

}  // namespace bexlor::remote
