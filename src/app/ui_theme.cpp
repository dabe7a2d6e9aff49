/*
 * Holds the application's dark look as one Qt style sheet and puts it on the application over the
 * Fusion style. General rules by widget type give the base look, and rules with an object name,
 * such as QPushButton#dangerButton, turn it into variants. Code elsewhere takes part just by
 * setting an object name: the settings card and the page headers get their surface from "topCard".
 * Names are matched exactly, so renaming one here or in a widget silently drops that widget back
 * to the general rules of its type.
 */
#include "app/ui_theme.h"

#include <QApplication>
#include <QStyleFactory>

namespace bexlor::app {

// A selector with an object name outranks one with a type and a state, and between equals the
// later rule wins, so moving a block can change the look. QPushButton#proxyTypeButton:checked
// therefore stays orange even when disabled. The transparent border of the input fields reserves
// the pixel that turns orange on focus, so nothing shifts. Padding adds to the minimum sizes: a
// button is at least 20 + 10 + 10 = 40 pixels high, an input field 24 + 20 + 2 = 46, and an icon
// button stays at 38 because its padding is 0.
const char* const APP_STYLESHEET = R"QSS(
* {
    background-color: #050505;
    color: #f4f4f4;
    font-family: "SF Pro Display", "Segoe UI", Arial;
    font-size: 14px;
}
QMainWindow, QDialog { background-color: #050505; }
/* Text sits on whatever surface holds it (cards, sidebar, message boxes). */
QLabel, QCheckBox { background: transparent; }

QToolBar {
    background-color: #080808;
    border: none;
    border-bottom: 1px solid #141414;
    spacing: 8px;
    padding: 10px 16px;
}

QToolButton, QPushButton {
    background-color: #171717;
    color: #f5f5f5;
    border: none;
    border-radius: 10px;
    padding: 10px 16px;
    min-height: 20px;
    font-weight: 700;
}
QToolButton:hover, QPushButton:hover { background-color: #222222; }
/* Narrower than other buttons, so the whole toolbar fits a 1024-pixel screen. */
QToolBar QToolButton { padding: 8px 10px; }
QToolButton:pressed, QPushButton:pressed { background-color: #101010; }

QPushButton#primaryButton, QPushButton#accentButton {
    background-color: #ff6a00;
    color: #080808;
    font-weight: 900;
}
QPushButton#primaryButton:hover, QPushButton#accentButton:hover { background-color: #ff7a1a; }
QPushButton#primaryButton:pressed, QPushButton#accentButton:pressed { background-color: #e85f00; }

QPushButton#dangerButton, QPushButton#dangerButton:pressed {
    background-color: #291113;
    color: #ff8b93;
}
QPushButton#dangerButton:hover { background-color: #3a171b; }

QPushButton#successButton, QPushButton#successButton:hover, QPushButton#successButton:pressed {
    background-color: #10271a;
    color: #80e8a8;
}

QPushButton#ghostButton, QPushButton#secondaryButton,
QPushButton#ghostButton:pressed, QPushButton#secondaryButton:pressed {
    background-color: #141414;
    color: #ededed;
}
QPushButton#ghostButton:hover, QPushButton#secondaryButton:hover { background-color: #202020; }

/* Last among the buttons, so a disabled button of any variant is muted and ignores hover. */
QToolButton:disabled, QPushButton:disabled,
QPushButton#primaryButton:disabled, QPushButton#accentButton:disabled, QPushButton#dangerButton:disabled,
QPushButton#successButton:disabled, QPushButton#ghostButton:disabled, QPushButton#secondaryButton:disabled,
QPushButton#iconButton:disabled {
    background-color: #0d0d0d;
    color: #4a4a4a;
}

QPushButton#iconButton {
    min-width: 38px; max-width: 38px;
    min-height: 38px; max-height: 38px;
    padding: 0px;
}

QLabel#title { color: #ffffff; font-size: 27px; font-weight: 950; }
QLabel#subtitle, QLabel#hint, QLabel#formatsHint { color: #858585; }
QLabel#badge {
    background-color: #141414;
    color: #bcbcbc;
    border-radius: 9px;
    padding: 7px 11px;
    font-weight: 700;
}
QLabel#checkSuccess {
    background-color: #10271a; color: #80e8a8; border-radius: 10px; padding: 11px; font-weight: 700;
}
QLabel#checkError {
    background-color: #291113; color: #ff8b93; border-radius: 10px; padding: 11px; font-weight: 700;
}
QLabel#checkPending {
    background-color: #111111; color: #a0a0a0; border-radius: 10px; padding: 11px; font-weight: 400;
}
QLabel#error { color: #ff747d; font-weight: 700; }
QLabel#emptyHint { color: #858585; font-size: 15px; padding: 24px; }

QFrame#topCard, QFrame#surface { background-color: #0b0b0b; border: none; border-radius: 14px; }
QFrame#authCard { background-color: #0b0b0b; border: none; border-radius: 18px; }
QFrame#sidebar { background-color: #080808; border: none; border-right: 1px solid #141414; }

QLineEdit, QComboBox, QSpinBox, QDateTimeEdit {
    background-color: #111111;
    color: #f5f5f5;
    border: 1px solid transparent;
    border-radius: 10px;
    padding: 10px 12px;
    min-height: 24px;
    selection-color: #080808;
    selection-background-color: #ff6a00;
}
QLineEdit:hover, QComboBox:hover, QSpinBox:hover, QDateTimeEdit:hover { background-color: #151515; }
QLineEdit:focus, QComboBox:focus, QSpinBox:focus, QDateTimeEdit:focus {
    border: 1px solid #ff6a00;
    background-color: #111111;
}
QComboBox::drop-down, QDateTimeEdit::drop-down { border: none; width: 28px; }
QComboBox QAbstractItemView {
    background-color: #111111;
    color: #f5f5f5;
    border: none;
    outline: none;
    selection-color: #080808;
    selection-background-color: #ff6a00;
}

QListWidget { background: transparent; border: none; outline: none; padding: 5px; }
QListWidget::item {
    color: #a8a8a8;
    border: none;
    border-radius: 9px;
    padding: 11px 12px;
    margin: 2px 0px;
}
QListWidget::item:hover { background-color: #121212; color: #ffffff; }
QListWidget::item:selected { background-color: #ff6a00; color: #080808; font-weight: 900; }

QTableWidget, QTableView {
    background-color: #080808;
    alternate-background-color: #080808;
    color: #eeeeee;
    border: none;
    border-radius: 12px;
    gridline-color: transparent;
    selection-background-color: #2b1608;
    selection-color: #ffffff;
    outline: none;
}
QTableWidget::item, QTableView::item { border: none; border-bottom: 1px solid #141414; padding: 10px; }
QTableWidget::item:selected, QTableView::item:selected { background-color: #2b1608; color: #ffffff; }
QHeaderView { background-color: #0d0d0d; border: none; }
QHeaderView::section {
    background-color: #0d0d0d;
    color: #818181;
    border: none;
    border-bottom: 1px solid #181818;
    padding: 11px 9px;
    font-weight: 800;
}
QTableCornerButton::section { background-color: #0d0d0d; border: none; }

QTabWidget::pane { background-color: #050505; border: none; top: -1px; }
QTabBar { background-color: #050505; }
QTabBar::tab {
    background-color: #101010;
    color: #8b8b8b;
    border: none;
    border-radius: 9px;
    padding: 10px 16px;
    margin-right: 5px;
    font-weight: 750;
}
QTabBar::tab:hover { background-color: #171717; color: #ffffff; }
QTabBar::tab:selected { background-color: #ff6a00; color: #080808; font-weight: 900; }

QCheckBox { color: #e8e8e8; spacing: 9px; padding: 5px 0px; }
QCheckBox::indicator {
    width: 19px; height: 19px;
    background-color: #151515;
    border: none;
    border-radius: 5px;
    image: none;
}
QCheckBox::indicator:hover { background-color: #202020; }
QCheckBox::indicator:checked { background-color: #ff6a00; }

QScrollBar:vertical { background: transparent; width: 10px; margin: 4px 2px; }
QScrollBar::handle:vertical { background-color: #282828; min-height: 36px; border-radius: 5px; }
QScrollBar::handle:vertical:hover { background-color: #3a3a3a; }
QScrollBar:horizontal { background: transparent; height: 10px; margin: 2px 4px; }
QScrollBar::handle:horizontal { background-color: #282828; min-width: 36px; border-radius: 5px; }
QScrollBar::add-line, QScrollBar::sub-line, QScrollBar::add-page, QScrollBar::sub-page {
    background: transparent;
    border: none;
}

QSplitter::handle { background-color: #101010; width: 1px; height: 1px; }
QMessageBox { background-color: #080808; min-width: 420px; }
QToolTip { background-color: #181818; color: #ffffff; border: none; padding: 7px 9px; }

/* The chosen connection type must be visible at a glance. */
QPushButton#proxyTypeButton:checked { background-color: #ff6a00; color: #080808; }
QLabel#dialogTitle { color: #ffffff; font-size: 18px; font-weight: 800; }
)QSS";

// The sheet reaches every widget of the application, including dialogs created later, so windows
// need no styling call of their own. A widget's own style sheet still wins over it, which is how
// captions and the API card's heading set their fonts. A widget whose object name changes after it
// was first styled keeps its old look until its style is unpolished and polished again.
void apply_theme(QApplication& app) {
    // Fusion is drawn by Qt itself and looks much the same on each platform, whereas native styles
    // may draw parts of a control their own way and ignore colours from the sheet. It also draws
    // whatever the sheet leaves unstyled. The application takes ownership of the style object, so
    // it must not be deleted here.
    app.setStyle(QStyleFactory::create("Fusion"));
    // Replaces any sheet set on the application before; it does not add to it, so further
    // application-wide rules belong in APP_STYLESHEET. Qt parses the text at run time: a syntax
    // error still compiles, and shows up as a warning and missing styling. Comments inside the
    // sheet must use the slash-star form, since style sheets have no double-slash comments.
    app.setStyleSheet(QString::fromUtf8(APP_STYLESHEET));
}

}  // namespace bexlor::app
