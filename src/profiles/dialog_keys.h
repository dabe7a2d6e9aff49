// The keyboard in a dialog: Enter presses the dialog's one default button whichever control has
// the focus, and Tab walks the controls in the order they are seen.
#pragma once

#include <vector>

class QDialog;
class QPushButton;
class QWidget;

namespace bexlor::profiles {

/// Makes `default_button` the only button Enter presses (no other button of `dialog` becomes
/// the default when it takes the focus) and chains Tab through `order`; null entries are skipped.
void set_dialog_keys(QDialog* dialog, QPushButton* default_button, const std::vector<QWidget*>& order);

}  // namespace bexlor::profiles
