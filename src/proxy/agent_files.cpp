/*
 * Carries the agent's side of the file exchange with its launcher. The configuration is read into
 * memory and its file deleted before anything is checked, so a rejected configuration does not
 * stay on disk either. The ready file is written under a temporary name and renamed, which makes
 * its appearance the signal that it is complete.
 */
#include "proxy/agent_files.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include "platform/utf8_path.h"

namespace bexlor::proxy {

namespace {

using Json = nlohmann::ordered_json;

// The error names the key but not the value found, which keeps file content out of messages.
std::string required_string(const Json& config, const char* key) {
    auto found = config.find(key);
    if (found == config.end() || !found->is_string()) {
        throw AgentConfigError(std::string("configuration lacks a text '") + key + "'");
    }
    return found->get<std::string>();
}

// A missing key and a null both mean empty; any other non-text value is an error rather than being
// ignored.
std::string optional_string(const Json& config, const char* key) {
    auto found = config.find(key);
    if (found == config.end() || found->is_null()) return {};
    if (!found->is_string()) throw AgentConfigError(std::string("configuration '") + key + "' is not text");
    return found->get<std::string>();
}

// A port comes as a JSON integer or as a string of decimal digits.
int required_port(const Json& config) {
    auto found = config.find("port");
    std::optional<long long> value;
    if (found != config.end() && found->is_number_integer()) {
        value = found->get<long long>();
    } else if (found != config.end() && found->is_string()) {
        const std::string& text = found->get_ref<const std::string&>();
        long long parsed = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
        // The number must span the whole string: "8080" is taken, while "", "8080x", " 80" and
        // "+80" leave `value` unset.
        if (!text.empty() && error == std::errc() && end == text.data() + text.size()) value = parsed;
    }
    if (!value) throw AgentConfigError("configuration lacks an integer 'port'");
    // Checked while still a long long, before the cast to int could change the value; 0 and 65536
    // both fail.
    if (*value < 1 || *value > 65535) throw AgentConfigError("configuration 'port' is out of range");
    return static_cast<int>(*value);
}

}  // namespace

UpstreamProxy read_agent_config(const std::filesystem::path& path) {
    std::string text;
    bool read_ok = false;
    {
        // The inner scope closes the stream before the removal below, since Windows normally
        // refuses to delete a file that is open.
        std::ifstream in(path, std::ios::binary);
        if (in) {
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            read_ok = !in.bad();
        }
    }
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    if (!read_ok) throw AgentConfigError("configuration file cannot be read");

    // With exceptions off, bad input gives a discarded value; a parse exception could quote part
    // of the input in its message.
    Json config = Json::parse(text, nullptr, false);
    // The text itself holds the password: wipe our copy now that it is parsed.
    std::fill(text.begin(), text.end(), '\0');
    if (config.is_discarded() || !config.is_object()) throw AgentConfigError("configuration is not a JSON object");

    UpstreamProxy upstream;
    upstream.scheme = required_string(config, "scheme");
    upstream.host = required_string(config, "host");
    upstream.port = required_port(config);
    upstream.username = optional_string(config, "username");
    upstream.password = optional_string(config, "password");
    return upstream;
}

void write_ready_file(const std::filesystem::path& path, int listen_port, const UpstreamProxy& upstream, long pid) {
    Json ready;
    ready["status"] = "ready";
    ready["listen_host"] = "127.0.0.1";
    ready["listen_port"] = listen_port;
    ready["upstream_scheme"] = upstream.scheme;
    ready["upstream_host"] = upstream.host;
    ready["upstream_port"] = upstream.port;
    ready["pid"] = pid;
    std::string text = ready.dump(2, ' ', false);

    // The launcher polls for the file: it must never see half of it.
    std::filesystem::path temporary = path;
    // The same directory means the same file system, so the final rename does not have to cross
    // devices.
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        // Pushes buffered bytes out now, so that a full disk shows in the test below and not
        // unnoticed at closing.
        out.flush();
        if (!out) {
            std::error_code ignored;
            std::filesystem::remove(temporary, ignored);
            throw std::runtime_error("cannot write the ready file " + platform::path_to_utf8(path));
        }
    }
    std::filesystem::rename(temporary, path);
}

}  // namespace bexlor::proxy
