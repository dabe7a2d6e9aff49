// The modal sign-in and registration window, and the local checks it makes before asking the
// account service.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <QDialog>
#include <QPointer>

#include "accounts/auth.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace bexlor::accounts {

class RemoteAccountStore;

/// Field name and message pairs, in the order the fields appear in the window.
using FieldMessages = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char* LOGIN_FIELD = "login";
inline constexpr const char* PASSWORD_FIELD = "password";
inline constexpr const char* PASSWORD_REPEAT_FIELD = "password_repeat";

/// The login trimmed of surrounding white space; the password exactly as typed.
std::pair<std::string, std::string> prepare_auth_submission(const std::string& login, const std::string& password);

/// The first failing rule of each field; empty when everything may be sent.
FieldMessages validate_auth_fields(const std::string& login, const std::string& password,
                                   const std::string& password_repeat, bool registration);

/// The two calls the dialog makes, on a worker thread. Both block and report every failure as
/// AuthError; a stop request asks them to give up early.
class SignInService {
public:
    virtual ~SignInService() = default;
    virtual Account authenticate(const std::string& login, const std::string& password, std::stop_token stop) = 0;
    virtual Account register_account(const std::string& login, const std::string& password, std::stop_token stop) = 0;
};

struct AuthDialogOptions {
    bool start_with_registration = false;
    /// Shown at once, so the user sees why they are asked again.
    std::optional<AuthError> initial_error;
    /// The login to show filled in (the account just signed out of); the password field then
    /// takes the focus.
    std::string initial_login = {};
};

class AuthDialog : public QDialog {
    Q_OBJECT

public:
    AuthDialog(SignInService& service, QWidget* parent = nullptr, AuthDialogOptions options = {});
    AuthDialog(RemoteAccountStore& client, QWidget* parent = nullptr, AuthDialogOptions options = {});
    ~AuthDialog() override;

    /// The signed-in account once the dialog has been accepted.
    const std::optional<Account>& account() const { return account_; }
    bool registration_mode() const { return registration_; }
    bool request_running() const { return request_running_; }

    /// Starts the service call on a worker and returns; its outcome arrives as `request_finished`.
    void submit();
    void switch_mode();
    void show_error(const AuthError& error);
    void show_field_errors(const FieldMessages& errors);

    QLineEdit* field_edit(const std::string& field) const;
    QLabel* field_error_label(const std::string& field) const;
    QLabel* general_error_label() const { return general_error_; }
    QLabel* title_label() const { return title_; }
    QLabel* subtitle_label() const { return subtitle_; }
    QPushButton* submit_button() const { return submit_button_; }
    QPushButton* mode_button() const { return mode_button_; }

    /// Closing while a call runs stops the call; its answer is then dropped.
    void done(int result) override;

signals:
    /// The answer of a submission is in and shown, or the dialog is accepted.
    void request_finished();

private:
    void start_with(const AuthDialogOptions& options);
    struct Outcome {
        std::optional<Account> account;
        std::optional<AuthError> failure;
    };

    void build_ui();
    QLineEdit* add_field_block(QVBoxLayout* layout, const std::string& field, const QString& caption,
                               const QString& placeholder, bool password);
    void apply_mode();
    void apply_mode_texts();
    void set_busy(bool busy);
    void run_request(std::stop_token stop, bool registration, const std::string& login, const std::string& password);
    void finish_request(const Outcome& outcome);
    void clear_field_error(const std::string& field);
    void clear_all_errors();

    std::unique_ptr<SignInService> owned_service_;
    SignInService& service_;
    std::optional<Account> account_;
    bool registration_ = false;
    bool request_running_ = false;

    std::map<std::string, QLineEdit*> inputs_;
    std::map<std::string, QLabel*> error_labels_;
    std::vector<QWidget*> repeat_block_;
    QLabel* title_ = nullptr;
    QLabel* subtitle_ = nullptr;
    QLabel* general_error_ = nullptr;
    QPushButton* submit_button_ = nullptr;
    QPushButton* mode_button_ = nullptr;
    QPointer<QWidget> focus_before_busy_;
    /// Last member: it ends before the service it calls.
    std::jthread worker_;
};

}  // namespace bexlor::accounts
