// Where the agent's log records go.
#pragma once

#include <filesystem>

namespace bexlor::proxy {

/// Replaces the root logger's outputs by two at INFO: the rotating log file at `log_file`
/// (parent folders created) and standard error ("date time LEVEL message"). Both redact.
void configure_agent_logging(const std::filesystem::path& log_file);

}  // namespace bexlor::proxy
