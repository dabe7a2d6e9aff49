#include "app/proxy_dialog.h"

#include <chrono>
#include <filesystem>

#include <QCoreApplication>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "app/qt_text.h"
#include "launch/check_leftovers.h"
#include "launch/proxy_agent_launcher.h"
#include "profiles/button_availability.h"
#include "profiles/proxy_type_selector.h"
#include "profiles/proxy_utils.h"
#include "profiles/records.h"
#include "profiles/storage.h"

namespace bexlor::app {

namespace {

using profiles::Record;

QString initial_type(const std::optional<Record>& record) {
    if (!record) {
        return "HTTP";
    }
    const profiles::Proxy proxy(*record);
    const QString stored = qstr(proxy.proxy_type()).toUpper();
    if (stored == "HTTP" || stored == "SOCKS5") {
        return stored;
    }
    return qstr(proxy.config().server()).toLower().startsWith("socks") ? "SOCKS5" : "HTTP";
}

}  // namespace

ProxyDialog::ProxyDialog(QWidget* parent, const profiles::ProfileStore& store, std::optional<Record> record)
    : QDialog(parent), store_(store), record_(std::move(record)) {
    setWindowTitle("Прокси");
    setMinimumWidth(620);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(26, 24, 26, 24);
    layout->setSpacing(15);

    auto* heading = new QLabel(record_ ? "Изменить прокси" : "Добавить прокси", this);
    heading->setObjectName("dialogTitle");
    layout->addWidget(heading);

    auto* form = new QFormLayout();
    name_edit_ = new QLineEdit(record_ ? qstr(profiles::Proxy(*record_).name()) : QString(), this);
    name_edit_->setPlaceholderText("Например: RU Москва 01");
    form->addRow("Название", name_edit_);
    type_selector_ = new profiles::ProxyTypeSelector(this, initial_type(record_));
    form->addRow("Тип", type_selector_);
    QString line;
    if (record_ && record_->contains("config")) {
        line = qstr(profiles::proxy_to_line(Record{{"proxy", (*record_)["config"]}}));
    }
    line_edit_ = new QLineEdit(line, this);
    form->addRow("Прокси", line_edit_);
    type_note_ = new QLabel(this);
    type_note_->setObjectName("hint");
    profiles::follow_line_type(type_selector_, line_edit_, type_note_, "IP:PORT");
    form->addRow(QString(), type_note_);
    layout->addLayout(form);

    status_ = new QLabel(this);
    status_->setWordWrap(true);
    set_status("Прокси будет проверен перед сохранением", "checkPending");
    layout->addWidget(status_);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    auto* cancel = new QPushButton("Отмена", this);
    check_button_ = new QPushButton("✓ Проверить", this);
    check_button_->setObjectName("successButton");
    save_button_ = new QPushButton("Сохранить", this);
    save_button_->setObjectName("primaryButton");
    update_save_button();
    // Enter in a field then saves (once allowed) instead of pressing the first button, "Отмена".
    save_button_->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(check_button_);
    buttons->addWidget(save_button_);
    layout->addLayout(buttons);

    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(check_button_, &QPushButton::clicked, this, [this] { check(); });
    connect(save_button_, &QPushButton::clicked, this, &QDialog::accept);
    connect(type_selector_, &profiles::ProxyTypeSelector::changed, this, [this] { forget_check(); });
    connect(line_edit_, &QLineEdit::textChanged, this, [this] { forget_check(); });
    connect(name_edit_, &QLineEdit::textChanged, this, [this] { update_save_button(); });
}

void ProxyDialog::set_status(const QString& text, const char* object_name) {
    status_->setText(text);
    if (status_->objectName() != object_name) {
        status_->setObjectName(object_name);
        // The style sheet picks the colour by object name; it applies only after a re-polish.
        status_->style()->unpolish(status_);
        status_->style()->polish(status_);
    }
}

void ProxyDialog::forget_check() {
    verified_ = false;
    checked_config_ = Record();
    checked_ip_.clear();
    checked_latency_ = 0;
    update_save_button();
    set_status("Прокси нужно проверить перед сохранением", "checkPending");
}

void ProxyDialog::update_save_button() {
    profiles::set_available(save_button_, {},
                            !verified_                                ? "Сохранить можно после успешной проверки прокси"
                            : name_edit_->text().trimmed().isEmpty() ? "Введите название прокси"
                                                                      : QString());
}

void ProxyDialog::check() {
    if (checking_) {
        return;
    }
    const QString type = type_selector_->current_type();
    std::optional<profiles::ProxyConfig> parsed;
    try {
        if (const auto conflict = profiles::line_type_conflict(utf8(line_edit_->text()), utf8(type))) {
            throw profiles::ProxyLineError(*conflict);
        }
        parsed = profiles::parse_proxy_line(utf8(line_edit_->text()), utf8(type));
        if (!parsed) {
            throw profiles::ProxyLineError("Введите прокси.");
        }
    } catch (const std::exception& error) {
        verified_ = false;
        update_save_button();
        set_status(qstr(std::string("❌ ") + error.what()), "checkError");
        return;
    }

    checking_ = true;
    set_status("⏳ Проверяем соединение и внешний IP…", "checkPending");
    // Paint the status before the window blocks; input waits, so the line cannot change under
    // the check.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);

    const Record config = parsed->as_storage();
    launch::ProxyTestResult result;
    std::filesystem::path test_dir;
    try {
        // A fresh name per check keys the agent's working files and log.
        test_dir = store_.profile_dir("_proxy_check_" + profiles::new_id());
        result = launch::test_profile_proxy(Record{{"proxy", config}}, test_dir, test_options_);
    } catch (const std::exception& error) {
        result.ok = false;
        result.error = error.what();
    }
    if (!test_dir.empty()) {
        // Only the name was needed; a fresh name per check would pile up folders and logs.
        launch::remove_check_folders(test_dir);
    }
    checking_ = false;

    if (!result.ok) {
        verified_ = false;
        update_save_button();
        set_status(qstr("❌ " + result.error), "checkError");
        return;
    }
    verified_ = true;
    checked_config_ = config;
    checked_ip_ = result.external_ip;
    checked_latency_ = result.latency_ms;
    set_status(QString("✅ Работает · IP %1 · %2 мс").arg(qstr(checked_ip_)).arg(checked_latency_), "checkSuccess");
    update_save_button();
}

Record ProxyDialog::result_data() const {
    Record result = Record::object();
    result["name"] = utf8(name_edit_->text().trimmed());
    result["proxy_type"] = utf8(type_selector_->current_type());
    result["config"] = checked_config_;
    result["last_external_ip"] = checked_ip_;
    result["last_latency_ms"] = checked_latency_;
    result["updated_at"] = store_.now();
    return result;
}

}  // namespace bexlor::app
