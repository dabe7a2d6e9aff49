#include "launch/proxy_agent_launcher.h"

#include <curl/curl.h>
#include <unicode/unistr.h>

#include <condition_variable>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include "build_settings.h"
#include "core/app_logging.h"
#include "core/app_paths.h"
#include "core/app_text.h"
#include "launch/proxy_check_failure.h"
#include "platform/transient_file.h"
#include "platform/http_client.h"
#include "platform/os_support.h"
#include "platform/random.h"
#include "platform/utf8_path.h"
#include "profiles/proxy_password.h"
#include "profiles/proxy_utils.h"

namespace bexlor::launch {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

std::chrono::milliseconds elapsed_since(Clock::time_point started) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
}

std::string lower(std::string text) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 127 can be.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Gives a string without its quotes, null as empty text and other values as their JSON text, so a
// port stored as 8080 and one stored as "8080" read the same.
std::string text_of(const json& value) {
    if (value.is_null()) return {};
    if (value.is_string()) return value.get<std::string>();
    return value.dump();
}

// Makes 32 hex digits from 16 random bytes. The token names the files of one start, so two starts
// that share a runtime folder do not meet in the same file.
std::string random_token() {
    unsigned char bytes[16];
    try {
        platform::random_bytes(bytes, sizeof bytes);
    } catch (const platform::RandomError&) {
        throw LaunchError("Не удалось создать идентификатор запуска.");
    }
    // These two lines set the fixed bits of a random UUID: a byte 0xab becomes 0x4b here, and 0xff
    // becomes 0xbf in the next.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// Invalid bytes become U+FFFD rather than failing the whole answer.
std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())))
        .toUTF8String(out);
    return out;
}

struct ParsedServer {
    std::string scheme;
    std::string host;
    int port = 0;
};

struct CurlUrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Copies the part and frees curl's own string. A part that is absent gives empty text; with no
// flags set, a port missing from the URL is not filled in from the scheme.
std::string url_part(CURLU* url, CURLUPart part) {
    char* value = nullptr;
    if (curl_url_get(url, part, &value, 0) != CURLUE_OK || !value) return {};
    std::string out(value);
    curl_free(value);
    return out;
}

// Splits a server address into scheme, host and port, and throws LaunchError unless all three are
// usable. The scheme is read by hand before curl sees the text, so an address without "://" is
// refused as an unsupported type.
ParsedServer parse_server(const std::string& server) {
    ParsedServer parsed;
    auto scheme_end = server.find("://");
    if (scheme_end != std::string::npos) parsed.scheme = lower(server.substr(0, scheme_end));
    // Tested ahead of the general check so that HTTPS gets its own message.
    if (parsed.scheme == "https") {
        throw LaunchError(
            "HTTPS-upstream proxy пока не поддерживается тестовым агентом. Используйте HTTP или SOCKS5 вариант этого "
            "прокси.");
    }
    if (parsed.scheme != "http" && parsed.scheme != "socks5") {
        throw LaunchError("Поддерживаются HTTP и SOCKS5 прокси.");
    }
    std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
    // The flag lets curl parse schemes it cannot transfer itself, so socks5 does not depend on how
    // curl was built.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, server.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        throw LaunchError("Некорректный адрес прокси.");
    }
    parsed.host = lower(url_part(url.get(), CURLUPART_HOST));
    // curl returns an IPv6 host in brackets; "[::1]" is stored as "::1".
    if (parsed.host.size() >= 2 && parsed.host.front() == '[' && parsed.host.back() == ']') {
        parsed.host = parsed.host.substr(1, parsed.host.size() - 2);
    }
    std::string port = url_part(url.get(), CURLUPART_PORT);
    try {
        // A missing port becomes 0 and fails the range check below, so the proxy address has to
        // state its port.
        parsed.port = port.empty() ? 0 : std::stoi(port);
    } catch (const std::exception&) {
        parsed.port = 0;
    }
    if (parsed.host.empty() || parsed.port <= 0 || parsed.port > 65535) {
        throw LaunchError("Некорректный адрес прокси.");
    }
    return parsed;
}

// Names the folders of one profile: its id, else the last part of its directory, else "check".
std::string run_key(const profiles::Profile& profile, const fs::path& profile_root) {
    if (std::string id = profile.id(); !id.empty()) return id;
    std::string last = platform::path_to_utf8(profile_root.filename());
    // A path with a trailing separator has an empty filename: "/p/abc/" falls back to its parent
    // "/p/abc" and gives "abc".
    if (last.empty()) last = platform::path_to_utf8(profile_root.parent_path().filename());
    return last.empty() ? "check" : last;
}

// Owner-only from the start: the file holds the upstream password in the clear. It lives only
// until the agent has read it.
void write_private_file(const fs::path& path, const std::string& data) {
    try {
        platform::write_transient_file(path, data, platform::FileAccess::OwnerOnly);
    } catch (const fs::filesystem_error&) {
        throw LaunchError("Не удалось записать конфигурацию Proxy Agent.");
    }
}

std::vector<std::string> agent_command() {
    const char* suffix = app::os::CURRENT == app::os::Family::Windows ? ".exe" : "";
    // A frozen build starts the main program in agent mode; otherwise a separate agent executable
    // in the program directory is used.
    if (app::is_frozen()) {
        return {platform::path_to_utf8(app::program_dir() / (std::string("Bexlor") + suffix)), "--proxy-agent"};
    }
    return {platform::path_to_utf8(app::program_dir() / (std::string("bexlor-proxy-agent") + suffix))};
}

std::optional<json> read_ready_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream buffer;
    buffer << in.rdbuf();
    // Parsing without exceptions turns a half-written file into a discarded value, so the waiting
    // loop simply looks again.
    auto parsed = json::parse(buffer.str(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

/// An endpoint's answer that was not an address, with the upstream's fault it names.
class EndpointError : public std::runtime_error {
public:
    EndpointError(const std::string& text, ProxyFault named) : std::runtime_error(text), fault(named) {}
    ProxyFault fault;
};

// Asks one echo service through the local agent and returns the address text, not checked to be an
// IP. A status outside 200 to 299 throws EndpointError, and a JSON answer without "ip" gives an
// empty string, which ask_one records as a failure.
std::string ask_endpoint(const std::string& url, bool json_answer, int port, std::chrono::milliseconds timeout,
                         const std::stop_token& stop) {
    platform::HttpRequest request;
    request.stop = stop;
    request.url = url;
    request.proxy = "http://127.0.0.1:" + std::to_string(port);
    request.headers = {{"User-Agent", PREFLIGHT_USER_AGENT}};
    request.timeout = timeout;
    // An address needs only a few bytes, so the limit keeps an unexpected page from being read at
    // length.
    request.max_body = 4096;
    auto response = platform::http_perform(request);
    if (response.status < 200 || response.status >= 300) {
        throw EndpointError("HTTP " + std::to_string(response.status), fault_of_answer(response.status, response.headers));
    }
    std::string body(app::trim_whitespace(decode_utf8_lossy(response.body)));
    if (json_answer) {
        auto parsed = json::parse(body, nullptr, false);
        if (parsed.is_discarded()) throw std::runtime_error("ответ не является JSON");
        if (!parsed.is_object()) return {};
        return parsed.contains("ip") ? std::string(app::trim_whitespace(text_of(parsed["ip"]))) : std::string();
    }
    // Only the first line counts; without a newline, find gives npos and substr keeps the whole
    // body.
    return std::string(app::trim_whitespace(std::string_view(body).substr(0, body.find('\n'))));
}

}  // namespace

// Builds the upstream part of the agent's config with all five fields present. Anything but an
// object with a "server" leaves the address empty, and parse_server then throws. Missing
// credentials become empty strings.
json normalize_upstream(const json& proxy) {
    std::string server = proxy.is_object() && proxy.contains("server")
                             ? std::string(app::trim_whitespace(text_of(proxy["server"])))
                             : "";
    auto parsed = parse_server(server);
    json config = json::object();
    config["scheme"] = parsed.scheme;
    config["host"] = parsed.host;
    config["port"] = parsed.port;
    config["username"] = proxy.contains("username") ? text_of(proxy["username"]) : "";
    // A stored password that cannot be opened here is no password, never its stored text.
    const bool has_password = proxy.contains("password") && !profiles::password_unavailable(proxy);
    config["password"] = has_password ? text_of(proxy["password"]) : "";
    return config;
}

// Both folders share one key, but the runtime folder lies under the temp directory and may be
// removed after a start, while the log folder stays.
AgentFolders agent_folders(const profiles::Profile& profile, const fs::path& profile_root) {
    const std::string key = run_key(profile, profile_root);
    return {app::temp_dir() / "proxy-agent" / key, app::logs_dir() / "profiles" / key};
}

// Polls until the ready file holds an object whose status is "ready" and returns that object. It
// throws on cancellation, on the agent's exit and on timeout, but does not stop the process; that
// is left to the caller.
json wait_for_agent(platform::Process& process, const fs::path& ready_file, std::chrono::milliseconds timeout,
                    const std::stop_token& stop) {
    auto deadline = Clock::now() + timeout;
    // Short first steps so a quick agent is noticed at once; later looks stay close together,
    // as every step of waiting past the agent's start delays the profile's start.
    auto pause = std::chrono::milliseconds(2);
    while (Clock::now() < deadline) {
        if (stop.stop_requested()) throw LaunchError(LAUNCH_CANCELLED_MESSAGE);
        // Looked at before the file, so an agent that has already exited is not taken for ready
        // because of a file it left.
        if (auto status = process.poll()) {
            throw LaunchError("Proxy Agent завершился с кодом " + std::to_string(*status) + ".");
        }
        std::error_code ec;
        if (fs::exists(ready_file, ec)) {
            if (auto ready = read_ready_file(ready_file); ready && ready->value("status", "") == "ready") {
                return *ready;
            }
        }
        std::this_thread::sleep_for(pause);
        // The pauses run 2, 4, 8, 16 and then 20 ms.
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    // Rounds up to whole seconds: 1500 ms is reported as 2, and 2000 ms as 2.
    const auto seconds = (timeout.count() + 999) / 1000;
    throw LaunchError("Proxy Agent не запустился за " + std::to_string(seconds) + " секунд.");
}

// Starts an agent for the profile's proxy and returns once it listens. Folders and config have to
// exist before the process starts, since their paths are on its command line. On success the
// caller owns the running process; on failure it is stopped here.
StartedAgent start_proxy_agent(const profiles::Profile& profile, const fs::path& profile_root,
                               const AgentStartOptions& start) {
    if (!profile.has_proxy()) {
        throw LaunchError("В профиле не указан прокси.");
    }
    const auto [runtime_dir, log_dir] = agent_folders(profile, profile_root);
    fs::create_directories(runtime_dir);
    fs::create_directories(log_dir);

    json config = normalize_upstream(profile.proxy());
    const std::string token = random_token();
    const fs::path config_file = runtime_dir / ("proxy-agent-" + token + ".json");
    const fs::path ready_file = runtime_dir / ("proxy-agent-" + token + ".ready.json");
    const fs::path log_file = log_dir / "proxy-agent.log";

    write_private_file(config_file, config.dump(2));
    std::error_code ec;
    fs::remove(ready_file, ec);

    // The runtime folder holds files only while an agent starts: it goes with the last of them.
    struct RemoveConfig {
        // Refers to config_file, which is declared earlier and so outlives this guard.
        const fs::path& path;
        ~RemoveConfig() {
            std::error_code ignored;
            fs::remove(path, ignored);
            // An error makes is_empty return false, so the folder is then left alone. The files of
            // another start in the same folder keep it in place too.
            if (fs::is_empty(path.parent_path(), ignored)) fs::remove(path.parent_path(), ignored);
        }
    } remove_config{config_file};

    // A given command replaces only the program and its leading arguments; the file options below
    // are appended either way.
    auto argv = start.command.empty() ? agent_command() : start.command;
    for (const auto& arg : {std::string("--config"), platform::path_to_utf8(config_file), std::string("--ready-file"),
                            platform::path_to_utf8(ready_file), std::string("--log-file"), platform::path_to_utf8(log_file)}) {
        argv.push_back(arg);
    }
    platform::ProcessOptions options;
    options.working_directory = app::program_dir();
    options.std_out = platform::StdStream::Inherit;
    options.no_window = true;
    options.end_with_parent = true;
    auto process = platform::Process::start(argv, options);
    try {
        auto ready = wait_for_agent(process, ready_file, start.ready_timeout, start.stop);
        // Goes before the guard runs, as a ready file left behind would keep the runtime folder
        // from being removed.
        fs::remove(ready_file, ec);
        // The port may come as a number or as text, so 8080 and "8080" both work. Text without a
        // number makes stoi throw, which ends in the catch below.
        int port = ready.contains("listen_port") && ready["listen_port"].is_number_integer()
                       ? ready["listen_port"].get<int>()
                       : std::stoi(text_of(ready["listen_port"]));
        return StartedAgent{std::move(process), port, log_file};
    } catch (...) {
        // The caller has not received the process yet, so nobody else could stop it after the
        // rethrow.
        stop_proxy_agent(&process);
        throw;
    }
}

namespace {

/// What one endpoint gave: an address, or the failure's raw text and the hop it names.
struct EndpointOutcome {
    std::string ip;
    std::string error;
    ProxyFault fault = ProxyFault::None;
};

// Turns failures into an outcome, because an exception that left an asker's thread would end the
// program. The typed handlers stand before the general one since they carry a fault; other
// failures keep ProxyFault::None.
EndpointOutcome ask_one(const std::string& url, bool json_answer, int port, std::chrono::milliseconds timeout,
                        const std::stop_token& stop) {
    EndpointOutcome outcome;
    try {
        outcome.ip = ask_endpoint(url, json_answer, port, timeout, stop);
        if (outcome.ip.empty()) outcome.error = url + ": пустой IP";
    } catch (const platform::HttpError& e) {
        outcome.error = url + ": " + e.what();
        outcome.fault = fault_of_error(e);
    } catch (const EndpointError& e) {
        outcome.error = url + ": " + e.what();
        outcome.fault = e.fault;
    } catch (const std::exception& e) {
        outcome.error = url + ": " + e.what();
    }
    return outcome;
}

}  // namespace

// Returns the first address either service gives. If neither does, it throws ProxyCheckError with
// the most telling fault and the time spent, or the cancellation error when the caller asked to
// stop.
std::string fetch_external_ip(int local_port, std::chrono::milliseconds timeout, const std::stop_token& stop) {
    const std::pair<std::string, bool> endpoints[] = {{build::IP_ECHO_JSON_URL, true},
                                                      {build::IP_ECHO_TEXT_URL, false}};
    const auto started = Clock::now();
    // Both services are asked at once under one deadline; the first address ends the check, and
    // so does the first failure that would meet the other service alike.
    struct Race {
        // Guards outcomes and decided, which both threads write and the waiting caller reads.
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<EndpointOutcome> outcomes;
        bool decided = false;
    };
    auto race = std::make_shared<Race>();
    std::stop_source end_all;
    // Passes the caller's stop on to end_all. The separate source lets this function end the
    // slower request without touching the caller's token.
    std::stop_callback follow(stop, [&end_all] { end_all.request_stop(); });
    std::vector<std::jthread> askers;
    for (const auto& [url, json_answer] : endpoints) {
        // Captures by value, so each thread keeps its own copies and a share in the race.
        askers.emplace_back([race, url, json_answer, local_port, timeout, token = end_all.get_token()] {
            EndpointOutcome outcome = ask_one(url, json_answer, local_port, timeout, token);
            {
                const std::lock_guard lock(race->mutex);
                // Once true it stays true, so a later failure cannot undo an address already
                // found.
                race->decided = race->decided || !outcome.ip.empty() || is_whole_proxy_fault(outcome.fault);
                race->outcomes.push_back(std::move(outcome));
            }
            race->changed.notify_all();
        });
    }
    std::vector<EndpointOutcome> outcomes;
    {
        std::unique_lock lock(race->mutex);
        // The predicate also covers a notification sent before the wait began. There is no time
        // limit here: the wait relies on each request ending by its own timeout or stop.
        race->changed.wait(lock, [&] { return race->decided || race->outcomes.size() == std::size(endpoints); });
        // Copied under the lock, since the other asker may still add its outcome.
        outcomes = race->outcomes;
    }
    // Has to come before the threads are cleared: a jthread joins on destruction, and its own stop
    // request does not reach the token the requests watch.
    end_all.request_stop();
    askers.clear();  // the other request ends at once
    // Tested before the outcomes, so a cancelled check reports the cancellation even if an address
    // arrived.
    if (stop.stop_requested()) throw LaunchError(LAUNCH_CANCELLED_MESSAGE);
    for (const auto& outcome : outcomes) {
        if (!outcome.ip.empty()) return outcome.ip;
    }
    ProxyFault fault = ProxyFault::None;
    auto& log = app::get_logger("root");
    for (const auto& outcome : outcomes) {
        log.warning("external_ip_failed port=%s error=%s", local_port, outcome.error);
        // A fault of the whole proxy replaces whatever was kept, while another fault only fills an
        // empty place. After None and Timeout, Timeout is kept.
        if (is_whole_proxy_fault(outcome.fault) || fault == ProxyFault::None) fault = outcome.fault;
    }
    throw ProxyCheckError(fault, elapsed_since(started));
}

// Returns nothing when the tunnel opens and the fault otherwise. An optional that holds
// ProxyFault::None is still a failure, only one without a named cause.
std::optional<ProxyFault> open_tunnel(int local_port, std::chrono::milliseconds timeout, const std::stop_token& stop) {
    // The way to the JSON service's host is opened and closed again: the agent and its upstream
    // answer, and nothing is asked of the service.
    std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, build::IP_ECHO_JSON_URL, 0) != CURLUE_OK) {
        throw LaunchError("Некорректный адрес сервиса проверки IP.");
    }
    platform::HttpRequest request;
    request.stop = stop;
    // Only the host is taken from the service's URL; the port is fixed at 443 and the path is
    // dropped.
    request.url = "http://" + url_part(url.get(), CURLUPART_HOST) + ":443/";
    request.proxy = "http://127.0.0.1:" + std::to_string(local_port);
    request.timeout = timeout;
    request.tunnel_only = true;
    try {
        platform::http_perform(request);
        return std::nullopt;
    } catch (const platform::HttpError& e) {
        // A stopped request also ends as an error, so the stop is tested first and not reported as
        // a fault of the upstream.
        if (stop.stop_requested()) throw LaunchError(LAUNCH_CANCELLED_MESSAGE);
        app::get_logger("root").warning("upstream_probe_failed port=%s error=%s", local_port, e.what());
        return fault_of_error(e);
    }
}

// Returns quietly only if the tunnel opens. It shows that the upstream lets connections through
// but does not learn the external address.
void prove_upstream(int local_port, std::chrono::milliseconds timeout, const std::stop_token& stop) {
    const auto started = Clock::now();
    if (const auto fault = open_tunnel(local_port, timeout, stop)) {
        throw ProxyCheckError(*fault, elapsed_since(started));
    }
}

// Asks the agent to end, waits, and kills it if one of those steps throws. It accepts null and
// lets no exception out, so handlers can call it before rethrowing their own failure.
void stop_proxy_agent(platform::Process* process) {
    if (!process) return;
    try {
        // Tests whether there is a status and not its value, so an exit with code 0 counts as
        // ended too.
        if (process->poll()) return;
        process->terminate();
        process->wait(AGENT_STOP_TIMEOUT);
    } catch (...) {
        try {
            process->kill();
            process->wait(AGENT_STOP_TIMEOUT);
        } catch (...) {
        }
    }
}

namespace {

// The order of the search: SOCKS5 is tried first and wins if both would answer.
constexpr const char* TYPES[] = {"SOCKS5", "HTTP"};

json with_type(json proxy, const std::string& type) {
    const std::string server = text_of(proxy.value("server", json()));
    const auto separator = server.find("://");
    const std::string rest = separator == std::string::npos ? server : server.substr(separator + 3);
    proxy["server"] = (type == "SOCKS5" ? "socks5://" : "http://") + rest;
    return proxy;
}

// Whether the upstream answers as a proxy of `type` at all: a refused login or target still
// means it speaks the type.
std::optional<ProxyFault> try_type(const json& proxy, const std::string& type, const fs::path& root,
                                   const ProxyTestOptions& options) {
    // Each try runs an agent of its own, since the type is fixed in the config it starts with. It
    // is stopped on both ways out.
    StartedAgent agent = start_proxy_agent(json{{"proxy", with_type(proxy, type)}}, root, options.agent);
    std::optional<ProxyFault> fault;
    try {
        fault = open_tunnel(agent.port, options.probe_timeout, options.agent.stop);
    } catch (...) {
        stop_proxy_agent(&agent.process);
        throw;
    }
    stop_proxy_agent(&agent.process);
    return fault;
}

// True for an open tunnel, a refused login or target, and a failure without a named fault. False
// therefore means that the optional holds a value, which find_proxy_type relies on.
bool speaks_type(const std::optional<ProxyFault>& fault) {
    return !fault || *fault == ProxyFault::Login || *fault == ProxyFault::Target || *fault == ProxyFault::None;
}

// Counts as HTTP when no type can be read from the server text.
std::string type_of(const json& proxy) {
    return profiles::line_proxy_type(text_of(proxy.value("server", json()))).value_or("HTTP");
}

}  // namespace

// Tries the types in turn and returns the first the upstream answers to. If none does, the fault
// of the last try decides the error.
std::string find_proxy_type(const json& proxy, const fs::path& profile_root, const ProxyTestOptions& options) {
    const auto started = Clock::now();
    ProxyFault last = ProxyFault::None;
    for (const char* type : TYPES) {
        const std::optional<ProxyFault> fault = try_type(proxy, type, profile_root, options);
        app::get_logger("root").info("proxy_type_probe type=%s answered=%s", type, speaks_type(fault) ? "yes" : "no");
        if (speaks_type(fault)) return type;
        last = *fault;
        // Nothing listens: neither type would answer.
        if (last == ProxyFault::Refused || last == ProxyFault::Agent) break;
    }
    // Reached with Protocol when the last try got an answer that did not fit its type; other
    // faults keep their own error.
    if (last == ProxyFault::Protocol) throw LaunchError("Прокси не отвечает ни как SOCKS5, ни как HTTP.");
    throw ProxyCheckError(last, elapsed_since(started));
}

// Starts an agent, fetches the external address and reports success or failure with the time
// taken. Standard exceptions, cancellation among them, end up in the result's error text and do
// not reach the caller.
ProxyTestResult test_profile_proxy(const profiles::Profile& profile, const fs::path& profile_root,
                                   const ProxyTestOptions& options) {
    const auto started = Clock::now();
    auto elapsed = [&] { return elapsed_since(started).count(); };
    std::optional<StartedAgent> agent;
    ProxyTestResult result;
    json tested = profile.json();
    try {
        if (options.find_type && profile.has_proxy()) {
            result.found_type = find_proxy_type(profile.proxy(), profile_root, options);
            // The agent below is started from this copy, so the type just found is used without
            // changing the profile.
            tested["proxy"] = with_type(profile.proxy(), result.found_type);
        }
        agent.emplace(start_proxy_agent(tested, profile_root, options.agent));
        // An HTTP proxy meets a SOCKS5 greeting with silence: whether it answers as HTTP is asked
        // alongside, so a mismatch is told without a second wait.
        const std::string chosen = type_of(tested["proxy"]);
        const std::string other = chosen == "SOCKS5" ? "HTTP" : "SOCKS5";
        std::stop_source end_probe;
        std::stop_callback follow(options.agent.stop, [&end_probe] { end_probe.request_stop(); });
        ProxyTestOptions probe_options = options;
        // The side probe gets its own stop, so it can be ended while the main check's token stays
        // untouched.
        probe_options.agent.stop = end_probe.get_token();
        const auto other_answers = [&] {
            // A probe that fails or is stopped counts as no answer, so it cannot replace the main
            // check's failure.
            try {
                return speaks_type(try_type(tested["proxy"], other, profile_root, probe_options));
            } catch (const std::exception&) {
                return false;
            }
        };
        // Declared after everything the lambda refers to: the future of std::async waits in its
        // destructor, so the thread ends before those locals go.
        std::future<bool> probe;
        // Runs alongside only for a SOCKS5 type chosen by the user; in other cases the future
        // stays invalid and the question is asked later if needed.
        if (result.found_type.empty() && chosen == "SOCKS5") probe = std::async(std::launch::async, other_answers);
        try {
            result.external_ip = fetch_external_ip(agent->port, options.ip_timeout, options.agent.stop);
            // Without this the future's destructor could wait for the probe to run out its
            // timeout.
            end_probe.request_stop();
        } catch (const ProxyCheckError& failure) {
            // A protocol fault points to the wrong type at once. A timeout does so only for SOCKS5
            // with the probe running.
            const bool unlike_its_type =
                failure.fault() == ProxyFault::Protocol || (probe.valid() && failure.fault() == ProxyFault::Timeout);
            // A type found by probing has already been answered to, so the original failure
            // stands.
            if (!unlike_its_type || !result.found_type.empty()) {
                end_probe.request_stop();
                throw;
            }
            stop_proxy_agent(&agent->process);
            // Emptied so that the stop at the end does not handle this agent a second time.
            agent.reset();
            // Waits for the probe already running or asks now. If the other type does not answer
            // either, the original failure goes on to the outer catch.
            if (!(probe.valid() ? probe.get() : other_answers())) throw;
            throw LaunchError("Прокси отвечает как " + other + ", а выбран тип " + chosen + ". Выберите " + other + ".");
        }
        result.ok = true;
        result.latency_ms = elapsed();
    } catch (const std::exception& e) {
        result.ok = false;
        result.latency_ms = elapsed();
        result.error = e.what();
    }
    // Reached after success and failure alike; the optional is empty if no agent started or it was
    // already stopped.
    if (agent) stop_proxy_agent(&agent->process);
    return result;
}

}  // namespace bexlor::launch
