// The launcher side of the proxy agent: start it for a proxy config, wait until it is ready,
// fetch the external IP through it, stop it, and the proxy test built from these.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "launch/launch_error.h"
#include "launch/proxy_check_failure.h"
#include "profiles/records.h"
#include "platform/process.h"

namespace bexlor::launch {

struct ProxyTestResult {
    bool ok = false;
    std::string external_ip;
    long long latency_ms = 0;
    std::string error;
    /// "SOCKS5" or "HTTP" when the test found the type itself (ProxyTestOptions::find_type).
    std::string found_type;
};

inline constexpr std::chrono::milliseconds AGENT_READY_TIMEOUT{12000};
inline constexpr std::chrono::milliseconds EXTERNAL_IP_TIMEOUT{20000};
inline constexpr std::chrono::milliseconds AGENT_STOP_TIMEOUT{5000};
/// How long one try of a type waits for the upstream to answer as a proxy of that type.
inline constexpr std::chrono::milliseconds TYPE_PROBE_TIMEOUT{5000};
inline constexpr const char* PREFLIGHT_USER_AGENT = "BexlorBrowser-Preflight/0.4";

/// A started, ready agent, owned by the caller.
struct StartedAgent {
    platform::Process process;
    int port = 0;
    std::filesystem::path log_path;
};

/// Where the agent runs of one key keep their files: the runtime folder (configuration and
/// ready files) and the log folder.
struct AgentFolders {
    std::filesystem::path runtime;
    std::filesystem::path log;
};
AgentFolders agent_folders(const profiles::Profile& profile, const std::filesystem::path& profile_root);

/// The agent configuration (scheme, host, port, username, password) for a proxy config object.
nlohmann::ordered_json normalize_upstream(const nlohmann::ordered_json& proxy);

struct AgentStartOptions {
    std::chrono::milliseconds ready_timeout = AGENT_READY_TIMEOUT;
    /// The program and leading arguments of the agent; empty: this program's own agent.
    std::vector<std::string> command;
    /// A stop request ends the wait for the agent (which is then stopped) and the IP check.
    std::stop_token stop;
};

/// What a launch or check throws when it was asked to stop.
inline constexpr const char* LAUNCH_CANCELLED_MESSAGE = "Запуск отменён.";

/// Starts an agent for `profile["proxy"]` and waits until it is ready.
StartedAgent start_proxy_agent(const profiles::Profile& profile, const std::filesystem::path& profile_root,
                               const AgentStartOptions& options = {});

/// The ready file's content once its status is "ready". A stop request throws LaunchError
/// (LAUNCH_CANCELLED_MESSAGE).
nlohmann::ordered_json wait_for_agent(platform::Process& process, const std::filesystem::path& ready_file,
                                      std::chrono::milliseconds timeout = AGENT_READY_TIMEOUT,
                                      const std::stop_token& stop = {});

/// The external address seen through the agent listening on `local_port`: both IP-echo services
/// are asked at once, and the first address, or the first failure that any request through the
/// agent would meet alike, ends the check; `timeout` bounds the whole of it. A failure is one
/// sentence naming the hop that failed and the time really waited; the raw detail goes to the
/// log. A stop request ends it at once with LaunchError (LAUNCH_CANCELLED_MESSAGE).
std::string fetch_external_ip(int local_port, std::chrono::milliseconds timeout = EXTERNAL_IP_TIMEOUT,
                              const std::stop_token& stop = {});

/// Opens and closes one tunnel through the agent on `local_port` (no request to the IP-echo
/// services): nothing when it opened, else the hop that failed. A stop request throws
/// LaunchError (LAUNCH_CANCELLED_MESSAGE).
std::optional<ProxyFault> open_tunnel(int local_port, std::chrono::milliseconds timeout, const std::stop_token& stop = {});

/// Proves that the agent on `local_port` reaches its upstream and the upstream opens a way
/// onwards (one tunnel opened and closed, no request to the IP-echo services). Throws
/// LaunchError with the hop that failed, in words.
void prove_upstream(int local_port, std::chrono::milliseconds timeout = EXTERNAL_IP_TIMEOUT,
                    const std::stop_token& stop = {});

/// Stops an agent: terminate, wait, then kill. Never fails; does nothing without a process.
void stop_proxy_agent(platform::Process* process);

struct ProxyTestOptions {
    AgentStartOptions agent;
    std::chrono::milliseconds ip_timeout = EXTERNAL_IP_TIMEOUT;
    /// The line named no type: the upstream is tried as SOCKS5, then as HTTP, and tested as the
    /// type it answered to.
    bool find_type = false;
    std::chrono::milliseconds probe_timeout = TYPE_PROBE_TIMEOUT;
};

/// The type the upstream of `proxy` (a proxy config object; its scheme is ignored) answers to:
/// "SOCKS5" when it takes a SOCKS5 greeting, else "HTTP" when it takes an HTTP CONNECT, each
/// through an agent of its own. Throws LaunchError, in words, when it answers to neither.
std::string find_proxy_type(const nlohmann::ordered_json& proxy, const std::filesystem::path& profile_root,
                            const ProxyTestOptions& options = {});

/// A whole proxy test; never fails. A check of the chosen type that the upstream does not
/// answer as that type, while it answers as the other, says so in words.
ProxyTestResult test_profile_proxy(const profiles::Profile& profile, const std::filesystem::path& profile_root,
                                   const ProxyTestOptions& options = {});

}  // namespace bexlor::launch
