/*
 * Turns one HTTP request into one JSON answer. The token is checked first, then the path is split
 * into a profile and an action, the profile is resolved against the current list, and the work is
 * passed to the profile commands. Listing, state and automation requests are answered before
 * handle returns; start and stop answer from a callback that may come later. A DevTools address
 * joins the listener's port with a secret from the grants shared with the listener, so the port
 * has to be set before such an address is handed out.
 */
#include "remote/automation_api.h"

#include <nlohmann/json.hpp>

#include "launch/native_browser.h"
#include "platform/constant_time.h"

namespace bexlor::remote {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* AUTOMATION_UNAVAILABLE =
    "Автоматизация недоступна: на этой системе браузер профиля запускается без канала управления Bexlor.";

Json summary_json(ProfileSummary profile) {
    // No proxy is sent as null, not as an empty string, so clients can test for it directly.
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
    // These codes mean the request was sound but clashes with the current state, hence 409. A code
    // not named here, including an empty one, becomes 500.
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
        // A broken escape is kept as it stands instead of failing: "a%20b" becomes "a b", while
        // "100%" and "%zz" come out unchanged. The bound ensures that two characters follow the
        // percent sign.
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

HttpResponse error_response(int status, const std::string& code, const std::string& message) {
    // Messages may quote the request's target, which can hold bytes that are not valid UTF-8;
    // json_text replaces those, where a plain dump would throw.
    return {status, json_text(Json{{"error", {{"code", code}, {"message", message}}}})};
}

AutomationApi::AutomationApi(ProfileCommands& commands, std::string token, DevToolsGrants& grants)
    : commands_(commands), token_(std::move(token)), grants_(grants) {}

void AutomationApi::handle(const HttpRequest& request, std::function<void(HttpResponse)> respond) {
    const std::string authorization = request.header("authorization");
    const std::string scheme = "Bearer ";
    // The prefix test comes first because substr throws when the header is shorter than the
    // scheme. The scheme is matched case-sensitively. The token itself goes through secrets_equal,
    // not ==, so that timing does not tell how much of a guess was right.
    if (authorization.compare(0, scheme.size(), scheme) != 0 ||
        !platform::secrets_equal(token_, authorization.substr(scheme.size()))) {
        respond(error_response(401, "unauthorized", "Нужен действующий токен API (заголовок Authorization: Bearer)."));
        return;
    }

    // /profiles, /profiles/{id}, /profiles/{id}/{action}
    std::string path = request.target;
    // One trailing slash is forgiven: "/profiles/" is the list, and "/profiles/x/" is the profile
    // x.
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    const std::string prefix = "/profiles";
    // The character after the prefix must be a slash, otherwise "/profilesabc" would pass as a
    // profile address.
    if (path.compare(0, prefix.size(), prefix) != 0 || (path.size() > prefix.size() && path[prefix.size()] != '/')) {
        respond(error_response(404, "not_found", "Нет такого адреса: " + request.target));
        return;
    }
    std::string rest = path.size() > prefix.size() ? path.substr(prefix.size() + 1) : std::string();
    std::string action;
    // The split comes before percent-decoding, so an encoded slash (%2F) stays inside the profile
    // part. Everything after the first slash is the action: "x/start/y" gives "start/y", which is
    // refused below.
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
        // The array is sized once, so a long list is not moved again and again as it grows.
        list.get_ref<Json::array_t&>().reserve(profiles.size());
        for (ProfileSummary& profile : profiles) list.push_back(summary_json(std::move(profile)));
        respond(json_response(Json{{"profiles", std::move(list)}}));
        return;
    }
    LaunchOutcome failure;
    // From here on the resolved id is used, not the text from the address. When nothing resolves,
    // failure carries the code that picks the status.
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
    // Checked before the method, so an unknown action is 404 whatever the method, and 405 is kept
    // for actions that exist.
    if (action != "start" && action != "stop" && action != "automation") {
        respond(error_response(404, "not_found", "Нет такого адреса: " + request.target));
        return;
    }
    if (request.method != "POST") return wrong_method("POST");
    if (action == "start") {
        start(*id, request.body, std::move(respond));
        return;
    }
    if (action == "automation") {
        respond(grant_automation(*id));
        return;
    }
    // The callback may run after handle has returned, so it owns copies of the id and of respond;
    // references to the locals here would dangle.
    commands_.stop(*id, [id = *id, respond](const LaunchOutcome& outcome) {
        respond(outcome.ok ? json_response(Json{{"id", id}, {"running", false}}) : failure_response(outcome));
    });
}

void AutomationApi::start(const std::string& id, const std::string& body, std::function<void(HttpResponse)> respond) {
    StartOptions options;
    // An empty body means the default options. A body that is present must be a JSON object, so
    // "[]" gets 400 just like a syntax error; fields other than automation are ignored.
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
    // Refused before the start, so that a client asking for automation does not end up with a
    // running browser it cannot control.
    if (options.automation && !launch::devtools_channel_available()) {
        respond(error_response(409, "automation_unavailable", AUTOMATION_UNAVAILABLE));
        return;
    }
    // The callback uses this object through grant_automation, so the API must outlive every start
    // still pending.
    commands_.start(id, options, [this, id, options, respond](const LaunchOutcome& outcome) {
        if (!outcome.ok) {
            respond(failure_response(outcome));
            return;
        }
        if (!options.automation) {
            respond(json_response(Json{{"id", id}, {"running", true}}));
            return;
        }
        respond(grant_automation(id));
    });
}

HttpResponse AutomationApi::grant_automation(const std::string& id) {
    const std::shared_ptr<launch::DevToolsChannel> channel = commands_.devtools(id);
    // A missing or closed channel has two causes, and the profile's state tells them apart: it is
    // not running, or it runs without a channel. Both answer 409, with different codes.
    if (!channel || !channel->is_open()) {
        const std::optional<ProfileSummary> state = commands_.state(id);
        if (!state || !state->running) return error_response(409, NOT_RUNNING, "Профиль не запущен.");
        return error_response(409, "automation_unavailable", AUTOMATION_UNAVAILABLE);
    }
    const std::string endpoint =
        "ws://127.0.0.1:" + std::to_string(port_) + "/devtools/" + id + "/" + grants_.grant(id, channel);
    return json_response(Json{{"id", id}, {"running", true}, {"ws_endpoint", endpoint}});
}

}  // namespace bexlor::remote
