// Creating or editing a profile: name, folder, icon colour and connection. A typed proxy is
// checked on a worker thread shortly after the last change; saving waits for a passed check.
#pragma once

#include <filesystem>
#include <optional>
#include <utility>

#include <QDialog>
#include <QPointer>
#include <QString>

#include "profiles/list_file.h"
#include "profiles/proxy_check_thread.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace bexlor::profiles {

class ProxyTypeSelector;

inline constexpr int PROXY_CHECK_DEBOUNCE_MS = 650;
inline constexpr int PROXY_CHECK_WAIT_MS = 400;

class ProfileDialog : public QDialog {
    Q_OBJECT

public:
    /// `profile` is absent for a new profile; when editing, its `proxy` holds the config of the
    /// profile's saved proxy or is null. The saved `proxies` are offered beside the line. Proxy
    /// checks work in `account_dir` (the store's account data directory).
    ProfileDialog(QWidget* parent, std::filesystem::path account_dir, std::optional<Record> profile,
                  const RecordList& folders, const RecordList& proxies = {});
    ~ProfileDialog() override;

    /// The accepted values: name, folder_id, window_color, window_icon_text, proxy, proxy_type,
    /// last_external_ip, last_proxy_latency_ms, and proxy_id when the line is a saved proxy's,
    /// chosen in the list and not changed since.
    Record result_data() const;

    bool proxy_verified() const { return proxy_verified_; }
    /// The latest check thread while it exists; it outlives the dialog if the dialog goes first.
    ProxyCheckThread* worker() const { return worker_; }

    QLabel* title_label = nullptr;
    QLineEdit* name_edit = nullptr;
    QComboBox* folder_combo = nullptr;
    QComboBox* color_combo = nullptr;
    QLabel* icon_preview = nullptr;
    ProxyTypeSelector* type_selector = nullptr;
    QLineEdit* proxy_edit = nullptr;
    /// Says when the line chose the connection type; hidden otherwise.
    QLabel* type_note = nullptr;
    /// The saved proxies; choosing one fills the line and the type. Hidden when there are none.
    QComboBox* stored_proxy_combo = nullptr;
    /// Only when a password from storage may fill the line (the edited profile's or a saved proxy's).
    QPushButton* show_password_button = nullptr;
    QLabel* check_status = nullptr;
    QLabel* formats_hint = nullptr;
    QLabel* error_label = nullptr;
    QPushButton* cancel_button = nullptr;
    QPushButton* save_button = nullptr;
    QTimer* debounce_timer = nullptr;

private:
    bool check_running() const;
    QString selected_color() const;
    void update_preview();
    void name_changed();
    void connection_type_changed(const QString& type);
    void schedule_check();
    void start_check();
    void check_completed(bool ok, const QString& ip, qint64 latency_ms, const QString& error,
                         const QString& found_type);
    void check_finished();
    void try_accept();
    const Record* stored_proxy(int index) const;
    QString proxy_line_of(int index) const;
    void remember_stored_choice(int index);
    void use_stored_proxy(int index);
    void drop_stale_choice();
    void set_status(const QString& text, const char* object_name = nullptr);
    bool name_given() const;
    void set_save_enabled(bool enabled);

    bool editing_ = false;
    const std::filesystem::path account_dir_;
    const RecordList stored_proxies_;
    QString chosen_proxy_id_;
    QString chosen_line_;
    QString chosen_type_;
    QPointer<ProxyCheckThread> worker_;
    std::pair<QString, QString> active_check_;
    /// The edited profile's own proxy (type, trimmed line): it needs no check while shown
    /// unchanged, so editing never waits on the proxy's state. Empty for a new profile.
    std::pair<QString, QString> own_proxy_;
    QString stored_ip_;
    qint64 stored_latency_ = 0;
    bool proxy_verified_ = false;
    QString verified_ip_;
    qint64 verified_latency_ = 0;
};

}  // namespace bexlor::profiles
