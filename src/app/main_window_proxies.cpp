// The proxies page: add, change, check and delete saved proxies. A deleted proxy leaves the
// profiles that used it without a proxy; it never stops a running browser.
#include <algorithm>
#include <filesystem>
#include <memory>

#include <QPushButton>

#include "app/background_jobs.h"
#include "app/main_window.h"
#include "app/prompter.h"
#include "app/proxy_dialog.h"
#include "app/qt_text.h"
#include "launch/check_leftovers.h"
#include "launch/proxy_agent_launcher.h"
#include "profiles/profile_book.h"
#include "profiles/storage.h"

namespace bexlor::app {

namespace {

std::string text_of(const Record& record, const char* name) {
    const auto it = record.find(name);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const char* const ROW_PROXY_ID = "proxy_id";

std::string row_proxy_id(const QPushButton* button) { return utf8(button->property(ROW_PROXY_ID).toString()); }

}  // namespace

void MainWindow::connect_proxy_actions() {
    connect(add_proxy_button, &QPushButton::clicked, this, [this] { run_guarded([this] { add_proxy(); }); });
}

void MainWindow::connect_proxy_row(const ProxyRowButtons& buttons) {
    connect(buttons.check, &QPushButton::clicked, this,
            [this, button = buttons.check] { run_guarded([&] { check_stored_proxy(row_proxy_id(button)); }); });
    connect(buttons.edit, &QPushButton::clicked, this,
            [this, button = buttons.edit] { run_guarded([&] { edit_proxy(row_proxy_id(button)); }); });
    connect(buttons.remove, &QPushButton::clicked, this,
            [this, button = buttons.remove] { run_guarded([&] { delete_proxy(row_proxy_id(button)); }); });
}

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
    ProxyDialog dialog(this, store(), *found);
    if (dialog.exec() != QDialog::Accepted) {
        return;
    }
    // The dialog's event loop may have run other handlers: the book looks the record up again.
    book_->update_proxy(id, dialog.result_data());
    refresh_all();
}

void MainWindow::check_stored_proxy(const std::string& id) {
    const Record* found = book_->proxy(id);
    if (found == nullptr || proxy_check_running(id)) {
        return;
    }
    const Record config = found->contains("config") ? (*found)["config"] : Record();
    auto result = std::make_shared<launch::ProxyTestResult>();
    checking_proxies_.insert(id);
    refresh_proxy_table();
    jobs_->run(
        BackgroundJobs::Lane::Other,
        // One directory name per proxy, so its checks share one agent log.
        [config, root = store().profile_dir("_proxy_check_" + id), result] {
            try {
                *result = launch::test_profile_proxy(Record{{"proxy", config}}, root);
            } catch (const std::exception& error) {
                result->ok = false;
                result->error = error.what();
            }
            launch::remove_check_folders(root, true);
        },
        [this, id, result, generation = account_generation_] {
            checking_proxies_.erase(id);
            refresh_proxy_table();
            job_finished();
            if (generation != account_generation_) {
                return;  // the account changed meanwhile
            }
            if (!result->ok) {
                warn(qstr("Прокси не работает:\n\n" + result->error));
                return;
            }
            if (book_->proxy(id) == nullptr) {
                return;
            }
            book_->record_proxy_check(id, result->external_ip, result->latency_ms);
            refresh_all();
            info(QString("Прокси работает\n\nIP: %1\nСкорость: %2 мс").arg(qstr(result->external_ip)).arg(result->latency_ms));
        });
}

void MainWindow::delete_proxy(const std::string& id) {
    const Record* proxy = book_->proxy(id);
    if (proxy == nullptr) {
        return;
    }
    const std::size_t users = book_->proxy_users(id);
    QString question = qstr("Удалить прокси «" + text_of(*proxy, "name") + "»?");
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
