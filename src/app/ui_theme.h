// The application's one dark look: an application-wide style sheet keyed by object names.
#pragma once

class QApplication;

namespace bexlor::app {

/// The whole style sheet; widgets pick variants through their object names.
extern const char* const APP_STYLESHEET;

/// Selects the Fusion style and applies APP_STYLESHEET; call before any window exists.
void apply_theme(QApplication& app);

}  // namespace bexlor::app
