/*
 * Lays out a title, one line edit and two buttons. The buttons only close the dialog as accepted
 * or rejected, so the caller reads the text through name_edit() afterwards.
 */
#include "app/folder_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "profiles/dialog_keys.h"

namespace bexlor::app {

FolderDialog::FolderDialog(QWidget* parent, const QString& title, const QString& value) : QDialog(parent) {
    setWindowTitle(title);
    setMinimumWidth(420);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 22);

    auto* heading = new QLabel(title, this);
    heading->setObjectName("dialogTitle");
    layout->addWidget(heading);

    // Renaming passes the present name as value; with the default empty one the placeholder shows
    // instead.
    name_edit_ = new QLineEdit(value, this);
    name_edit_->setPlaceholderText("Название папки");
    layout->addWidget(name_edit_);

    // Created without a parent, since addLayout() below gives it to layout. The stretch pushes
    // both buttons to the right.
    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    auto* cancel = new QPushButton("Отмена", this);
    save_button_ = new QPushButton("Сохранить", this);
    save_button_->setObjectName("primaryButton");
    save_button_->setDefault(true);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(save_button_, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(cancel);
    buttons->addWidget(save_button_);
    layout->addLayout(buttons);
    profiles::set_dialog_keys(this, save_button_, {name_edit_, cancel, save_button_});
}

}  // namespace bexlor::app
