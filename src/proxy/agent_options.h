// The agent's command line.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace bexlor::proxy {

struct AgentOptions {
    std::filesystem::path config;
    std::filesystem::path ready_file;
    std::filesystem::path log_file;
};

/// A command line the agent cannot run with; what() says why.
class AgentUsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* AGENT_USAGE = "usage: --config FILE --ready-file FILE --log-file FILE";

/// Parses "--name value" and "--name=value" for the three options, all required.
AgentOptions parse_agent_options(const std::vector<std::string>& args);

}  // namespace bexlor::proxy
