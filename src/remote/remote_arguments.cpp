/*
 * Reads the profile switches, turns requests and outcomes into one-line JSON and back, and reports
 * the result to the person. The functions form a round trip: parse_remote_arguments,
 * hand_over_request and encode_request on the way out, decode_request and encode_outcome on the
 * instance's side, decode_outcome and report_hand_over on the way back. Both decoders parse
 * without exceptions, so malformed text ends as nothing or as a "bad_reply" outcome.
 */
#include "remote/remote_arguments.h"

#include <charconv>
#include <iostream>

#include <nlohmann/json.hpp>

#include "platform/user_notice.h"

namespace bexlor::remote {

namespace {

using Json = nlohmann::json;

// The indent of -1 keeps the JSON on one line and newlines inside strings are escaped, so the
// added newline is the first one and marks the message's end. The replace handler substitutes
// bytes that are not valid UTF-8, where the default would throw.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n"; }

}  // namespace

RemoteArguments parse_remote_arguments(const std::vector<std::string>& args) {
    RemoteArguments result;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> value;
        // Only the first equals sign splits: "--start-profile=a=b" asks for the profile "a=b".
        if (const std::size_t equals = name.find('='); name.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
        }
        if (name != "--start-profile" && name != "--stop-profile" && name != "--api-port") {
            continue;
        }
        if (!value) {
            if (i + 1 >= args.size()) {
                result.error = "После " + name + " нужно значение.";
                return result;
            }
            // The next argument is the value even if it begins with dashes; advancing i keeps it
            // from being read again as a switch.
            value = args[++i];
        }
        if (name == "--api-port") {
            int port = 0;
            const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), port);
            // "80x" parses as 80 but stops before the end, so it is refused, as are 0 and 65536.
            // Switches read earlier stay in the result, so a caller must look at error before the
            // other fields.
            if (error != std::errc() || end != value->data() + value->size() || port < 1 || port > 65535) {
                result.error = "Порт API должен быть числом от 1 до 65535: " + *value;
                return result;
            }
            result.api_port = port;
            continue;
        }
        // This also refuses the same switch given twice, while a repeated --api-port keeps its
        // last value.
        if (result.action != RemoteArguments::Action::None) {
            result.error = "Укажите только один из ключей --start-profile и --stop-profile.";
            return result;
        }
        if (value->empty()) {
            result.error = "После " + name + " нужен ID или имя профиля.";
            return result;
        }
        result.action = name == "--start-profile" ? RemoteArguments::Action::Start : RemoteArguments::Action::Stop;
        result.profile = *value;
    }
    return result;
}

std::string encode_request(const InstanceRequest& request) {
    return dump(Json{{"command", request.command}, {"profile", request.profile}});
}

std::optional<InstanceRequest> decode_request(const std::string& line) {
    const Json parsed = Json::parse(line, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("command") || !parsed["command"].is_string()) {
        return std::nullopt;
    }
    InstanceRequest request{parsed["command"].get<std::string>(), ""};
    // A missing profile, or one that is not a string, leaves the field empty even for "start" and
    // "stop"; only the command is required.
    if (parsed.contains("profile") && parsed["profile"].is_string()) {
        request.profile = parsed["profile"].get<std::string>();
    }
    if (request.command != "start" && request.command != "stop" && request.command != "raise") {
        return std::nullopt;
    }
    return request;
}

std::string encode_outcome(const LaunchOutcome& outcome) {
    // user_data_dir is not sent, so an outcome that came over the socket has it empty.
    return dump(Json{{"ok", outcome.ok}, {"code", outcome.code}, {"message", outcome.message}});
}

LaunchOutcome decode_outcome(const std::string& line) {
    const Json parsed = Json::parse(line, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("ok") || !parsed["ok"].is_boolean()) {
        return {false, "bad_reply", "Запущенный экземпляр ответил непонятно.", {}};
    }
    LaunchOutcome outcome;
    outcome.ok = parsed["ok"].get<bool>();
    // Only "ok" is required; a code or message that is missing or of another type stays empty.
    if (parsed.contains("code") && parsed["code"].is_string()) outcome.code = parsed["code"].get<std::string>();
    if (parsed.contains("message") && parsed["message"].is_string()) outcome.message = parsed["message"].get<std::string>();
    return outcome;
}

LaunchOutcome no_instance_reached() {
    return {false, "no_instance", "Не удалось связаться с запущенным Tovane Browser.", {}};
}

LaunchOutcome instance_answer_late() {
    return {false, "timeout", "Запущенный Tovane Browser не ответил вовремя.", {}};
}

int refuse_on_command_line(const std::string& message) {
    // A shortcut's start has no console: the refusal must be seen.
    platform::tell_user("Tovane Browser", message);
    return REFUSED_STATUS;
}

InstanceRequest hand_over_request(const RemoteArguments& args) {
    // Every action but Start becomes "stop", None included, so call this only after a profile
    // switch was read.
    return {args.action == RemoteArguments::Action::Start ? "start" : "stop", args.profile};
}

int report_hand_over(const RemoteArguments& args, const LaunchOutcome& outcome) {
    // A failure shows the instance's own message and exits with REFUSED_STATUS; only success is
    // written to standard output.
    if (!outcome.ok) return refuse_on_command_line(outcome.message);
    std::cout << (args.action == RemoteArguments::Action::Start ? "Профиль запущен." : "Профиль остановлен.")
              << std::endl;
    return 0;
}

}  // namespace bexlor::remote
