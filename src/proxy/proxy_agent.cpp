#include "proxy/proxy_agent.h"

#include <atomic>
#include <chrono>
#include <iostream>
#include <system_error>
#include <thread>

#include "core/app_logging.h"
#include "platform/process_control.h"
#include "platform/socket.h"
#include "proxy/agent_browsers.h"
#include "proxy/agent_files.h"
#include "proxy/agent_logging.h"
#include "proxy/agent_options.h"
#include "proxy/proxy_bridge.h"

namespace bexlor::proxy {

namespace {

constexpr std::chrono::milliseconds STOP_POLL{250};

// Signal handlers may only set this; one agent runs per process.
std::atomic<bool> stop_requested{false};

void remove_if_present(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace

int run_proxy_agent(const std::vector<std::string>& args) {
    // As early as possible: a parent that dies before the watch is set must still be noticed.
    const long parent = platform::parent_process_id();
    AgentOptions options;
    try {
        options = parse_agent_options(args);
    } catch (const AgentUsageError& error) {
        std::cerr << AGENT_USAGE << "\nerror: " << error.what() << "\n";
        return 2;
    }

    try {
        configure_agent_logging(options.log_file);
    } catch (const std::exception& error) {
        std::cerr << "error: cannot open the log file: " << error.what() << "\n";
        return 1;
    }
    app::Logger& logger = app::get_logger("root");

    remove_if_present(options.ready_file);

    UpstreamProxy upstream;
    try {
        upstream = read_agent_config(options.config);
    } catch (const AgentConfigError&) {
        return 1;
    }

    LocalProxyBridge bridge(upstream, BridgeLimits{},
                            [&logger](const std::string& event) { logger.warning("%s", event); });
    stop_requested.store(false);
    platform::install_stop_request_handler(stop_requested);
    // An agent must not outlive the program that started it: it holds the upstream password
    // and would go on serving.
    platform::stop_when_parent_ends(parent, stop_requested);
    // Each tunnel holds several descriptors; a busy browser must not run out.
    platform::raise_open_file_limit();

    int status = 0;
    int port = 0;
    try {
        port = bridge.start();
        write_ready_file(options.ready_file, port, upstream, platform::current_process_id());
        logger.info("agent_ready listen=127.0.0.1:%s upstream=%s://%s:%s", port, upstream.scheme, upstream.host,
                    upstream.port);
        while (!stop_requested.load()) {
            std::this_thread::sleep_for(STOP_POLL);
            // A listener that died leaves the profile without a network: end, so the session sees it.
            if (std::optional<std::string> failure = bridge.failure()) throw ProxyBridgeError(*failure);
        }
    } catch (...) {
        logger.exception("agent_failed");
        status = 1;
    }

    // Also when the program that started us has crashed: its browsers go first, then the port.
    if (port != 0) {
        while (!end_browsers_of_port(port, BROWSER_END_LIMIT)) logger.warning("agent_browsers_still_running port=%s", port);
    }
    bridge.stop();
    remove_if_present(options.ready_file);
    logger.info("agent_stopped");
    logger.remove_handlers();
    return status;
}

}  // namespace bexlor::proxy
