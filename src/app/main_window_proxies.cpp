// The proxies page: add, change, check and delete saved proxies. A deleted proxy leaves the
// profiles that used it without a proxy; it never stops a running browser.
#include <algorithm>
#include <filesystem>

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "app/main_window.h"
#include "app/prompter.h"
#include "app/proxy_dialog.h"
#include "app/qt_text.h"
#include "app/window_widgets.h"
#include "launch/proxy_agent_launcher.h"
#include "profiles/profile_book.h"
#include "profiles/records.h"
#include "profiles/storage.h"

namespace bexlor::app {

namespace {

// Key of the dynamic property that ties a row's button to its proxy. make_proxy_buttons writes it
// and row_proxy_id reads it at the click.
const char* const ROW_PROXY_ID = "proxy_id";

// Returns a copy of the id, which stays valid even if the button is removed. A button without the
// property gives an empty string.
std::string row_proxy_id(const QPushButton* button) { return utf8(button->property(ROW_PROXY_ID).toString()); }

}  // namespace

// The table and the empty hint have the same stretch and take the same place; refresh_proxy_table
// shows one and hides the other. page_header hands back header_row, which receives the add button.
QWidget* MainWindow::build_proxies_page() {
    auto* page = new QWidget(this);
    page->setObjectName("proxiesPage");
    auto* layout = page_layout(page);
    QHBoxLayout* header_row = nullptr;
    layout->addWidget(
        page_header("Прокси", "Все прокси в одном месте: проверка, изменение и удаление.", page, header_row));
    add_proxy_button = button("➕ Добавить прокси", "primaryButton", {}, page);
    header_row->addWidget(add_proxy_button);

    proxy_table = make_table({"Название", "Адрес", "Тип", "Внешний IP", "Скорость", "Управление"}, 62, page);
    proxy_table->setObjectName("proxyTable");
    QHeaderView* header = proxy_table->horizontalHeader();
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    header->setSectionResizeMode(1, QHeaderView::Stretch);
    // Name and address share the spare width; columns 2 to 5 are only as wide as their contents.
    for (int column = 2; column <= 5; ++column) {
        header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    }
    layout->addWidget(proxy_table, 1);
    proxies_hint_ = empty_hint(page);
    proxies_hint_->setText(
        "Сохранённых прокси пока нет.\nНажмите «➕ Добавить прокси» или укажите прокси при создании профиля.");
    layout->addWidget(proxies_hint_, 1);
    return page;
}

// Fills buttons for the caller and returns the container that holds them. The id is set on each
// button before its handler is connected.
QWidget* MainWindow::make_proxy_buttons(const profiles::Proxy& proxy, ProxyRowButtons& buttons) {
    QHBoxLayout* layout = nullptr;
    QWidget* container = button_row(nullptr, layout);
    // Read on each rebuild, so a table redrawn in the middle of a check still shows that row's
    // button as busy and disabled.
    const bool checking = proxy_check_running(proxy.id());
    buttons.check = button(checking ? "⏳ Проверка…" : "✓ Проверить", "successButton", {}, container);
    buttons.check->setEnabled(!checking);
    buttons.edit = button("✏", "iconButton", {}, container);
    buttons.remove = button("🗑", "iconButton", {}, container);
    const QString id = qstr(proxy.id());
    for (QPushButton* each : {buttons.check, buttons.edit, buttons.remove}) {
        each->setProperty(ROW_PROXY_ID, id);
        layout->addWidget(each);
    }
    connect_proxy_row(buttons);
    return container;
}

// Rebuilds every row from the book instead of patching cells. The table takes ownership of the
// items and cell widgets it is given.
void MainWindow::refresh_proxy_table() {
    proxy_table->clearContents();
    const RecordList& proxies = book_->proxies();
    proxy_table->setRowCount(static_cast<int>(proxies.size()));
    for (int row = 0; row < static_cast<int>(proxies.size()); ++row) {
        const profiles::Proxy proxy(proxies[static_cast<std::size_t>(row)]);
        proxy_table->setItem(row, 0, new QTableWidgetItem(proxy.has_name() ? qstr(proxy.name()) : QString("Без названия")));
        proxy_table->setItem(row, 1, new QTableWidgetItem(server_text(proxy.config())));
        proxy_table->setItem(row, 2, new QTableWidgetItem(proxy.has_proxy_type() ? qstr(proxy.proxy_type()) : QString("HTTP")));
        proxy_table->setItem(row, 3, new QTableWidgetItem(proxy.has_last_external_ip() ? qstr(proxy.last_external_ip())
                                                                                        : QString("—")));
        const std::optional<Record> latency = proxy.last_latency_ms();
        // The stored value is printed as its JSON text: a number 120 becomes "120 мс", and a proxy
        // without a measured latency shows a dash.
        proxy_table->setItem(row, 4, new QTableWidgetItem(latency ? qstr(latency->dump()) + " мс" : "—"));
        ProxyRowButtons buttons;
        proxy_table->setCellWidget(row, 5, make_proxy_buttons(proxy, buttons));
    }
    proxy_table->setVisible(!proxies.empty());
    proxies_hint_->setVisible(proxies.empty());
}

void MainWindow::connect_proxy_actions() {
    connect(add_proxy_button, &QPushButton::clicked, this, [this] { run_guarded([this] { add_proxy(); }); });
}

// Each handler captures its own button by value, since the buttons struct is gone by the time of a
// click. The inner lambdas may capture by reference because run_guarded calls them before it
// returns.
void MainWindow::connect_proxy_row(const ProxyRowButtons& buttons) {
    connect(buttons.check, &QPushButton::clicked, this,
            [this, button = buttons.check] { run_guarded([&] { check_stored_proxy(row_proxy_id(button)); }); });
    connect(buttons.edit, &QPushButton::clicked, this,
            [this, button = buttons.edit] { run_guarded([&] { edit_proxy(row_proxy_id(button)); }); });
    connect(buttons.remove, &QPushButton::clicked, this,
            [this, button = buttons.remove] { run_guarded([&] { delete_proxy(row_proxy_id(button)); }); });
}

// Cancelling the dialog adds nothing; the result is read only after acceptance.
void MainWindow::add_proxy() {
    ProxyDialog dialog(this, store(), std::nullopt);
    if (dialog.exec() != QDialog::Accepted) {
        return;
    }
    book_->add_proxy(dialog.result_data());
    refresh_all();
}

void MainWindow::edit_proxy(const std::string& id) {
    const Record* found = book_->proxy(id);
    if (found == nullptr) {
        return;
    }
    // The dialog is built from the found record, and that pointer is not used again once exec has
    // run.
    ProxyDialog dialog(this, store(), *found);
    if (dialog.exec() != QDialog::Accepted) {
        return;
    }
    // The dialog's event loop may have run other handlers: the book looks the record up again.
    book_->update_proxy(id, dialog.result_data());
    refresh_all();
}

// Ignores an unknown proxy and one whose check is already running. The config is copied before the
// work starts, so the check does not depend on the book's record staying in place. Without a
// config an empty record is passed.
void MainWindow::check_stored_proxy(const std::string& id) {
    const Record* found = book_->proxy(id);
    if (found == nullptr || proxy_check_running(id)) {
        return;
    }
    const Record config = found->contains("config") ? (*found)["config"] : Record();
    // One directory name per proxy, so its checks share one agent log.
    check_in_background(
        checking_proxies_, id, config, store().profile_dir("_proxy_check_" + id), true,
        [this] { refresh_proxy_table(); },
        [this, id](const launch::ProxyTestResult& result) {
            // A failed check records nothing, so the table keeps the IP and latency of the last
            // successful one.
            if (!result.ok) {
                warn(qstr("Прокси не работает:\n\n" + result.error));
                return;
            }
            // The proxy may have been deleted while the check ran; its result is then dropped
            // without a message.
            if (book_->proxy(id) == nullptr) {
                return;
            }
            book_->record_proxy_check(id, result.external_ip, result.latency_ms);
            refresh_all();
            info(QString("Прокси работает\n\nIP: %1\nСкорость: %2 мс").arg(qstr(result.external_ip)).arg(result.latency_ms));
        });
}

// The question is built before the prompt opens, so the record pointer is not needed afterwards;
// the deletion itself goes by id.
void MainWindow::delete_proxy(const std::string& id) {
    const Record* proxy = book_->proxy(id);
    if (proxy == nullptr) {
        return;
    }
    const std::size_t users = book_->proxy_users(id);
    QString question = qstr("Удалить прокси «" + profiles::Proxy(*proxy).name() + "»?");
    // The user count only shapes the question: with 3 profiles the extra paragraph names 3, with
    // none it is left out.
    if (users > 0) {
        question += QString("\n\nПрокси используется в %1 профилях. У этих профилей прокси будет отключён.").arg(users);
    }
    if (!prompter_.ask(this, Prompter::Icon::Warning, "Подтвердите удаление", question)) {
        return;
    }
    // Running browsers keep the agent they were started with; their next start is direct.
    book_->delete_proxy(id);
    refresh_all();
}

}  // namespace bexlor::app
