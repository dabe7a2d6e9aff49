// The proxy agent: runs one local proxy bridge for one upstream until told to stop.
#pragma once

#include <string>
#include <vector>

namespace bexlor::proxy {

/// The agent's whole run. `args` are the arguments after the program name, without
/// "--proxy-agent". Returns the exit status: 0 stopped by a signal after serving, 1 a bad
/// configuration or a failure to start, 2 a bad command line.
int run_proxy_agent(const std::vector<std::string>& args);

}  // namespace bexlor::proxy
