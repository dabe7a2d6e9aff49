// A data root with one open storage account, a main window over it, and a way to answer the
// modal dialogs the window opens.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QDialog>
#include <QListWidget>
#include <QPointer>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/main_window.h"
#include "window_parts.h"
#include "profiles/storage.h"
#include "scripted_prompter.h"
#include "test_support.h"

namespace bexlor::test {

using Json = nlohmann::ordered_json;

inline constexpr const char* DIALOG_SCRIPT = "dialog_script";

/// Runs `act` on the next modal dialog of type T once it is open (within 10 s). A dialog that
/// never shows up, or is of another type, fails the test and is rejected so nothing hangs.
template <class T>
void on_next_dialog(std::function<void(T&)> act) {
    auto* poll = new QTimer(qApp);
    poll->setObjectName(DIALOG_SCRIPT);
    auto started = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    QObject::connect(poll, &QTimer::timeout, [poll, act, started] {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr) {
            if (std::chrono::steady_clock::now() - *started > std::chrono::seconds(10)) {
                ADD_FAILURE() << "no dialog opened";
                poll->deleteLater();
                poll->stop();
            }
            return;
        }
        poll->stop();
        poll->deleteLater();
        if (auto* dialog = qobject_cast<T*>(modal)) {
            act(*dialog);
        } else {
            ADD_FAILURE() << "unexpected dialog " << modal->metaObject()->className();
            if (auto* other = qobject_cast<QDialog*>(modal)) {
                other->reject();
            }
        }
    });
    poll->start(10);
}

/// While it lives, any modal dialog that opens fails the test and is rejected at once.
class NoDialogExpected {
public:
    NoDialogExpected() {
        QObject::connect(&poll_, &QTimer::timeout, [] {
            if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
                ADD_FAILURE() << "unexpected dialog " << dialog->windowTitle().toStdString();
                dialog->reject();
            }
        });
        poll_.start(10);
    }

private:
    QTimer poll_;
};

/// Waits (10 s at most) until the window's starts, stops and checks have all reported back.
inline bool wait_until_idle(const app::MainWindow& window) {
    return QTest::qWaitFor([&] { return window.background_idle(); }, 10000);
}

class WindowFixture : public ::testing::Test {
protected:
    explicit WindowFixture(const char* account = "acc_main")
        : storage_account_(account),
          data_env_("BEXLOR_DATA_DIR", temp_.path().c_str()),
          config_env_("XDG_CONFIG_HOME", (temp_.path() / "config").c_str()) {
        profiles::ProfileStore(temp_.path(), storage_account_).ensure_storage();
    }

    void TearDown() override {
        // A scripted answer still waiting means the dialog it was written for never opened.
        for (QTimer* waiting : qApp->findChildren<QTimer*>(DIALOG_SCRIPT)) {
            if (waiting->isActive()) {
                ADD_FAILURE() << "an expected dialog did not open";
            }
            delete waiting;
        }
    }

    std::filesystem::path account_dir() const { return profiles::account_data_dir(temp_.path(), storage_account_); }
    std::filesystem::path file(const char* name) const { return account_dir() / name; }
    void write_list(const char* name, const Json& records) { write_file(file(name), records.dump(2)); }
    /// The file as the last window wrote it: its saves run on a thread of their own.
    Json read_list(const char* name) const { return Json::parse(read_text(name)); }
    std::string read_text(const char* name) const {
        if (last_window_) last_window_->book().flush();
        return read_file(file(name));
    }

    std::unique_ptr<app::MainWindow> open_window(accounts::RemoteAccountStore* client = nullptr,
                                                 accounts::Account account = {"id-1", "tester", 0, "active"},
                                                 app::MainWindowServices services = {}) {
        if (services.prompter == nullptr) services.prompter = &prompter_;
        auto window = std::make_unique<app::MainWindow>(
            std::move(account), client, std::make_unique<profiles::ProfileStore>(temp_.path(), storage_account_),
            std::move(services));
        last_window_ = window.get();
        return window;
    }

    static std::vector<std::string> column(const QTableWidget* table, int col) {
        std::vector<std::string> texts;
        for (int row = 0; row < table->rowCount(); ++row) {
            texts.push_back(table->item(row, col)->text().toStdString());
        }
        return texts;
    }

    static std::vector<std::string> folder_entries(const app::MainWindow& window) {
        std::vector<std::string> texts;
        for (int row = 0; row < folder_list(window)->count(); ++row) {
            texts.push_back(folder_list(window)->item(row)->text().toStdString());
        }
        return texts;
    }

    std::string storage_account_;
    TempDir temp_;
    ScopedEnv data_env_;
    ScopedEnv config_env_;
    ScriptedPrompter prompter_;
    QPointer<app::MainWindow> last_window_;
};

}  // namespace bexlor::test
