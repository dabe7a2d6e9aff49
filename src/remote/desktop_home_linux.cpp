// Linux shells read per-user desktop entries from the XDG data directory.
#include "platform/environment.h"
#include "remote/desktop_entry.h"

namespace bexlor::remote {

std::optional<std::filesystem::path> desktop_data_home() {
    if (auto xdg = platform::environment_path("XDG_DATA_HOME"); xdg && xdg->is_absolute()) return *xdg;
    auto home = platform::environment_path("HOME");
    if (!home || !home->is_absolute()) return std::nullopt;
    return *home / ".local" / "share";
}

}  // namespace bexlor::remote
