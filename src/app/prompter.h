// Message boxes and questions go through this interface, so tests can answer them.
#pragma once

#include <QString>

class QWidget;

namespace bexlor::app {

inline constexpr const char* APP_TITLE = "Tovane Browser";

class Prompter {
public:
    enum class Icon { Information, Warning, Question };

    virtual ~Prompter() = default;
    /// A message with one OK button.
    virtual void show_message(QWidget* parent, Icon icon, const QString& title, const QString& text) = 0;
    /// Yes and Cancel, Cancel being the default; true only for Yes.
    virtual bool ask(QWidget* parent, Icon icon, const QString& title, const QString& text) = 0;

    void warn(QWidget* parent, const QString& text, const QString& title = APP_TITLE) {
        show_message(parent, Icon::Warning, title, text);
    }
    void info(QWidget* parent, const QString& text, const QString& title = APP_TITLE) {
        show_message(parent, Icon::Information, title, text);
    }
};

/// Modal QMessageBox dialogs.
class MessageBoxPrompter final : public Prompter {
public:
    void show_message(QWidget* parent, Icon icon, const QString& title, const QString& text) override;
    bool ask(QWidget* parent, Icon icon, const QString& title, const QString& text) override;
};

/// The prompter of the running application.
Prompter& message_box_prompter();

}  // namespace bexlor::app
