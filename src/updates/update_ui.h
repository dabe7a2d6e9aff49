// The update flow in the window: workers that run the check and the download off the GUI
// thread, the controller that owns them, and the dialog that offers and installs a new version.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <QDialog>
#include <QMetaType>
#include <QObject>
#include <QString>

#include "updates/manifest.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QThread;

Q_DECLARE_METATYPE(bexlor::updates::UpdateManifest)

namespace bexlor::updates {

/// "0 Б", "1,5 КБ", "1024,0 КБ", "5,0 ГБ": binary units, one decimal above bytes, comma as the
/// decimal point; the unit is chosen before rounding.
QString format_bytes(qint64 value);

/// Runs one manifest check; lives on a thread of its own.
class CheckWorker : public QObject {
    Q_OBJECT

public:
    CheckWorker(std::string current_version, bool manual);

    void run();

signals:
    void available(const bexlor::updates::UpdateManifest& manifest, bool is_newer);
    void failed(const QString& code, const QString& message, bool manual);
    void finished();

private:
    std::string current_version_;
    bool manual_;
};

/// Runs one installer download; lives on a thread of its own.
class DownloadWorker : public QObject {
    Q_OBJECT

public:
    explicit DownloadWorker(UpdateManifest manifest);

    /// Safe from any thread; takes effect before the next piece of the transfer.
    void cancel() { cancel_->store(true); }
    /// The flag `cancel` sets. Shared, so whoever holds it may still set it after the worker is gone.
    std::shared_ptr<std::atomic<bool>> cancel_flag() const { return cancel_; }

    void run();

signals:
    void progress(qint64 done, qint64 total, double speed);
    void ready(const bexlor::updates::UpdateManifest& manifest, const QString& installer_path);
    void failed(const QString& code, const QString& message);
    void finished();

private:
    UpdateManifest manifest_;
    std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
};

/// At most one check and one download at a time, each on a fresh thread; every result arrives
/// as a signal on the GUI thread.
class UpdateController : public QObject {
    Q_OBJECT

public:
    UpdateController(std::string current_version, QObject* parent = nullptr);
    ~UpdateController() override;

    /// False when a check is still running.
    bool check(bool manual);
    /// False when a download is still running; the request is then ignored.
    bool download(const bexlor::updates::UpdateManifest& manifest);
    /// Called directly on the GUI thread; the download reports the cancellation when it stops.
    void cancel_download();

    bool check_running() const { return check_thread_ != nullptr; }
    bool download_running() const { return download_thread_ != nullptr; }

signals:
    void update_available(const bexlor::updates::UpdateManifest& manifest);
    void already_current(bool manual);
    void operation_error(const QString& code, const QString& message, bool show_to_user);
    void download_progress(qint64 done, qint64 total, double speed);
    void download_ready(const bexlor::updates::UpdateManifest& manifest, const QString& installer_path);
    void download_cancelled();

private:
    /// Moves `worker` onto a fresh thread, starts it, and clears `slot` once the thread ends.
    template <class Worker>
    void start_worker(Worker* worker, QThread*& slot);
    /// Lets a thread that is still running outlive the controller instead of taking it down.
    static void release(QThread* thread);

    std::string current_version_;
    QThread* check_thread_ = nullptr;
    QThread* download_thread_ = nullptr;
    std::shared_ptr<std::atomic<bool>> download_cancel_;
};

/// The non-modal offer of a new version: download with progress, then install.
class UpdateDialog : public QDialog {
    Q_OBJECT

public:
    UpdateDialog(const std::string& current_version, UpdateManifest manifest, QWidget* parent = nullptr);

    void set_progress(qint64 done, qint64 total, double speed);
    void set_ready(const QString& path);
    void set_cancelled();
    void set_failed(const QString& message);

    const UpdateManifest manifest;
    /// The verified installer; empty until the download is ready.
    QString installer_path;

    QProgressBar* progress_bar = nullptr;
    QLabel* progress_label = nullptr;
    QPushButton* cancel_button = nullptr;
    QPushButton* later_button = nullptr;
    QPushButton* action_button = nullptr;

signals:
    void download_requested(const bexlor::updates::UpdateManifest& manifest);
    void cancel_requested();
    void install_requested(const bexlor::updates::UpdateManifest& manifest, const QString& installer_path);

private:
    void action_pressed();
    void show_idle(const QString& action_text);
};

}  // namespace bexlor::updates
