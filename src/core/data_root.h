// How the data root is found, for any system family, so each rule can be checked on any host.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/os_support.h"

namespace bexlor::app {

/// Expands `$NAME` and `${NAME}` (and `%NAME%` on Windows); unknown names stay as written.
std::string expand_environment_references(std::string_view text, os::Family family);

/// Replaces a leading `~` (alone or before a separator) with the home directory.
std::string expand_home(std::string_view text, os::Family family);

/// The data root by the rules for `family`, read from the current environment.
std::filesystem::path resolve_data_root(os::Family family);

}  // namespace bexlor::app
