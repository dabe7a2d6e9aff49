// Qt's own texts (standard buttons, context menus) in the window's language.
#pragma once

class QCoreApplication;

namespace bexlor::app {

/// Installs Qt's Russian translation on the application; false when the catalogue is missing,
/// in which case standard buttons keep Qt's built-in English.
bool install_qt_translations(QCoreApplication& app);

}  // namespace bexlor::app
