/*
 * Reads variables with getenv and builds the desktop path from the home directory;
 * environment_path goes through environment_variable, then drops empty values.
 */
#include <cstdlib>

#include "platform/environment.h"
#include "platform/os_support.h"
#include "platform/utf8_path.h"

namespace bexlor::platform {

std::optional<std::string> environment_variable(std::string_view name) {
    // getenv needs a terminated name, which a string_view does not promise, hence the temporary
    // string.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<std::filesystem::path> environment_path(std::string_view name) {
    auto value = environment_variable(name);
    if (!value || value->empty()) return std::nullopt;
    return path_from_utf8(*value);
}

std::filesystem::path desktop_folder() {
    auto home = app::os::home_directory();
    if (!home) throw KnownFolderError("no home directory", 0);
    return *home / "Desktop";
}

}  // namespace bexlor::platform
