// The profile actions of the main window: creating, editing and deleting profiles, focusing
// their browsers, the bulk stop and move, the run-state poll and closing the window. Starting,
// stopping and checking are in main_window_launch.cpp.
#include "app/main_window.h"

#include <chrono>
#include <exception>
#include <filesystem>

#include <QCloseEvent>
#include <QComboBox>
#include <QTimer>

#include "app/background_jobs.h"
#include "launch/check_leftovers.h"
#include "core/app_logging.h"
#include "launch/launch_points.h"
#include "platform/os_support.h"
#include "app/prompter.h"
#include "app/qt_text.h"
#include "profiles/json_text.h"
#include "profiles/profile_dialog.h"
#include "profiles/profile_book.h"
#include "profiles/records.h"
#include "profiles/profile_identity.h"
#include "profiles/storage.h"

namespace bexlor::app {

namespace {

// Limit given to the one attach that focus_profile makes between its two attempts to raise the
// window.
constexpr std::chrono::milliseconds FOCUS_ATTACH_TIMEOUT{2000};
// A poll of one session that takes longer than this is logged: the poll is meant to be cheap.
constexpr std::chrono::milliseconds SLOW_POLL{200};
// A browser that fails this soon after its start never opened for the person.
constexpr std::chrono::seconds EARLY_EXIT{10};

Logger& window_log() { return get_logger("bexlor"); }

QString message_of(const std::exception& failure) { return qstr(failure.what()); }

}  // namespace

// Returns nullopt unless the dialog is accepted, so a cancelled edit is never taken for an empty
// record. exec runs a nested event loop: timers and other handlers can run before this returns, so
// a caller must not rely on record pointers it took earlier.
std::optional<Record> run_profile_dialog(QWidget* parent, const std::filesystem::path& account_dir,
                                         const std::optional<Record>& profile, const RecordList& folders,
                                         const RecordList& proxies) {
    profiles::ProfileDialog dialog(parent, account_dir, profile, folders, proxies);
    if (dialog.exec() != QDialog::Accepted) {
        return std::nullopt;
    }
    return dialog.result_data();
}

// Works on a copy of the selected ids. Selected profiles that are not running are skipped
// silently; only an empty selection brings a warning.
void MainWindow::close_selected_profiles() {
    const std::vector<std::string> ids = book_->selected_ids();
    if (ids.empty()) {
        warn("Сначала выберите профили галочками.");
        return;
    }
    for (const std::string& id : ids) {
        if (is_running(id)) {
            close_profile(id);  // its row shows the stop
        }
    }
}

void MainWindow::move_selected_profiles() {
    if (book_->selected_count() == 0) {
        warn("Сначала выберите профили галочками.");
        return;
    }
    // The target folder is the combo's item data, not its visible label.
    book_->move_selected(utf8(move_combo->currentData().toString()));
    refresh_all();
}

// The book assigns the id, which is then passed to the callback. Only an icon failure is handled
// here; another exception goes on to the caller, and neither the callback nor the refresh runs.
void MainWindow::create_profile() {
    const std::optional<Record> result = profile_dialog_(this, std::nullopt, book_->folders(), book_->proxies());
    if (!result) {
        return;
    }
    std::string id;
    try {
        id = book_->create_profile(*result);
    } catch (const profiles::ProfileIconError& failure) {
        warn("Не удалось создать иконку профиля:\n" + message_of(failure));
        return;
    }
    if (profile_saved) profile_saved(id);
    refresh_all();
}

// Does nothing for a profile that is unknown, running or busy with another activity. The dialog
// edits a copy, so cancelling leaves the stored record as it was.
void MainWindow::edit_profile(const std::string& id) {
    const Record* stored = get_profile(id);
    if (stored == nullptr || is_running(id) || row_activity(id) != RowActivity::None) {
        return;
    }
    // Copied before the dialog, because the rename check further down needs the old name after the
    // book has replaced it.
    const std::string old_name = profiles::Profile(*stored).name();
    Record editable = *stored;
    // The dialog gets the resolved proxy's config under "proxy", or null when that proxy has no
    // config. If nothing resolves, the field keeps its stored value.
    if (const std::optional<Record> proxy = proxy_for_profile(*stored)) {
        editable["proxy"] = proxy->contains("config") ? proxy->at("config") : Record(nullptr);
    }
    const std::optional<Record> result = profile_dialog_(this, editable, book_->folders(), book_->proxies());
    if (!result) {
        return;
    }
    // The dialog ran an event loop: the book looks the record up again.
    try {
        book_->edit_profile(id, *result);
    } catch (const profiles::ProfileIconError& failure) {
        warn("Не удалось обновить иконку профиля:\n" + message_of(failure));
        return;
    }
    // Compares the name as the book saved it, not as the dialog returned it. An edit that keeps
    // the name leaves the launch points alone.
    if (const Record* saved = get_profile(id); saved != nullptr && profiles::Profile(*saved).name() != old_name) {
        try {
            launch::launch_points::follow_profile_rename(profiles::Profile(*saved).name(), id);
        } catch (const std::exception&) {
            // The next start of the profile writes them under the new name and removes the old.
            window_log().exception("profile_shortcuts_not_renamed profile=%s", id);
        }
    }
    if (profile_saved) profile_saved(id);
    refresh_all();
}

// Order matters: the book deletes first, and a filesystem error there ends the method with agent
// folders and shortcuts untouched. Only after that succeeds are the leftovers outside the book
// removed.
void MainWindow::delete_profile(const std::string& id) {
    const Record* profile = get_profile(id);
    if (profile == nullptr || is_running(id) || row_activity(id) != RowActivity::None) {
        return;
    }
    const QString text = "Удалить профиль «" + qstr(profiles::Profile(*profile).name()) +
                         "»?\n\nБудут удалены куки, авторизации, история и все данные профиля.";
    if (!prompter_.ask(this, Prompter::Icon::Warning, "Подтвердите удаление", text)) {
        return;
    }
    try {
        book_->delete_profile(id);
    } catch (const std::filesystem::filesystem_error& failure) {
        warn("Не удалось удалить данные:\n" + message_of(failure));
        return;
    }
    // Its agent's log names its upstream: nothing of a deleted profile stays.
    launch::remove_agent_folders(store().account_dir() / "profiles" / id);
    // The profile is already gone here, so a shortcut failure is logged and shown but does not
    // stop the callback or the refresh.
    try {
        launch::launch_points::remove_profile_shortcuts(id);
    } catch (const std::exception& failure) {
        window_log().exception("profile_shortcuts_not_removed profile=%s", id);
        warn("Профиль удалён, но его ярлык удалить не удалось:\n" + message_of(failure));
    }
    if (profile_deleted) profile_deleted(id);
    refresh_all();
}

// Tries to focus, then attaches to the browser's window and tries once more. The warning appears
// only if both attempts fail; an entry with no session is ignored.
void MainWindow::focus_profile(const std::string& id) {
    const auto found = processes.find(id);
    if (found == processes.end() || !found->second) {
        return;
    }
    ProfileSession& session = *found->second;
    try {
        if (session.focus()) {
            return;
        }
        // The identity may be null; the second attempt is then made without an attach.
        if (launch::BrowserWindowIdentity* identity = session.window_identity()) {
            identity->attach(FOCUS_ATTACH_TIMEOUT);
        }
        if (!session.focus()) {
            warn("Окно браузера пока не найдено.");
        }
    } catch (const std::exception& failure) {
        warn("Не удалось открыть окно:\n" + message_of(failure));
    }
}

// Polls each session, clears all state of those that ended, and only then redraws rows and reports
// early exits, all in one message.
void MainWindow::refresh_runtime_state() {
    std::vector<std::string> ended;
    QStringList early_exits;
    // The ids are copied because the loop erases from processes, which would invalidate an
    // iterator over it. Each id is looked up again for the same reason, and one that has vanished
    // is skipped.
    std::vector<std::string> ids;
    for (const auto& entry : processes) {
        ids.push_back(entry.first);
    }
    for (const std::string& id : ids) {
        const auto found = processes.find(id);
        if (found == processes.end()) {
            continue;
        }
        const auto started = std::chrono::steady_clock::now();
        std::optional<int> status;
        try {
            // An entry without a session counts as ended with status 0, so it is cleaned up
            // without an early-exit message.
            status = found->second ? found->second->poll() : std::optional<int>(0);
        } catch (const std::exception&) {
            window_log().exception("profile_poll_failed profile=%s", id);
            // A failed poll also ends the session here. Being negative, -1 stays out of the
            // early-exit test below, so the person gets no message about a start that failed.
            status = -1;
        }
        const auto spent = std::chrono::steady_clock::now() - started;
        if (spent > SLOW_POLL) {
            window_log().warning("profile_poll_slow profile=%s ms=%s", id,
                                 std::chrono::duration_cast<std::chrono::milliseconds>(spent).count());
        }
        if (status) {
            const auto came_up = started_at_.find(id);
            // A status above 127 is a signal: killed from outside, not a start that failed.
            if (*status > 0 && *status < 128 && came_up != started_at_.end() &&
                std::chrono::steady_clock::now() - came_up->second < EARLY_EXIT) {
                window_log().warning("browser_exited_early profile=%s status=%s", id, *status);
                const Record* profile = get_profile(id);
                early_exits.append(QString("Браузер профиля «%1» закрылся сразу после запуска (код %2).")
                                       .arg(qstr(profile ? profiles::Profile(*profile).name() : id))
                                       .arg(*status));
            }
            started_at_.erase(id);
            settling_.erase(id);
            // The session is moved out before its entry is erased: after the erase, found is no
            // longer valid.
            release_in_background(id, std::move(found->second));
            processes.erase(found);
            dispose_taskbar_window(id);
            ended.push_back(id);
        } else {
            refresh_taskbar_window(id);
        }
    }
    for (const std::string& id : ended) {
        refresh_profile_row(id);
    }
    refresh_focus_buttons();
    look_for_windows();
    if (!early_exits.isEmpty()) {
        if (os::running_as_superuser()) {
            early_exits.append("Браузер не запускается от имени root: запустите Tovane Browser обычным пользователем.");
        }
        warn(early_exits.join("\n"));
    }
}

// Can run several times for one shutdown. The first pass asks and starts the stops; if work is
// pending the event is ignored, and a later close finishes once nothing is left. shutdown_complete
// then lets any further close through at once.
void MainWindow::closeEvent(QCloseEvent* event) {
    if (shutdown_complete) {
        event->accept();
        return;
    }
    if (close_when_idle_) {
        event->ignore();  // still waiting for the work below
        return;
    }
    std::vector<std::string> running;
    for (const profiles::Profile profile : book_->profiles()) {
        if (is_running(profile.id())) {
            running.push_back(profile.id());
        }
    }
    // While an update is installing the question is skipped, but the running profiles are still
    // stopped below.
    if (!running.empty() && !update_installing) {
        const QString text = QString("Открыто профилей: %1.\nОстановить их и закрыть приложение?").arg(running.size());
        if (!prompter_.ask(this, Prompter::Icon::Question, "Закрыть приложение", text)) {
            event->ignore();
            return;
        }
    }
    // Reached only once the close is agreed or needs no question, so a refused close cancels
    // nothing.
    cancel_background_work();
    for (const std::string& id : running) {
        close_profile(id);
    }
    if (jobs_->pending() != 0) {
        // Stops, cancelled starts and checks finish first, so no browser or agent outlives the
        // window; the window closes by itself once they have.
        close_when_idle_ = true;
        // A disabled window takes no clicks or keys, so the person cannot start new work during
        // the wait.
        setEnabled(false);
        event->ignore();
        return;
    }
    timer->stop();
    try {
        book_->save_all();
    } catch (const std::exception&) {
        // Every change was saved when it was made; the window still closes.
        window_log().exception("shutdown_save_failed");
    }
    dispose_all_taskbar_windows();
    shutdown_complete = true;
    event->accept();
}

// Keeps exceptions from leaving a Qt slot, which Qt does not support. Whatever derives from
// std::exception is logged and shown; other thrown types still pass through.
void MainWindow::run_guarded(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& failure) {
        window_log().exception("action_failed");
        warn(message_of(failure));
    }
}

}  // namespace bexlor::app
