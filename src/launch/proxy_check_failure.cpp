#include "launch/proxy_check_failure.h"

#include "proxy/proxy_responses.h"

namespace bexlor::launch {

ProxyFault fault_of_answer(long status, const platform::HttpHeaders& headers) {
    if (status == 407 || status == 401) return ProxyFault::Login;
    if (status != 502) return ProxyFault::None;
    platform::HttpResponse answer;
    answer.headers = headers;
    const auto named = answer.header(proxy::UPSTREAM_FAULT_HEADER);
    if (!named) return ProxyFault::None;
    if (*named == "login") return ProxyFault::Login;
    if (*named == "refused") return ProxyFault::Refused;
    if (*named == "timeout") return ProxyFault::Timeout;
    return ProxyFault::None;
}

ProxyFault fault_of_error(const platform::HttpError& error) {
    if (error.kind() == platform::HttpErrorKind::Timeout) return ProxyFault::Timeout;
    return error.tunnel().status != 0 ? fault_of_answer(error.tunnel().status, error.tunnel().headers)
                                      : ProxyFault::None;
}

std::string proxy_fault_sentence(ProxyFault fault, std::chrono::milliseconds timeout) {
    switch (fault) {
        case ProxyFault::Login: return "Прокси отклонил логин или пароль.";
        case ProxyFault::Refused: return "Прокси не принимает подключения.";
        case ProxyFault::Timeout: {
            const auto seconds = (timeout.count() + 999) / 1000;
            return "Прокси не ответил за " + std::to_string(seconds) + " с.";
        }
        case ProxyFault::None: break;
    }
    return {};
}

}  // namespace bexlor::launch
