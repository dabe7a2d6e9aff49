/*
 * Runs the blocking check and download on worker threads and reports by signal. Each run() sends
 * one result signal, available or ready on success and failed otherwise, and then finished.
 * Expected failures arrive as UpdateError and keep their own code, while other exceptions are
 * reported under a general one. The detail text goes to the log, and the window gets the fixed
 * message.
 */
#include <exception>
#include <utility>

#include "core/app_logging.h"
#include "platform/utf8_path.h"
#include "app/qt_text.h"
#include "updates/update_ui.h"
#include "updates/updater.h"

namespace bexlor::updates {

namespace {

app::Logger& logger() { return app::get_logger("bexlor"); }

QString code_text(UpdateErrorCode code) { return app::qstr(error_code_name(code)); }
QString message_text(UpdateErrorCode code) { return app::qstr(error_message(code)); }

}  // namespace

CheckWorker::CheckWorker(std::string current_version, bool manual)
    : current_version_(std::move(current_version)), manual_(manual) {}

void CheckWorker::run() {
    try {
        const UpdateCheck result = check_for_update(current_version_);
        logger().info("update_check_done version=%s available=%s", result.manifest.version,
                      result.available);
        emit available(result.manifest, result.available);
    } catch (const UpdateError& error) {
        logger().warning("update_check_failed code=%s detail=%s", error.code_name(), error.detail());
        // manual_ travels with the failure so that the receiver can decide whether to show it; the
        // controller passes it on as show_to_user.
        emit failed(code_text(error.code()), app::qstr(error.what()), manual_);
    } catch (...) {
        // Anything else would leave a manual check without an answer.
        logger().exception("update_check_failed code=%s", error_code_name(UpdateErrorCode::CheckFailed));
        emit failed(code_text(UpdateErrorCode::CheckFailed), message_text(UpdateErrorCode::CheckFailed), manual_);
    }
    // Sent after success and failure alike, because the controller's thread quits and the worker
    // is deleted on this signal. Without it the slot would stay occupied and later checks would be
    // refused.
    emit finished();
}

DownloadWorker::DownloadWorker(UpdateManifest manifest) : manifest_(std::move(manifest)) {}

void DownloadWorker::run() {
    try {
        // The callback runs on this worker's thread, so it touches no widgets and just emits. The
        // flag is passed by reference and stays alive through the worker's own shared pointer.
        const auto path = download_update(manifest_, *cancel_, [this](std::uint64_t done, std::uint64_t total, double speed) {
            emit progress(static_cast<qint64>(done), static_cast<qint64>(total), speed);
        });
        logger().info("update_download_ready version=%s", manifest_.version);
        emit ready(manifest_, app::qstr(platform::path_to_utf8(path)));
    } catch (const UpdateError& error) {
        logger().warning("update_download_failed code=%s detail=%s", error.code_name(), error.detail());
        emit failed(code_text(error.code()), app::qstr(error.what()));
    } catch (...) {
        // Anything else would leave the dialog downloading for ever.
        logger().exception("update_download_failed code=%s", error_code_name(UpdateErrorCode::DownloadFailed));
        emit failed(code_text(UpdateErrorCode::DownloadFailed), message_text(UpdateErrorCode::DownloadFailed));
    }
    // Comes after ready or failed, since it ends the thread that sends them.
    emit finished();
}

}  // namespace bexlor::updates
