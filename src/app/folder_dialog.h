// The small name dialog for creating and renaming a folder. It checks nothing; the caller
// decides what an empty name means.
#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QLineEdit;
class QPushButton;

namespace bexlor::app {

class FolderDialog : public QDialog {
    Q_OBJECT

public:
    explicit FolderDialog(QWidget* parent = nullptr, const QString& title = "Новая папка",
                          const QString& value = QString());

    QLineEdit* name_edit() const { return name_edit_; }
    QPushButton* save_button() const { return save_button_; }

private:
    QLineEdit* name_edit_ = nullptr;
    QPushButton* save_button_ = nullptr;
};

}  // namespace bexlor::app
