/*
 * Sets up a dialog's Enter and Tab behaviour; default_button must not be null.
 */
#include "profiles/dialog_keys.h"

#include <QDialog>
#include <QPushButton>

namespace bexlor::profiles {

void set_dialog_keys(QDialog* dialog, QPushButton* default_button, const std::vector<QWidget*>& order) {
    for (QPushButton* each : dialog->findChildren<QPushButton*>()) {
        // Push buttons in a dialog are auto-default unless told otherwise, and would take over
        // Enter on focus.
        each->setAutoDefault(each == default_button);
    }
    default_button->setDefault(true);
    QWidget* previous = nullptr;
    for (QWidget* each : order) {
        if (each == nullptr) continue;
        if (previous != nullptr) QWidget::setTabOrder(previous, each);
        previous = each;
    }
}

}  // namespace bexlor::profiles
