/*
 * Builds the pages' shared widgets and leaves their look mostly to the application style sheet,
 * which it reaches through object names. Each builder gives its widget the caller's parent, which
 * then owns it; button_row() and page_header() also hand back their layout through a reference for
 * the caller to fill. Two helpers correct what the sheet cannot: one lets cell widgets fill their
 * cell, the other dims disabled buttons.
 */
#include "app/window_widgets.h"

#include <QEvent>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QVBoxLayout>

#include "app/qt_text.h"
#include "profiles/proxy_password.h"
#include "profiles/records.h"

namespace bexlor::app {

namespace {

// Set on the label itself, so it outranks the application style sheet.
const char* const CAPTION_STYLE = "color:#788390;font-size:12px;font-weight:800;padding-left:8px;";

// Cell widgets take the whole cell. The default delegate would shrink them by the item padding of
// the style sheet, which clips the tick box and the row buttons.
class FullCellDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option, const QModelIndex&) const override {
        editor->setGeometry(option.rect);
    }
};

// Colour emoji ignore the style's text colour: a disabled ⏹ or 🗑 would look as usable as an
// enabled one. The whole button is dimmed instead, whatever its glyph.
class DimWhenDisabled final : public QObject {
public:
    // The watched widget is also the parent, so the filter lives as long as the button. The state
    // is applied once here because a button created disabled sends no change event.
    explicit DimWhenDisabled(QWidget* watched) : QObject(watched) {
        watched->installEventFilter(this);
        apply(watched);
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::EnabledChange) apply(static_cast<QWidget*>(watched));
        // The event is only observed; returning true would keep the button from updating itself.
        return false;
    }

private:
    static void apply(QWidget* widget) {
        if (widget->isEnabled()) {
            // Qt deletes the effect when it is taken off. Any other effect on the button would go
            // too, so these buttons cannot carry one of their own.
            widget->setGraphicsEffect(nullptr);
        } else if (widget->graphicsEffect() == nullptr) {
            auto* dim = new QGraphicsOpacityEffect(widget);
            dim->setOpacity(DISABLED_OPACITY);
            widget->setGraphicsEffect(dim);
        }
    }
    static constexpr double DISABLED_OPACITY = 0.3;
};

}  // namespace

QPushButton* button(const QString& text, const char* object_name, const QString& tooltip, QWidget* parent) {
    auto* result = new QPushButton(text, parent);
    new DimWhenDisabled(result);
    result->setObjectName(object_name);
    if (!tooltip.isEmpty()) {
        result->setToolTip(tooltip);
    }
    return result;
}

QWidget* button_row(QWidget* parent, QHBoxLayout*& layout) {
    auto* container = new QWidget(parent);
    layout = new QHBoxLayout(container);
    // A 38-pixel icon button needs a table row of at least 5 + 38 + 5 = 48 pixels.
    layout->setContentsMargins(5, 5, 5, 5);
    layout->setSpacing(7);
    return container;
}

QLabel* caption(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setStyleSheet(CAPTION_STYLE);
    return label;
}

QFrame* page_header(const QString& title, const QString& subtitle, QWidget* parent, QHBoxLayout*& row) {
    auto* card = new QFrame(parent);
    card->setObjectName("topCard");
    row = new QHBoxLayout(card);
    auto* texts = new QVBoxLayout();
    auto* title_label = new QLabel(title, card);
    title_label->setObjectName("title");
    auto* subtitle_label = new QLabel(subtitle, card);
    subtitle_label->setObjectName("subtitle");
    subtitle_label->setWordWrap(true);
    texts->addWidget(title_label);
    texts->addWidget(subtitle_label);
    row->addLayout(texts);
    // The stretch keeps the texts on the left and pushes controls added later to the right edge.
    row->addStretch();
    return card;
}

QVBoxLayout* page_layout(QWidget* page) {
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(24, 22, 24, 24);
    layout->setSpacing(14);
    return layout;
}

QTableWidget* make_table(const QStringList& headers, int row_height, QWidget* parent) {
    auto* table = new QTableWidget(0, static_cast<int>(headers.size()), parent);
    // A table does not own its delegate, so the table is made its parent.
    table->setItemDelegate(new FullCellDelegate(table));
    table->setHorizontalHeaderLabels(headers);
    table->setAlternatingRowColors(true);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->verticalHeader()->setVisible(false);
    table->verticalHeader()->setDefaultSectionSize(row_height);
    // Fixed rows keep the given height whatever their content, and the user cannot drag them.
    table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    return table;
}

QLabel* empty_hint(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName("emptyHint");
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    // Hidden explicitly, so showing the page does not reveal it; the page sets the text and shows
    // it when needed.
    label->hide();
    return label;
}

// The two marks are independent: a server "s" with a user name and an unavailable password gives
// "s  •  auth  •  пароль недоступен". The user name itself is not shown.
QString server_text(const profiles::ProxyConfigView& config) {
    QString text = qstr(config.server());
    if (!config.username().empty()) {
        text += "  •  auth";
    }
    if (profiles::password_unavailable(config.json())) {
        text += "  •  пароль недоступен";
    }
    return text;
}

}  // namespace bexlor::app
