// What a failed proxy check means to a person: the upstream proxy's own faults become one
// Russian sentence each; the raw detail goes to the log only.
#pragma once

#include <chrono>
#include <string>

#include "platform/http_client.h"

namespace bexlor::launch {

enum class ProxyFault { None, Login, Refused, Timeout };

/// The fault named by an answer that came through the agent: the upstream's own 407 or 401,
/// or the agent's 502 naming the upstream's fault.
ProxyFault fault_of_answer(long status, const platform::HttpHeaders& headers);

/// The fault behind a request through the agent that failed: a refused tunnel names it, and a
/// request that ran out of time counts as the proxy not answering.
ProxyFault fault_of_error(const platform::HttpError& error);

/// The sentence for `fault` ("Прокси отклонил логин или пароль." ...); `timeout` is the wait
/// that ran out. Empty for ProxyFault::None.
std::string proxy_fault_sentence(ProxyFault fault, std::chrono::milliseconds timeout);

}  // namespace bexlor::launch
