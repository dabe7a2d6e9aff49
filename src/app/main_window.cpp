/*
 * Sets up the main window and fills its folder list and move combo from the profile book. The
 * constructor picks the services, normalizes the stored data, builds the widgets, then starts the
 * run-state timer and does the first refresh. Sessions of started profiles are owned by processes
 * under the profile id, and selecting a folder stores its id in current_folder_id before the
 * profiles table is redrawn.
 */
#include "app/main_window.h"

#include <algorithm>

#include <QComboBox>
#include <QGuiApplication>
#include <QScreen>
#include <QListWidget>
#include <QStackedWidget>
#include <QTimer>

#include "app/background_jobs.h"
#include "app/browser_profile_session.h"
#include "app/prompter.h"
#include "app/qt_text.h"
#include "core/app_version.h"
#include "launch/check_leftovers.h"
#include "profiles/icon_renderer_qt.h"
#include "profiles/profile_book.h"
#include "profiles/records.h"
#include "profiles/storage.h"

namespace bexlor::app {

namespace {

// The size the window opens with where the screen has room for it, and the least it keeps: a
// 1024×600 screen, less a panel, still shows every control.
constexpr QSize PREFERRED_SIZE(1450, 820);
constexpr QSize MINIMUM_SIZE(900, 520);
// What a window manager's frame and title bar take around the window, at most.
constexpr QSize FRAME_ALLOWANCE(16, 48);

// Built on first use and kept until the program ends, so the returned reference stays good for
// whoever holds it.
const profiles::IconRenderer& qt_icon_renderer() {
    static const profiles::QtIconRenderer renderer;
    return renderer;
}

}  // namespace

// A service left null or empty is replaced by the real one: message boxes, the Qt icon renderer,
// the native browser launcher and the profile dialog. Members are moved out of services one at a
// time, so update_program_dir can still be taken in the body.
MainWindow::MainWindow(accounts::Account signed_in, accounts::RemoteAccountStore* client,
                       std::unique_ptr<profiles::ProfileStore> opened_store, MainWindowServices services)
    : account(std::move(signed_in)),
      account_store(client),
      prompter_(services.prompter != nullptr ? *services.prompter : message_box_prompter()),
      icon_renderer_(services.icon_renderer != nullptr ? *services.icon_renderer : qt_icon_renderer()),
      launcher_(services.launcher ? std::move(services.launcher) : browser_launcher()),
      profile_dialog_(services.profile_dialog
                          ? std::move(services.profile_dialog)
                          : ProfileDialogRunner([this](QWidget* parent, const std::optional<Record>& profile,
                                                       const RecordList& folders, const RecordList& proxies) {
                                // The account folder is asked for when a dialog opens, not when
                                // this lambda is made, because book_ is initialized only after it.
                                return run_profile_dialog(parent, this->store().account_dir(), profile, folders,
                                                          proxies);
                            })),
      book_(std::make_unique<profiles::ProfileBook>(std::move(opened_store), icon_renderer_)) {
    update_program_dir = std::move(services.update_program_dir);
    jobs_ = std::make_unique<BackgroundJobs>();
    // Comes before migrate_legacy_data(), so a write that fails as early as normalize() already
    // has its handler.
    watch_saves();

    // Done before the first refresh, so the lists are shown in their normalized form.
    migrate_legacy_data();

    setWindowTitle(qstr("Tovane Browser " + get_app_version()));
    setMinimumSize(MINIMUM_SIZE);
    fit_to_screen();
    build_ui();
    attach_update_controller();

    timer = new QTimer(this);
    timer->setObjectName("runStateTimer");
    timer->setInterval(RUN_STATE_INTERVAL_MS);
    connect(timer, &QTimer::timeout, this, &MainWindow::refresh_runtime_state);
    timer->start();

    // Fills the lists, so it has to follow build_ui().
    refresh_all();
    schedule_automatic_update_check();
}

MainWindow::~MainWindow() {
    // Starts still running stop their browser once it is up, checks end; the jobs end before
    // the lists and the launcher they use go away.
    cancel_background_work();
    // Destroying the jobs blocks until their worker threads are done and drops results not yet
    // delivered, so no done handler reaches a window that is being taken apart.
    jobs_.reset();
}

profiles::ProfileStore& MainWindow::store() { return book_->store(); }

void MainWindow::fit_to_screen() {
    const QScreen* shown_on = screen() != nullptr ? screen() : QGuiApplication::primaryScreen();
    if (shown_on == nullptr) {
        resize(PREFERRED_SIZE);
        return;
    }
    const QRect available = shown_on->availableGeometry();
    // What is left for the contents once the frame is taken off. 1920×1040 free gives 1904×992,
    // enough for the preferred 1450×820. 1024×560 gives 1008×512, which takes the branch for small
    // screens, where the minimum raises the height to 520.
    const QSize room = available.size() - FRAME_ALLOWANCE;
    if (room.width() >= PREFERRED_SIZE.width() && room.height() >= PREFERRED_SIZE.height()) {
        resize(PREFERRED_SIZE);
        // Centred by the window's contents, without the frame: a free area of 1920×1040 at the
        // origin has its centre at 959,519, so the window goes to 234,109.
        move(available.center() - QPoint(PREFERRED_SIZE.width() / 2, PREFERRED_SIZE.height() / 2));
        return;
    }
    // A small screen: the whole of it, within what its panels leave free.
    resize(room.expandedTo(MINIMUM_SIZE));
    // This corner and the size above are what the window has to go back to when it is no longer
    // maximized.
    move(available.topLeft());
    setWindowState(windowState() | Qt::WindowMaximized);
}

void MainWindow::watch_saves() {
    // The lists are written off this thread; a write that fails is told as a failed save always was.
    book_->set_save_failure_handler([this](const std::string& message) {
        // The text is copied into the queued call, as the message reference need not outlive the
        // handler. The box then opens on the window's thread.
        QMetaObject::invokeMethod(this, [this, text = qstr(message)] { warn(text); }, Qt::QueuedConnection);
    });
}

void MainWindow::migrate_legacy_data() {
    book_->normalize();
    // Checks cut short by a crash or a kill left their folders behind.
    launch::remove_stale_check_leftovers(store().account_dir());
}

void MainWindow::set_section(const QString& name) {
    // Any name but the two tested here, an unknown one included, shows the profiles page.
    if (name == "settings") {
        stack->setCurrentWidget(settings_page);
    } else if (name == "proxies") {
        stack->setCurrentWidget(proxies_page);
    } else {
        stack->setCurrentWidget(profiles_page);
    }
}

void MainWindow::refresh_all() {
    refresh_folder_list();
    refresh_move_combo();
    refresh_profiles_table();
    refresh_proxy_table();
}

void MainWindow::refresh_folder_list() {
    const QString remembered = qstr(current_folder_id);
    // Clearing and refilling the list would otherwise signal selection changes that the user did
    // not make.
    const QSignalBlocker blocker(folder_list);
    folder_list->clear();

    // Each row carries its folder id as user data, which folder_changed() reads back. The first
    // fixed row holds ALL_PROFILES_FOLDER, the second an empty id for profiles in no folder.
    const auto add = [this](const QString& text, const std::string& id) {
        auto* item = new QListWidgetItem(text, folder_list);
        item->setData(Qt::UserRole, qstr(id));
    };
    add("🧩  Все профили", ALL_PROFILES_FOLDER);
    add("📥  Без папки", "");
    for (const profiles::Folder folder : book_->folders()) {
        const std::string id = folder.id();
        // Counted afresh from all profiles for each folder, so the number is right only until the
        // next change; call refresh_folder_list() after moving, adding or deleting profiles.
        const auto count = std::count_if(book_->profiles().begin(), book_->profiles().end(),
                                         [&](const profiles::Profile profile) { return profile.folder_id() == id; });
        add(qstr("📁  " + folder.name() + "   " + std::to_string(count)), id);
    }

    int current = 0;
    for (int row = 0; row < folder_list->count(); ++row) {
        if (folder_list->item(row)->data(Qt::UserRole).toString() == remembered) {
            current = row;
            break;
        }
    }
    folder_list->setCurrentRow(current);
}

void MainWindow::refresh_move_combo() {
    const QVariant remembered = move_combo->currentData();
    const QSignalBlocker blocker(move_combo);
    move_combo->clear();
    move_combo->addItem("Без папки", QString());
    for (const profiles::Folder folder : book_->folders()) {
        move_combo->addItem(qstr(folder.name()), qstr(folder.id()));
    }
    // A combo without a current item, as before its first fill, gives an invalid variant, and a
    // folder deleted since is not found. Both yield -1, which max() turns into row 0, the entry
    // for no folder.
    const int index = remembered.isValid() ? move_combo->findData(remembered) : -1;
    move_combo->setCurrentIndex(std::max(index, 0));
}

void MainWindow::folder_changed(QListWidgetItem* item) {
    // The list reports a null item when nothing is current; the folder chosen before is then kept.
    if (item == nullptr) {
        return;
    }
    current_folder_id = utf8(item->data(Qt::UserRole).toString());
    refresh_profiles_table();
}

std::optional<Record> MainWindow::proxy_for_profile(const profiles::Profile& profile) const {
    return book_->proxy_for_profile(profile);
}

const Record* MainWindow::folder_by_id(const std::string& id) const { return book_->folder(id); }

const Record* MainWindow::get_profile(const std::string& id) const { return book_->profile(id); }

void MainWindow::adopt_session(const std::string& id, std::unique_ptr<ProfileSession> session) {
    // Takes ownership. A session already stored under this id is destroyed by the assignment.
    processes[id] = std::move(session);
}

void MainWindow::set_profile_listeners(std::function<void(const std::string&)> saved,
                                       std::function<void(const std::string&)> deleted,
                                       std::function<void()> loaded) {
    // All three are replaced together, so an empty function removes the listener set before.
    profile_saved = std::move(saved);
    profile_deleted = std::move(deleted);
    profiles_loaded = std::move(loaded);
}

bool MainWindow::is_running(const std::string& id) {
    const auto it = processes.find(id);
    // poll() gives a value once the browser has ended. An unknown id or an empty session pointer
    // counts as not running, and the order of the tests keeps either from being dereferenced.
    return it != processes.end() && it->second && !it->second->poll().has_value();
}

void MainWindow::warn(const QString& text) { prompter_.warn(this, text); }

void MainWindow::info(const QString& text) { prompter_.info(this, text); }

}  // namespace bexlor::app
