#include "launch/native_browser.h"

#include "core/app_logging.h"
#include "core/app_paths.h"
#include "core/app_text.h"
#include "launch/browser_preferences.h"
#include "launch/launch_points.h"
#include "launch/proxy_agent_launcher.h"
#include "launch/recent_proxy_checks.h"
#include "launch/running_browser.h"
#include "platform/os_support.h"
#include "platform/window_focus.h"
#include "platform/utf8_path.h"

namespace bexlor::launch {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr bool IS_MACOS = app::os::CURRENT == app::os::Family::MacOS;
constexpr bool IS_WINDOWS = app::os::CURRENT == app::os::Family::Windows;
constexpr bool IS_LINUX = !IS_WINDOWS && !IS_MACOS;

}  // namespace

bool devtools_channel_available() { return !IS_MACOS && platform::ControlChannel::supported(); }

fs::path prepare_chrome_data_directory(const profiles::Profile& profile, const fs::path& profile_root) {
    fs::create_directories(profile_root);
    const fs::path data_dir = profile_root / profiles::chrome_user_data_name(profile.id());
    const fs::path legacy = profile_root / "native_chrome";
    std::error_code ec;
    if (!fs::exists(data_dir, ec) && fs::is_directory(legacy, ec)) {
        fs::rename(legacy, data_dir, ec);
        if (ec) {
            throw LaunchError(
                "Не удалось перенести данные браузера в новый профиль Tovane. Закройте все окна Chrome этого "
                "профиля и повторите запуск.");
        }
    }
    fs::create_directories(data_dir);
    return data_dir;
}

std::vector<std::string> browser_arguments(const fs::path& data_dir, const std::string& profile_id,
                                           const std::string& profile_name, std::optional<int> proxy_port,
                                           bool control_channel) {
    std::vector<std::string> args = {"--user-data-dir=" + platform::path_to_utf8(data_dir), "--profile-directory=Default"};
    if (IS_WINDOWS) args.push_back("--register-chrome-browser-suffix=" + profiles::chrome_browser_suffix(profile_id));
    for (const char* fixed : {"--no-first-run", "--no-default-browser-check", "--disable-quic", "--start-maximized",
                              "--new-window"}) {
        args.emplace_back(fixed);
    }
    if (proxy_port) {
        args.push_back("--proxy-server=http://127.0.0.1:" + std::to_string(*proxy_port));
        args.emplace_back("--proxy-bypass-list=<-loopback>");
        // Any page may look for screens to cast to, which multicasts SSDP and mDNS queries on the
        // local network around the proxy; the browser has no preference that stops it.
        args.emplace_back("--disable-features=MediaRouter");
    }
    if (control_channel) {
        // DevTools only over the descriptors Bexlor holds: no port any other process could reach.
        args.emplace_back("--remote-debugging-pipe");
        // Either debugging switch alone makes navigator.webdriver true for every page.
        args.emplace_back("--disable-blink-features=AutomationControlled");
    }
    // Windows names the windows through their shell identity; macOS through the profile's app.
    if (IS_LINUX && !profile_name.empty()) args.push_back("--window-name=" + profile_name);
    if (IS_LINUX) args.push_back("--class=" + profiles::linux_wm_class(profile_id));
    args.emplace_back("chrome://newtab");
    return args;
}

BrowserSession::BrowserSession(std::unique_ptr<BrowserProcess> process, std::optional<platform::Process> agent,
                               std::string browser_name, std::string external_ip, int local_proxy_port,
                               std::unique_ptr<BrowserWindowIdentity> window_identity,
                               std::shared_ptr<DevToolsChannel> devtools)
    : process_(std::move(process)),
      agent_(std::move(agent)),
      browser_name_(std::move(browser_name)),
      external_ip_(std::move(external_ip)),
      local_proxy_port_(local_proxy_port),
      window_identity_(std::move(window_identity)),
      devtools_(std::move(devtools)) {}

BrowserSession::BrowserSession(BrowserSession&&) noexcept = default;
BrowserSession& BrowserSession::operator=(BrowserSession&&) noexcept = default;
BrowserSession::~BrowserSession() = default;

std::optional<long> BrowserSession::agent_pid() const {
    if (!agent_) return std::nullopt;
    return agent_->pid();
}

void BrowserSession::terminate_process_tree() {
    if (window_identity_) {
        try {
            window_identity_->close(std::chrono::milliseconds(1000));
        } catch (...) {
        }
    }
    try {
        launch_points::terminate_browser_tree(*process_);
    } catch (...) {
        try {
            process_->terminate();
        } catch (...) {
        }
    }
}

void BrowserSession::stop_agent() {
    if (!agent_) return;
    stop_proxy_agent(&*agent_);
    agent_.reset();
}

// The poll runs on the window's thread: a live agent is only asked to end here; terminate()
// waits for it.
void BrowserSession::release_agent() {
    if (!agent_) return;
    try {
        if (agent_->poll()) {
            agent_.reset();
        } else {
            agent_->terminate();
        }
    } catch (...) {
        // terminate() tries again and kills.
    }
}

void BrowserSession::dispose_identity() {
    if (!window_identity_) return;
    try {
        window_identity_->dispose();
    } catch (...) {
    }
}

std::optional<int> BrowserSession::poll() {
    auto status = process_->poll();
    if (status && window_identity_ && window_identity_->is_alive()) status.reset();
    if (!status && agent_ && agent_->poll()) status = stop_without_agent();
    if (status) {
        close_devtools();
        // Whatever of a politely stopped browser outlived it goes now.
        if (stop_requested_at_) process_->kill();
        release_agent();
        dispose_identity();
    } else if (window_identity_) {
        window_identity_->refresh();
    }
    return status;
}

// The window's poll must stay cheap: the stop is requested here and finished by later polls,
// with a kill once the browser has had its grace period.
std::optional<int> BrowserSession::stop_without_agent() {
    const auto now = std::chrono::steady_clock::now();
    if (!stop_requested_at_) {
        if (!launch_points::request_browser_tree_stop(*process_)) {
            terminate_process_tree();
            return process_->poll();
        }
        stop_requested_at_ = now;
    } else if (now - *stop_requested_at_ >= STOP_GRACE) {
        process_->kill();
    }
    return process_->poll();
}

void BrowserSession::close_devtools() {
    if (devtools_) devtools_->close();
}

void BrowserSession::terminate() {
    close_devtools();
    bool closed = false;
    if (window_identity_) {
        try {
            closed = window_identity_->close(std::chrono::milliseconds(8000));
        } catch (...) {
            closed = false;
        }
    }
    if (closed) {
        try {
            process_->wait(std::chrono::milliseconds(3000));
        } catch (...) {
            terminate_process_tree();
        }
    } else {
        terminate_process_tree();
    }
    stop_agent();
    dispose_identity();
}

bool BrowserSession::focus() {
    if (!window_identity_) {
        // Where the launch gives no window identity, the desktop's window manager may know the
        // browser's window; a manager that does not answer is a failure the user should read.
        try {
            return platform::activate_process_window(pid()).value_or(false);
        } catch (const platform::NoWindowManager& failure) {
            throw LaunchError(failure.what());
        }
    }
    if (!window_identity_->is_alive()) window_identity_->attach(std::chrono::milliseconds(1500));
    return window_identity_->focus();
}

bool BrowserSession::has_window() const {
    if (window_identity_) return true;
    return platform::process_has_window(pid()).value_or(true);
}

LaunchResult launch_native_browser(const profiles::Profile& profile, const fs::path& profile_root,
                                   const profiles::IconRenderer& renderer, const std::stop_token& stop,
                                   RecentProxyChecks* recent_checks) {
    const auto cancelled = [&stop] {
        if (stop.stop_requested()) throw LaunchError(LAUNCH_CANCELLED_MESSAGE);
    };
    // Where a start spends its time, for the log: preparing, the agent, the IP check, the browser.
    auto phase_start = std::chrono::steady_clock::now();
    const auto phase_ms = [&phase_start] {
        const auto now = std::chrono::steady_clock::now();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - phase_start).count();
        phase_start = now;
        return ms;
    };
    const BrowserLocation browser = find_browser();
    const fs::path executable =
        launch_points::prepare_profile_application(browser.path, profile, profile_root, renderer);
    const fs::path data_dir = prepare_chrome_data_directory(profile, profile_root);
    fs::create_directories(data_dir);
    // A second browser would hand its start to the first, which may point at a port long gone.
    if (const auto running = browser_running_on(data_dir, true)) throw LaunchError(open_elsewhere_message(*running));

    json record = profile.json();
    const fs::path icon_path = profiles::ensure_profile_identity(record, profile_root, renderer).icon_path;

    const std::string profile_id = profile.id();
    std::string profile_name(app::trim_whitespace(profile.name()));
    if (profile_name.empty()) profile_name = profiles::FALLBACK_PROFILE_NAME;

    std::optional<platform::Process> agent;
    std::optional<int> port;
    std::string external_ip;
    const bool has_proxy = profile.has_proxy();
    long long prepare_ms = 0, agent_ms = 0, check_ms = 0;
    if (has_proxy) {
        // Before anything starts: a browser without these would reach the network around its agent.
        protect_browser_preferences(data_dir);
        cancelled();
        prepare_ms = phase_ms();
        AgentStartOptions agent_options;
        agent_options.stop = stop;
        auto started = start_proxy_agent(profile, profile_root, agent_options);
        agent_ms = phase_ms();
        port = started.port;
        agent.emplace(std::move(started.process));
        try {
            const auto own_check = [&] { return fetch_external_ip(*port, EXTERNAL_IP_TIMEOUT, stop); };
            // Another start's check says what the address is, not that this agent gets through.
            const auto prove = [&] { prove_upstream(*port, EXTERNAL_IP_TIMEOUT, stop); };
            external_ip = recent_checks != nullptr
                              ? recent_checks->external_ip(normalize_upstream(profile.proxy()), own_check, stop, prove)
                              : own_check();
            cancelled();
        } catch (...) {
            stop_proxy_agent(&*agent);
            throw;
        }
        check_ms = phase_ms();
    } else {
        prepare_ms = phase_ms();
    }

    const bool with_channel = devtools_channel_available();
    const auto arguments = browser_arguments(data_dir, profile_id, profile_name, port, with_channel);
    const std::string app_id = profiles::build_browser_app_id(profile_id, browser.display_name);

    std::unique_ptr<BrowserProcess> process;
    platform::ControlChannel control;
    try {
        cancelled();
        launch_points::write_shortcuts(launch_points::profile_shortcut_request(
            app::program_dir() / (IS_WINDOWS ? "Bexlor.exe" : "Bexlor"), profile_id, profile_name, profile_root, icon_path,
            app_id));
        process = launch_points::start_through_platform(executable, arguments, profile, profile_root);
        if (!process) {
            std::vector<std::string> argv = {platform::path_to_utf8(executable)};
            argv.insert(argv.end(), arguments.begin(), arguments.end());
            platform::ProcessOptions options;
            options.working_directory = profile_root;
            options.std_in = platform::StdStream::Inherit;
            launch_points::adjust_browser_start(options);
            if (with_channel) options.control_channel = &control;
            process = std::make_unique<ChildBrowserProcess>(platform::Process::start(argv, options));
        }
    } catch (...) {
        if (agent) stop_proxy_agent(&*agent);
        throw;
    }
    app::get_logger("bexlor").info("profile_start_phases profile=%s prepare_ms=%s agent_ms=%s check_ms=%s browser_ms=%s",
                                   profile_id, prepare_ms, agent_ms, check_ms, phase_ms());

    const std::string label = browser.display_name.find("Edge") != std::string::npos ? "Edge" : "Chrome";
    auto identity = launch_points::make_window_identity(process->pid(), profile_name, app_id, icon_path, label);
    std::shared_ptr<DevToolsChannel> devtools;
    if (control.valid()) devtools = std::make_shared<DevToolsChannel>(std::move(control));
    BrowserSession session(std::move(process), std::move(agent), browser.display_name, external_ip,
                           port.value_or(0), std::move(identity), std::move(devtools));
    if (auto* window_identity = session.window_identity()) {
        if (!window_identity->attach(std::chrono::milliseconds(30000))) {
            std::string reason = window_identity->last_error();
            if (reason.empty()) reason = "окно Chrome не найдено";
            session.terminate();
            throw LaunchError("Windows не смогла назначить отдельную иконку профиля: " + reason);
        }
    }
    return LaunchResult{std::move(session), browser.display_name};
}

}  // namespace bexlor::launch
