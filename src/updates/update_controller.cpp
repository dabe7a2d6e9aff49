#include <system_error>
#include <utility>

#include <QDeadlineTimer>
#include <QThread>

#include "core/app_logging.h"
#include "updates/update_ui.h"
#include "updates/updater.h"

namespace bexlor::updates {

namespace {

// How long the controller's end may wait for a running check or download to stop.
constexpr int SHUTDOWN_WAIT_MS = 2000;

const QString CANCELLED_CODE = QString::fromUtf8(error_code_name(UpdateErrorCode::DownloadCancelled));

}  // namespace

UpdateController::UpdateController(std::string current_version, QObject* parent)
    : QObject(parent), current_version_(std::move(current_version)) {
    qRegisterMetaType<UpdateManifest>();
    try {
        cleanup_updates();
    } catch (const std::system_error& error) {
        // Tidying is housekeeping; the updates themselves still work without it.
        app::get_logger("bexlor").warning("update_cleanup_failed error=%s", error.what());
    }
}

UpdateController::~UpdateController() {
    if (download_cancel_) {
        download_cancel_->store(true);
    }
    const QDeadlineTimer deadline(SHUTDOWN_WAIT_MS);
    for (QThread* thread : {check_thread_, download_thread_}) {
        if (thread == nullptr) {
            continue;
        }
        thread->quit();
        if (!thread->wait(deadline)) {
            release(thread);
        }
    }
}

void UpdateController::release(QThread* thread) {
    // A QThread destroyed while running ends the process; one still waiting for the network
    // is left to finish on its own and delete itself.
    thread->setParent(nullptr);
}

template <class Worker>
void UpdateController::start_worker(Worker* worker, QThread*& slot) {
    auto* thread = new QThread(this);
    worker->moveToThread(thread);
    connect(thread, &QThread::started, worker, &Worker::run);
    // Quit from the worker's own thread, so the thread ends even while the GUI thread waits for it.
    connect(worker, &Worker::finished, thread, &QThread::quit, Qt::DirectConnection);
    connect(worker, &Worker::finished, worker, &QObject::deleteLater);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    connect(thread, &QThread::finished, this, [&slot, thread] {
        if (slot == thread) {
            slot = nullptr;
        }
    });
    slot = thread;
    thread->start();
}

bool UpdateController::check(bool manual) {
    if (check_thread_ != nullptr) {
        return false;
    }
    auto* worker = new CheckWorker(current_version_, manual);
    connect(worker, &CheckWorker::available, this, [this, manual](const UpdateManifest& manifest, bool is_newer) {
        if (is_newer) {
            emit update_available(manifest);
        } else {
            emit already_current(manual);
        }
    });
    connect(worker, &CheckWorker::failed, this, &UpdateController::operation_error);
    start_worker(worker, check_thread_);
    return true;
}

bool UpdateController::download(const UpdateManifest& manifest) {
    if (download_thread_ != nullptr) {
        return false;
    }
    auto* worker = new DownloadWorker(manifest);
    download_cancel_ = worker->cancel_flag();
    connect(worker, &DownloadWorker::progress, this, &UpdateController::download_progress);
    connect(worker, &DownloadWorker::ready, this, &UpdateController::download_ready);
    connect(worker, &DownloadWorker::failed, this, [this](const QString& code, const QString& message) {
        if (code == CANCELLED_CODE) {
            emit download_cancelled();
        } else {
            emit operation_error(code, message, true);
        }
    });
    start_worker(worker, download_thread_);
    return true;
}

void UpdateController::cancel_download() {
    if (download_thread_ != nullptr && download_cancel_) {
        download_cancel_->store(true);
    }
}

}  // namespace bexlor::updates
