/*
 * Builds the form for creating or editing a profile and keeps saving closed until there is a name
 * and a proxy that passed its check, or a direct connection. An edit of the line or type goes to
 * `schedule_check`, which restarts a debounce timer; the timer calls `start_check`, and a worker
 * thread reports back to `check_completed` and then `check_finished`. `proxy_verified_` holds the
 * verdict for the current input, and `active_check_` remembers which input the worker was given,
 * so a result for older text is not accepted. After the dialog is accepted, `result_data` turns
 * the widgets and the verified address and latency into a record.
 */
#include "profiles/profile_dialog.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include "profiles/button_availability.h"
#include "profiles/dialog_keys.h"
#include "profiles/json_text.h"
#include "profiles/profile_identity.h"
#include "profiles/proxy_type_selector.h"
#include "profiles/proxy_utils.h"

namespace bexlor::profiles {

namespace {

constexpr int FIELD_HEIGHT = 44;
// Stands for "no proxy" both in the type selector and in the saved `proxy_type`; ProfileBook
// writes the same text when a proxy is deleted.
constexpr const char* DIRECT = "DIRECT";

struct ColorChoice {
    const char* caption;
    const char* value;
};
// The caption is shown and the value is stored. Combo lookups compare the value exactly, so write
// it in the form `normalize_profile_color` returns; otherwise a stored colour would get a second
// entry.
constexpr ColorChoice COLORS[] = {
    {"Фиолетовый", "#7C3AED"}, {"Синий", "#2563EB"},   {"Бирюзовый", "#0891B2"}, {"Зелёный", "#16A34A"},
    {"Оранжевый", "#EA580C"},  {"Красный", "#DC2626"}, {"Розовый", "#DB2777"},   {"Графитовый", "#475569"},
};

QString qtext(const std::string& text) { return QString::fromStdString(text); }

// A missing, null or empty `proxy` member means the profile goes direct.
bool has_proxy(const Record& profile) {
    const auto it = profile.find("proxy");
    // `empty()` is true for null, {} and [], but false for a JSON string even when it is "", hence
    // the separate test.
    return it != profile.end() && !it->empty() && !(it->is_string() && it->get_ref<const std::string&>().empty());
}

// The stored type when it is one; else the one the server's scheme names.
QString kind_of(const Record& record, const char* config_member) {
    // Case does not matter: "socks5" is accepted as SOCKS5. A stored type such as "https" fits
    // neither name, so the server decides: text that starts with "socks" gives SOCKS5, and
    // everything else, even a missing server, gives HTTP.
    const QString stored = qtext(json_member_text(record, "proxy_type")).toUpper();
    if (stored == "HTTP" || stored == "SOCKS5") return stored;
    const auto config = record.find(config_member);
    const std::string server =
        config != record.end() && config->is_object() ? json_member_text(*config, "server") : std::string();
    return qtext(server).toLower().startsWith("socks") ? "SOCKS5" : "HTTP";
}

// A new profile starts with HTTP and an empty line. Only an existing profile without a proxy opens
// as direct.
QString initial_type(const std::optional<Record>& profile) {
    if (profile && !has_proxy(*profile)) return DIRECT;
    return profile ? kind_of(*profile, "proxy") : QString("HTTP");
}

}  // namespace

// Fills the widgets first, connects the signals next and finally calls the handlers by hand. Keep
// that order: a handler run earlier would find widgets or the timer not yet created.
ProfileDialog::ProfileDialog(QWidget* parent, std::filesystem::path account_dir, std::optional<Record> profile,
                             const RecordList& folders, const RecordList& proxies)
    : QDialog(parent), editing_(profile.has_value()), account_dir_(std::move(account_dir)), stored_proxies_(proxies) {
    const Record record = profile.value_or(Record::object());
    setWindowTitle("Профиль браузера");
    setMinimumWidth(720);
    setModal(true);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(28, 26, 28, 26);
    column->setSpacing(16);

    title_label = new QLabel(editing_ ? "Изменить профиль" : "Создать профиль", this);
    title_label->setObjectName("dialogTitle");
    column->addWidget(title_label);
    auto* hint = new QLabel("Выберите HTTP, SOCKS5 или «Без прокси». Указанный прокси проверяется автоматически.", this);
    hint->setObjectName("hint");
    hint->setWordWrap(true);
    column->addWidget(hint);

    auto* form = new QFormLayout();
    form->setHorizontalSpacing(18);
    form->setVerticalSpacing(14);

    name_edit = new QLineEdit(qtext(json_member_text(record, "name")), this);
    name_edit->setPlaceholderText("Например: Empire — аккаунт 1");
    name_edit->setMinimumHeight(FIELD_HEIGHT);
    form->addRow("Название", name_edit);

    folder_combo = new QComboBox(this);
    folder_combo->setMinimumHeight(FIELD_HEIGHT);
    folder_combo->addItem("Без папки", QString());
    const QString folder_id = qtext(json_member_text(record, "folder_id"));
    for (const Record& folder : folders) {
        folder_combo->addItem(qtext(json_member_text(folder, "name")), qtext(json_member_text(folder, "id")));
    }
    // `findData` gives -1 when the profile's folder no longer exists; `max` turns that into 0, the
    // "no folder" entry.
    folder_combo->setCurrentIndex(std::max(folder_combo->findData(folder_id), 0));
    form->addRow("Папка", folder_combo);

    auto* color_row = new QHBoxLayout();
    color_combo = new QComboBox(this);
    color_combo->setMinimumHeight(FIELD_HEIGHT);
    for (const ColorChoice& choice : COLORS) {
        color_combo->addItem(choice.caption, QString(choice.value));
    }
    const auto stored_color = record.find("window_color");
    const QString color = qtext(normalize_profile_color(
        stored_color != record.end() && stored_color->is_string() ? stored_color->get<std::string>()
                                                                   : std::string(DEFAULT_PROFILE_COLOR)));
    // A stored colour outside the palette gets an entry of its own, so opening and saving the
    // profile does not change it.
    if (color_combo->findData(color) < 0) {
        color_combo->addItem(color, color);
    }
    color_combo->setCurrentIndex(color_combo->findData(color));
    icon_preview = new QLabel(this);
    icon_preview->setFixedSize(64, 44);
    icon_preview->setAlignment(Qt::AlignCenter);
    color_row->addWidget(color_combo, 1);
    color_row->addWidget(icon_preview);
    form->addRow("Цвет иконки", color_row);

    const QString type = initial_type(profile);
    type_selector = new ProxyTypeSelector(this, type, true);
    type_selector->setMinimumHeight(FIELD_HEIGHT);
    form->addRow("Подключение", type_selector);

    proxy_edit = new QLineEdit(qtext(proxy_to_line(record)), this);
    proxy_edit->setMinimumHeight(FIELD_HEIGHT);
    type_note = new QLabel(this);
    type_note->setObjectName("hint");
    follow_line_type(type_selector, proxy_edit, type_note, "192.0.2.10:8000");
    stored_proxy_combo = new QComboBox(this);
    stored_proxy_combo->setMinimumHeight(FIELD_HEIGHT);
    stored_proxy_combo->addItem("Сохранённые прокси", QString());
    bool any_stored_password = false;
    for (const Record& proxy : stored_proxies_) {
        const Record config = proxy.value("config", Record::object());
        const std::string name = json_member_text(proxy, "name");
        stored_proxy_combo->addItem(qtext((name.empty() ? "Без названия" : name) + " · " +
                                          json_member_text(config, "server")),
                                    qtext(json_member_text(proxy, "id")));
        any_stored_password = any_stored_password || !json_member_text(config, "password").empty();
    }
    stored_proxy_combo->setVisible(!stored_proxies_.empty());

    auto* proxy_row = new QHBoxLayout();
    proxy_row->addWidget(proxy_edit, 1);
    const bool stored_password = !json_member_text(record.value("proxy", Record::object()), "password").empty();
    // The button is also made when only a saved proxy has a password, though hidden at first.
    // `use_stored_proxy` relies on it being there.
    if ((editing_ && stored_password) || any_stored_password) {
        show_password_button = new QPushButton("показать", this);
        show_password_button->setObjectName("ghostButton");
        show_password_button->setCheckable(true);
        connect(show_password_button, &QPushButton::toggled, this, [this](bool shown) {
            proxy_edit->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
        });
        proxy_row->addWidget(show_password_button);
        // Shown once a stored password fills the line.
        show_password_button->setVisible(editing_ && stored_password);
    }
    if (editing_ && stored_password) {
        // A stored password is not shown to whoever glances at the screen until asked for.
        proxy_edit->setEchoMode(QLineEdit::Password);
    }
    proxy_row->addWidget(stored_proxy_combo);
    form->addRow("Прокси", proxy_row);
    // The profile's own proxy record stays its record, even when another one has the same line.
    const int linked = stored_proxy_combo->findData(qtext(json_member_text(record, "proxy_id")));
    // Index 0 is the caption row with an empty id, which a profile without a link may match, and
    // -1 means the record is gone; both are left out. The lines must agree too: if the saved proxy
    // was changed since, the profile's own line stays and counts as typed.
    if (linked > 0 && proxy_line_of(linked) == proxy_edit->text()) {
        stored_proxy_combo->setCurrentIndex(linked);
        remember_stored_choice(linked);
    }
    form->addRow(QString(), type_note);
    column->addLayout(form);

    check_status = new QLabel(this);
    check_status->setWordWrap(true);
    set_status("Введите прокси — проверка начнётся автоматически", "checkPending");
    column->addWidget(check_status);
    formats_hint = new QLabel(
        "Форматы: socks5://login:password@IP:PORT · http://login:password@IP:PORT · IP:PORT:LOGIN:PASSWORD", this);
    formats_hint->setObjectName("formatsHint");
    formats_hint->setWordWrap(true);
    column->addWidget(formats_hint);
    error_label = new QLabel(this);
    error_label->setObjectName("error");
    error_label->setWordWrap(true);
    column->addWidget(error_label);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    cancel_button = new QPushButton("Отмена", this);
    cancel_button->setMinimumHeight(42);
    save_button = new QPushButton(editing_ ? "Сохранить" : "Создать", this);
    save_button->setObjectName("primaryButton");
    save_button->setMinimumHeight(42);
    set_save_enabled(false);
    save_button->setDefault(true);
    buttons->addWidget(cancel_button);
    buttons->addWidget(save_button);
    column->addLayout(buttons);

    std::vector<QWidget*> tab_order = {name_edit, folder_combo, color_combo};
    for (QWidget* each : type_selector->buttons()) tab_order.push_back(each);
    tab_order.insert(tab_order.end(), {proxy_edit, show_password_button, stored_proxy_combo, cancel_button, save_button});
    set_dialog_keys(this, save_button, tab_order);

    debounce_timer = new QTimer(this);
    debounce_timer->setSingleShot(true);
    debounce_timer->setTimerType(Qt::PreciseTimer);
    debounce_timer->setInterval(PROXY_CHECK_DEBOUNCE_MS);

    // Connected once the initial values are in, so filling the fields schedules nothing.
    connect(cancel_button, &QPushButton::clicked, this, &QDialog::reject);
    connect(save_button, &QPushButton::clicked, this, &ProfileDialog::try_accept);
    connect(name_edit, &QLineEdit::textChanged, this, &ProfileDialog::name_changed);
    connect(color_combo, &QComboBox::currentIndexChanged, this, &ProfileDialog::update_preview);
    connect(type_selector, &ProxyTypeSelector::changed, this, &ProfileDialog::connection_type_changed);
    connect(proxy_edit, &QLineEdit::textChanged, this, &ProfileDialog::schedule_check);
    connect(proxy_edit, &QLineEdit::textChanged, this, &ProfileDialog::drop_stale_choice);
    connect(type_selector, &ProxyTypeSelector::changed, this, &ProfileDialog::drop_stale_choice);
    connect(stored_proxy_combo, &QComboBox::activated, this, &ProfileDialog::use_stored_proxy);
    connect(debounce_timer, &QTimer::timeout, this, &ProfileDialog::start_check);

    // Remembers the profile's own type and line, with the address and latency last seen, as the
    // input that needs no new check. This must come before `connection_type_changed` below, which
    // leads to the comparison in `schedule_check`.
    if (editing_ && type != DIRECT && !proxy_edit->text().trimmed().isEmpty()) {
        own_proxy_ = {type, proxy_edit->text().trimmed()};
        stored_ip_ = qtext(json_member_text(record, "last_external_ip"));
        const auto latency = record.find("last_proxy_latency_ms");
        stored_latency_ = latency != record.end() && latency->is_number_integer() ? latency->get<qint64>() : 0;
    }
    // No signal was connected while the fields were filled, so the preview, the status and the
    // save button get their first state from these two calls.
    update_preview();
    connection_type_changed(type);
}

// A running check keeps its thread object alive on its own (it deletes itself when done), and
// its late result no longer reaches this dialog; nobody waits for it, so it ends at once.
ProfileDialog::~ProfileDialog() {
    if (worker_ != nullptr) worker_->cancel();
}

bool ProfileDialog::check_running() const { return worker_ != nullptr && !worker_->isFinished(); }

bool ProfileDialog::name_given() const { return !name_edit->text().trimmed().isEmpty(); }

// The reason shown starts with the missing name: with neither a name nor a checked proxy, the user
// is asked for the name first.
void ProfileDialog::set_save_enabled(bool enabled) {
    QString why_not;
    if (!enabled) {
        why_not = name_given() ? save_button->text() + " можно после успешной проверки прокси"
                               : QStringLiteral("Введите название профиля");
    }
    set_available(save_button, {}, why_not);
}

QString ProfileDialog::selected_color() const {
    return qtext(normalize_profile_color(color_combo->currentData().toString().toStdString()));
}

void ProfileDialog::set_status(const QString& text, const char* object_name) {
    check_status->setText(text);
    // With a null object name only the text changes and the current look stays. An unchanged name
    // skips the polishing.
    if (object_name != nullptr && check_status->objectName() != object_name) {
        check_status->setObjectName(object_name);
        // The style sheet picks its rules by object name only when the widget is polished again.
        check_status->style()->unpolish(check_status);
        check_status->style()->polish(check_status);
    }
}

void ProfileDialog::update_preview() {
    // Uses the same call as `result_data`, with the icon text taken from the name, so the preview
    // follows what will be saved.
    const std::string text = format_icon_text(normalize_icon_text("", name_edit->text().toStdString()));
    icon_preview->setText(qtext(text));
    icon_preview->setStyleSheet("background: " + selected_color() +
                                "; color: white; border-radius: 10px;font-size: 15px; font-weight: 900;");
}

void ProfileDialog::name_changed() {
    update_preview();
    // A new name does not undo the proxy's verdict; it only opens or closes saving on top of it.
    set_save_enabled(proxy_verified_ && !check_running() && name_given());
}

// For a proxy type this hands over to `schedule_check`. Direct needs no check, so it counts as
// verified at once, with the address and latency of an earlier check cleared. `schedule_check`
// calls back here only for DIRECT, a branch that does not call it again, so the two cannot loop.
void ProfileDialog::connection_type_changed(const QString& type) {
    const bool direct = type == DIRECT;
    proxy_edit->setEnabled(!direct);
    formats_hint->setVisible(!direct);
    error_label->clear();
    if (!direct) {
        schedule_check();
        return;
    }
    debounce_timer->stop();
    proxy_verified_ = true;
    verified_ip_.clear();
    verified_latency_ = 0;
    // The worker is not stopped when the user goes direct. Saving waits for it, and
    // `check_finished` calls this method again to open it.
    if (check_running()) {
        set_status("⏳ Завершается предыдущая проверка прокси…", "checkPending");
        set_save_enabled(false);
    } else {
        set_status("✅ Без прокси — браузер откроется через прямое соединение", "checkSuccess");
        set_save_enabled(name_given());
    }
}

// Withdraws the verdict before anything else, so an edited line cannot be saved on the strength of
// the previous check. Then it either finds the profile's own proxy, asks for a line or starts the
// timer.
void ProfileDialog::schedule_check() {
    if (type_selector->current_type() == DIRECT) {
        connection_type_changed(DIRECT);
        return;
    }
    proxy_verified_ = false;
    set_save_enabled(false);
    error_label->clear();
    // An empty first member means there is no own proxy to compare with. If a character is typed
    // into the stored line and deleted again, the pair matches, and the stored address and latency
    // are taken over without a check. Spaces around the line make no difference.
    if (!own_proxy_.first.isEmpty() &&
        std::make_pair(type_selector->current_type(), proxy_edit->text().trimmed()) == own_proxy_) {
        debounce_timer->stop();
        proxy_verified_ = true;
        verified_ip_ = stored_ip_;
        verified_latency_ = stored_latency_;
        set_status("✅ Прокси не изменён — проверка не нужна", "checkSuccess");
        set_save_enabled(name_given() && !check_running());
        return;
    }
    if (check_running()) {
        set_status("⏳ Завершается предыдущая проверка…", "checkPending");
    }
    if (proxy_edit->text().trimmed().isEmpty()) {
        set_status("Введите прокси");
        return;
    }
    set_status("⏳ Проверка начнётся через мгновение…");
    // Starting a running timer begins its interval again, so quick typing leads to one check after
    // the last key.
    debounce_timer->start();
}

void ProfileDialog::start_check() {
    const QString type = type_selector->current_type();
    if (type == DIRECT) {
        return;
    }
    if (check_running()) {
        // One check at a time: the due one waits, and later restarts keep the shorter step.
        debounce_timer->start(PROXY_CHECK_WAIT_MS);
        return;
    }
    // The early returns from here on start no thread. `proxy_verified_` is still false from
    // `schedule_check`, so saving stays closed until the next edit.
    if (const auto conflict = line_type_conflict(proxy_edit->text().toStdString(), type.toStdString())) {
        set_status("❌ " + qtext(*conflict), "checkError");
        return;
    }
    std::optional<ProxyConfig> parsed;
    // Parsing has three outcomes: a config, an exception whose text is shown to the user, or no
    // value, which is reported as a missing line.
    try {
        parsed = parse_proxy_line(proxy_edit->text().toStdString(), type.toStdString());
    } catch (const std::exception& failure) {
        set_status("❌ " + qtext(failure.what()), "checkError");
        return;
    }
    if (!parsed) {
        set_status("❌ Введите прокси.", "checkError");
        return;
    }
    set_status("⏳ Подключаемся и проверяем внешний IP…", "checkPending");
    // Kept in the same form, type and trimmed line, that `check_completed` compares with the
    // fields when the answer arrives.
    active_check_ = {type, proxy_edit->text().trimmed()};
    // A line without a scheme names no type: the check finds out which the upstream speaks.
    const bool find_type = !proxy_edit->text().contains("://");
    auto* worker = new ProxyCheckThread(parsed->as_storage(), account_dir_, find_type);
    worker_ = worker;
    // Only the latest thread may report here; the dialog may be gone before it ends.
    connect(worker, &ProxyCheckThread::completed, this,
            [this, worker](bool ok, const QString& ip, qint64 latency, const QString& error, const QString& found) {
                if (worker == worker_) check_completed(ok, ip, latency, error, found);
            });
    connect(worker, &QThread::finished, this, [this, worker] {
        if (worker == worker_) check_finished();
    });
    // The worker itself is the receiver here, not the dialog, so it is still deleted when the
    // dialog has gone first and its other connections with it.
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start();
}

// Gives null for the caption row, whose id is empty, and for an index without an entry. The result
// points into `stored_proxies_`.
const Record* ProfileDialog::stored_proxy(int index) const {
    const QString id = stored_proxy_combo->itemData(index).toString();
    for (const Record& proxy : stored_proxies_) {
        if (!id.isEmpty() && qtext(json_member_text(proxy, "id")) == id) return &proxy;
    }
    return nullptr;
}

QString ProfileDialog::proxy_line_of(int index) const {
    const Record* proxy = stored_proxy(index);
    // `proxy_to_line` reads the config from a `proxy` member, as in a profile, while a proxy
    // record keeps it under `config`; so it is wrapped first.
    return proxy != nullptr ? qtext(proxy_to_line(Record{{"proxy", proxy->value("config", Record::object())}}))
                            : QString();
}

// Takes a snapshot of the current line and type, so call it only after both show the chosen proxy.
// `drop_stale_choice` compares against it.
void ProfileDialog::remember_stored_choice(int index) {
    chosen_proxy_id_ = stored_proxy_combo->itemData(index).toString();
    chosen_line_ = proxy_edit->text();
    chosen_type_ = type_selector->current_type();
}

void ProfileDialog::use_stored_proxy(int index) {
    const Record* proxy = stored_proxy(index);
    // Cleared before the type and line are set: `drop_stale_choice` runs on those changes and does
    // nothing while the id is empty. With the old id still in place it would put the list back to
    // the caption row. Choosing that row ends here and leaves the line as it is.
    chosen_proxy_id_.clear();
    if (proxy == nullptr) return;
    type_selector->set_current_type(kind_of(*proxy, "config"));
    const bool has_password = !json_member_text(proxy->value("config", Record::object()), "password").empty();
    // The line is masked before the text goes in, so the password does not appear even briefly,
    // unless the user has already switched it to visible.
    if (has_password) {
        show_password_button->setVisible(true);
        if (!show_password_button->isChecked()) proxy_edit->setEchoMode(QLineEdit::Password);
    }
    proxy_edit->setText(proxy_line_of(index));
    remember_stored_choice(index);
}

void ProfileDialog::drop_stale_choice() {
    // Here the text is compared untrimmed, so even an added space ends the choice. Typing the old
    // line back does not restore it; the proxy is then looked up by its line on saving.
    if (chosen_proxy_id_.isEmpty() ||
        (proxy_edit->text() == chosen_line_ && type_selector->current_type() == chosen_type_)) {
        return;
    }
    // Another line is another proxy: it is found or created when saved, as a typed line is.
    chosen_proxy_id_.clear();
    const QSignalBlocker quiet(stored_proxy_combo);
    stored_proxy_combo->setCurrentIndex(0);
}

void ProfileDialog::check_completed(bool ok, const QString& ip, qint64 latency_ms, const QString& error,
                                    const QString& found_type) {
    // The fields stay editable while a check runs, so the answer is first held against what they
    // show now. Only a matching type and line lead to a verdict.
    const QString type = type_selector->current_type();
    if (type == DIRECT) {
        connection_type_changed(DIRECT);
        return;
    }
    if (std::make_pair(type, proxy_edit->text().trimmed()) != active_check_) {
        // The answer belongs to an older input and is dropped. The current one gets its own check,
        // or passes at once if it is the profile's own proxy.
        schedule_check();
        return;
    }
    if (!found_type.isEmpty()) {
        // The type follows the upstream's answer, without a new check of the same line.
        type_selector->set_current_type(found_type, false);
        // The checked pair must follow the selector, because the line has now been tested under
        // the type that was found.
        active_check_.first = found_type;
        type_note->setText("Тип определён автоматически: " + found_type);
        type_note->setVisible(true);
    }
    if (ok) {
        proxy_verified_ = true;
        verified_ip_ = ip;
        verified_latency_ = latency_ms;
        set_status(QString("✅ Прокси работает · IP %1 · %2 мс").arg(ip).arg(latency_ms), "checkSuccess");
        set_save_enabled(name_given());
    } else {
        proxy_verified_ = false;
        set_status("❌ Прокси не работает: " + error, "checkError");
        set_save_enabled(false);
    }
}

// `check_running` can still be true while `check_completed` runs, and a switch to direct or back
// to the own line during a check leaves saving closed. This last call, made when the thread has
// ended, opens it. After a failed check nothing changes.
void ProfileDialog::check_finished() {
    if (type_selector->current_type() == DIRECT) {
        connection_type_changed(DIRECT);
    } else if (proxy_verified_) {
        set_save_enabled(name_given());  // the line went back to the profile's own meanwhile
    }
}

// Tests the conditions again instead of relying on the state of the button, and names the first
// one that is not met: the name, then a running check, then the verdict.
void ProfileDialog::try_accept() {
    if (!name_given()) {
        error_label->setText("Введите название профиля.");
    } else if (check_running()) {
        error_label->setText("Дождитесь завершения текущей проверки прокси.");
    } else if (type_selector->current_type() != DIRECT && !proxy_verified_) {
        error_label->setText("Дождитесь успешной проверки прокси.");
    } else {
        accept();
    }
}

// Contains no id; ProfileBook supplies that or keeps the stored one. The members are copied over
// the stored record one by one, so a direct profile must write an empty address and zero latency
// to replace the old values.
Record ProfileDialog::result_data() const {
    const QString name = name_edit->text().trimmed();
    Record result = Record::object();
    result["name"] = name.toStdString();
    result["folder_id"] = folder_combo->currentData().toString().toStdString();
    result["window_color"] = selected_color().toStdString();
    result["window_icon_text"] = normalize_icon_text("", name.toStdString());
    const QString type = type_selector->current_type();
    std::optional<ProxyConfig> parsed;
    if (type != DIRECT) {
        // A line that cannot be parsed makes this throw, and unlike in `start_check` the exception
        // goes on to the caller.
        parsed = parse_proxy_line(proxy_edit->text().toStdString(), type.toStdString());
    }
    // Null is how a direct profile is stored, and `has_proxy` reads it back as such the next time
    // the dialog opens.
    result["proxy"] = parsed ? parsed->as_storage() : Record(nullptr);
    result["proxy_type"] = parsed ? parsed->proxy_type : std::string(DIRECT);
    result["last_external_ip"] = parsed ? verified_ip_.toStdString() : std::string();
    result["last_proxy_latency_ms"] = parsed ? verified_latency_ : 0;
    // Added only while the chosen saved proxy still matches the fields. Without it,
    // `ProfileBook::proxy_choice` finds or creates a record for the line.
    if (parsed && !chosen_proxy_id_.isEmpty()) result["proxy_id"] = chosen_proxy_id_.toStdString();
    return result;
}

}  // namespace bexlor::profiles
