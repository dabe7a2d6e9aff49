// The one window of an open account: toolbar, sidebar with folders and the account, and the
// profiles, proxies and settings pages.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include <QIcon>
#include <QMainWindow>
#include <QPointer>

#include "accounts/auth.h"
#include "app/profile_launch_requests.h"
#include "app/profile_session.h"
#include "profiles/profile_book.h"
#include "profiles/list_file.h"

class QAction;
class QCloseEvent;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QStackedWidget;
class QTableWidget;
class QTimer;
class QToolBar;
class QResizeEvent;
class QWidget;

namespace bexlor::accounts {
class RemoteAccountStore;
}
namespace bexlor::profiles {
class IconRenderer;
class Profile;
class ProfileBook;
class Proxy;
class ProfileStore;
}
namespace bexlor::launch {
struct ProxyTestResult;
}
namespace bexlor::updates {
struct UpdateManifest;
class UpdateController;
class UpdateDialog;
}
namespace bexlor::winshell {
class TaskbarProxyWindow;
}

namespace bexlor::app {

class BackgroundJobs;
class Prompter;

using profiles::Record;
using profiles::RecordList;

/// The folder filter that shows every profile. No folder id can equal it, and it is never saved.
inline constexpr const char* ALL_PROFILES_FOLDER = "<all>";
inline constexpr int RUN_STATE_INTERVAL_MS = 900;
/// The longest a started profile's row waits for the browser's window before it shows ⏹.
inline constexpr std::chrono::milliseconds STARTED_SETTLE{1000};

/// Shows the profile dialog for a new (`profile` absent) or an edited profile; its result
/// when accepted.
using ProfileDialogRunner = std::function<std::optional<Record>(
    QWidget* parent, const std::optional<Record>& profile, const RecordList& folders, const RecordList& proxies)>;
std::optional<Record> run_profile_dialog(QWidget* parent, const std::filesystem::path& account_dir,
                                         const std::optional<Record>& profile, const RecordList& folders,
                                         const RecordList& proxies);

/// What the window asks of the outside world; tests replace them.
struct MainWindowServices {
    Prompter* prompter = nullptr;                        // message boxes when null
    const profiles::IconRenderer* icon_renderer = nullptr;  // the Qt painter when null
    ProfileLauncher launcher = {};                       // the installed browser when empty
    ProfileDialogRunner profile_dialog = {};             // the profile dialog when empty
    std::filesystem::path update_program_dir = {};       // the program's own folder when empty
};

class MainWindow : public QMainWindow, public ProfileLaunchRequests {
    Q_OBJECT

public:
    /// `store` is the signed-in account's, prepared (claimed and with its directories).
    MainWindow(accounts::Account account, accounts::RemoteAccountStore* client,
               std::unique_ptr<profiles::ProfileStore> store, MainWindowServices services = {});
    ~MainWindow() override;

    void migrate_legacy_data();
    void set_section(const QString& name);
    /// Shows `card` on the settings page, below those already there.
    void add_settings_card(QWidget* card);
    void refresh_all();
    void refresh_folder_list();
    void refresh_move_combo();
    void refresh_profiles_table();
    void refresh_proxy_table();
    /// Polls every session; drops those whose browser has ended.
    void refresh_runtime_state();

    std::vector<const Record*> visible_profiles();
    std::optional<Record> proxy_for_profile(const profiles::Profile& profile) const;
    const Record* folder_by_id(const std::string& id) const;
    const Record* get_profile(const std::string& id) const;
    bool is_running(const std::string& id);

    void set_profile_selected(const std::string& id, bool checked);
    void toggle_select_all(bool checked);

    profiles::ProfileBook& book() { return *book_; }
    profiles::ProfileStore& store();

    void warn(const QString& text);
    void info(const QString& text);

    // Profile actions.
    void open_selected_profiles();
    void close_selected_profiles();
    void move_selected_profiles();
    void create_profile();
    void edit_profile(const std::string& id);
    void delete_profile(const std::string& id);
    /// Starts a profile in the background; a failure is shown as a warning.
    void open_profile(const std::string& id);
    /// Stops a running profile in the background; a profile without a session is fine.
    void close_profile(const std::string& id);
    void focus_profile(const std::string& id);
    void restart_profile(const std::string& id);
    void test_proxy(const std::string& id);

    // Starting, stopping and checking in the background (main_window_launch.cpp). A profile is
    // busy from the request until its result is back; a busy profile takes no other request.
    void request_start(const std::string& profile_id, StartOptions options, LaunchDone done) override;
    void request_stop(const std::string& profile_id, LaunchDone done) override;
    enum class RowActivity { None, Starting, Stopping, Checking };
    RowActivity row_activity(const std::string& id) const;
    /// What the row shows: a started profile still reads as starting until its browser's window
    /// is up or STARTED_SETTLE has passed, so a second click of a double-click finds no ⏹.
    RowActivity shown_activity(const std::string& id) const;
    bool proxy_check_running(const std::string& proxy_id) const { return checking_proxies_.count(proxy_id) != 0; }
    /// No start, stop or check is under way.
    bool background_idle() const;

    // The proxies page, the folders of the sidebar, and changing the account
    // (main_window_proxies.cpp, main_window_folders.cpp, main_window_accounts.cpp).
    void add_proxy();
    void edit_proxy(const std::string& id);
    void check_stored_proxy(const std::string& id);
    void delete_proxy(const std::string& id);
    void create_folder();
    void rename_folder();
    void delete_folder();
    void switch_account();
    void logout_account();

    // What the window shows and runs, for the program around it and for tests.
    const accounts::Account& signed_in_account() const { return account; }
    /// The folder whose profiles the table shows; ALL_PROFILES_FOLDER for every profile.
    const std::string& current_folder() const { return current_folder_id; }
    /// Whether the profile has a browser session (running, or ended and not yet polled).
    bool has_session(const std::string& id) const { return processes.count(id) != 0; }
    std::size_t session_count() const { return processes.size(); }
    /// The DevTools channel of the profile's running browser; null without one.
    std::shared_ptr<launch::DevToolsChannel> devtools_channel(const std::string& id) const {
        const ProfileSession* session = session_of(id);
        return session != nullptr ? session->devtools() : nullptr;
    }
    /// Takes over a browser session started elsewhere as the profile's.
    void adopt_session(const std::string& id, std::unique_ptr<ProfileSession> session);
    /// True once a close has stopped every profile and saved the lists.
    bool shutdown_done() const { return shutdown_complete; }
    /// While the account is being switched or signed out, requests from outside wait.
    bool switching_account() const { return account_switching; }
    /// Holds requests from outside as a switch of accounts does.
    void hold_for_account_switch(bool held) { account_switching = held; }
    /// Tells `saved` the id of a profile after it was created or edited, `deleted` after it was
    /// deleted, `loaded` after an account's profiles were loaded; empty functions tell nobody.
    void set_profile_listeners(std::function<void(const std::string&)> saved,
                               std::function<void(const std::string&)> deleted, std::function<void()> loaded);
    updates::UpdateController& update_checks() { return *update_controller; }
    /// The most recent update dialog while it exists.
    updates::UpdateDialog* current_update_dialog() const;
    bool installing_update() const { return update_installing; }
    /// From here on the installer runs: a close stops the profiles without asking.
    void mark_update_installing() { update_installing = true; }

    // Updates: what the window does with the controller's signals (main_window_updates.cpp).
    void attach_update_controller();
    void schedule_automatic_update_check();
    void check_for_updates(bool manual);
    void show_update_offer(const updates::UpdateManifest& manifest);
    void show_update_already_current(bool manual);
    void show_update_error(const QString& code, const QString& message, bool show_to_user);
    void show_update_progress(qint64 done, qint64 total, double speed);
    void show_update_ready(const updates::UpdateManifest& manifest, const QString& installer_path);
    void show_update_cancelled();
    void install_update(const updates::UpdateManifest& manifest, const QString& installer_path);

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // State shared by every action of the window.
    accounts::Account account;
    accounts::RemoteAccountStore* account_store = nullptr;
    /// Shared only with the window lookups of the run-state poll, which may outlive an entry.
    std::map<std::string, std::shared_ptr<ProfileSession>> processes;
    /// The taskbar button of each running profile; Windows only.
    std::map<std::string, QPointer<winshell::TaskbarProxyWindow>> taskbar_proxies;
    std::string current_folder_id = ALL_PROFILES_FOLDER;
    bool update_installing = false;
    bool shutdown_complete = false;
    /// Set while the account is being switched or signed out: requests from outside wait for it.
    bool account_switching = false;
    /// Told the id of a profile after it was created or edited, and after it was deleted.
    std::function<void(const std::string&)> profile_saved;
    std::function<void(const std::string&)> profile_deleted;
    /// Told when an account's profiles have been loaded in place of another's.
    std::function<void()> profiles_loaded;
    QTimer* timer = nullptr;

    // Widgets the actions refer to.
    QListWidget* folder_list = nullptr;
    QLabel* account_label = nullptr;
    QStackedWidget* stack = nullptr;
    QWidget* profiles_page = nullptr;
    QWidget* proxies_page = nullptr;
    QWidget* settings_page = nullptr;
    QCheckBox* select_all = nullptr;
    QComboBox* move_combo = nullptr;
    QLineEdit* search_edit = nullptr;
    QLabel* stats_badge = nullptr;
    QTableWidget* profile_table = nullptr;
    QTableWidget* proxy_table = nullptr;
    /// Shown in place of an empty table.
    QLabel* profiles_hint_ = nullptr;
    QLabel* proxies_hint_ = nullptr;
    void show_profiles_hint(bool shown);

    // Controls whose actions belong to the profile, proxy, folder, account and update handlers.
    QAction* new_profile_action = nullptr;
    QAction* start_selected_action = nullptr;
    QAction* stop_selected_action = nullptr;
    QPushButton* create_folder_button = nullptr;
    QPushButton* rename_folder_button = nullptr;
    QPushButton* delete_folder_button = nullptr;
    QPushButton* switch_account_button = nullptr;
    QPushButton* logout_button = nullptr;
    QPushButton* move_button = nullptr;
    QPushButton* add_proxy_button = nullptr;
    QPushButton* check_updates_button = nullptr;

    /// Profile row controls, in column 5 order; each carries the row's profile id.
    struct ProfileRowButtons {
        QPushButton* open_or_close = nullptr;
        QPushButton* test_proxy = nullptr;
        QPushButton* focus = nullptr;
        QPushButton* restart = nullptr;
        QPushButton* edit = nullptr;
        QPushButton* remove = nullptr;
    };
    /// Proxy row controls, in column 5 order.
    struct ProxyRowButtons {
        QPushButton* check = nullptr;
        QPushButton* edit = nullptr;
        QPushButton* remove = nullptr;
    };

    updates::UpdateController* update_controller = nullptr;
    QPointer<updates::UpdateDialog> update_dialog;
    /// Where the update helper and the application are.
    std::filesystem::path update_program_dir;

    /// Shows what `action` throws as a warning: the actions run from Qt's event loop.
    void run_guarded(const std::function<void()>& action);

    // Background work (main_window_launch.cpp).
    struct StartResult;
    void finish_start(const std::string& id, const std::stop_source& cancel,
                      const std::shared_ptr<StartResult>& result, LaunchOutcome outcome, const LaunchDone& done);
    void stop_in_background(const std::string& id, std::shared_ptr<ProfileSession> session, LaunchDone done);
    /// What an ended profile still holds (its agent, the rest of its process tree) is let go on
    /// a worker: the poll that noticed the end must not wait for a process.
    void release_in_background(const std::string& id, std::shared_ptr<ProfileSession> session);
    /// Cancels every start and proxy check still running: a start's browser is stopped as soon
    /// as it is up, a check ends at once and its result is dropped.
    void cancel_background_work();
    /// Runs a proxy test of `config` keyed by `root` on a worker; while it runs `id` is in
    /// `running`. `done` gets the result on this thread, unless the check was cancelled or the
    /// account changed meanwhile. `refresh` redraws what shows the check under way.
    void check_in_background(std::map<std::string, std::stop_source>& running, const std::string& id,
                             const Record& config, std::filesystem::path root, bool remove_folder,
                             std::function<void()> refresh,
                             std::function<void(const launch::ProxyTestResult&)> done);
    /// After each background result: a close that waited for the work goes on.
    void job_finished();
    std::unique_ptr<BackgroundJobs> jobs_;
    std::map<std::string, std::stop_source> starting_;  // profile id -> its cancel
    std::set<std::string> stopping_;
    /// When each running profile's browser came up: one that ends with an error soon after
    /// did not really start, and the person is told.
    std::map<std::string, std::chrono::steady_clock::time_point> started_at_;
    /// Started profiles whose row still shows the start (see shown_activity).
    std::set<std::string> settling_;
    void settle(const std::string& id);
    /// One click, one action: false for a click on a row's action that follows the row's last
    /// one within a double-click, or lands while the row is busy.
    bool take_row_click(const std::string& id);
    std::map<std::string, std::chrono::steady_clock::time_point> row_clicked_at_;
    std::map<std::string, std::stop_source> checking_profiles_;  // profile id -> its cancel
    std::map<std::string, std::stop_source> checking_proxies_;   // proxy id -> its cancel
    bool close_when_idle_ = false;
    /// Bulk starts still asking for their starts, a slice per event.
    int bulk_asks_ = 0;
    struct BulkStart;
    void ask_bulk_slice(const std::shared_ptr<BulkStart>& bulk);
    void bulk_start_reported(BulkStart& bulk);
    /// Changes with the account, so a result for the previous account's lists is dropped.
    std::uint64_t account_generation_ = 0;
    /// The taskbar step after a launch; false when it failed and the profile was stopped.
    bool attach_taskbar_window(const std::string& id, bool silent);
    void refresh_taskbar_window(const std::string& id);
    void dispose_taskbar_window(const std::string& id);
    void dispose_all_taskbar_windows();

    // Proxies, folders and accounts.
    struct AccountData {
        accounts::Account account;
        std::unique_ptr<profiles::ProfileBook> book;
    };
    void connect_folder_actions();
    void connect_account_actions();
    void connect_proxy_actions();
    void connect_proxy_row(const ProxyRowButtons& buttons);
    const Record* current_folder_record();
    std::vector<std::string> running_profile_ids();
    void stop_all_sessions();
    AccountData open_account_data(const accounts::Account& next);
    void show_account(AccountData data);

    /// Opens within the screen's available geometry: the preferred size where it fits, else maximized.
    void fit_to_screen();
    void build_ui();
    /// The bulk actions say "выбранные" only where the toolbar has room for every action.
    void fit_toolbar();
    QToolBar* toolbar_ = nullptr;
    QWidget* build_sidebar();
    QWidget* build_profiles_page();
    QWidget* build_proxies_page();
    QWidget* build_settings_page();
    void folder_changed(QListWidgetItem* item);
    void update_stats_badge();
    QWidget* make_profile_buttons(const profiles::Profile& profile, bool running, RowActivity activity,
                                  ProfileRowButtons& buttons);
    // "↗" is enabled only while a window is known to bring; the run-state poll looks again.
    ProfileSession* session_of(const std::string& id) const;
    void update_focus_button(QPushButton* focus, const std::string& id, bool usable);
    void refresh_focus_buttons();
    /// Asks on a worker which running profiles have a window to bring.
    void look_for_windows();
    std::map<std::string, QPointer<QPushButton>> focus_buttons_;
    std::map<std::string, bool> windows_known_;  // the last lookup's answer per profile
    bool looking_for_windows_ = false;
    bool look_again_ = false;  // a start came up while a lookup was under way
    QWidget* make_proxy_buttons(const profiles::Proxy& proxy, ProxyRowButtons& buttons);
    QWidget* make_select_cell(const profiles::Profile& profile);
    /// The profile of the table's current row; empty when none is current.
    std::string current_row_profile() const;
    /// Tab goes from the table to the current row's buttons, in their order.
    void chain_row_buttons();
    std::vector<QPointer<QPushButton>> chained_buttons_;

    QIcon profile_icon(const std::filesystem::path& path);
    /// `open_elsewhere`: a browser this window did not start runs on the profile's folder.
    static QString profile_status(const profiles::Profile& profile, const std::optional<Record>& proxy, bool running,
                                  RowActivity activity, bool open_elsewhere);
    /// The status and buttons of one profile's row, and the statistics badge.
    void refresh_profile_row(const std::string& id);
    /// Failed background saves are shown over the window.
    void watch_saves();
    void build_row_widgets();

    /// One row of the profiles table as last built.
    struct TableRow {
        std::string profile_id;
        bool running = false;
        RowActivity activity = RowActivity::None;
        bool built = false;  // tick box and buttons made
    };
    static constexpr int ROWS_BUILT_WITHOUT_VIEW = 40;
    static constexpr int ROW_WIDGET_MARGIN = 10;
    std::vector<TableRow> table_rows_;

    Prompter& prompter_;
    const profiles::IconRenderer& icon_renderer_;
    ProfileLauncher launcher_;
    ProfileDialogRunner profile_dialog_;
    std::unique_ptr<profiles::ProfileBook> book_;
    /// Decoded profile icons by file, with the modification time they were read at.
    std::map<std::string, std::pair<std::filesystem::file_time_type, QIcon>> icon_cache_;
};

}  // namespace bexlor::app
