// The main window's parts, found the way a person finds them: by the name a widget carries, or
// by the label it shows where the theme's name is shared by many.
#pragma once

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTimer>

#include <string>

#include "app/main_window.h"

namespace bexlor::app {

template <class T>
T* named_part(const MainWindow& window, const char* name) {
    return window.findChild<T*>(name);
}

/// The push button inside `scope` that shows `text`; null when there is none.
inline QPushButton* button_labelled(const QObject& scope, const QString& text) {
    for (QPushButton* each : scope.findChildren<QPushButton*>()) {
        if (each->text() == text) return each;
    }
    return nullptr;
}

inline QTableWidget* profile_table(const MainWindow& w) { return named_part<QTableWidget>(w, "profileTable"); }
inline QTableWidget* proxy_table(const MainWindow& w) { return named_part<QTableWidget>(w, "proxyTable"); }
inline QListWidget* folder_list(const MainWindow& w) { return named_part<QListWidget>(w, "folderList"); }
inline QComboBox* move_combo(const MainWindow& w) { return named_part<QComboBox>(w, "moveCombo"); }
inline QPushButton* move_button(const MainWindow& w) { return named_part<QPushButton>(w, "moveButton"); }
inline QLineEdit* search_edit(const MainWindow& w) { return named_part<QLineEdit>(w, "profileSearch"); }
inline QCheckBox* select_all(const MainWindow& w) { return named_part<QCheckBox>(w, "selectAll"); }
inline QStackedWidget* stack(const MainWindow& w) { return named_part<QStackedWidget>(w, "pageStack"); }
inline QWidget* profiles_page(const MainWindow& w) { return named_part<QWidget>(w, "profilesPage"); }
inline QWidget* proxies_page(const MainWindow& w) { return named_part<QWidget>(w, "proxiesPage"); }
inline QWidget* settings_page(const MainWindow& w) { return named_part<QWidget>(w, "settingsPage"); }
inline QTimer* timer(const MainWindow& w) { return named_part<QTimer>(w, "runStateTimer"); }
inline QAction* new_profile_action(const MainWindow& w) { return named_part<QAction>(w, "newProfileAction"); }
inline QAction* start_selected_action(const MainWindow& w) { return named_part<QAction>(w, "startSelectedAction"); }
inline QAction* stop_selected_action(const MainWindow& w) { return named_part<QAction>(w, "stopSelectedAction"); }

/// Picks the folder `id` in the sidebar as a click would; false when the list has no such folder.
inline bool show_folder(const MainWindow& w, const std::string& id) {
    QListWidget* list = folder_list(w);
    for (int row = 0; row < list->count(); ++row) {
        if (list->item(row)->data(Qt::UserRole).toString() == QString::fromStdString(id)) {
            list->setCurrentRow(row);
            return true;
        }
    }
    return false;
}

// Widgets whose name is the theme's: found by their label within their part of the window.
inline QWidget* sidebar(const MainWindow& w) { return named_part<QWidget>(w, "sidebar"); }
inline QLabel* stats_badge(const MainWindow& w) { return profiles_page(w)->findChild<QLabel*>("badge"); }
inline QLabel* account_label(const MainWindow& w) { return sidebar(w)->findChild<QLabel*>("badge"); }
inline QPushButton* create_folder_button(const MainWindow& w) { return button_labelled(*sidebar(w), "+"); }
inline QPushButton* rename_folder_button(const MainWindow& w) { return button_labelled(*sidebar(w), "✏"); }
inline QPushButton* delete_folder_button(const MainWindow& w) { return button_labelled(*sidebar(w), "🗑"); }
inline QPushButton* switch_account_button(const MainWindow& w) { return button_labelled(*sidebar(w), "Сменить"); }
inline QPushButton* logout_button(const MainWindow& w) { return button_labelled(*sidebar(w), "Выйти"); }
inline QPushButton* add_proxy_button(const MainWindow& w) { return button_labelled(*proxies_page(w), "➕ Добавить прокси"); }
inline QPushButton* check_updates_button(const MainWindow& w) {
    return button_labelled(*settings_page(w), "Проверить обновления");
}

}  // namespace bexlor::app
