#include "remote/automation_api.h"

#include <nlohmann/json.hpp>

namespace bexlor::remote {

namespace {

using Json = nlohmann::ordered_json;

const char* reason_phrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 409: return "Conflict";
        case 413: return "Payload Too Large";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        default: return "Error";
    }
}

Json summary_json(ProfileSummary profile) {
    Json proxy = profile.proxy.empty() ? Json(nullptr) : Json(std::move(profile.proxy));
    return Json{{"id", std::move(profile.id)},
                {"name", std::move(profile.name)},
                {"folder", std::move(profile.folder)},
                {"proxy", std::move(proxy)},
                {"running", profile.running}};
}

// Compact: clients parse the answers, and a list of a thousand profiles is a third smaller.
std::string json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

HttpResponse json_response(const Json& body) { return {200, json_text(body)}; }

int status_of(const std::string& code) {
    if (code == NOT_FOUND) return 404;
    if (code == ALREADY_RUNNING || code == NOT_RUNNING || code == BUSY || code == CANCELLED || code == AMBIGUOUS) {
        return 409;
    }
    return 500;
}

HttpResponse failure_response(const LaunchOutcome& outcome) {
    return error_response(status_of(outcome.code), outcome.code, outcome.message);
}

std::string percent_decode(const std::string& text) {
    const auto hex_value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

}  // namespace

std::string serialize_response(const HttpResponse& response) {
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + reason_phrase(response.status) +
                       "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                       std::to_string(response.body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n" +
                       (response.status == 401 ? "WWW-Authenticate: Bearer\r\n" : "") + "\r\n";
    head.reserve(head.size() + response.body.size());
    head += response.body;
    return head;
}

HttpResponse error_response(int status, const std::string& code, const std::string& message) {
    return {status, json_text(Json{{"error", {{"code", code}, {"message", message}}}})};
}

bool tokens_equal(const std::string& expected, const std::string& given) {
    // Every byte of the expected token is looked at whatever the given one holds.
    unsigned difference = expected.size() == given.size() ? 0U : 1U;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const unsigned char other = i < given.size() ? static_cast<unsigned char>(given[i]) : 0U;
        difference |= static_cast<unsigned>(static_cast<unsigned char>(expected[i]) ^ other);
    }
    return !expected.empty() && difference == 0;
}

AutomationApi::AutomationApi(ProfileCommands& commands, std::string token, DevToolsWaiter wait_for_devtools)
    : commands_(commands), token_(std::move(token)), wait_for_devtools_(std::move(wait_for_devtools)) {}

void AutomationApi::handle(const HttpRequest& request, std::function<void(HttpResponse)> respond) {
    const std::string authorization = request.header("authorization");
    const std::string scheme = "Bearer ";
    if (authorization.compare(0, scheme.size(), scheme) != 0 ||
        !tokens_equal(token_, authorization.substr(scheme.size()))) {
        respond(error_response(401, "unauthorized", "Нужен действующий токен API (заголовок Authorization: Bearer)."));
        return;
    }

    // /profiles, /profiles/{id}, /profiles/{id}/{action}
    std::string path = request.target;
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    const std::string prefix = "/profiles";
    if (path.compare(0, prefix.size(), prefix) != 0 || (path.size() > prefix.size() && path[prefix.size()] != '/')) {
        respond(error_response(404, "not_found", "Нет такого адреса: " + request.target));
        return;
    }
    std::string rest = path.size() > prefix.size() ? path.substr(prefix.size() + 1) : std::string();
    std::string action;
    if (const std::size_t slash = rest.find('/'); slash != std::string::npos) {
        action = rest.substr(slash + 1);
        rest = rest.substr(0, slash);
    }
    const auto wrong_method = [&](const char* allowed) {
        respond(error_response(405, "method_not_allowed", std::string("Допустимый метод: ") + allowed + "."));
    };

    if (rest.empty()) {
        if (request.method != "GET") return wrong_method("GET");
        std::vector<ProfileSummary> profiles = commands_.list();
        Json list = Json::array();
        list.get_ref<Json::array_t&>().reserve(profiles.size());
        for (ProfileSummary& profile : profiles) list.push_back(summary_json(std::move(profile)));
        respond(json_response(Json{{"profiles", std::move(list)}}));
        return;
    }
    LaunchOutcome failure;
    const std::optional<std::string> id = resolve_profile(commands_.list(), percent_decode(rest), failure);
    if (!id) {
        respond(failure_response(failure));
        return;
    }
    if (action.empty()) {
        if (request.method != "GET") return wrong_method("GET");
        const std::optional<ProfileSummary> state = commands_.state(*id);
        respond(state ? json_response(summary_json(*state)) : failure_response(failure));
        return;
    }
    if (action != "start" && action != "stop") {
        respond(error_response(404, "not_found", "Нет такого адреса: " + request.target));
        return;
    }
    if (request.method != "POST") return wrong_method("POST");
    if (action == "start") {
        start(*id, request.body, std::move(respond));
        return;
    }
    commands_.stop(*id, [id = *id, respond](const LaunchOutcome& outcome) {
        respond(outcome.ok ? json_response(Json{{"id", id}, {"running", false}}) : failure_response(outcome));
    });
}

void AutomationApi::start(const std::string& id, const std::string& body, std::function<void(HttpResponse)> respond) {
    StartOptions options;
    if (!body.empty()) {
        const Json parsed = Json::parse(body, nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object()) {
            respond(error_response(400, "invalid_json", "Тело запроса должно быть объектом JSON."));
            return;
        }
        if (const auto automation = parsed.find("automation"); automation != parsed.end()) {
            if (!automation->is_boolean()) {
                respond(error_response(400, "invalid_json", "Поле automation должно быть true или false."));
                return;
            }
            options.automation = automation->get<bool>();
        }
    }
    commands_.start(id, options, [this, id, options, respond](const LaunchOutcome& outcome) {
        if (!outcome.ok) {
            respond(failure_response(outcome));
            return;
        }
        if (!options.automation) {
            respond(json_response(Json{{"id", id}, {"running", true}}));
            return;
        }
        wait_for_devtools_(outcome.user_data_dir, [id, respond](std::optional<std::string> url) {
            if (!url) {
                respond(error_response(504, "devtools_unavailable",
                                       "Браузер запущен, но не сообщил адрес DevTools вовремя."));
                return;
            }
            respond(json_response(Json{{"id", id}, {"running", true}, {"ws_endpoint", *url}}));
        });
    });
}

}  // namespace bexlor::remote
