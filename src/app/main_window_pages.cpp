// The window's frame: the toolbar, the sidebar with folders and the account, the settings page,
// and the stack that shows one page at a time.
#include <QAction>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QToolBar>
#include <QVBoxLayout>

#include "app/main_window.h"
#include "app/qt_text.h"
#include "app/window_widgets.h"
#include "build_settings.h"
#include "core/app_version.h"

namespace bexlor::app {

// Builds the toolbar first, then the sidebar and the three pages, and calls the connect functions
// last, when every widget kept in a member by the builders exists. settings_page is set here too,
// so add_settings_card can be used after this has run, not before.
void MainWindow::build_ui() {
    auto* toolbar = addToolBar("main");
    toolbar_ = toolbar;
    toolbar->setMovable(false);
    new_profile_action = toolbar->addAction("➕ Новый профиль");
    new_profile_action->setObjectName("newProfileAction");
    start_selected_action = toolbar->addAction("▶ Запустить выбранные");
    start_selected_action->setObjectName("startSelectedAction");
    stop_selected_action = toolbar->addAction("⏹ Остановить выбранные");
    stop_selected_action->setObjectName("stopSelectedAction");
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
    stack->setObjectName("pageStack");
    profiles_page = build_profiles_page();
    proxies_page = build_proxies_page();
    settings_page = build_settings_page();
    stack->addWidget(profiles_page);
    stack->addWidget(proxies_page);
    stack->addWidget(settings_page);
    splitter->addWidget(stack);
    // Index 1 is the page stack: it takes the extra width when the window grows, while the sidebar
    // at index 0 stays within its own limits of 220 to 280 px.
    splitter->setStretchFactor(1, 1);
    // The splitter treats these as proportions and scales them to the width it really has; 240 is
    // chosen within the sidebar's limits.
    splitter->setSizes({240, 1200});
    setCentralWidget(splitter);

    connect_folder_actions();
    connect_account_actions();
    connect_proxy_actions();
}

// Shortens the two bulk actions together when the toolbar would not fit the window, and keeps the
// full wording in their tooltips. If the toolbar wants 1000 px with full labels, a window 900 px
// wide gets the short ones, and widening it to 1000 px brings the full ones back.
void MainWindow::fit_toolbar() {
    const auto label = [](QAction* action, const QString& full, const QString& compact, bool fits) {
        action->setText(fits ? full : compact);
        action->setToolTip(full);
    };
    // The full labels go in before sizeHint is asked. Measured with the short ones, the toolbar
    // would seem to fit, so the labels would flip between long and short from one resize to the
    // next.
    label(start_selected_action, "▶ Запустить выбранные", "▶ Запустить", true);
    label(stop_selected_action, "⏹ Остановить выбранные", "⏹ Остановить", true);
    if (toolbar_->sizeHint().width() <= width()) {
        return;
    }
    label(start_selected_action, "▶ Запустить выбранные", "▶ Запустить", false);
    label(stop_selected_action, "⏹ Остановить выбранные", "⏹ Остановить", false);
}

// fit_toolbar uses the toolbar and both bulk actions, so build_ui has to run before the window
// gets its first resize event.
void MainWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    fit_toolbar();
}

// Of the controls made here, just the folder list is connected on the spot. The buttons are kept
// in members, and build_ui runs its connect functions after this returns.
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
    folder_list->setObjectName("folderList");
    // Emptying the list also changes the current item, and current is null then, so folder_changed
    // gets null as well as real items.
    connect(folder_list, &QListWidget::currentItemChanged, this,
            [this](QListWidgetItem* current) { run_guarded([&] { folder_changed(current); }); });
    // The stretch of 1 gives the list all the spare height and keeps the account block at the
    // bottom.
    layout->addWidget(folder_list, 1);

    auto* folder_buttons = new QHBoxLayout();
    rename_folder_button = button("✏", "iconButton", "Переименовать папку", sidebar);
    delete_folder_button = button("🗑", "iconButton", "Удалить папку", sidebar);
    folder_buttons->addWidget(rename_folder_button);
    folder_buttons->addWidget(delete_folder_button);
    folder_buttons->addStretch();
    layout->addLayout(folder_buttons);

    layout->addWidget(caption("АККАУНТ", sidebar));
    // The login is read once, while the sidebar is built. The label does not follow the account by
    // itself, so a later change has to set its text through the member.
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

QWidget* MainWindow::build_settings_page() {
    auto* page = new QWidget(this);
    page->setObjectName("settingsPage");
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
    // This stretch has to stay the last item of the layout, because add_settings_card finds its
    // place by counting back one from the end.
    layout->addStretch();
    return page;
}

// Cards keep the order in which they are added: with a header, one card and the stretch the count
// is 3, so a new card goes in at index 2 and the one after it at index 3. The layout makes the
// card a child of the page, which then owns it. The page's layout must be a box layout, as the
// cast is used without a check.
void MainWindow::add_settings_card(QWidget* card) {
    // Above the page's closing stretch.
    auto* layout = qobject_cast<QBoxLayout*>(settings_page->layout());
    layout->insertWidget(layout->count() - 1, card);
}

}  // namespace bexlor::app
