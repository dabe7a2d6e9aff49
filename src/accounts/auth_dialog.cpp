/*
 * Runs the modal form for signing in and registering. Submitting checks the fields locally, then a
 * worker thread calls the SignInService, and a queued call brings the outcome back to the GUI
 * thread, which accepts the dialog with the account or shows the error. request_running_ is set
 * before the worker starts and cleared only after it is joined, so requests never overlap. Both
 * constructors build the widgets, apply the mode and then the options, and each step relies on the
 * one before it.
 */
#include "accounts/auth_dialog.h"

#include <algorithm>

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "accounts/remote_api.h"
#include "core/app_version.h"

namespace bexlor::accounts {

namespace {

const char* const FIELD_ERROR_STYLE = "color:#ff747d;font-size:12px;";
const char* const FIELD_ERROR_BORDER = "border:1px solid #ff747d;";

QString q(const std::string& text) { return QString::fromStdString(text); }

// QString::size() counts UTF-16 units; converting to UCS-4 makes a character such as U+1F600 count
// as one, not two, in line with countChar32 in the login rules.
qsizetype code_points(const QString& text) { return text.toUcs4().size(); }

std::string number(int value) { return std::to_string(value); }

// Adapts the account store to SignInService. It holds only a reference, so the store must outlive
// the dialog that owns this adapter.
class RemoteSignIn final : public SignInService {
public:
    explicit RemoteSignIn(RemoteAccountStore& client) : client_(client) {}
    Account authenticate(const std::string& login, const std::string& password, std::stop_token stop) override {
        return client_.authenticate(login, password, std::move(stop));
    }
    Account register_account(const std::string& login, const std::string& password, std::stop_token stop) override {
        return client_.register_account(login, password, std::move(stop));
    }

private:
    RemoteAccountStore& client_;
};

// `account.login` and `password[0]` name the fields `login` and `password`.
std::string base_field_name(const std::string& name) {
    // For `account.password[0]` this step leaves `password[0]` and the next cuts at the bracket. A
    // name with neither dot nor bracket passes unchanged, because substr accepts npos as a length.
    std::string last = name.substr(name.rfind('.') == std::string::npos ? 0 : name.rfind('.') + 1);
    return last.substr(0, last.find('['));
}

}  // namespace

std::pair<std::string, std::string> prepare_auth_submission(const std::string& login, const std::string& password) {
    // Only the login is trimmed; spaces at either end of a password are part of it and are sent as
    // typed.
    return {q(login).trimmed().toStdString(), password};
}

// Reports at most one message per field, in form order. There is no NFKC step or character check
// here, so passing does not mean that normalize_login would accept the login.
FieldMessages validate_auth_fields(const std::string& login, const std::string& password,
                                   const std::string& password_repeat, bool registration) {
    FieldMessages errors;
    const QString trimmed_login = q(login).trimmed();
    const qsizetype login_length = code_points(trimmed_login);
    if (trimmed_login.isEmpty()) {
        errors.emplace_back(LOGIN_FIELD, "Введите логин.");
    } else if (login_length < LOGIN_MIN_LENGTH) {
        errors.emplace_back(LOGIN_FIELD,
                            "Логин должен содержать не менее " + number(LOGIN_MIN_LENGTH) + " символов.");
    } else if (login_length > LOGIN_MAX_LENGTH) {
        errors.emplace_back(LOGIN_FIELD,
                            "Логин должен содержать не более " + number(LOGIN_MAX_LENGTH) + " символов.");
    }

    // The minimum applies only when registering: signing in with 5 characters gets through, while
    // 129 fail in both modes.
    const qsizetype password_length = code_points(q(password));
    if (password.empty()) {
        errors.emplace_back(PASSWORD_FIELD, "Введите пароль.");
    } else if (registration && password_length < PASSWORD_MIN_LENGTH) {
        errors.emplace_back(PASSWORD_FIELD,
                            "Пароль должен содержать не менее " + number(PASSWORD_MIN_LENGTH) + " символов.");
    } else if (password_length > PASSWORD_MAX_LENGTH) {
        errors.emplace_back(PASSWORD_FIELD,
                            "Пароль должен содержать не более " + number(PASSWORD_MAX_LENGTH) + " символов.");
    }

    if (registration) {
        // With an empty password the mismatch is left out, since the password field already has
        // its own message.
        if (password_repeat.empty()) {
            errors.emplace_back(PASSWORD_REPEAT_FIELD, "Повторите пароль.");
        } else if (!password.empty() && password != password_repeat) {
            errors.emplace_back(PASSWORD_REPEAT_FIELD, "Пароли не совпадают.");
        }
    }
    return errors;
}

AuthDialog::AuthDialog(SignInService& service, QWidget* parent, AuthDialogOptions options)
    : QDialog(parent), service_(service), registration_(options.start_with_registration) {
    build_ui();
    apply_mode();
    start_with(options);
}

// service_ refers to the adapter that owned_service_ holds, so owned_service_ has to be declared
// first: members are initialised in declaration order, whatever the order of this list.
AuthDialog::AuthDialog(RemoteAccountStore& client, QWidget* parent, AuthDialogOptions options)
    : QDialog(parent),
      owned_service_(std::make_unique<RemoteSignIn>(client)),
      service_(*owned_service_),
      registration_(options.start_with_registration) {
    build_ui();
    apply_mode();
    start_with(options);
}

// Has to follow apply_mode(), which clears the errors and focuses the login and would undo both
// effects. The error comes last because filling in the login fires its textChanged handler, which
// empties the general error.
void AuthDialog::start_with(const AuthDialogOptions& options) {
    if (!options.initial_login.empty()) {
        field_edit(LOGIN_FIELD)->setText(q(options.initial_login));
        field_edit(PASSWORD_FIELD)->setFocus();
    }
    if (options.initial_error) {
        show_error(*options.initial_error);
    }
}

AuthDialog::~AuthDialog() {
    // The worker may still wait for the service: stopping it ends the wait at once.
    worker_.request_stop();
    // The worker is not joinable when no request was started or finish_request() has already
    // joined it, and joining it then would throw. A finish_request() call still queued is
    // discarded by Qt along with the dialog.
    if (worker_.joinable()) {
        worker_.join();
    }
}

// Builds a card of fixed size, centred by stretches on both axes. Title, subtitle and button texts
// stay empty here, since they depend on the mode and apply_mode() sets them.
void AuthDialog::build_ui() {
    setWindowTitle(q("Tovane Browser " + app::get_app_version() + " — Авторизация"));
    setModal(true);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    resize(1450, 820);
    setMinimumSize(900, 650);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addStretch();
    auto* row = new QHBoxLayout();
    row->setContentsMargins(24, 20, 24, 20);
    row->addStretch();
    auto* card = new QFrame(this);
    card->setObjectName("authCard");
    card->setFixedSize(520, 650);
    row->addWidget(card);
    row->addStretch();
    outer->addLayout(row);
    outer->addStretch();

    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(34, 30, 34, 30);
    layout->setSpacing(7);

    auto* brand = new QLabel("TOVANE", card);
    brand->setAlignment(Qt::AlignCenter);
    brand->setStyleSheet("font-size:28px;font-weight:950;color:#ff6a00;margin-bottom:4px;");
    layout->addWidget(brand);

    title_ = new QLabel(card);
    title_->setObjectName("dialogTitle");
    title_->setAlignment(Qt::AlignCenter);
    layout->addWidget(title_);

    subtitle_ = new QLabel(card);
    subtitle_->setObjectName("subtitle");
    subtitle_->setAlignment(Qt::AlignCenter);
    subtitle_->setWordWrap(true);
    subtitle_->setMinimumHeight(42);
    layout->addWidget(subtitle_);
    layout->addSpacing(4);

    QLineEdit* login = add_field_block(layout, LOGIN_FIELD, "Логин", "Введите логин", false);
    login->setClearButtonEnabled(true);
    add_field_block(layout, PASSWORD_FIELD, "Пароль", "Введите пароль", true);
    add_field_block(layout, PASSWORD_REPEAT_FIELD, "Повторите пароль", "Введите пароль ещё раз", true);

    general_error_ = new QLabel(card);
    general_error_->setObjectName("error");
    general_error_->setWordWrap(true);
    general_error_->setMinimumHeight(42);
    layout->addWidget(general_error_);

    submit_button_ = new QPushButton(card);
    submit_button_->setObjectName("primaryButton");
    submit_button_->setMinimumHeight(46);
    // Enter is handled by the edits; a default button would submit a second time.
    submit_button_->setAutoDefault(false);
    layout->addWidget(submit_button_);

    auto* switch_row = new QHBoxLayout();
    switch_row->addStretch();
    mode_button_ = new QPushButton(card);
    mode_button_->setObjectName("ghostButton");
    mode_button_->setAutoDefault(false);
    switch_row->addWidget(mode_button_);
    switch_row->addStretch();
    layout->addLayout(switch_row);

    connect(submit_button_, &QPushButton::clicked, this, [this] { submit(); });
    connect(mode_button_, &QPushButton::clicked, this, [this] { switch_mode(); });
}

// Adds caption, edit and error label to the layout and files the last two under the field name,
// which later lookups use. The new widgets take their parent from the layout, so it must already
// belong to a widget.
QLineEdit* AuthDialog::add_field_block(QVBoxLayout* layout, const std::string& field, const QString& caption,
                                       const QString& placeholder, bool password) {
    QWidget* card = layout->parentWidget();
    auto* label = new QLabel(caption, card);
    label->setObjectName("hint");
    auto* edit = new QLineEdit(card);
    edit->setPlaceholderText(placeholder);
    if (password) {
        edit->setEchoMode(QLineEdit::Password);
    }
    auto* error = new QLabel(card);
    error->setObjectName("fieldError");
    error->setWordWrap(true);
    // The height is reserved while the label is empty, so a short message does not push the fields
    // below it down.
    error->setMinimumHeight(30);
    error->setStyleSheet(FIELD_ERROR_STYLE);

    layout->addWidget(label);
    layout->addWidget(edit);
    layout->addWidget(error);
    inputs_[field] = edit;
    error_labels_[field] = error;
    if (field == PASSWORD_REPEAT_FIELD) {
        repeat_block_ = {label, edit, error};
    }

    // textChanged also fires when code changes the text through setText() or clear(), so those
    // calls withdraw the field's error as well.
    connect(edit, &QLineEdit::textChanged, this, [this, field] { clear_field_error(field); });
    connect(edit, &QLineEdit::returnPressed, this, [this] { submit(); });
    return edit;
}

// Returns null for an unknown name, where inputs_.at() would throw.
QLineEdit* AuthDialog::field_edit(const std::string& field) const {
    const auto it = inputs_.find(field);
    return it == inputs_.end() ? nullptr : it->second;
}

QLabel* AuthDialog::field_error_label(const std::string& field) const {
    const auto it = error_labels_.find(field);
    return it == error_labels_.end() ? nullptr : it->second;
}

// Kept apart from apply_mode() so that set_busy() can restore the button text after a request
// without wiping the passwords or moving the focus.
void AuthDialog::apply_mode_texts() {
    title_->setText(registration_ ? "Создание аккаунта" : "Вход в аккаунт");
    subtitle_->setText(registration_
                           ? "Создайте логин и пароль. Старые профили будут закреплены за этим аккаунтом."
                           : "Войдите, чтобы открыть профили этого аккаунта.");
    submit_button_->setText(registration_ ? "Создать аккаунт" : "Войти");
    mode_button_->setText(registration_ ? "Уже есть аккаунт? Войти" : "Нет аккаунта? Создать");
}

// Both password edits are emptied on a switch, while the login text stays for the other mode.
void AuthDialog::apply_mode() {
    apply_mode_texts();
    for (QWidget* widget : repeat_block_) {
        widget->setVisible(registration_);
    }
    clear_all_errors();
    inputs_.at(PASSWORD_FIELD)->clear();
    inputs_.at(PASSWORD_REPEAT_FIELD)->clear();
    inputs_.at(LOGIN_FIELD)->setFocus();
}

void AuthDialog::switch_mode() {
    // The mode stays fixed during a request, so an error that comes back appears on the form that
    // was sent.
    if (request_running_) {
        return;
    }
    registration_ = !registration_;
    apply_mode();
}

void AuthDialog::clear_field_error(const std::string& field) {
    error_labels_.at(field)->clear();
    inputs_.at(field)->setStyleSheet(QString());
    // The general error speaks of the last attempt as a whole, so a change to any one field
    // withdraws it.
    if (!general_error_->text().isEmpty()) {
        general_error_->clear();
    }
}

void AuthDialog::clear_all_errors() {
    general_error_->clear();
    for (const auto& [field, edit] : inputs_) {
        clear_field_error(field);
    }
}

void AuthDialog::submit() {
    // A second call would assign over a running worker_, and jthread's move assignment joins the
    // old thread first, which would block the GUI thread.
    if (request_running_) {
        return;
    }
    clear_all_errors();
    const auto [login, password] =
        prepare_auth_submission(inputs_.at(LOGIN_FIELD)->text().toStdString(),
                                inputs_.at(PASSWORD_FIELD)->text().toStdString());
    const std::string repeat = inputs_.at(PASSWORD_REPEAT_FIELD)->text().toStdString();
    const FieldMessages errors = validate_auth_fields(login, password, repeat, registration_);
    if (!errors.empty()) {
        show_field_errors(errors);
        return;
    }

    request_running_ = true;
    set_busy(true);
    // The values are captured by copy because the thread outlives this function and must not read
    // the edits or registration_ itself.
    worker_ = std::jthread([this, registration = registration_, login, password](std::stop_token stop) {
        run_request(std::move(stop), registration, login, password);
    });
}

// Runs on the worker thread, so it touches no widget and passes its result on as a copied Outcome.
// An exception leaving a thread function would end the program, hence the broad second handler.
void AuthDialog::run_request(std::stop_token stop, bool registration, const std::string& login,
                             const std::string& password) {
    Outcome outcome;
    // AuthError is caught before its base class: the general handler keeps only what() and would
    // lose the field errors, status and request id.
    try {
        outcome.account = registration ? service_.register_account(login, password, stop)
                                       : service_.authenticate(login, password, stop);
    } catch (const AuthError& error) {
        outcome.failure = error;
    } catch (const std::exception& error) {
        // Whatever else went wrong (a token that cannot be kept, say) is said here too: the
        // dialog is the only place the user looks.
        outcome.failure = AuthError(error.what());
    }
    // Queued: the widgets belong to the GUI thread. The destructor joins this thread first, so
    // the call cannot outlive the dialog.
    QMetaObject::invokeMethod(this, [this, outcome] { finish_request(outcome); }, Qt::QueuedConnection);
}

void AuthDialog::finish_request(const Outcome& outcome) {
    const bool closed = worker_.get_stop_source().stop_requested();
    // The worker posted this as its last step; the join only waits for its return.
    worker_.join();
    // Cleared before accept(), which goes through done(): with the flag still set, done() would
    // ask the finished worker to stop.
    request_running_ = false;
    // Comes before the error is shown, because a disabled edit cannot take the focus and the
    // restored focus would otherwise override the one set on the faulty field.
    set_busy(false);
    // A stop was requested by done(), so the dialog has already closed. The outcome is dropped,
    // even a success: account_ stays as it was and request_finished is not emitted.
    if (closed) {
        return;
    }
    if (outcome.failure) {
        show_error(*outcome.failure);
    } else {
        account_ = outcome.account;
        accept();
    }
    // Emitted last, so that listeners find the account or the shown error already in place.
    emit request_finished();
}

void AuthDialog::set_busy(bool busy) {
    if (busy) {
        // Disabling a widget takes its focus away, so the focus is noted before the loop and given
        // back once the edits are enabled again.
        focus_before_busy_ = focusWidget();
    }
    for (QLineEdit* edit : {inputs_.at(LOGIN_FIELD), inputs_.at(PASSWORD_FIELD), inputs_.at(PASSWORD_REPEAT_FIELD)}) {
        edit->setEnabled(!busy);
    }
    submit_button_->setEnabled(!busy);
    mode_button_->setEnabled(!busy);
    if (busy) {
        submit_button_->setText(registration_ ? "Создание аккаунта…" : "Вход…");
    } else {
        apply_mode_texts();
        if (focus_before_busy_ != nullptr) {
            focus_before_busy_->setFocus();
        }
    }
}

// Accepting and rejecting both end here. The worker is asked to stop but not waited for, so the
// dialog closes at once; the join is left to finish_request() or the destructor.
void AuthDialog::done(int result) {
    if (request_running_) {
        worker_.request_stop();
    }
    QDialog::done(result);
}

void AuthDialog::show_field_errors(const FieldMessages& errors) {
    QLineEdit* first = nullptr;
    for (const auto& [name, message] : errors) {
        // Names with the same base share one label: after `account.login`, a message for `login`
        // replaces the first one.
        const std::string field = base_field_name(name);
        const auto it = inputs_.find(field);
        if (it == inputs_.end()) {
            continue;
        }
        error_labels_.at(field)->setText(q(message));
        it->second->setStyleSheet(FIELD_ERROR_BORDER);
        // The focus goes to the first matching entry in the list's order, which for service errors
        // need not be the order on the form.
        if (first == nullptr) {
            first = it->second;
        }
    }
    if (first != nullptr) {
        first->setFocus();
    }
}

// Field messages take precedence: the general text is used only when no entry has both a name and
// a message. A repeated name keeps its first place but takes the last message, so login "A",
// password "B", login "C" become login "C", password "B".
void AuthDialog::show_error(const AuthError& error) {
    FieldMessages collected;
    for (const RemoteFieldError& field_error : error.field_errors()) {
        if (field_error.field.empty() || field_error.message.empty()) {
            continue;
        }
        auto same = std::find_if(collected.begin(), collected.end(),
                                 [&](const auto& pair) { return pair.first == field_error.field; });
        if (same != collected.end()) {
            same->second = field_error.message;
        } else {
            collected.emplace_back(field_error.field, field_error.message);
        }
    }
    if (!collected.empty()) {
        show_field_errors(collected);
        return;
    }
    general_error_->setText(q(error.user_message()));
}

}  // namespace bexlor::accounts
