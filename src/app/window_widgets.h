// The building blocks of the main window's pages: buttons, button rows, captions, page headers
// and tables, made the same way on every page.
#pragma once

#include <QString>
#include <QStringList>

class QFrame;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QTableWidget;
class QVBoxLayout;
class QWidget;

namespace bexlor::profiles {
class ProxyConfigView;
}

namespace bexlor::app {

QPushButton* button(const QString& text, const char* object_name, const QString& tooltip, QWidget* parent);
/// A row of buttons in a table cell.
QWidget* button_row(QWidget* parent, QHBoxLayout*& layout);
QLabel* caption(const QString& text, QWidget* parent);
/// The card at the top of a page; `row` is its layout, for the page's own controls.
QFrame* page_header(const QString& title, const QString& subtitle, QWidget* parent, QHBoxLayout*& row);
QVBoxLayout* page_layout(QWidget* page);
QTableWidget* make_table(const QStringList& headers, int row_height, QWidget* parent);
/// What an empty table shows in its place: a sentence and what to do about it.
QLabel* empty_hint(QWidget* parent);

/// "server" or "server  •  auth" for a proxy config, and a word when its stored password cannot
/// be opened here (the proxy then runs without it until a new one is typed).
QString server_text(const profiles::ProxyConfigView& config);

}  // namespace bexlor::app
