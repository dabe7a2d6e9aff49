/*
 * Shows the offered version and turns button presses into signals, while the set_ methods bring
 * the results back to the screen. The dialog neither downloads nor installs anything itself.
 * Pressing the action button locks it, and show_idle() unlocks it once set_ready(),
 * set_cancelled() or set_failed() reports an outcome. Whether installer_path is empty decides if
 * the next press asks for a download or an installation.
 */
#include <algorithm>
#include <utility>

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStringList>
#include <QVBoxLayout>

#include "app/qt_text.h"
#include "updates/update_ui.h"
#include "updates/updater.h"

namespace bexlor::updates {

namespace {

constexpr int PROGRESS_STEPS = 1000;
const char* const DOWNLOAD_TEXT = "Скачать и обновить";

QString notes_text(const UpdateManifest& manifest) {
    QStringList lines;
    for (const std::string& note : manifest.release_notes) {
        lines << "• " + app::qstr(note);
    }
    // The notes list may be empty, and a general line then keeps the heading from standing over
    // nothing.
    if (lines.isEmpty()) {
        lines << "• Улучшения стабильности и безопасности.";
    }
    return lines.join('\n');
}

}  // namespace

UpdateDialog::UpdateDialog(const std::string& current_version, UpdateManifest offered, QWidget* parent)
    : QDialog(parent), manifest(std::move(offered)) {
    // Reads the member, not the constructor's parameter, which has already been moved from.
    const QString version = app::qstr(manifest.version);
    setWindowTitle("Обновление Tovane " + version);
    setMinimumWidth(500);

    auto* layout = new QVBoxLayout(this);
    auto* heading = new QLabel("Доступно обновление Tovane " + version, this);
    heading->setStyleSheet("font-size:18px;font-weight:800;");
    layout->addWidget(heading);
    layout->addWidget(
        new QLabel("Текущая версия: " + app::qstr(current_version) + "\nНовая версия: " + version, this));
    auto* notes = new QLabel("Что нового:\n" + notes_text(manifest), this);
    notes->setWordWrap(true);
    layout->addWidget(notes);
    layout->addWidget(new QLabel("Размер: " + format_bytes(static_cast<qint64>(manifest.size)), this));

    progress_bar = new QProgressBar(this);
    progress_bar->hide();
    layout->addWidget(progress_bar);
    progress_label = new QLabel(this);
    progress_label->setWordWrap(true);
    progress_label->hide();
    layout->addWidget(progress_label);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    cancel_button = new QPushButton("Отменить загрузку", this);
    cancel_button->hide();
    later_button = new QPushButton("Позже", this);
    action_button = new QPushButton(DOWNLOAD_TEXT, this);
    action_button->setObjectName("primaryButton");
    buttons->addWidget(cancel_button);
    buttons->addWidget(later_button);
    buttons->addWidget(action_button);
    layout->addLayout(buttons);

    // Cancelling is just a request: the button stays visible until an outcome reaches show_idle().
    connect(cancel_button, &QPushButton::clicked, this, &UpdateDialog::cancel_requested);
    connect(later_button, &QPushButton::clicked, this, &QDialog::close);
    connect(action_button, &QPushButton::clicked, this, &UpdateDialog::action_pressed);
}

void UpdateDialog::action_pressed() {
    // Disabled before any signal goes out, so a second click cannot send the same request twice.
    action_button->setEnabled(false);
    if (!installer_path.isEmpty()) {
        // Also after a failed installation: the verified installer is tried again, not downloaded.
        emit install_requested(manifest, installer_path);
        return;
    }
    later_button->setEnabled(false);
    progress_bar->show();
    progress_label->show();
    cancel_button->show();
    emit download_requested(manifest);
}

void UpdateDialog::set_progress(qint64 done, qint64 total, double speed) {
    progress_bar->setRange(0, PROGRESS_STEPS);
    // Multiplying before dividing keeps the fraction in integer arithmetic: 50 of 200 bytes gives
    // 50 * 1000 / 200 = 250 steps. A total of zero is divided as 1.
    progress_bar->setValue(static_cast<int>(done * PROGRESS_STEPS / std::max<qint64>(total, 1)));
    // The four-argument arg() fills all places in one pass, so inserted text is not searched for
    // markers. The last value is the bytes left, held at zero if done exceeds total.
    progress_label->setText(QString::fromUtf8("Загружено %1 из %2 · %3/с · осталось %4")
                                .arg(format_bytes(done), format_bytes(total),
                                     format_bytes(static_cast<qint64>(speed)),
                                     format_bytes(std::max<qint64>(total - done, 0))));
}

void UpdateDialog::set_ready(const QString& path) {
    // Set before the button is enabled again, so the next press emits install_requested.
    installer_path = path;
    progress_bar->setRange(0, PROGRESS_STEPS);
    progress_bar->setValue(PROGRESS_STEPS);
    progress_label->setText("Файл проверен. Можно установить обновление.");
    show_idle("Установить");
}

void UpdateDialog::set_cancelled() {
    progress_label->setText(app::qstr(error_message(UpdateErrorCode::DownloadCancelled)));
    show_idle(DOWNLOAD_TEXT);
}

void UpdateDialog::set_failed(const QString& message) {
    progress_label->setText(message);
    // Shown explicitly, so the message is visible even if no download has revealed the label yet.
    // installer_path is kept as it is, so a failure after set_ready() still leads to another
    // installation attempt.
    progress_label->show();
    show_idle("Повторить загрузку");
}

void UpdateDialog::show_idle(const QString& action_text) {
    cancel_button->hide();
    later_button->setEnabled(true);
    action_button->setText(action_text);
    action_button->setEnabled(true);
}

}  // namespace bexlor::updates
