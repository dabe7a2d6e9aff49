// The profiles page: the table of the current folder's profiles, their tick boxes, row buttons
// and icons, and the counts in its header.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <utility>

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QTableWidget>
#include <QVBoxLayout>

#include "app/background_jobs.h"
#include "app/main_window.h"
#include "app/qt_text.h"
#include "app/window_widgets.h"
#include "launch/running_browser.h"
#include "platform/utf8_path.h"
#include "profiles/profile_identity.h"
#include "profiles/button_availability.h"
#include "profiles/profile_book.h"
#include "profiles/records.h"
#include "profiles/storage.h"

namespace bexlor::app {

namespace {

// The dynamic property under which make_profile_buttons puts the profile's id on each button of a
// row. The click handlers do not read it; they carry their own copy of the id.
const char* const PROFILE_ID_PROPERTY = "profile_id";
// The status and the buttons keep their width; name, folder and proxy share the rest and elide,
// so a narrow window still shows every button of a row.
constexpr int FITTED_PROFILE_COLUMNS[] = {4, 5};
// Column 0, the tick box, is in neither list: build_profiles_page gives it a fixed width.
constexpr int SHARED_PROFILE_COLUMNS[] = {1, 2, 3};

// A browser left running on the profile's folder, by a crash of an earlier run or by hand.
bool open_elsewhere(const profiles::ProfileStore& store, const std::string& id) {
    try {
        return launch::browser_running_on(store.profile_dir(id) / profiles::chrome_user_data_name(id), false)
            .has_value();
    } catch (const std::exception&) {
        return false;  // no usable profile folder: no browser runs on it either
    }
}

}  // namespace

// Builds the page without any rows; refresh_profiles_table fills them in later. The table and the
// hint share the same place in the layout with equal stretch, and show_profiles_hint shows one or
// the other.
QWidget* MainWindow::build_profiles_page() {
    auto* page = new QWidget(this);
    page->setObjectName("profilesPage");
    auto* layout = page_layout(page);

    QHBoxLayout* header_row = nullptr;
    layout->addWidget(page_header("Профили браузера", "Управляйте профилями, папками и массовым запуском.", page,
                                  header_row));
    stats_badge = new QLabel(page);
    stats_badge->setObjectName("badge");
    stats_badge->setWordWrap(true);  // a narrow window wraps the counts rather than cutting them
    header_row->addWidget(stats_badge);

    auto* controls = new QHBoxLayout();
    select_all = new QCheckBox("Выбрать все", page);
    select_all->setObjectName("selectAll");
    connect(select_all, &QCheckBox::stateChanged, this,
            [this](int state) { run_guarded([&] { toggle_select_all(state == Qt::Checked); }); });
    move_combo = new QComboBox(page);
    move_combo->setObjectName("moveCombo");
    move_combo->setMinimumWidth(180);
    move_button = new QPushButton("📁 Переместить", page);
    move_button->setObjectName("moveButton");
    connect(move_button, &QPushButton::clicked, this, [this] { run_guarded([this] { move_selected_profiles(); }); });
    search_edit = new QLineEdit(page);
    search_edit->setObjectName("profileSearch");
    search_edit->setPlaceholderText("Поиск профилей…");
    search_edit->setMaximumWidth(300);
    search_edit->setMinimumWidth(140);
    connect(search_edit, &QLineEdit::textChanged, this, [this] { run_guarded([this] { refresh_profiles_table(); }); });
    controls->addWidget(select_all);
    controls->addWidget(move_combo);
    controls->addWidget(move_button);
    controls->addStretch();
    controls->addWidget(search_edit);
    layout->addLayout(controls);

    profile_table = make_table({"", "Профиль", "Папка", "Прокси", "Статус", "Управление"}, 70, page);
    profile_table->setObjectName("profileTable");
    profile_table->setIconSize(QSize(28, 28));
    QHeaderView* header = profile_table->horizontalHeader();
    header->setSectionResizeMode(0, QHeaderView::Fixed);
    profile_table->setColumnWidth(0, 45);
    for (const int column : SHARED_PROFILE_COLUMNS) {
        header->setSectionResizeMode(column, QHeaderView::Stretch);
    }
    profile_table->setWordWrap(false);
    profile_table->setTextElideMode(Qt::ElideRight);
    for (const int column : FITTED_PROFILE_COLUMNS) {
        header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    }
    // The keyboard: a row is chosen with the arrows, Enter starts or stops it, F2 edits it,
    // Delete deletes it (after asking), and Tab goes on to the chosen row's buttons.
    profile_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    // The selected row is what the keyboard acts on. It is separate from the tick boxes, which
    // mark profiles in the book for bulk actions, so choosing a row ticks nothing.
    profile_table->setSelectionMode(QAbstractItemView::SingleSelection);
    // With its own Tab handling on, the table would step from cell to cell. Off, Tab leaves the
    // table for the next widget in the tab order, which chain_row_buttons makes the first button
    // of the chosen row.
    profile_table->setTabKeyNavigation(false);
    // The shortcuts work while the table itself has the focus, so Delete or Enter in the search
    // field does not reach a profile. The id is looked up when the key is pressed, and nothing
    // happens when no row is current.
    const auto on_key = [this](const QKeySequence& keys, std::function<void(const std::string&)> action) {
        auto* shortcut = new QShortcut(keys, profile_table, nullptr, nullptr, Qt::WidgetShortcut);
        connect(shortcut, &QShortcut::activated, this, [this, action = std::move(action)] {
            const std::string id = current_row_profile();
            if (!id.empty()) run_guarded([&] { action(id); });
        });
    };
    // Going through take_row_click keeps a held Enter key from starting and stopping the profile
    // in turn: the repeats fall within the guard time or meet a busy row.
    const auto start_or_stop = [this](const std::string& id) {
        if (take_row_click(id)) is_running(id) ? close_profile(id) : open_profile(id);
    };
    // Qt tells the main Return key from Enter on the number pad, so each needs its own shortcut.
    on_key(QKeySequence(Qt::Key_Return), start_or_stop);
    on_key(QKeySequence(Qt::Key_Enter), start_or_stop);
    on_key(QKeySequence(Qt::Key_F2), [this](const std::string& id) { edit_profile(id); });
    on_key(QKeySequence(QKeySequence::Delete), [this](const std::string& id) { delete_profile(id); });
    connect(profile_table, &QTableWidget::currentCellChanged, this, [this] { chain_row_buttons(); });
    auto* find = new QShortcut(QKeySequence::Find, this);
    connect(find, &QShortcut::activated, this, [this] {
        // The page is brought up first so that the search field is visible when it takes the
        // focus. Its text is selected, so typing replaces the previous search.
        set_section("profiles");
        search_edit->setFocus(Qt::ShortcutFocusReason);
        search_edit->selectAll();
    });

    // Both signals are needed: scrolling changes the value, but a taller window or a new number of
    // rows can bring rows into view by changing the range alone.
    const auto build_rows = [this] { build_row_widgets(); };
    connect(profile_table->verticalScrollBar(), &QScrollBar::valueChanged, this, build_rows);
    connect(profile_table->verticalScrollBar(), &QScrollBar::rangeChanged, this, build_rows);
    layout->addWidget(profile_table, 1);
    profiles_hint_ = empty_hint(page);
    layout->addWidget(profiles_hint_, 1);
    return page;
}

// Returns pointers into the book's own list, in the book's order, so the result has to be used
// before that list changes. A profile must match both the folder and the search, and a blank
// search matches every name.
std::vector<const Record*> MainWindow::visible_profiles() {
    // Both sides are lowered and the search is trimmed, so " Shop " finds "My shop". Spaces inside
    // the search still count.
    const QString search = search_edit->text().trimmed().toLower();
    std::vector<const Record*> result;
    for (const Record& record : book_->profiles()) {
        const profiles::Profile profile(record);
        const bool in_folder = current_folder_id == ALL_PROFILES_FOLDER || profile.folder_id() == current_folder_id;
        if (!in_folder) {
            continue;
        }
        if (!search.isEmpty() && !qstr(profile.name()).toLower().contains(search)) {
            continue;
        }
        result.push_back(&record);
    }
    return result;
}

// The counts cover the whole book rather than the rows shown, so neither the folder nor the search
// changes them.
void MainWindow::update_stats_badge() {
    const RecordList& all = book_->profiles();
    const auto running = std::count_if(all.begin(), all.end(),
                                       [this](const profiles::Profile profile) { return is_running(profile.id()); });
    stats_badge->setText(QString("Профилей: %1  •  Открыто: %2  •  Выбрано: %3")
                             .arg(all.size())
                             .arg(running)
                             .arg(book_->selected_count()));
}

// The cell has no parent when it is returned; the table takes ownership in setCellWidget. The
// handler keeps a copy of the id, because the profile passed in need not outlive this call.
QWidget* MainWindow::make_select_cell(const profiles::Profile& profile) {
    auto* container = new QWidget();
    auto* layout = new QHBoxLayout(container);
    layout->setContentsMargins(12, 0, 0, 0);
    auto* box = new QCheckBox(container);
    box->setChecked(profile.selected());
    // Connected after the state is set, so building the table saves nothing.
    const std::string id = profile.id();
    connect(box, &QCheckBox::stateChanged, this,
            [this, id](int state) { run_guarded([&] { set_profile_selected(id, state == Qt::Checked); }); });
    layout->addWidget(box);
    layout->addStretch();
    return container;
}

// Makes a new set of buttons for the given state and hands their pointers back through buttons.
// The container owns them, and the table owns the container once it is placed, so the pointers
// last until the row's widgets are replaced.
QWidget* MainWindow::make_profile_buttons(const profiles::Profile& profile, bool running, RowActivity activity,
                                          ProfileRowButtons& buttons) {
    QHBoxLayout* layout = nullptr;
    QWidget* container = button_row(nullptr, layout);
    const bool has_proxy = proxy_for_profile(profile).has_value();
    // A busy row takes no click at all: a second click lands on a disabled button.
    const QString busy = activity == RowActivity::Starting   ? "Профиль запускается"
                         : activity == RowActivity::Stopping ? "Профиль останавливается"
                         : activity == RowActivity::Checking ? "Идёт проверка прокси"
                                                             : QString();
    // Being busy outranks any other reason: a starting profile without a proxy says that it is
    // starting, not that the proxy is missing. An empty text means that nothing stands in the way.
    const auto unless_busy = [&busy](const QString& why_not) { return busy.isEmpty() ? why_not : busy; };
    buttons.open_or_close = running ? button("⏹", "dangerButton", {}, container)
                                    : button("▶", "primaryButton", {}, container);
    profiles::set_available(buttons.open_or_close, running ? "Остановить" : "Запустить", busy);
    buttons.test_proxy = button("✓", "successButton", {}, container);
    profiles::set_available(buttons.test_proxy, "Проверить прокси",
                            unless_busy(!has_proxy ? "У профиля нет прокси"
                                        : running  ? "Остановите профиль, чтобы проверить прокси"
                                                   : QString()));
    buttons.focus = button("↗", "iconButton", "Перейти в окно", container);
    // Rebuilding a row replaces the entry of the same id, so refresh_focus_buttons reaches the new
    // button and not the one that was removed with the old cell.
    focus_buttons_[profile.id()] = buttons.focus;
    update_focus_button(buttons.focus, profile.id(), running && busy.isEmpty());
    buttons.restart = button("↻", "iconButton", "Перезапустить", container);
    buttons.restart->setEnabled(running && busy.isEmpty());
    buttons.edit = button("✏", "iconButton", "Изменить", container);
    buttons.edit->setEnabled(!running && busy.isEmpty());
    buttons.remove = button("🗑", "iconButton", {}, container);
    profiles::set_available(buttons.remove, "Удалить",
                            unless_busy(running ? "Остановите профиль, чтобы удалить его" : QString()));
    const QString id = qstr(profile.id());
    for (QPushButton* each : {buttons.open_or_close, buttons.test_proxy, buttons.focus, buttons.restart, buttons.edit,
                              buttons.remove}) {
        each->setProperty(PROFILE_ID_PROPERTY, id);
        // Tab reaches the buttons of the chosen row only (chain_row_buttons), not of every row.
        each->setFocusPolicy(Qt::ClickFocus);
        layout->addWidget(each);
    }
    // take_row_click keeps its time per profile, not per button, so a click on one button also
    // holds back the others of that row. With a double-click interval of 400 ms the guard is 600
    // ms: a second click after 500 ms is dropped, one after 650 ms is taken if the row is idle.
    // The check comes before the action, so a refused click does nothing at all.
    const auto on_click = [this, id = utf8(id)](QPushButton* each, void (MainWindow::*action)(const std::string&)) {
        connect(each, &QPushButton::clicked, this, [this, id, action] {
            if (take_row_click(id)) run_guarded([&] { (this->*action)(id); });
        });
    };
    // Running or not is decided at the click, not when the row was built.
    connect(buttons.open_or_close, &QPushButton::clicked, this, [this, id = utf8(id)] {
        if (take_row_click(id)) run_guarded([&] { is_running(id) ? close_profile(id) : open_profile(id); });
    });
    on_click(buttons.test_proxy, &MainWindow::test_proxy);
    on_click(buttons.focus, &MainWindow::focus_profile);
    on_click(buttons.restart, &MainWindow::restart_profile);
    on_click(buttons.edit, &MainWindow::edit_profile);
    on_click(buttons.remove, &MainWindow::delete_profile);
    return container;
}

// Row n of the table is entry n of table_rows_. The range check covers both having no current row,
// which is -1, and a refresh under way, when the table already has its rows but table_rows_ is
// still being filled.
std::string MainWindow::current_row_profile() const {
    const int row = profile_table->currentRow();
    return row >= 0 && row < static_cast<int>(table_rows_.size()) ? table_rows_[static_cast<std::size_t>(row)].profile_id
                                                                   : std::string();
}

// Runs whenever the current cell changes, and again when the current row gets new buttons. The
// previous row's buttons go back to click focus first; they are held by QPointer because replacing
// a cell widget deletes them in the meantime.
void MainWindow::chain_row_buttons() {
    for (const QPointer<QPushButton>& each : chained_buttons_) {
        if (each != nullptr) each->setFocusPolicy(Qt::ClickFocus);
    }
    chained_buttons_.clear();
    // A row that has not been in view yet has no cell widget. The chain is then left empty, and
    // build_row_widgets calls this again once it has made the buttons of the current row.
    QWidget* cell = profile_table->currentRow() >= 0 ? profile_table->cellWidget(profile_table->currentRow(), 5) : nullptr;
    if (cell == nullptr) {
        return;
    }
    QWidget* previous = profile_table;
    // The buttons come in the order in which make_profile_buttons created them, which is also
    // their order from left to right. Linking them in pairs gives table, start or stop, proxy
    // check and so on.
    for (QPushButton* each : cell->findChildren<QPushButton*>()) {
        each->setFocusPolicy(Qt::StrongFocus);
        QWidget::setTabOrder(previous, each);
        previous = each;
        chained_buttons_.emplace_back(each);
    }
}

// Gives null both for a profile without an entry and for an entry without a session. The pointer
// is borrowed: it holds as long as the session stays in processes.
ProfileSession* MainWindow::session_of(const std::string& id) const {
    const auto found = processes.find(id);
    return found != processes.end() ? found->second.get() : nullptr;
}

// A row that is not usable or has no session gets a plainly disabled button. For the others the
// last lookup decides, and a window that was not found is given as the reason.
void MainWindow::update_focus_button(QPushButton* focus, const std::string& id, bool usable) {
    if (!usable || session_of(id) == nullptr) {
        focus->setEnabled(false);
        return;
    }
    // Until the first lookup has answered, a window counts as there.
    const auto known = windows_known_.find(id);
    const bool has_window = known == windows_known_.end() || known->second;
    profiles::set_available(focus, "Перейти в окно", has_window ? QString() : "Окно браузера пока не найдено");
}

// Runs one lookup at a time. A call during a lookup only leaves a note, so ten profiles started
// meanwhile cause one more lookup, not ten.
void MainWindow::look_for_windows() {
    if (looking_for_windows_) {
        look_again_ = true;
        return;
    }
    if (processes.empty()) {
        return;
    }
    // Each lookup asks the window manager (a connection and a few round trips per profile):
    // a worker asks, and the buttons follow when the answers are back.
    std::vector<std::pair<std::string, std::shared_ptr<ProfileSession>>> sessions(processes.begin(), processes.end());
    // The worker fills this map and touches no member of the window. It also holds its own shared
    // pointers to the sessions, so a profile stopped during the lookup does not lose its session
    // under the worker's hands.
    auto answers = std::make_shared<std::map<std::string, bool>>();
    looking_for_windows_ = true;
    jobs_->run(
        BackgroundJobs::Lane::Other,
        [sessions = std::move(sessions), answers] {
            for (const auto& [id, session] : sessions) {
                try {
                    (*answers)[id] = session && session->has_window();
                } catch (const std::exception&) {
                    (*answers)[id] = true;  // cannot be told: the click will say what it finds
                }
            }
        },
        [this, answers] {
            // Cleared before the repeat below: with the flag still set, the new call would just
            // leave another note and return, and no lookup would ever run again.
            looking_for_windows_ = false;
            // The whole map is replaced, so profiles that were no longer running when the lookup
            // began drop out of it.
            windows_known_ = std::move(*answers);
            for (const auto& [id, has_window] : windows_known_) {
                if (has_window) {
                    // A window that has been found ends the shown start before its timer does.
                    // When the timer fires later, the id is already gone from settling_ and settle
                    // does nothing.
                    settle(id);
                }
            }
            // Has to follow the settling: before it, shown_activity would still report a start and
            // these buttons would stay disabled.
            refresh_focus_buttons();
            job_finished();
            // The note is taken back before the next lookup begins, so that it stands for one
            // repeat and not for an endless series.
            if (std::exchange(look_again_, false)) {
                look_for_windows();
            }
        });
}

// Updates the buttons in place, without rebuilding their rows. Whether the profile runs is not
// asked here, because update_focus_button disables the button itself when there is no session.
void MainWindow::refresh_focus_buttons() {
    for (auto it = focus_buttons_.begin(); it != focus_buttons_.end();) {
        // The pointer turns null when the button was deleted with its cell. erase returns the next
        // entry, which is why the loop header does not advance.
        if (it->second.isNull()) {
            it = focus_buttons_.erase(it);
            continue;
        }
        update_focus_button(it->second, it->first, shown_activity(it->first) == RowActivity::None);
        ++it;
    }
}

// Icons are cached by path together with the file's modification time, so a replaced file is
// decoded again at the next refresh. A missing file gives an empty icon without an exception. A
// file that cannot be decoded is cached as an empty icon too, and is not tried again until it
// changes.
QIcon MainWindow::profile_icon(const std::filesystem::path& path) {
    std::error_code error;
    const auto modified = std::filesystem::last_write_time(path, error);
    if (error) {
        return {};
    }
    const auto cached = icon_cache_.find(platform::path_to_utf8(path));
    if (cached != icon_cache_.end() && cached->second.first == modified) {
        return cached->second.second;
    }
    // An icon file holds every size up to 256 px; decoding only the one the table shows keeps
    // refreshes and memory small.
    QImageReader reader(qstr(platform::path_to_utf8(path)));
    const int wanted = profile_table->iconSize().width();
    int best = -1;
    int best_width = 0;
    // Some formats report 0 images although one can be read, so at least one pass is made. The
    // reader starts at image 0, which needs no jump.
    for (int index = 0; index < std::max(reader.imageCount(), 1); ++index) {
        if (index > 0 && !reader.jumpToImage(index)) {
            break;
        }
        const int width = reader.size().width();
        // While the best so far is too small, anything wider wins; once it is large enough, only a
        // narrower one that still reaches the wanted width does. For 28 px, the widths 256, 48, 32
        // and 16 lead to 256, 48, 32 and stay at 32. If all are too small, the widest is kept.
        const bool better = best < 0 || (best_width < wanted ? width > best_width : width >= wanted && width < best_width);
        if (better) {
            best = index;
            best_width = width;
        }
    }
    // The first reader has moved on through the images, so a fresh one is opened and sent to the
    // chosen index.
    QImageReader chosen(qstr(platform::path_to_utf8(path)));
    if (best > 0) {
        chosen.jumpToImage(best);
    }
    const QImage image = chosen.read();
    QIcon icon = image.isNull() ? QIcon() : QIcon(QPixmap::fromImage(image));
    icon_cache_[platform::path_to_utf8(path)] = {modified, icon};
    return icon;
}

// Rebuilds every row for the current folder and search. The text cells and table_rows_ are filled
// for all rows first; the tick boxes and buttons follow in build_row_widgets, which reads
// table_rows_ to know what to make.
void MainWindow::refresh_profiles_table() {
    const std::vector<const Record*> visible = visible_profiles();
    profile_table->setUpdatesEnabled(false);
    // Fitted columns would measure their contents again after every cell of a visible table;
    // they are fitted once, after the rows are filled.
    QHeaderView* header = profile_table->horizontalHeader();
    for (const int column : FITTED_PROFILE_COLUMNS) {
        header->setSectionResizeMode(column, QHeaderView::Interactive);
    }
    profile_table->clearContents();
    profile_table->setRowCount(static_cast<int>(visible.size()));
    update_stats_badge();
    table_rows_.clear();

    for (int row = 0; row < static_cast<int>(visible.size()); ++row) {
        const profiles::Profile profile(*visible[static_cast<std::size_t>(row)]);
        const std::string id = profile.id();
        const bool running = is_running(id);
        const RowActivity activity = shown_activity(id);
        // One entry per table row, in the same order. The last field says that the row has no tick
        // box or buttons yet; build_row_widgets sets it.
        table_rows_.push_back({id, running, activity, false});

        auto* name = new QTableWidgetItem(profile.has_name() ? qstr(profile.name()) : QString("Без названия"));
        const std::string icon = profile.window_icon();
        if (!icon.empty()) {
            try {
                name->setIcon(profile_icon(store().profile_dir(id) / icon));
            } catch (const std::exception&) {
                // No usable profile directory: the name stands without an icon.
            }
        }
        profile_table->setItem(row, 1, name);

        const Record* folder = folder_by_id(profile.folder_id());
        profile_table->setItem(row, 2, new QTableWidgetItem(folder != nullptr ? qstr(profiles::Folder(*folder).name())
                                                                              : QString("Без папки")));

        const std::optional<Record> proxy = proxy_for_profile(profile);
        profile_table->setItem(row, 3, new QTableWidgetItem(proxy ? server_text(profiles::Proxy(*proxy).config())
                                                                  : "Без прокси"));

        // Looked up for idle profiles that this window does not run. Its own browser uses the same
        // folder and would otherwise be reported as one opened elsewhere.
        const bool elsewhere = !running && activity == RowActivity::None && open_elsewhere(store(), id);
        profile_table->setItem(row, 4, new QTableWidgetItem(profile_status(profile, proxy, running, activity, elsewhere)));
    }
    // Comes before the columns are fitted below: column 5 has no text items, so its width comes
    // from the button widgets.
    build_row_widgets();
    show_profiles_hint(visible.empty());
    for (const int column : FITTED_PROFILE_COLUMNS) {
        header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    }
    profile_table->setUpdatesEnabled(true);
}

// The reasons are tried from the widest to the narrowest: an empty book comes before a search
// without matches, and that before an empty folder. A search for "abc" in an empty folder
// therefore says that nothing was found. The search is quoted as typed, without lowering its case.
void MainWindow::show_profiles_hint(bool shown) {
    if (shown) {
        const QString search = search_edit->text().trimmed();
        profiles_hint_->setText(
            book_->profiles().empty()
                ? "Профилей пока нет.\nНажмите «➕ Новый профиль», чтобы создать первый."
            : !search.isEmpty()
                ? "Ничего не найдено по запросу «" + search + "».\nИзмените запрос или очистите поле поиска."
                : "В этой папке нет профилей.\nОтметьте профили галочками и перенесите их сюда кнопкой «📁 Переместить».");
    }
    profile_table->setVisible(!shown);
    profiles_hint_->setVisible(shown);
}

// What is under way outranks what is: a browser that has started but is still settling reads as
// starting, although is_running is already true for it.
QString MainWindow::profile_status(const profiles::Profile& profile, const std::optional<Record>& proxy, bool running,
                                   RowActivity activity, bool open_elsewhere) {
    QString status = activity == RowActivity::Starting   ? "⏳ Запуск…"
                     : activity == RowActivity::Stopping ? "⏳ Остановка…"
                     : activity == RowActivity::Checking ? "⏳ Проверка прокси…"
                     : running                           ? "🟢 Открыт"
                     : open_elsewhere                    ? launch::OPEN_ELSEWHERE_STATUS
                                                         : "⚫ Закрыт";
    // The profile's own last address is preferred, and the proxy's stands in when there is none.
    // With neither, the status stays a single line.
    std::string ip = profile.last_external_ip();
    if (ip.empty() && proxy) {
        ip = profiles::Proxy(*proxy).last_external_ip();
    }
    if (!ip.empty()) {
        status += "\n" + qstr(ip);
    }
    return status;
}

// Rewrites the status and the buttons of one row; name, icon, folder and proxy keep their old
// text, so a change to those needs refresh_profiles_table. The badge is updated before the row is
// looked for, because its counts include profiles that the current filter hides.
void MainWindow::refresh_profile_row(const std::string& id) {
    // A start or stop changes one row: rebuilding the whole table for it would hold the window
    // for every row of a bulk start.
    update_stats_badge();
    const auto entry = std::find_if(table_rows_.begin(), table_rows_.end(),
                                    [&](const TableRow& each) { return each.profile_id == id; });
    const Record* record = get_profile(id);
    if (entry == table_rows_.end() || record == nullptr) {
        return;  // not shown under the current filter
    }
    const profiles::Profile profile(*record);
    const int row = static_cast<int>(entry - table_rows_.begin());
    // The state is stored even when the row has no widgets yet: build_row_widgets makes the
    // buttons from it when the row scrolls into view.
    entry->running = is_running(id);
    entry->activity = shown_activity(id);
    // Buttons first: placing a cell widget asks for the row's position, which would run the fitted
    // columns' pending measuring of every row (the new status text asks for it) right here, before
    // a start is even handed to its worker.
    if (entry->built) {
        // setCellWidget deletes the old buttons along with any place they had in the tab order, so
        // the current row has to be chained again.
        ProfileRowButtons buttons;
        profile_table->setCellWidget(row, 5, make_profile_buttons(profile, entry->running, entry->activity, buttons));
        if (row == profile_table->currentRow()) chain_row_buttons();
    }
    const std::optional<Record> proxy = proxy_for_profile(profile);
    if (QTableWidgetItem* status = profile_table->item(row, 4)) {
        const bool elsewhere =
            !entry->running && entry->activity == RowActivity::None && open_elsewhere(store(), profile.id());
        status->setText(profile_status(profile, proxy, entry->running, entry->activity, elsewhere));
    }
}

// Can be called as often as needed: rows that already have their widgets are skipped, so scrolling
// back and forth makes nothing twice.
void MainWindow::build_row_widgets() {
    const int rows = static_cast<int>(table_rows_.size());
    if (rows == 0) {
        return;
    }
    // Tick boxes and buttons are a dozen widgets a row: they are made for the rows in view (and
    // a few around them) and for the rest as they scroll into view.
    int first = profile_table->rowAt(0);
    int last = profile_table->rowAt(profile_table->viewport()->height() - 1);
    first = std::max(first, 0);
    // rowAt gives -1 when no row lies at that height, as when the rows end above the bottom edge.
    // A fixed number of rows is then taken, and the limit below cuts it to those that exist.
    if (last < 0) {
        last = first + ROWS_BUILT_WITHOUT_VIEW;
    }
    first = std::max(first - ROW_WIDGET_MARGIN, 0);
    // Both ends are clamped because they index table_rows_. Were the margin 3, rows 5 to 14 in
    // view would give 2 to 17, and with 16 rows in all 2 to 15.
    last = std::min(last + ROW_WIDGET_MARGIN, rows - 1);
    for (int row = first; row <= last; ++row) {
        TableRow& entry = table_rows_[static_cast<std::size_t>(row)];
        // A built row and a profile that has left the book both end up as null here and are passed
        // over in the same way.
        const Record* profile = entry.built ? nullptr : get_profile(entry.profile_id);
        if (profile == nullptr) {
            continue;
        }
        // Set before the widgets are placed: placing one can make the table lay itself out and
        // change the scroll range, which calls this function again, and the row must count as done
        // by then.
        entry.built = true;
        profile_table->setCellWidget(row, 0, make_select_cell(*profile));
        ProfileRowButtons buttons;
        profile_table->setCellWidget(row, 5, make_profile_buttons(*profile, entry.running, entry.activity, buttons));
        if (row == profile_table->currentRow()) chain_row_buttons();
    }
}

// The tick box already shows the new state, so just the badge follows. Rebuilding the table here
// would remove the very box whose signal is being handled.
void MainWindow::set_profile_selected(const std::string& id, bool checked) {
    if (get_profile(id) == nullptr) {
        return;
    }
    book_->set_selected({id}, checked);
    update_stats_badge();
}

// Acts on the profiles that pass the current folder and search; hidden ones keep their ticks. The
// ids are copied out first, so that no pointer into the book's list is in use while set_selected
// works on the book. The rebuild then makes the boxes with their new state.
void MainWindow::toggle_select_all(bool checked) {
    std::vector<std::string> ids;
    for (const Record* profile : visible_profiles()) {
        ids.push_back(profiles::Profile(*profile).id());
    }
    book_->set_selected(ids, checked);
    refresh_profiles_table();
}

}  // namespace bexlor::app
