/*
 * Turns the outcome of a request sent through the local agent into a fault, and a fault into one
 * Russian sentence. A failed request enters through fault_of_error, which hands a tunnel's status
 * and headers on to fault_of_answer. The functions keep no state, so each result depends on the
 * arguments alone.
 */
#include "launch/proxy_check_failure.h"

#include <algorithm>

#include "proxy/proxy_responses.h"

namespace bexlor::launch {

ProxyFault fault_of_answer(long status, const platform::HttpHeaders& headers) {
    if (status == 407 || status == 401) return ProxyFault::Login;
    // A status other than 502, a 502 without the fault header and a header value not listed below
    // all give None.
    if (status != 502) return ProxyFault::None;
    platform::HttpResponse answer;
    answer.headers = headers;
    const auto named = answer.header(proxy::UPSTREAM_FAULT_HEADER);
    if (!named) return ProxyFault::None;
    if (*named == "login") return ProxyFault::Login;
    if (*named == "refused") return ProxyFault::Refused;
    if (*named == "timeout") return ProxyFault::Timeout;
    if (*named == "target") return ProxyFault::Target;
    if (*named == "protocol") return ProxyFault::Protocol;
    return ProxyFault::None;
}

ProxyFault fault_of_error(const platform::HttpError& error) {
    // Tested before the tunnel's status, so a request that ran out of time is a Timeout even when
    // a tunnel status was recorded.
    if (error.kind() == platform::HttpErrorKind::Timeout) return ProxyFault::Timeout;
    if (error.tunnel().status != 0) return fault_of_answer(error.tunnel().status, error.tunnel().headers);
    // The only server a request through the agent connects to is the agent.
    const bool unreachable =
        error.kind() == platform::HttpErrorKind::Refused || error.kind() == platform::HttpErrorKind::Connect;
    return unreachable ? ProxyFault::Agent : ProxyFault::None;
}

bool is_whole_proxy_fault(ProxyFault fault) {
    // None and Target concern the service that was asked, so a request to another service may
    // still succeed.
    return fault != ProxyFault::None && fault != ProxyFault::Target;
}

std::string proxy_fault_sentence(ProxyFault fault, std::chrono::milliseconds waited) {
    switch (fault) {
        case ProxyFault::Agent: return "Tovane Browser не смог подключиться к своему прокси-агенту.";
        case ProxyFault::Login: return "Прокси отклонил логин или пароль.";
        case ProxyFault::Refused: return "Прокси не принимает подключения.";
        case ProxyFault::Timeout: {
            // Rounds to the nearest second with a floor of 1: 12400 ms gives 12, 12500 ms gives
            // 13, and 300 ms gives 1 rather than 0.
            const auto seconds = std::max<long long>((waited.count() + 500) / 1000, 1);
            return "Прокси не ответил за " + std::to_string(seconds) + " с.";
        }
        case ProxyFault::Protocol:
            return "Прокси отвечает не по протоколу выбранного типа. Проверьте тип прокси: HTTP или SOCKS5.";
        case ProxyFault::Target: return "Прокси работает, но не смог открыть сервис проверки IP.";
        case ProxyFault::None: break;
    }
    return "Прокси работает, но сервис проверки IP не сообщил адрес.";
}

}  // namespace bexlor::launch
