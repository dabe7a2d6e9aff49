// Files that live only while another process reads them, such as a proxy agent's configuration.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/atomic_file.h"

namespace bexlor::platform {

/// Like replace_file_atomically: the file appears whole or not at all, with the given access.
/// It is not forced to the disk: a crash loses nothing that anyone needs, and waiting for the
/// disk would hold every start of a proxied profile.
void write_transient_file(const std::filesystem::path& target, std::string_view data,
                          FileAccess access = FileAccess::Shared);

}  // namespace bexlor::platform
