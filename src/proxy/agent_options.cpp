/*
 * Turns the argument list into three paths, or throws AgentUsageError. The first loop fills one
 * optional per option, and the second gathers the names still unset, so that a single message
 * lists them together.
 */
#include "proxy/agent_options.h"

#include <optional>

#include "platform/utf8_path.h"

namespace bexlor::proxy {

AgentOptions parse_agent_options(const std::vector<std::string>& args) {
    std::optional<std::filesystem::path> config, ready_file, log_file;
    auto slot_for = [&](const std::string& name) -> std::optional<std::filesystem::path>* {
        if (name == "--config") return &config;
        if (name == "--ready-file") return &ready_file;
        if (name == "--log-file") return &log_file;
        return nullptr;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Splits at the first '=' only, so "--config=a=b" gives the value "a=b". Without one,
        // substr() takes the whole argument as the name.
        std::size_t equals = arg.find('=');
        std::string name = arg.substr(0, equals);
        auto* slot = slot_for(name);
        if (slot == nullptr) throw AgentUsageError("unrecognized argument: " + arg);
        // A repeated option overwrites the earlier value. The separate form takes the next
        // argument whatever it looks like: "--config --log-file" sets config to "--log-file".
        if (equals != std::string::npos) {
            *slot = platform::path_from_utf8(arg.substr(equals + 1));
        } else if (i + 1 < args.size()) {
            *slot = platform::path_from_utf8(args[++i]);
        } else {
            throw AgentUsageError("argument " + name + ": expected one argument");
        }
    }
    std::string missing;
    for (auto [name, slot] : {std::pair{"--config", &config}, {"--ready-file", &ready_file}, {"--log-file", &log_file}}) {
        if (!*slot) missing += (missing.empty() ? "" : ", ") + std::string(name);
    }
    if (!missing.empty()) throw AgentUsageError("the following arguments are required: " + missing);
    return {*config, *ready_file, *log_file};
}

}  // namespace bexlor::proxy
