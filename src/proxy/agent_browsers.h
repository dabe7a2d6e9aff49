// The browsers pointed at an agent's port. The agent must not give up its port while any of them
// runs: another user could bind the free port and take the profile's traffic.
#pragma once

#include <chrono>

namespace bexlor::proxy {

/// How long an agent keeps its port while the browsers pointed at it are being ended.
inline constexpr std::chrono::seconds BROWSER_END_LIMIT{10};

/// Ends every process of this user started with `--proxy-server=http://127.0.0.1:<port>`,
/// together with its process group and descendants, and returns once none of them runs; false
/// when some still ran after `limit`. Windows: nothing to do here, the browser is in the job
/// object that ends it with Bexlor.
bool end_browsers_of_port(int port, std::chrono::milliseconds limit);

}  // namespace bexlor::proxy
