// What the main window does with the update controller and the update dialog.
#include <QCoreApplication>
#include <QTimer>

#include "core/app_logging.h"
#include "core/app_paths.h"
#include "core/app_version.h"
#include "app/main_window.h"
#include "platform/os_support.h"
#include "platform/utf8_path.h"
#include "app/prompter.h"
#include "app/qt_text.h"
#include "build_settings.h"
#include "updates/update_ui.h"
#include "updates/updater.h"

namespace bexlor::app {

namespace {

const char* const UPDATE_TITLE = "Обновление Tovane";
constexpr int AUTOMATIC_CHECK_DELAY_MS = 1500;
// Only an installed Windows build updates itself; a development tree has nothing to replace.
constexpr bool CHECKS_AUTOMATICALLY = build::PACKAGED && os::CURRENT == os::Family::Windows;

// Picks the errors that belong to a running download, by prefix. Only these put the open dialog
// into its failed state; an error of the check itself leaves it as it is.
bool concerns_download(const QString& code) {
    return code.startsWith("UPDATE_DOWNLOAD_") || code.startsWith("UPDATE_SIZE_") || code.startsWith("UPDATE_HASH_");
}

}  // namespace

updates::UpdateDialog* MainWindow::current_update_dialog() const { return update_dialog; }

// Must run before any check or offer, as check_for_updates and show_update_offer use the
// controller without a null test. The window is the controller's parent and deletes it.
void MainWindow::attach_update_controller() {
    // A directory set earlier is kept. install_update later hands it to the helper.
    if (update_program_dir.empty()) update_program_dir = program_dir();
    update_controller = new updates::UpdateController(get_app_version(), this);
    connect(update_controller, &updates::UpdateController::update_available, this, &MainWindow::show_update_offer);
    connect(update_controller, &updates::UpdateController::already_current, this,
            &MainWindow::show_update_already_current);
    connect(update_controller, &updates::UpdateController::operation_error, this, &MainWindow::show_update_error);
    connect(update_controller, &updates::UpdateController::download_progress, this,
            &MainWindow::show_update_progress);
    connect(update_controller, &updates::UpdateController::download_ready, this, &MainWindow::show_update_ready);
    connect(update_controller, &updates::UpdateController::download_cancelled, this,
            &MainWindow::show_update_cancelled);
}

void MainWindow::schedule_automatic_update_check() {
    if (CHECKS_AUTOMATICALLY) {
        // The window is the timer's context object, so the check doesn't fire if the window is
        // destroyed within the 1.5 seconds.
        QTimer::singleShot(AUTOMATIC_CHECK_DELAY_MS, this, [this] { check_for_updates(false); });
    }
}

void MainWindow::check_for_updates(bool manual) {
    // check() runs in both cases; only its refusal is treated differently. A user who asked is
    // told that a check is already running, an automatic one gives up quietly.
    if (!update_controller->check(manual) && manual) {
        prompter_.info(this, "Проверка обновлений уже выполняется.", UPDATE_TITLE);
    }
}

void MainWindow::show_update_offer(const updates::UpdateManifest& manifest) {
    // A repeated offer of the version already on screen brings that dialog forward, which keeps
    // its download progress. A hidden dialog or another version gets a new one.
    if (update_dialog != nullptr && update_dialog->isVisible() && update_dialog->manifest.version == manifest.version) {
        update_dialog->raise();
        update_dialog->activateWindow();
        return;
    }
    auto* dialog = new updates::UpdateDialog(get_app_version(), manifest, this);
    // Download and cancel go straight to the controller, whose signals come back through the
    // show_update_ methods below. Install goes to the window, because the program has to close for
    // it.
    connect(dialog, &updates::UpdateDialog::download_requested, update_controller,
            &updates::UpdateController::download);
    connect(dialog, &updates::UpdateDialog::cancel_requested, update_controller,
            &updates::UpdateController::cancel_download);
    connect(dialog, &updates::UpdateDialog::install_requested, this, &MainWindow::install_update);
    // From here on progress, ready, cancelled and failed states go to this dialog.
    update_dialog = dialog;
    dialog->show();
}

void MainWindow::show_update_already_current(bool manual) {
    // An automatic check that finds nothing new stays silent.
    if (manual) {
        prompter_.info(this, qstr(updates::error_message(updates::UpdateErrorCode::AlreadyCurrent)), UPDATE_TITLE);
    }
}

void MainWindow::show_update_error(const QString& code, const QString& message, bool show_to_user) {
    // The dialog and the message box are independent: a download error with show_to_user false
    // still shows in the dialog.
    if (concerns_download(code) && update_dialog != nullptr) {
        update_dialog->set_failed(message);
    }
    if (show_to_user) {
        prompter_.warn(this, message, UPDATE_TITLE);
    }
}

void MainWindow::show_update_progress(qint64 done, qint64 total, double speed) {
    if (update_dialog != nullptr) {
        update_dialog->set_progress(done, total, speed);
    }
}

void MainWindow::show_update_ready(const updates::UpdateManifest& manifest, const QString& installer_path) {
    // An installer is offered only by the dialog of its own version. If the dialog shows 2.1 and
    // the download of 2.0 ends, the signal is dropped.
    if (update_dialog != nullptr && update_dialog->manifest.version == manifest.version) {
        update_dialog->set_ready(installer_path);
    }
}

void MainWindow::show_update_cancelled() {
    if (update_dialog != nullptr) {
        update_dialog->set_cancelled();
    }
}

void MainWindow::install_update(const updates::UpdateManifest& manifest, const QString& installer_path) {
    try {
        // The helper gets this process's id along with the installer and the program directory. If
        // it can't be started, the window stays open and the user can go on working.
        updates::launch_updater_helper(platform::path_from_utf8(utf8(installer_path)), manifest,
                                       static_cast<long>(QCoreApplication::applicationPid()), updates_dir(),
                                       update_program_dir);
    } catch (const updates::UpdateError& error) {
        // The log gets the code and the detail; the user sees only the message.
        get_logger("bexlor").warning("update_install_failed code=%s detail=%s", error.code_name(), error.detail());
        const QString message = qstr(error.what());
        if (update_dialog != nullptr) {
            update_dialog->set_failed(message);
        }
        prompter_.warn(this, message, UPDATE_TITLE);
        return;
    }
    get_logger("bexlor").info("update_helper_started version=%s", manifest.version);
    // Set before close(), which delivers the close event at once: whatever runs there can already
    // see that an update is the reason.
    update_installing = true;
    close();
}

}  // namespace bexlor::app
