/*
 * Takes the program from its command line to the running event loop. run_entry sends a proxy-agent
 * start one way and a desktop start to run_desktop, which first settles whether another instance
 * already owns the data folder. The owner prepares folders, logging and migrated data, signs an
 * account in, opens its profile store and shows the main window; a later start only hands its
 * request over or raises the existing window. The order matters, because each stage relies on what
 * the ones before it set up. Exceptions that escape a stage end in run_entry as exit code 1.
 */
#include "app/app.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <vector>

#include <QApplication>
#include <QCoreApplication>
#include <QIcon>

#include "accounts/auth_dialog.h"
#include "accounts/remembered_account.h"
#include "accounts/remote_api.h"
#include "core/app_config.h"
#include "core/app_logging.h"
#include "core/app_paths.h"
#include "core/app_version.h"
#include "app/instance_channel.h"
#include "app/main_window.h"
#include "app/prompter.h"
#include "app/qt_text.h"
#include "app/qt_translations.h"
#include "app/remote_control.h"
#include "app/ui_theme.h"
#include "platform/utf8_path.h"
#include "platform/windows_instance.h"
#include "build_settings.h"
#include "profiles/icon_renderer_qt.h"
#include "profiles/storage.h"
#include "platform/process_control.h"
#include "proxy/proxy_agent.h"
#include "remote/remote_arguments.h"

namespace bexlor::app {

namespace {

const char* const ALREADY_RUNNING_MESSAGE = "Tovane Browser уже запущен.";
constexpr int RAISE_TIMEOUT_MS = 2000;

using remote::refuse_on_command_line;

/// The profile named on the command line of a first start, once the window is up.
void start_requested_profile(MainWindow& window, remote::ProfileCommands& commands, const std::string& id_or_name) {
    remote::LaunchOutcome refused;
    // Either yields an id or fills `refused` with the reason, which then goes through the same
    // report as a failed start.
    const std::optional<std::string> id = remote::resolve_profile(commands.list(), id_or_name, refused);
    // Shows failures only; a successful start needs no message. The window is captured by
    // reference and so has to outlive the callback that start() receives.
    const auto report = [&window](const remote::LaunchOutcome& outcome) {
        if (!outcome.ok) window.warn(qstr(outcome.message));
    };
    if (!id) {
        report(refused);
        return;
    }
    commands.start(*id, {}, report);
}

#ifdef __APPLE__
const char* const WINDOW_ICON = "assets/tovane-macos.png";
#else
const char* const WINDOW_ICON = "assets/bexlor.ico";
#endif

/// A failure thrown out of an event handler is logged and the event loop goes on.
class GuardedApplication final : public QApplication {
public:
    using QApplication::QApplication;

    bool notify(QObject* receiver, QEvent* event) override {
        // Qt does not support exceptions passing through its event dispatch, so they must stop
        // here. Returning false marks the event as not handled.
        try {
            return QApplication::notify(receiver, event);
        } catch (...) {
            report_unhandled_exception(std::current_exception());
            return false;
        }
    }
};

void give_identity(QApplication& app) {
    // No display name: Qt would append it to every window title, which already names the program.
    QApplication::setApplicationName(APP_TITLE);
    QApplication::setOrganizationName("Tovane");
    QApplication::setOrganizationDomain(build::ORGANIZATION_DOMAIN);
    apply_theme(app);
    if (!install_qt_translations(app)) {
        get_logger("bexlor").warning("qt_translations_missing language=ru");
    }
    const std::filesystem::path icon = resource_path(WINDOW_ICON);
    std::error_code error;
    // A missing icon file is tolerated, and the error_code overload keeps a failed lookup from
    // throwing; the program then runs without setting an icon.
    if (std::filesystem::is_regular_file(icon, error)) {
        QApplication::setWindowIcon(QIcon(qstr(platform::path_to_utf8(icon))));
    }
}

// Failures arrive in two ways, as entries in the report and as exceptions. Both are logged and
// neither stops the start.
void run_legacy_migration(Logger& logger) {
    try {
        const MigrationReport report = migrate_legacy_data(&logger);
        if (!report.errors.empty()) {
            logger.error("legacy_migration_incomplete errors=%s", report.errors.size());
        }
    } catch (...) {
        logger.exception("legacy_migration_unexpected_failure");
    }
}

std::optional<accounts::Account> sign_in_with_dialog(accounts::RemoteAccountStore& client,
                                                     const std::optional<accounts::AuthError>& last_error) {
    accounts::AuthDialog dialog(client, nullptr, {.start_with_registration = false, .initial_error = last_error});
    // Closing the dialog without signing in gives nullopt, which run_desktop takes as a wish to
    // quit.
    if (dialog.exec() != QDialog::Accepted) {
        return std::nullopt;
    }
    return dialog.account();
}

}  // namespace

Logger& configure_logging(const std::string& version, bool debug) {
    Logger& root = get_logger("root");
    root.set_level(debug ? LogLevel::Debug : LogLevel::Info);
    // Clears earlier handlers so that a second call does not write each line twice.
    root.remove_handlers();
    root.add_handler(rotating_file_handler(logs_dir() / "bexlor.log"));
    if (debug) {
        auto console = std::make_shared<StderrHandler>();
        // The filter is attached before the handler joins the logger, so no record reaches the
        // console unfiltered.
        console->add_filter(SensitiveDataFilter{});
        root.add_handler(console);
    }
    Logger& logger = get_logger("bexlor");
    logger.info("application_start version=%s", version);
    logger.info("application_paths program_dir=%s user_data_dir=%s", program_dir(), user_data_dir());
    return logger;
}

int run_desktop(int& argc, char** argv, const StartupHooks& hooks) {
    Prompter& prompter = hooks.prompter != nullptr ? *hooks.prompter : message_box_prompter();
    // Parsed before the instance guard is taken, so a faulty command line is refused without
    // contacting a running instance.
    const remote::RemoteArguments remote_args = remote::parse_remote_arguments(platform::program_arguments(argc, argv));
    if (!remote_args.error.empty()) {
        return refuse_on_command_line(remote_args.error);
    }
    using Action = remote::RemoteArguments::Action;

    // Held until the process ends, so the installer and a second start see this one.
    static ApplicationMutex guard(user_data_dir());
    // Derived from the data folder, as the guard is. Both starts must compute the same name, one
    // to listen on it and the other to connect.
    const QString socket_name = instance_server_name(user_data_dir());
    if (!guard.acquire()) {
        if (remote_args.action != Action::None) {
            // A hand-over shows nothing: no display connection, platform plugin or fonts to load.
            QCoreApplication app(argc, argv);
            return remote::report_hand_over(
                remote_args, send_to_running_instance(socket_name, remote::hand_over_request(remote_args),
                                                      remote::HAND_OVER_REPLY_TIMEOUT_MS));
        }
        // A message box needs a full QApplication, unlike the hand-over above.
        QApplication app(argc, argv);
        QApplication::setApplicationName(APP_TITLE);
        install_qt_translations(app);
        // The message stays as it was; the running window comes to the front as well.
        send_to_running_instance(socket_name, {"raise", ""}, RAISE_TIMEOUT_MS);
        prompter.info(nullptr, ALREADY_RUNNING_MESSAGE);
        return 0;
    }
    // Reached only with the guard acquired, which means that no instance is running that could be
    // stopped.
    if (remote_args.action == Action::Stop) {
        return refuse_on_command_line("Tovane Browser не запущен: останавливать нечего.");
    }

    // Folders come first because the log file is opened in one of them. Logging follows, since
    // both the exception hook and the migration take the logger, and the migration runs before the
    // remembered account is looked up.
    ensure_directories();
    const AppConfig config = get_config();
    Logger& logger = configure_logging(get_app_version(), config.environment == "development");
    install_exception_logging(logger);
    run_legacy_migration(logger);

    // Must exist before any widget, including the sign-in dialog.
    GuardedApplication app(argc, argv);
    give_identity(app);

    accounts::RemoteAccountStore client = accounts::create_account_service();
    std::optional<accounts::Account> account;
    std::optional<accounts::AuthError> last_error;
    try {
        // An empty result leads to the dialog without a message; an AuthError leads to the same
        // dialog with its reason.
        account = accounts::restore_remembered_account(client);
    } catch (const accounts::AuthError& error) {
        // The service could not judge the stored session; the dialog says why.
        last_error = error;
    }
    std::unique_ptr<profiles::ProfileStore> store;
    // A hook can stand in for the dialog; it must likewise return nullopt to end the program with
    // code 0.
    const auto& sign_in = hooks.sign_in ? hooks.sign_in : sign_in_with_dialog;
    // Runs until an account is open or the user gives up. If a restored account fails to activate,
    // the catch block empties `account`, so the next pass opens the dialog with that error; a
    // fresh sign-in that fails goes round the same way.
    while (true) {
        if (!account) {
            account = sign_in(client, last_error);
            if (!account) {
                return 0;
            }
        }
        try {
            client.activate_account(account->id);
            store = profiles::open_store(user_data_dir(), client.storage_account_id(*account));
            break;
        } catch (const accounts::AuthError& error) {
            // Only AuthError leads back to the dialog. Other exceptions, for instance from opening
            // the store, leave the loop and end the start in run_entry.
            logger.warning("account_open_failed code=%s", error.code());
            // Forgotten here so that the next start does not begin with the account that just
            // failed. The save after the loop records whichever account did open.
            accounts::clear_remembered_account();
            account.reset();
            last_error = error;
        }
    }
    try {
        accounts::save_remembered_account(*account);
    } catch (const std::exception&) {
        // The account is open either way; a missing file only means the dialog at the next start.
        logger.log_failure(LogLevel::Warning, std::current_exception(), "remembered_account_not_saved");
    }

    // The window takes over the store but only points to the client. The client is declared
    // earlier and so is destroyed after the window; keep that order.
    MainWindow window(*account, &client, std::move(store), MainWindowServices{.prompter = hooks.prompter});
    static const profiles::QtIconRenderer desktop_icon_renderer;
    RemoteControl remote_control(window, user_data_dir(), remote_args.api_port, desktop_icon_renderer);
    // Requests from other starts are accepted only from here on, once there is a window to act on.
    remote_control.listen_for_instances(socket_name);
    window.show();
    if (remote_args.action == Action::Start) {
        start_requested_profile(window, remote_control.commands(), remote_args.profile);
    }
    if (hooks.main_window_shown) {
        hooks.main_window_shown(window);
    }
    // Window, remote control and client are locals of this function, so they live exactly as long
    // as the event loop needs them.
    return QApplication::exec();
}

int run_entry(int& argc, char** argv, const StartupHooks& hooks) {
    try {
        // Read first in both modes: a damaged VERSION.txt stops either before anything starts.
        get_app_version();
        std::vector<std::string> args = platform::program_arguments(argc, argv);
        // The flag may stand anywhere among the arguments. It is removed before the rest is passed
        // on: "--proxy-agent x" reaches the agent as "x".
        if (const auto flag = std::find(args.begin(), args.end(), "--proxy-agent"); flag != args.end()) {
            args.erase(flag);
            return proxy::run_proxy_agent(args);
        }
        return run_desktop(argc, argv, hooks);
    } catch (...) {
        report_unhandled_exception(std::current_exception());
        return 1;
    }
}

}  // namespace bexlor::app
