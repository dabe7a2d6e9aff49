// Folders of the sidebar: create, rename and delete. The two special entries ("all profiles"
// and "no folder") carry no folder record, so renaming and deleting leave them alone.
#include <algorithm>
#include <functional>

#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTableWidget>

#include "app/folder_dialog.h"
#include "app/main_window.h"
#include "app/prompter.h"
#include "app/qt_text.h"
#include "profiles/profile_book.h"
#include "profiles/records.h"

namespace bexlor::app {

namespace {

// The trimmed name of an accepted dialog; nothing when it was cancelled or left blank.
std::optional<std::string> ask_folder_name(QWidget* parent, const QString& title, const QString& value) {
    FolderDialog dialog(parent, title, value);
    if (dialog.exec() != QDialog::Accepted) {
        return std::nullopt;
    }
    const QString name = dialog.name_edit()->text().trimmed();
    if (name.isEmpty()) {
        return std::nullopt;
    }
    return utf8(name);
}

// Folder names are stored as typed, however long and whatever they hold. Where they are shown,
// control characters become spaces (a line break would make an entry taller than the others)
// and an entry is never wider than `max_width` gives; the rest of the name is elided.
class FolderNameDelegate final : public QStyledItemDelegate {
public:
    FolderNameDelegate(QObject* parent, std::function<int()> max_width)
        : QStyledItemDelegate(parent), max_width_(std::move(max_width)) {}

    QString displayText(const QVariant& value, const QLocale& locale) const override {
        QString text = QStyledItemDelegate::displayText(value, locale);
        for (QChar& each : text) {
            const auto category = each.category();
            if (category == QChar::Other_Control || category == QChar::Separator_Line ||
                category == QChar::Separator_Paragraph) {
                each = QLatin1Char(' ');
            }
        }
        return text;
    }
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        size.setWidth(std::min(size.width(), max_width_()));
        return size;
    }

private:
    std::function<int()> max_width_;
};

constexpr int MAX_FOLDER_COLUMN_WIDTH = 260;

}  // namespace

void MainWindow::connect_folder_actions() {
    const auto column_width = [] { return MAX_FOLDER_COLUMN_WIDTH; };
    // The sidebar is narrow: its entries fit the list and are laid out again when it resizes.
    folder_list->setItemDelegate(
        new FolderNameDelegate(folder_list, [list = folder_list] { return list->viewport()->width(); }));
    folder_list->setResizeMode(QListView::Adjust);
    folder_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    folder_list->setTextElideMode(Qt::ElideMiddle);  // the count at the end stays visible
    profile_table->setItemDelegateForColumn(2, new FolderNameDelegate(profile_table, column_width));
    move_combo->setItemDelegate(new FolderNameDelegate(move_combo, column_width));
    move_combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    move_combo->setMinimumContentsLength(16);
    connect(create_folder_button, &QPushButton::clicked, this, [this] { run_guarded([this] { create_folder(); }); });
    connect(rename_folder_button, &QPushButton::clicked, this, [this] { run_guarded([this] { rename_folder(); }); });
    connect(delete_folder_button, &QPushButton::clicked, this, [this] { run_guarded([this] { delete_folder(); }); });
}

const Record* MainWindow::current_folder_record() {
    const QListWidgetItem* item = folder_list->currentItem();
    if (item == nullptr) {
        return nullptr;
    }
    const std::string id = utf8(item->data(Qt::UserRole).toString());
    // The special entries carry the all-profiles marker and the empty text, which no record has.
    return id.empty() || id == ALL_PROFILES_FOLDER ? nullptr : folder_by_id(id);
}

void MainWindow::create_folder() {
    const std::optional<std::string> name = ask_folder_name(this, "Новая папка", QString());
    if (!name) {
        return;
    }
    book_->create_folder(*name);
    refresh_all();
}

void MainWindow::rename_folder() {
    const Record* folder = current_folder_record();
    if (folder == nullptr) {
        return;
    }
    const std::string id = profiles::Folder(*folder).id();
    const std::optional<std::string> name =
        ask_folder_name(this, "Переименовать папку", qstr(profiles::Folder(*folder).name()));
    // The dialog's event loop may have run other handlers: the book looks the folder up again.
    if (!name || folder_by_id(id) == nullptr) {
        return;
    }
    book_->rename_folder(id, *name);
    refresh_all();
}

void MainWindow::delete_folder() {
    const Record* folder = current_folder_record();
    if (folder == nullptr) {
        return;
    }
    const std::string id = profiles::Folder(*folder).id();
    const QString question = qstr("Удалить папку «" + profiles::Folder(*folder).name() + "»?\n\n") +
                             "Профили останутся и будут перемещены в «Без папки».";
    if (!prompter_.ask(this, Prompter::Icon::Warning, "Удалить папку", question)) {
        return;
    }
    current_folder_id = ALL_PROFILES_FOLDER;
    book_->delete_folder(id);
    refresh_all();
}

}  // namespace bexlor::app
