/*
 * Derives the enabled state and the tooltip from the same emptiness test, so the two cannot
 * disagree.
 */
#include "profiles/button_availability.h"

#include <QAbstractButton>

namespace bexlor::profiles {

void set_available(QAbstractButton* button, const QString& purpose, const QString& why_not) {
    button->setEnabled(why_not.isEmpty());
    button->setToolTip(why_not.isEmpty() ? purpose : why_not);
}

}  // namespace bexlor::profiles
