// A button that cannot be used says why in its tooltip instead of silently ignoring clicks.
#pragma once

#include <QString>

class QAbstractButton;

namespace bexlor::profiles {

/// Enables the button when `why_not` is empty (its tooltip then says what it does, `purpose`);
/// otherwise disables it with `why_not` as the tooltip.
void set_available(QAbstractButton* button, const QString& purpose, const QString& why_not);

}  // namespace bexlor::profiles
