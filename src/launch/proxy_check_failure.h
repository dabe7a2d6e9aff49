// What a failed proxy check means to a person: which hop failed (Bexlor to its agent, the agent
// to the upstream proxy, the upstream to the IP-echo services) in one Russian sentence; the raw
// detail goes to the log only.
#pragma once

#include <chrono>
#include <string>

#include "launch/launch_error.h"
#include "platform/http_client.h"

namespace bexlor::launch {

enum class ProxyFault {
    None,      // the way was open; the IP-echo service's own answer was no address
    Agent,     // Bexlor could not reach its own agent
    Login,     // the upstream refused the login
    Refused,   // the upstream refused the connection
    Timeout,   // the upstream (or the way through it) did not answer in time
    Protocol,  // the upstream did not answer as a proxy of its type
    Target,    // the upstream works but would not open the IP-echo service
};

/// The fault named by an answer that came through the agent: the upstream's own 407 or 401,
/// or the agent's 502 naming the upstream's fault.
ProxyFault fault_of_answer(long status, const platform::HttpHeaders& headers);

/// The fault behind a request through the agent that failed: a refused tunnel names it, a
/// request that ran out of time counts as the proxy not answering, and one that never reached
/// the agent is the agent's.
ProxyFault fault_of_error(const platform::HttpError& error);

/// A fault that any request through the same agent meets alike, so one is enough to tell.
bool is_whole_proxy_fault(ProxyFault fault);

/// The sentence for `fault`; `waited` is how long the check really waited.
std::string proxy_fault_sentence(ProxyFault fault, std::chrono::milliseconds waited);

/// A failed check through the agent: the sentence for its fault, and the fault.
class ProxyCheckError : public LaunchError {
public:
    ProxyCheckError(ProxyFault fault, std::chrono::milliseconds waited)
        : LaunchError(proxy_fault_sentence(fault, waited)), fault_(fault) {}
    ProxyFault fault() const { return fault_; }

private:
    ProxyFault fault_;
};

}  // namespace bexlor::launch
