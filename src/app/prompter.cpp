/*
 * Shows messages and questions as modal boxes and returns only once they are answered; exec() runs
 * its own event loop, so timers and signals still reach the window meanwhile.
 */
#include "app/prompter.h"

#include <QMessageBox>

namespace bexlor::app {

namespace {

QMessageBox::Icon box_icon(Prompter::Icon icon) {
    switch (icon) {
    case Prompter::Icon::Information:
        return QMessageBox::Information;
    case Prompter::Icon::Warning:
        return QMessageBox::Warning;
    case Prompter::Icon::Question:
        return QMessageBox::Question;
    }
    // Reached only by a value outside the enum.
    return QMessageBox::NoIcon;
}

}  // namespace

void MessageBoxPrompter::show_message(QWidget* parent, Icon icon, const QString& title, const QString& text) {
    QMessageBox box(box_icon(icon), title, text, QMessageBox::Ok, parent);
    box.exec();
}

bool MessageBoxPrompter::ask(QWidget* parent, Icon icon, const QString& title, const QString& text) {
    QMessageBox box(box_icon(icon), title, text, QMessageBox::Yes | QMessageBox::Cancel, parent);
    box.setDefaultButton(QMessageBox::Cancel);
    // Escape counts as Cancel, so closing the box unanswered gives false.
    return box.exec() == QMessageBox::Yes;
}

Prompter& message_box_prompter() {
    static MessageBoxPrompter prompter;
    return prompter;
}

}  // namespace bexlor::app
