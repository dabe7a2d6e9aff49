// Adds or changes one saved proxy. It can be saved only after a successful check of exactly the
// line and type it shows, so a stored proxy is always one that worked when it was saved.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include <QDialog>

#include "launch/proxy_agent_launcher.h"
#include "profiles/list_file.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace bexlor::profiles {
class ProfileStore;
class ProxyTypeSelector;
}

namespace bexlor::app {

class BackgroundJobs;

class ProxyDialog : public QDialog {
    Q_OBJECT

public:
    /// `record` is the proxy record to change; none for a new proxy. Checks work in `store`'s
    /// profile directories; `store` outlives the dialog.
    ProxyDialog(QWidget* parent, const profiles::ProfileStore& store, std::optional<profiles::Record> record);
    /// A check still under way ends at once: its agent is stopped and its folders removed.
    ~ProxyDialog() override;

    /// `name`, `proxy_type`, `config`, `last_external_ip`, `last_latency_ms`, `updated_at`, from
    /// the successful check. Meaningful once the dialog was accepted.
    profiles::Record result_data() const;

    /// Parses the line and tests the proxy through the agent on a worker; the status shows the
    /// result once it is back. The line and the type stay locked while the check runs, and
    /// closing the dialog ends the check at once.
    void check();
    bool checking() const { return checking_; }
    bool verified() const { return verified_; }
    /// How the check runs its agent and how long it waits for the IP-echo answers.
    void set_test_options(launch::ProxyTestOptions options) { test_options_ = std::move(options); }

    QLineEdit* name_edit() const { return name_edit_; }
    profiles::ProxyTypeSelector* type_selector() const { return type_selector_; }
    QLineEdit* line_edit() const { return line_edit_; }
    /// Shows the stored password in the line; only when the edited proxy has one.
    QPushButton* show_password_button() const { return show_password_button_; }
    /// Says when the line chose the type; hidden otherwise.
    QLabel* type_note() const { return type_note_; }
    QLabel* status_label() const { return status_; }
    QPushButton* check_button() const { return check_button_; }
    QPushButton* save_button() const { return save_button_; }

    void done(int result) override;

private:
    void set_status(const QString& text, const char* object_name);
    void lock_inputs(bool locked);
    void check_ended(const launch::ProxyTestResult& result, const profiles::Record& config);
    void forget_check();
    void update_save_button();

    const profiles::ProfileStore& store_;
    std::optional<profiles::Record> record_;
    bool verified_ = false;
    bool checking_ = false;
    profiles::Record checked_config_;
    std::string checked_ip_;
    long long checked_latency_ = 0;
    launch::ProxyTestOptions test_options_;
    std::stop_source check_stop_;
    BackgroundJobs* jobs_ = nullptr;  // outlives the dialog while a cancelled check ends

    QLineEdit* name_edit_ = nullptr;
    profiles::ProxyTypeSelector* type_selector_ = nullptr;
    QLineEdit* line_edit_ = nullptr;
    QPushButton* show_password_button_ = nullptr;
    QLabel* type_note_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* check_button_ = nullptr;
    QPushButton* save_button_ = nullptr;
};

}  // namespace bexlor::app
