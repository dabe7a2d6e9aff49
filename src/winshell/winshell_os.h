// The few facts about the user's shell that differ per system.
#pragma once

#include <filesystem>
#include <optional>

namespace bexlor::winshell::os {

/// The variable as a path, or nullopt when it is unset or empty.
std::optional<std::filesystem::path> environment_path(const char* name);

/// Windows: the known Desktop folder (ShortcutError on failure); elsewhere ~/Desktop.
std::filesystem::path desktop_folder();

}  // namespace bexlor::winshell::os
