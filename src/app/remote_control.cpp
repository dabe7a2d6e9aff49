/*
 * Connects the window's profiles to outside callers: the instance channel, the HTTP automation API
 * and, where desktop_data_home() gives a folder, the desktop entries. Both servers work through
 * the same commands_ object. The API's state flows from the saved settings or the settings card
 * through apply() to the server, then back to the card through show_status(). Profile changes
 * arrive through listeners and become jobs for the single worker of desktop_writer_. The card must
 * be built before the first apply(), which writes into its widgets.
 */
#include "app/remote_control.h"

#include <QApplication>
#include <QBoxLayout>
#include <QCheckBox>
#include <QClipboard>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

#include "app/automation_server.h"
#include "app/instance_channel.h"
#include "app/main_window.h"
#include "app/qt_text.h"
#include "core/app_logging.h"
#include "core/app_paths.h"
#include "profiles/records.h"
#include "remote/api_token.h"

namespace bexlor::app {

RemoteControl::RemoteControl(MainWindow& window, std::filesystem::path data_root, std::optional<int> api_port,
                             const profiles::IconRenderer& renderer)
    : QObject(&window),
      window_(window),
      data_root_(std::move(data_root)),
      commands_(window),
      desktop_home_(remote::desktop_data_home()),
      desktop_renderer_(renderer) {
    // Set before the first job is queued: with several threads, a remove could finish before the
    // write queued ahead of it and leave the entry behind.
    desktop_writer_.setMaxThreadCount(1);
    if (desktop_home_) {
        // The listeners queue jobs that dereference desktop_entries_, which is null until the sync
        // on the next line creates it, so nothing that changes a profile may come between the two
        // calls.
        follow_profiles_with_desktop_entries();
        sync_desktop_entries();
    }
    add_settings_card();
    const remote::ApiSettings saved = remote::load_api_settings(data_root_);
    // The option wins for this run without being saved: with port 9000 given and {off, 8000}
    // stored, this applies (on, 9000) and the stored settings stay as they were.
    apply(api_port.has_value() || saved.enabled, api_port.value_or(saved.port));
}

RemoteControl::~RemoteControl() {
    // The listeners capture this object, so they are dropped first; after that no profile change
    // can queue another job, and the wait below covers the last one.
    window_.set_profile_listeners({}, {}, {});
    desktop_writer_.waitForDone();
}

namespace {

// Jobs get this value rather than the record itself, which belongs to the window and may change
// before the worker reaches the job.
remote::DesktopProfile desktop_profile(const profiles::Profile& profile) {
    return {profile.id(), profile.name(), profile.window_color(), profile.window_icon_text()};
}

}  // namespace

void RemoteControl::queue_desktop_work(const std::string& profile_id,
                                       std::function<void(const remote::DesktopEntries&)> work) {
    // The job holds its own reference to the entries, so a later sync can replace desktop_entries_
    // while older jobs still run on the object they were queued with.
    desktop_writer_.start([entries = desktop_entries_, profile_id, work = std::move(work)] {
        // Qt does not support exceptions leaving a pool job, so a failed write is logged here and
        // the worker goes on to the next job.
        try {
            work(*entries);
        } catch (const std::exception&) {
            // The profile itself is saved; only the shell's launcher for it is missing.
            get_logger("bexlor").exception("desktop_entry_not_written profile=%s", profile_id);
        }
    });
}

void RemoteControl::sync_desktop_entries() {
    // Bexlor itself, also when a test runs the window.
    desktop_entries_ = std::make_shared<const remote::DesktopEntries>(
        *desktop_home_, program_dir() / "Bexlor", window_.store().account_dir().string(), desktop_renderer_);
    std::vector<remote::DesktopProfile> listed;
    for (const Record& profile : window_.book().profiles()) listed.push_back(desktop_profile(profile));
    // The "*" stands for all profiles and serves just the log line of a failed job; the sync
    // itself works from the list.
    queue_desktop_work("*", [listed = std::move(listed)](const remote::DesktopEntries& entries) {
        const remote::DesktopSyncReport report = entries.sync(listed);
        if (report.written + report.removed + report.failed != 0) {
            get_logger("bexlor").info("desktop_entries_synced written=%s removed=%s failed=%s", report.written,
                                      report.removed, report.failed);
        }
    });
}

void RemoteControl::follow_profiles_with_desktop_entries() {
    const auto saved = [this](const std::string& id) {
        // The record is looked up again by id on the listener's thread; an id the window does not
        // know queues nothing.
        const Record* profile = window_.get_profile(id);
        if (profile == nullptr) return;
        queue_desktop_work(id, [profile = desktop_profile(*profile)](const remote::DesktopEntries& entries) {
            entries.write(profile);
        });
    };
    window_.set_profile_listeners(
        saved,
        [this](const std::string& id) {
            queue_desktop_work(id, [id](const remote::DesktopEntries& entries) { entries.remove(id); });
        },
        [this] { sync_desktop_entries(); });
}

void RemoteControl::listen_for_instances(const QString& name) {
    instance_server_ = std::make_unique<InstanceServer>(commands_, [this] {
        window_.showNormal();
        window_.raise();
        window_.activateWindow();
    });
    if (!instance_server_->listen(name)) {
        // Without it a second start and the profiles' shortcuts reach nothing: the person must know.
        const QString text = "Не удалось открыть канал для команд этому окну (" + name + "): " +
                             instance_server_->error_text() +
                             "\nЯрлыки профилей и --start-profile не смогут передать ему команду.";
        // Queued, so the warning appears once control is back in the event loop and does not hold
        // up the caller that is still setting things up.
        QMetaObject::invokeMethod(&window_, [this, text] { window_.warn(text); }, Qt::QueuedConnection);
    }
}

// Brings the server, the card and the status text to the wanted state. Repeating a call with the
// same port leaves a listening server alone, while one that failed to listen tries again.
void RemoteControl::apply(bool enabled, int port) {
    if (!enabled) {
        api_server_.reset();
    } else {
        try {
            // The token is loaded the first time the API is turned on and kept afterwards, so
            // switching the API off and on keeps the same token.
            if (token_.empty()) token_ = remote::load_or_create_api_token(data_root_);
            if (!api_server_) api_server_ = std::make_unique<AutomationServer>(commands_, token_);
            if (!api_server_->is_listening() || api_server_->port() != port) api_server_->listen(static_cast<quint16>(port));
        } catch (const std::exception& failure) {
            get_logger("bexlor").exception("automation_api_failed");
            api_server_.reset();
            status_label_->setText(qstr(std::string("Не удалось включить API: ") + failure.what()));
        }
    }
    // Without the blockers, setChecked() would emit toggled, whose handler saves the settings and
    // calls apply() again; a port given for one run would then be stored.
    const QSignalBlocker block_box(enabled_box_);
    const QSignalBlocker block_port(port_box_);
    enabled_box_->setChecked(enabled);
    port_box_->setValue(port);
    show_status();
}

void RemoteControl::show_status() {
    token_field_->setText(qstr(token_));
    if (!api_server_) {
        // With the box ticked and no server, apply() has just put its failure text in the label,
        // so it is left standing.
        if (!enabled_box_->isChecked()) status_label_->setText("API выключен.");
        return;
    }
    status_label_->setText(api_server_->is_listening()
                               ? QString("API слушает http://127.0.0.1:%1").arg(api_server_->port())
                               : "Порт занят или недоступен: " + api_server_->error_text());
}

void RemoteControl::add_settings_card() {
    auto* card = new QFrame();
    card->setObjectName("topCard");
    auto* layout = new QVBoxLayout(card);
    auto* heading = new QLabel("API автоматизации", card);
    heading->setStyleSheet("font-size:16px;font-weight:800;");
    layout->addWidget(heading);
    auto* about = new QLabel(
        "Локальный HTTP API на 127.0.0.1: список профилей, запуск и остановка, адрес DevTools для Puppeteer и "
        "Playwright. Каждый запрос несёт токен в заголовке Authorization: Bearer.",
        card);
    about->setWordWrap(true);
    layout->addWidget(about);

    auto* row = new QHBoxLayout();
    enabled_box_ = new QCheckBox("Включить API", card);
    enabled_box_->setObjectName("automationApiEnabled");
    port_box_ = new QSpinBox(card);
    port_box_->setObjectName("automationApiPort");
    // Keeps a port chosen here within what the cast to quint16 in apply() can hold, and excludes
    // 0, which would let the system pick a port.
    port_box_->setRange(1, 65535);
    row->addWidget(enabled_box_);
    row->addWidget(new QLabel("Порт:", card));
    row->addWidget(port_box_);
    row->addStretch();
    layout->addLayout(row);

    auto* token_row = new QHBoxLayout();
    token_field_ = new QLineEdit(card);
    token_field_->setObjectName("automationApiToken");
    token_field_->setReadOnly(true);
    token_field_->setPlaceholderText("Токен появится, когда API включат");
    auto* copy = new QPushButton("Копировать токен", card);
    copy->setObjectName("automationApiCopy");
    token_row->addWidget(new QLabel("Токен:", card));
    token_row->addWidget(token_field_, 1);
    token_row->addWidget(copy);
    layout->addLayout(token_row);
    status_label_ = new QLabel(card);
    status_label_->setObjectName("automationApiStatus");
    layout->addWidget(status_label_);

    const auto changed = [this] {
        const remote::ApiSettings chosen{enabled_box_->isChecked(), port_box_->value()};
        try {
            remote::save_api_settings(data_root_, chosen);
        } catch (const std::exception&) {
            get_logger("bexlor").exception("automation_api_settings_not_saved");
        }
        // Runs even when saving failed, so the choice still takes effect for this run.
        apply(chosen.enabled, chosen.port);
    };
    connect(enabled_box_, &QCheckBox::toggled, this, changed);
    // editingFinished comes on Enter or loss of focus, so typing 8080 does not restart the server
    // at 8, 80 and 808.
    connect(port_box_, &QSpinBox::editingFinished, this, changed);
    connect(copy, &QPushButton::clicked, this, [this] {
        if (!token_.empty()) QApplication::clipboard()->setText(qstr(token_));
    });

    window_.add_settings_card(card);
}

}  // namespace bexlor::app
