// The two files the agent shares with its launcher: the configuration it reads and deletes,
// and the ready file it writes.
#pragma once

#include <filesystem>
#include <stdexcept>

#include "proxy/proxy_bridge.h"

namespace bexlor::proxy {

/// The configuration file is missing, unreadable, not a JSON object, or lacks a valid
/// scheme, host or port. Its text never carries the file's content.
class AgentConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Reads the upstream from the configuration file and deletes the file, whether it could be
/// read or not.
UpstreamProxy read_agent_config(const std::filesystem::path& path);

/// Writes the ready file (no credentials) so that it appears whole or not at all.
void write_ready_file(const std::filesystem::path& path, int listen_port, const UpstreamProxy& upstream, long pid);

}  // namespace bexlor::proxy
