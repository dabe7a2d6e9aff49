/*
 * Edits one proxy and lets it be saved only after a successful check of exactly what was typed.
 * check() parses the line on the GUI thread, runs the network test as a background job and passes
 * its result to check_ended(), which records the verified config, address and latency. Any later
 * edit of the line or type discards these through forget_check(), so result_data() can rely on
 * them once the dialog was accepted. Closing or destroying the dialog requests a stop of a running
 * check, whose result is then ignored.
 */
#include "app/proxy_dialog.h"

#include <chrono>
#include <filesystem>
#include <memory>

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "app/background_jobs.h"
#include "app/qt_text.h"
#include "launch/check_leftovers.h"
#include "launch/proxy_agent_launcher.h"
#include "profiles/button_availability.h"
#include "profiles/dialog_keys.h"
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
    // Compared in upper case, so a stored "socks5" is recognised as SOCKS5.
    const QString stored = qstr(proxy.proxy_type()).toUpper();
    if (stored == "HTTP" || stored == "SOCKS5") {
        return stored;
    }
    return qstr(proxy.config().server()).toLower().startsWith("socks") ? "SOCKS5" : "HTTP";
}

}  // namespace

ProxyDialog::ProxyDialog(QWidget* parent, const profiles::ProfileStore& store, std::optional<Record> record)
    : QDialog(parent), store_(store), record_(std::move(record)), jobs_(new BackgroundJobs()) {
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
        // proxy_to_line is given a record with the config under "proxy", as in a profile, so the
        // bare config is wrapped first.
        line = qstr(profiles::proxy_to_line(Record{{"proxy", (*record_)["config"]}}));
    }
    line_edit_ = new QLineEdit(line, this);
    auto* line_row = new QHBoxLayout();
    line_row->addWidget(line_edit_, 1);
    if (record_ && !profiles::Proxy(*record_).config().password().empty()) {
        // A stored password is not shown to whoever glances at the screen until asked for.
        line_edit_->setEchoMode(QLineEdit::Password);
        show_password_button_ = new QPushButton("показать", this);
        show_password_button_->setObjectName("ghostButton");
        show_password_button_->setCheckable(true);
        connect(show_password_button_, &QPushButton::toggled, this, [this](bool shown) {
            line_edit_->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
        });
        line_row->addWidget(show_password_button_);
    }
    form->addRow("Прокси", line_row);
    type_note_ = new QLabel(this);
    type_note_->setObjectName("hint");
    // Needs the selector, the line and the note, so it comes after all three are created.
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
    // Reads the name field and changes the save button, so it can't run before both exist.
    update_save_button();
    // Enter in a field then saves (once allowed) instead of pressing the first button, "Отмена".
    save_button_->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(check_button_);
    buttons->addWidget(save_button_);
    layout->addLayout(buttons);

    // Follows the layout from top to bottom, with the type buttons between the name and the proxy
    // line.
    std::vector<QWidget*> tab_order = {name_edit_};
    for (QWidget* each : type_selector_->buttons()) tab_order.push_back(each);
    tab_order.insert(tab_order.end(), {line_edit_, show_password_button_, cancel, check_button_, save_button_});
    profiles::set_dialog_keys(this, save_button_, tab_order);

    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(check_button_, &QPushButton::clicked, this, [this] { check(); });
    connect(save_button_, &QPushButton::clicked, this, &QDialog::accept);
    // Connected after the fields are filled, so loading a record doesn't count as an edit. Type
    // and line void the check; the name isn't part of what was checked and only affects the save
    // button.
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

// Drops everything the last check established, so an address or latency can't be saved with a
// config it wasn't measured on.
void ProxyDialog::forget_check() {
    verified_ = false;
    checked_config_ = Record();
    checked_ip_.clear();
    checked_latency_ = 0;
    update_save_button();
    set_status("Прокси нужно проверить перед сохранением", "checkPending");
}

void ProxyDialog::update_save_button() {
    // The missing check is named before the missing name. A verified proxy named "  " is trimmed
    // to nothing and still asks for a name; no reason is left only when both conditions hold.
    profiles::set_available(save_button_, {},
                            !verified_                                ? "Сохранить можно после успешной проверки прокси"
                            : name_edit_->text().trimmed().isEmpty() ? "Введите название прокси"
                                                                      : QString());
}

ProxyDialog::~ProxyDialog() {
    // The cancelled check still stops its agent; nothing here waits for that.
    check_stop_.request_stop();
    // The job's second callback uses this dialog, which is going away, so it must not be called
    // any more.
    jobs_->abandon();
}

// QDialog's accept() and reject() both end here, so saving, cancelling and Escape all stop a
// running check.
void ProxyDialog::done(int result) {
    // Nobody waits for the answer of a closed dialog; the agent should not wait for the upstream.
    check_stop_.request_stop();
    QDialog::done(result);
}

// Locks what the check depends on, so its result still matches the fields when it arrives. The
// name and the cancel button stay usable.
void ProxyDialog::lock_inputs(bool locked) {
    line_edit_->setEnabled(!locked);
    type_selector_->setEnabled(!locked);
    check_button_->setEnabled(!locked);
}

void ProxyDialog::check() {
    // A second run would replace check_stop_, and the first could then no longer be stopped.
    if (checking_) {
        return;
    }
    const QString type = type_selector_->current_type();
    std::optional<profiles::ProxyConfig> parsed;
    std::filesystem::path test_dir;
    try {
        // A line whose own scheme contradicts the selected type is refused before parsing. This,
        // an empty line and a parse error all end in the handler below, before anything is locked
        // or started.
        if (const auto conflict = profiles::line_type_conflict(utf8(line_edit_->text()), utf8(type))) {
            throw profiles::ProxyLineError(*conflict);
        }
        parsed = profiles::parse_proxy_line(utf8(line_edit_->text()), utf8(type));
        if (!parsed) {
            throw profiles::ProxyLineError("Введите прокси.");
        }
        // A fresh name per check keys the agent's working files and log.
        test_dir = store_.profile_dir("_proxy_check_" + profiles::new_id());
    } catch (const std::exception& error) {
        verified_ = false;
        update_save_button();
        set_status(qstr(std::string("❌ ") + error.what()), "checkError");
        return;
    }

    checking_ = true;
    // A repeated check withdraws the earlier success at once, so Save is unavailable until the new
    // answer.
    verified_ = false;
    update_save_button();
    lock_inputs(true);
    set_status("⏳ Проверяем соединение и внешний IP…", "checkPending");

    const Record config = parsed->as_storage();
    // A stop source can't be reset once stopped, so each check gets a new one.
    check_stop_ = std::stop_source();
    // Works on a copy: the stop token and find_type belong to this check only and don't stay in
    // test_options_.
    launch::ProxyTestOptions options = test_options_;
    options.agent.stop = check_stop_.get_token();
    // A line without a scheme names no type: the check finds out which the upstream speaks.
    options.find_type = !line_edit_->text().contains("://");
    // Shared by the job and its callback. The job captures this, the config and the options by
    // value but not the dialog, so it can finish after the dialog is gone.
    auto result = std::make_shared<launch::ProxyTestResult>();
    jobs_->run(
        BackgroundJobs::Lane::Other,
        [config, test_dir, options, result] {
            try {
                *result = launch::test_profile_proxy(Record{{"proxy", config}}, test_dir, options);
            } catch (const std::exception& error) {
                // An exception becomes a failed result, so check_ended() handles both kinds of
                // failure alike.
                result->ok = false;
                result->error = error.what();
            }
            // Only the name was needed; a fresh name per check would pile up folders and logs.
            launch::remove_check_folders(test_dir);
        },
        [this, result, config, stop = check_stop_] {
            checking_ = false;
            lock_inputs(false);
            // The stop source captured above is a copy with the same stop state, so a check
            // stopped by closing is recognised here. The inputs are unlocked either way, only the
            // result is dropped.
            if (!stop.stop_requested()) {
                check_ended(*result, config);
            }
        });
}

void ProxyDialog::check_ended(const launch::ProxyTestResult& result, const Record& config) {
    if (!result.ok) {
        verified_ = false;
        update_save_button();
        set_status(qstr("❌ " + result.error), "checkError");
        return;
    }
    verified_ = true;
    checked_config_ = config;
    if (!result.found_type.empty()) {
        // Saved as the type the upstream answered to; the line stays as typed.
        type_selector_->set_current_type(qstr(result.found_type), false);
        if (const auto found = profiles::parse_proxy_line(utf8(line_edit_->text()), result.found_type)) {
            checked_config_ = found->as_storage();
        }
        type_note_->setText(qstr("Тип определён автоматически: " + result.found_type));
        type_note_->setVisible(true);
    }
    checked_ip_ = result.external_ip;
    checked_latency_ = result.latency_ms;
    set_status(QString("✅ Работает · IP %1 · %2 мс").arg(qstr(checked_ip_)).arg(checked_latency_), "checkSuccess");
    // Comes after verified_ is set; Save opens now unless the name is still blank.
    update_save_button();
}

Record ProxyDialog::result_data() const {
    Record result = Record::object();
    result["name"] = utf8(name_edit_->text().trimmed());
    result["proxy_type"] = utf8(type_selector_->current_type());
    // Taken from the check, not parsed from the line again: what is saved is what was tested.
    result["config"] = checked_config_;
    result["last_external_ip"] = checked_ip_;
    result["last_latency_ms"] = checked_latency_;
    result["updated_at"] = store_.now();
    return result;
}

}  // namespace bexlor::app
