#include "app/main_window.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QImageReader>
#include <QPixmap>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

#include "launch/check_leftovers.h"
#include "core/app_version.h"
#include "app/background_jobs.h"
#include "app/browser_profile_session.h"
#include "app/prompter.h"
#include "app/qt_text.h"
#include "build_settings.h"
#include "profiles/button_availability.h"
#include "profiles/icon_renderer_qt.h"
#include "profiles/profile_identity.h"
#include "profiles/profile_book.h"
#include "profiles/proxy_password.h"
#include "profiles/storage.h"

namespace bexlor::app {

namespace {

const char* const CAPTION_STYLE = "color:#788390;font-size:12px;font-weight:800;padding-left:8px;";
const char* const PROFILE_ID_PROPERTY = "profile_id";
constexpr int FITTED_PROFILE_COLUMNS[] = {2, 4, 5};
const char* const PROXY_ID_PROPERTY = "proxy_id";

std::string text_member(const Record& record, const char* name) {
    const auto it = record.find(name);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag_member(const Record& record, const char* name) {
    const auto it = record.find(name);
    return it != record.end() && it->is_boolean() && it->get<bool>();
}

const profiles::IconRenderer& qt_icon_renderer() {
    static const profiles::QtIconRenderer renderer;
    return renderer;
}

// "server" or "server  •  auth" for a proxy config, and a word when its stored password cannot
// be opened here (the proxy then runs without it until a new one is typed).
QString server_text(const Record& config) {
    QString text = qstr(text_member(config, "server"));
    if (!text_member(config, "username").empty()) {
        text += "  •  auth";
    }
    if (profiles::password_unavailable(config)) {
        text += "  •  пароль недоступен";
    }
    return text;
}

QLabel* caption(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setStyleSheet(CAPTION_STYLE);
    return label;
}

QPushButton* button(const QString& text, const char* object_name, const QString& tooltip, QWidget* parent) {
    auto* result = new QPushButton(text, parent);
    result->setObjectName(object_name);
    if (!tooltip.isEmpty()) {
        result->setToolTip(tooltip);
    }
    return result;
}

QFrame* page_header(const QString& title, const QString& subtitle, QWidget* parent, QHBoxLayout*& row) {
    auto* card = new QFrame(parent);
    card->setObjectName("topCard");
    row = new QHBoxLayout(card);
    auto* texts = new QVBoxLayout();
    auto* title_label = new QLabel(title, card);
    title_label->setObjectName("title");
    auto* subtitle_label = new QLabel(subtitle, card);
    subtitle_label->setObjectName("subtitle");
    texts->addWidget(title_label);
    texts->addWidget(subtitle_label);
    row->addLayout(texts);
    row->addStretch();
    return card;
}

QVBoxLayout* page_layout(QWidget* page) {
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(24, 22, 24, 24);
    layout->setSpacing(14);
    return layout;
}

// Cell widgets take the whole cell. The default delegate would shrink them by the item padding of
// the style sheet, which clips the tick box and the row buttons.
class FullCellDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option, const QModelIndex&) const override {
        editor->setGeometry(option.rect);
    }
};

QTableWidget* make_table(const QStringList& headers, int row_height, QWidget* parent) {
    auto* table = new QTableWidget(0, static_cast<int>(headers.size()), parent);
    table->setItemDelegate(new FullCellDelegate(table));
    table->setHorizontalHeaderLabels(headers);
    table->setAlternatingRowColors(true);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->verticalHeader()->setVisible(false);
    table->verticalHeader()->setDefaultSectionSize(row_height);
    table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    return table;
}

QWidget* button_row(QWidget* parent, QHBoxLayout*& layout) {
    auto* container = new QWidget(parent);
    layout = new QHBoxLayout(container);
    layout->setContentsMargins(5, 5, 5, 5);
    layout->setSpacing(7);
    return container;
}

}  // namespace

MainWindow::MainWindow(accounts::Account signed_in, accounts::RemoteAccountStore* client,
                       std::unique_ptr<profiles::ProfileStore> opened_store, MainWindowServices services)
    : account(std::move(signed_in)),
      account_store(client),
      prompter_(services.prompter != nullptr ? *services.prompter : message_box_prompter()),
      icon_renderer_(services.icon_renderer != nullptr ? *services.icon_renderer : qt_icon_renderer()),
      launcher_(services.launcher ? std::move(services.launcher) : ProfileLauncher(launch_browser_profile)),
      profile_dialog_(services.profile_dialog
                          ? std::move(services.profile_dialog)
                          : ProfileDialogRunner([this](QWidget* parent, const std::optional<Record>& profile,
                                                       const RecordList& folders, const RecordList& proxies) {
                                return run_profile_dialog(parent, this->store().account_dir(), profile, folders,
                                                          proxies);
                            })),
      book_(std::make_unique<profiles::ProfileBook>(std::move(opened_store), icon_renderer_)) {
    jobs_ = std::make_unique<BackgroundJobs>();
    watch_saves();

    migrate_legacy_data();

    setWindowTitle(qstr("Tovane Browser " + get_app_version()));
    resize(1450, 820);
    setMinimumSize(1100, 650);
    build_ui();
    attach_update_controller();

    timer = new QTimer(this);
    timer->setInterval(RUN_STATE_INTERVAL_MS);
    connect(timer, &QTimer::timeout, this, &MainWindow::refresh_runtime_state);
    timer->start();

    refresh_all();
    schedule_automatic_update_check();
}

MainWindow::~MainWindow() {
    // Starts still running stop their browser once it is up; the jobs end before the lists and
    // the launcher they use go away.
    cancel_starts();
    jobs_.reset();
}

profiles::ProfileStore& MainWindow::store() { return book_->store(); }

void MainWindow::watch_saves() {
    // The lists are written off this thread; a write that fails is told as a failed save always was.
    book_->set_save_failure_handler([this](const std::string& message) {
        QMetaObject::invokeMethod(this, [this, text = qstr(message)] { warn(text); }, Qt::QueuedConnection);
    });
}

void MainWindow::migrate_legacy_data() {
    book_->normalize();
    // Checks cut short by a crash or a kill left their folders behind.
    launch::remove_stale_check_leftovers(store().account_dir());
}

void MainWindow::build_ui() {
    auto* toolbar = addToolBar("main");
    toolbar->setMovable(false);
    new_profile_action = toolbar->addAction("➕ Новый профиль");
    start_selected_action = toolbar->addAction("▶ Запустить выбранные");
    stop_selected_action = toolbar->addAction("⏹ Остановить выбранные");
    connect(new_profile_action, &QAction::triggered, this, [this] { run_guarded([this] { create_profile(); }); });
    connect(start_selected_action, &QAction::triggered, this,
            [this] { run_guarded([this] { open_selected_profiles(); }); });
    connect(stop_selected_action, &QAction::triggered, this,
            [this] { run_guarded([this] { close_selected_profiles(); }); });
    toolbar->addSeparator();
    connect(toolbar->addAction("🌐 Прокси"), &QAction::triggered, this, [this] { set_section("proxies"); });
    connect(toolbar->addAction("🧩 Профили"), &QAction::triggered, this, [this] { set_section("profiles"); });
    connect(toolbar->addAction("⚙ Настройки"), &QAction::triggered, this, [this] { set_section("settings"); });

    auto* splitter = new QSplitter(Qt::Horizontal, this);
    splitter->addWidget(build_sidebar());
    stack = new QStackedWidget(splitter);
    profiles_page = build_profiles_page();
    proxies_page = build_proxies_page();
    settings_page = build_settings_page();
    stack->addWidget(profiles_page);
    stack->addWidget(proxies_page);
    stack->addWidget(settings_page);
    splitter->addWidget(stack);
    splitter->setStretchFactor(1, 1);
    splitter->setSizes({240, 1200});
    setCentralWidget(splitter);

    connect_folder_actions();
    connect_account_actions();
    connect_proxy_actions();
}

QWidget* MainWindow::build_sidebar() {
    auto* sidebar = new QFrame(this);
    sidebar->setObjectName("sidebar");
    sidebar->setMinimumWidth(220);
    sidebar->setMaximumWidth(280);
    auto* layout = new QVBoxLayout(sidebar);
    layout->setContentsMargins(14, 18, 14, 18);
    layout->setSpacing(10);

    auto* brand = new QLabel("TOVANE", sidebar);
    brand->setStyleSheet("font-size:22px;font-weight:900;color:#ff7a00;padding:4px 8px;");
    layout->addWidget(brand);

    auto* folders_row = new QHBoxLayout();
    folders_row->addWidget(caption("ПАПКИ", sidebar));
    folders_row->addStretch();
    create_folder_button = button("+", "iconButton", "Создать папку", sidebar);
    folders_row->addWidget(create_folder_button);
    layout->addLayout(folders_row);

    folder_list = new QListWidget(sidebar);
    connect(folder_list, &QListWidget::currentItemChanged, this,
            [this](QListWidgetItem* current) { run_guarded([&] { folder_changed(current); }); });
    layout->addWidget(folder_list, 1);

    auto* folder_buttons = new QHBoxLayout();
    rename_folder_button = button("✏", "iconButton", "Переименовать папку", sidebar);
    delete_folder_button = button("🗑", "iconButton", "Удалить папку", sidebar);
    folder_buttons->addWidget(rename_folder_button);
    folder_buttons->addWidget(delete_folder_button);
    folder_buttons->addStretch();
    layout->addLayout(folder_buttons);

    layout->addWidget(caption("АККАУНТ", sidebar));
    account_label = new QLabel(qstr(account.login), sidebar);
    account_label->setObjectName("badge");
    account_label->setToolTip("Текущий аккаунт");
    layout->addWidget(account_label);

    auto* account_row = new QHBoxLayout();
    account_row->setSpacing(8);
    switch_account_button = button("Сменить", "ghostButton", "Войти в другой аккаунт", sidebar);
    logout_button = button("Выйти", "dangerButton", {}, sidebar);
    account_row->addWidget(switch_account_button, 1);
    account_row->addWidget(logout_button, 1);
    layout->addLayout(account_row);
    return sidebar;
}

QWidget* MainWindow::build_profiles_page() {
    auto* page = new QWidget(this);
    auto* layout = page_layout(page);

    QHBoxLayout* header_row = nullptr;
    layout->addWidget(page_header("Профили браузера", "Управляйте профилями, папками и массовым запуском.", page,
                                  header_row));
    stats_badge = new QLabel(page);
    stats_badge->setObjectName("badge");
    header_row->addWidget(stats_badge);

    auto* controls = new QHBoxLayout();
    select_all = new QCheckBox("Выбрать все", page);
    connect(select_all, &QCheckBox::stateChanged, this,
            [this](int state) { run_guarded([&] { toggle_select_all(state == Qt::Checked); }); });
    move_combo = new QComboBox(page);
    move_combo->setMinimumWidth(180);
    move_button = new QPushButton("📁 Переместить", page);
    connect(move_button, &QPushButton::clicked, this, [this] { run_guarded([this] { move_selected_profiles(); }); });
    search_edit = new QLineEdit(page);
    search_edit->setPlaceholderText("Поиск профилей…");
    search_edit->setMaximumWidth(300);
    connect(search_edit, &QLineEdit::textChanged, this, [this] { run_guarded([this] { refresh_profiles_table(); }); });
    controls->addWidget(select_all);
    controls->addWidget(move_combo);
    controls->addWidget(move_button);
    controls->addStretch();
    controls->addWidget(search_edit);
    layout->addLayout(controls);

    profile_table = make_table({"", "Профиль", "Папка", "Прокси", "Статус", "Управление"}, 70, page);
    profile_table->setIconSize(QSize(28, 28));
    QHeaderView* header = profile_table->horizontalHeader();
    header->setSectionResizeMode(0, QHeaderView::Fixed);
    profile_table->setColumnWidth(0, 45);
    header->setSectionResizeMode(1, QHeaderView::Stretch);
    header->setSectionResizeMode(3, QHeaderView::Stretch);
    for (const int column : FITTED_PROFILE_COLUMNS) {
        header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    }
    const auto build_rows = [this] { build_row_widgets(); };
    connect(profile_table->verticalScrollBar(), &QScrollBar::valueChanged, this, build_rows);
    connect(profile_table->verticalScrollBar(), &QScrollBar::rangeChanged, this, build_rows);
    layout->addWidget(profile_table, 1);
    return page;
}

QWidget* MainWindow::build_proxies_page() {
    auto* page = new QWidget(this);
    auto* layout = page_layout(page);
    QHBoxLayout* header_row = nullptr;
    layout->addWidget(
        page_header("Прокси", "Все прокси в одном месте: проверка, изменение и удаление.", page, header_row));
    add_proxy_button = button("➕ Добавить прокси", "primaryButton", {}, page);
    header_row->addWidget(add_proxy_button);

    proxy_table = make_table({"Название", "Адрес", "Тип", "Внешний IP", "Скорость", "Управление"}, 62, page);
    QHeaderView* header = proxy_table->horizontalHeader();
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    header->setSectionResizeMode(1, QHeaderView::Stretch);
    for (int column = 2; column <= 5; ++column) {
        header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    }
    layout->addWidget(proxy_table, 1);
    return page;
}

QWidget* MainWindow::build_settings_page() {
    auto* page = new QWidget(this);
    auto* layout = page_layout(page);
    QHBoxLayout* header_row = nullptr;
    layout->addWidget(page_header("Настройки", "Параметры Tovane Browser и сведения о программе.", page, header_row));

    auto* about = new QFrame(page);
    about->setObjectName("topCard");
    auto* about_layout = new QVBoxLayout(about);
    auto* heading = new QLabel("О программе", about);
    heading->setStyleSheet("font-size:16px;font-weight:800;");
    about_layout->addWidget(heading);
    about_layout->addWidget(new QLabel(qstr("Tovane Browser " + get_app_version()), about));
    auto* updates = new QLabel(qstr(std::string("Обновления загружаются только с защищённого сайта ") +
                                    build::UPDATE_HOST + " и проверяются по размеру и SHA-256."),
                               about);
    updates->setWordWrap(true);
    about_layout->addWidget(updates);
    check_updates_button = button("Проверить обновления", "primaryButton", {}, about);
    connect(check_updates_button, &QPushButton::clicked, this, [this] { check_for_updates(true); });
    about_layout->addWidget(check_updates_button, 0, Qt::AlignLeft);
    layout->addWidget(about);
    layout->addStretch();
    return page;
}

void MainWindow::set_section(const QString& name) {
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
    const QSignalBlocker blocker(folder_list);
    folder_list->clear();

    const auto add = [this](const QString& text, const std::string& id) {
        auto* item = new QListWidgetItem(text, folder_list);
        item->setData(Qt::UserRole, qstr(id));
    };
    add("🧩  Все профили", ALL_PROFILES_FOLDER);
    add("📥  Без папки", "");
    for (const Record& folder : book_->folders()) {
        const std::string id = text_member(folder, "id");
        const auto count = std::count_if(book_->profiles().begin(), book_->profiles().end(),
                                         [&](const Record& profile) { return text_member(profile, "folder_id") == id; });
        add(qstr("📁  " + text_member(folder, "name") + "   " + std::to_string(count)), id);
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
    for (const Record& folder : book_->folders()) {
        move_combo->addItem(qstr(text_member(folder, "name")), qstr(text_member(folder, "id")));
    }
    const int index = remembered.isValid() ? move_combo->findData(remembered) : -1;
    move_combo->setCurrentIndex(std::max(index, 0));
}

void MainWindow::folder_changed(QListWidgetItem* item) {
    if (item == nullptr) {
        return;
    }
    current_folder_id = utf8(item->data(Qt::UserRole).toString());
    refresh_profiles_table();
}

std::vector<const Record*> MainWindow::visible_profiles() {
    const QString search = search_edit->text().trimmed().toLower();
    std::vector<const Record*> result;
    for (const Record& profile : book_->profiles()) {
        const bool in_folder =
            current_folder_id == ALL_PROFILES_FOLDER || text_member(profile, "folder_id") == current_folder_id;
        if (!in_folder) {
            continue;
        }
        if (!search.isEmpty() && !qstr(text_member(profile, "name")).toLower().contains(search)) {
            continue;
        }
        result.push_back(&profile);
    }
    return result;
}

std::optional<Record> MainWindow::proxy_for_profile(const Record& profile) const {
    return book_->proxy_for_profile(profile);
}

const Record* MainWindow::folder_by_id(const std::string& id) const { return book_->folder(id); }

const Record* MainWindow::get_profile(const std::string& id) const { return book_->profile(id); }

bool MainWindow::is_running(const std::string& id) {
    const auto it = processes.find(id);
    return it != processes.end() && it->second && !it->second->poll().has_value();
}

void MainWindow::update_stats_badge() {
    const RecordList& all = book_->profiles();
    const auto running = std::count_if(all.begin(), all.end(),
                                       [this](const Record& profile) { return is_running(text_member(profile, "id")); });
    stats_badge->setText(QString("Профилей: %1  •  Открыто: %2  •  Выбрано: %3")
                             .arg(all.size())
                             .arg(running)
                             .arg(book_->selected_count()));
}

QWidget* MainWindow::make_select_cell(const Record& profile) {
    auto* container = new QWidget();
    auto* layout = new QHBoxLayout(container);
    layout->setContentsMargins(12, 0, 0, 0);
    auto* box = new QCheckBox(container);
    box->setChecked(flag_member(profile, "selected"));
    // Connected after the state is set, so building the table saves nothing.
    const std::string id = text_member(profile, "id");
    connect(box, &QCheckBox::stateChanged, this,
            [this, id](int state) { run_guarded([&] { set_profile_selected(id, state == Qt::Checked); }); });
    layout->addWidget(box);
    layout->addStretch();
    return container;
}

QWidget* MainWindow::make_profile_buttons(const Record& profile, bool running, RowActivity activity,
                                          ProfileRowButtons& buttons) {
    QHBoxLayout* layout = nullptr;
    QWidget* container = button_row(nullptr, layout);
    const bool has_proxy = proxy_for_profile(profile).has_value();
    // A busy row takes no click at all: a second click lands on a disabled button.
    const QString busy = activity == RowActivity::Starting   ? "Профиль запускается"
                         : activity == RowActivity::Stopping ? "Профиль останавливается"
                         : activity == RowActivity::Checking ? "Идёт проверка прокси"
                                                             : QString();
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
    focus_buttons_[text_member(profile, "id")] = buttons.focus;
    update_focus_button(buttons.focus, text_member(profile, "id"), running && busy.isEmpty());
    buttons.restart = button("↻", "iconButton", "Перезапустить", container);
    buttons.restart->setEnabled(running && busy.isEmpty());
    buttons.edit = button("✏", "iconButton", "Изменить", container);
    buttons.edit->setEnabled(!running && busy.isEmpty());
    buttons.remove = button("🗑", "iconButton", {}, container);
    profiles::set_available(buttons.remove, "Удалить",
                            unless_busy(running ? "Остановите профиль, чтобы удалить его" : QString()));
    const QString id = qstr(text_member(profile, "id"));
    for (QPushButton* each : {buttons.open_or_close, buttons.test_proxy, buttons.focus, buttons.restart, buttons.edit,
                              buttons.remove}) {
        each->setProperty(PROFILE_ID_PROPERTY, id);
        layout->addWidget(each);
    }
    const auto on_click = [this, id = utf8(id)](QPushButton* each, void (MainWindow::*action)(const std::string&)) {
        connect(each, &QPushButton::clicked, this, [this, id, action] { run_guarded([&] { (this->*action)(id); }); });
    };
    // Running or not is decided at the click, not when the row was built.
    connect(buttons.open_or_close, &QPushButton::clicked, this, [this, id = utf8(id)] {
        run_guarded([&] { is_running(id) ? close_profile(id) : open_profile(id); });
    });
    on_click(buttons.test_proxy, &MainWindow::test_proxy);
    on_click(buttons.focus, &MainWindow::focus_profile);
    on_click(buttons.restart, &MainWindow::restart_profile);
    on_click(buttons.edit, &MainWindow::edit_profile);
    on_click(buttons.remove, &MainWindow::delete_profile);
    return container;
}

ProfileSession* MainWindow::session_of(const std::string& id) const {
    const auto found = processes.find(id);
    return found != processes.end() ? found->second.get() : nullptr;
}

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

void MainWindow::look_for_windows() {
    if (looking_for_windows_ || processes.empty()) {
        return;
    }
    // Each lookup asks the window manager (a connection and a few round trips per profile):
    // a worker asks, and the buttons follow when the answers are back.
    std::vector<std::pair<std::string, std::shared_ptr<ProfileSession>>> sessions(processes.begin(), processes.end());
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
            looking_for_windows_ = false;
            windows_known_ = std::move(*answers);
            refresh_focus_buttons();
            job_finished();
        });
}

void MainWindow::refresh_focus_buttons() {
    for (auto it = focus_buttons_.begin(); it != focus_buttons_.end();) {
        if (it->second.isNull()) {
            it = focus_buttons_.erase(it);
            continue;
        }
        update_focus_button(it->second, it->first, row_activity(it->first) == RowActivity::None);
        ++it;
    }
}

QIcon MainWindow::profile_icon(const std::filesystem::path& path) {
    std::error_code error;
    const auto modified = std::filesystem::last_write_time(path, error);
    if (error) {
        return {};
    }
    const auto cached = icon_cache_.find(path.string());
    if (cached != icon_cache_.end() && cached->second.first == modified) {
        return cached->second.second;
    }
    // An icon file holds every size up to 256 px; decoding only the one the table shows keeps
    // refreshes and memory small.
    QImageReader reader(qstr(path.string()));
    const int wanted = profile_table->iconSize().width();
    int best = -1;
    int best_width = 0;
    for (int index = 0; index < std::max(reader.imageCount(), 1); ++index) {
        if (index > 0 && !reader.jumpToImage(index)) {
            break;
        }
        const int width = reader.size().width();
        const bool better = best < 0 || (best_width < wanted ? width > best_width : width >= wanted && width < best_width);
        if (better) {
            best = index;
            best_width = width;
        }
    }
    QImageReader chosen(qstr(path.string()));
    if (best > 0) {
        chosen.jumpToImage(best);
    }
    const QImage image = chosen.read();
    QIcon icon = image.isNull() ? QIcon() : QIcon(QPixmap::fromImage(image));
    icon_cache_[path.string()] = {modified, icon};
    return icon;
}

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
        const Record& profile = *visible[static_cast<std::size_t>(row)];
        const std::string id = text_member(profile, "id");
        const bool running = is_running(id);
        const RowActivity activity = row_activity(id);
        table_rows_.push_back({id, running, activity, false});

        auto* name = new QTableWidgetItem(profile.contains("name") ? qstr(text_member(profile, "name"))
                                                                   : QString("Без названия"));
        const std::string icon = text_member(profile, "window_icon");
        if (!icon.empty()) {
            try {
                name->setIcon(profile_icon(store().profile_dir(id) / icon));
            } catch (const std::exception&) {
                // No usable profile directory: the name stands without an icon.
            }
        }
        profile_table->setItem(row, 1, name);

        const Record* folder = folder_by_id(text_member(profile, "folder_id"));
        profile_table->setItem(row, 2, new QTableWidgetItem(folder != nullptr ? qstr(text_member(*folder, "name"))
                                                                              : QString("Без папки")));

        const std::optional<Record> proxy = proxy_for_profile(profile);
        profile_table->setItem(row, 3, new QTableWidgetItem(proxy ? server_text((*proxy)["config"]) : "Без прокси"));

        profile_table->setItem(row, 4, new QTableWidgetItem(profile_status(profile, proxy, running, activity)));
    }
    build_row_widgets();
    for (const int column : FITTED_PROFILE_COLUMNS) {
        header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    }
    profile_table->setUpdatesEnabled(true);
}

QString MainWindow::profile_status(const Record& profile, const std::optional<Record>& proxy, bool running,
                                   RowActivity activity) {
    QString status = activity == RowActivity::Starting   ? "⏳ Запуск…"
                     : activity == RowActivity::Stopping ? "⏳ Остановка…"
                     : activity == RowActivity::Checking ? "⏳ Проверка прокси…"
                     : running                           ? "🟢 Открыт"
                                                         : "⚫ Закрыт";
    std::string ip = text_member(profile, "last_external_ip");
    if (ip.empty() && proxy) {
        ip = text_member(*proxy, "last_external_ip");
    }
    if (!ip.empty()) {
        status += "\n" + qstr(ip);
    }
    return status;
}

void MainWindow::refresh_profile_row(const std::string& id) {
    // A start or stop changes one row: rebuilding the whole table for it would hold the window
    // for every row of a bulk start.
    update_stats_badge();
    const auto entry = std::find_if(table_rows_.begin(), table_rows_.end(),
                                    [&](const TableRow& each) { return each.profile_id == id; });
    const Record* profile = get_profile(id);
    if (entry == table_rows_.end() || profile == nullptr) {
        return;  // not shown under the current filter
    }
    const int row = static_cast<int>(entry - table_rows_.begin());
    entry->running = is_running(id);
    entry->activity = row_activity(id);
    const std::optional<Record> proxy = proxy_for_profile(*profile);
    if (QTableWidgetItem* status = profile_table->item(row, 4)) {
        status->setText(profile_status(*profile, proxy, entry->running, entry->activity));
    }
    if (entry->built) {
        ProfileRowButtons buttons;
        profile_table->setCellWidget(row, 5, make_profile_buttons(*profile, entry->running, entry->activity, buttons));
    }
}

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
    if (last < 0) {
        last = first + ROWS_BUILT_WITHOUT_VIEW;
    }
    first = std::max(first - ROW_WIDGET_MARGIN, 0);
    last = std::min(last + ROW_WIDGET_MARGIN, rows - 1);
    for (int row = first; row <= last; ++row) {
        TableRow& entry = table_rows_[static_cast<std::size_t>(row)];
        const Record* profile = entry.built ? nullptr : get_profile(entry.profile_id);
        if (profile == nullptr) {
            continue;
        }
        entry.built = true;
        profile_table->setCellWidget(row, 0, make_select_cell(*profile));
        ProfileRowButtons buttons;
        profile_table->setCellWidget(row, 5, make_profile_buttons(*profile, entry.running, entry.activity, buttons));
    }
}

QWidget* MainWindow::make_proxy_buttons(const Record& proxy, ProxyRowButtons& buttons) {
    QHBoxLayout* layout = nullptr;
    QWidget* container = button_row(nullptr, layout);
    const bool checking = proxy_check_running(text_member(proxy, "id"));
    buttons.check = button(checking ? "⏳ Проверка…" : "✓ Проверить", "successButton", {}, container);
    buttons.check->setEnabled(!checking);
    buttons.edit = button("✏", "iconButton", {}, container);
    buttons.remove = button("🗑", "iconButton", {}, container);
    const QString id = qstr(text_member(proxy, "id"));
    for (QPushButton* each : {buttons.check, buttons.edit, buttons.remove}) {
        each->setProperty(PROXY_ID_PROPERTY, id);
        layout->addWidget(each);
    }
    connect_proxy_row(buttons);
    return container;
}

void MainWindow::refresh_proxy_table() {
    proxy_table->clearContents();
    const RecordList& proxies = book_->proxies();
    proxy_table->setRowCount(static_cast<int>(proxies.size()));
    for (int row = 0; row < static_cast<int>(proxies.size()); ++row) {
        const Record& proxy = proxies[static_cast<std::size_t>(row)];
        proxy_table->setItem(row, 0, new QTableWidgetItem(proxy.contains("name") ? qstr(text_member(proxy, "name"))
                                                                                 : QString("Без названия")));
        const Record config = proxy.contains("config") ? proxy["config"] : Record::object();
        proxy_table->setItem(row, 1, new QTableWidgetItem(server_text(config)));
        proxy_table->setItem(row, 2, new QTableWidgetItem(proxy.contains("proxy_type") ? qstr(text_member(proxy, "proxy_type"))
                                                                                      : QString("HTTP")));
        proxy_table->setItem(row, 3, new QTableWidgetItem(proxy.contains("last_external_ip")
                                                              ? qstr(text_member(proxy, "last_external_ip"))
                                                              : QString("—")));
        const auto latency = proxy.find("last_latency_ms");
        const bool has_latency = latency != proxy.end() && latency->is_number() && latency->get<double>() != 0;
        proxy_table->setItem(row, 4, new QTableWidgetItem(has_latency ? qstr(latency->dump()) + " мс" : "—"));
        ProxyRowButtons buttons;
        proxy_table->setCellWidget(row, 5, make_proxy_buttons(proxy, buttons));
    }
}

void MainWindow::set_profile_selected(const std::string& id, bool checked) {
    if (get_profile(id) == nullptr) {
        return;
    }
    book_->set_selected({id}, checked);
    update_stats_badge();
}

void MainWindow::toggle_select_all(bool checked) {
    std::vector<std::string> ids;
    for (const Record* profile : visible_profiles()) {
        ids.push_back(text_member(*profile, "id"));
    }
    book_->set_selected(ids, checked);
    refresh_profiles_table();
}

void MainWindow::warn(const QString& text) { prompter_.warn(this, text); }

void MainWindow::info(const QString& text) { prompter_.info(this, text); }

}  // namespace bexlor::app
