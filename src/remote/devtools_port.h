// The DevTools address a browser started with --remote-debugging-port=0 publishes in the file
// DevToolsActivePort of its data directory: the port on the first line, the path on the second.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace bexlor::remote {

inline constexpr const char* DEVTOOLS_PORT_FILE = "DevToolsActivePort";

/// "ws://127.0.0.1:{port}{path}", or nothing while the file is missing or not yet complete.
std::optional<std::string> read_devtools_url(const std::filesystem::path& user_data_dir);

}  // namespace bexlor::remote
