// The entry point of Bexlor: the proxy agent mode or the desktop application and its start-up.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "accounts/auth.h"

namespace bexlor::accounts {
class RemoteAccountStore;
}

namespace bexlor::app {

class Logger;
class MainWindow;
class Prompter;

/// Points where a test that runs the start-up as a real process takes over from the user.
struct StartupHooks {
    /// Message boxes; modal QMessageBox dialogs when null.
    Prompter* prompter = nullptr;
    /// Runs the sign-in dialog with the error of the previous attempt; nothing when the user gave
    /// up. The modal AuthDialog when empty.
    std::function<std::optional<accounts::Account>(accounts::RemoteAccountStore&,
                                                   const std::optional<accounts::AuthError>&)>
        sign_in;
    /// Called once the main window is shown, before the event loop runs.
    std::function<void(MainWindow&)> main_window_shown;
};

/// Sets up the log outputs of the desktop application; returns the logger "bexlor".
Logger& configure_logging(const std::string& version, bool debug);

/// The desktop application, from the single-instance guard to the end of the event loop.
int run_desktop(int& argc, char** argv, const StartupHooks& hooks = {});

/// Reads the version, then runs the proxy agent when `--proxy-agent` is among the arguments,
/// else the desktop application. Failures nothing else caught are logged and give status 1.
int run_entry(int& argc, char** argv, const StartupHooks& hooks = {});

}  // namespace bexlor::app
