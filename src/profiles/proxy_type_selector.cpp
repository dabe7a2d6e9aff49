/*
 * Builds a row of exclusive, checkable buttons whose group ids double as indices into `values_`,
 * so clicks, lookups by name and the current value share one list. A user's click and
 * `set_current_type` both end in `changed`. `follow_line_type` ties such a row to a text field:
 * typed text may switch the type, and a type change rewrites the placeholder and hides the note.
 */
#include "profiles/proxy_type_selector.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "profiles/proxy_utils.h"

namespace bexlor::profiles {

ProxyTypeSelector::ProxyTypeSelector(QWidget* parent, const QString& current, bool allow_direct)
    : QWidget(parent), group_(new QButtonGroup(this)) {
    group_->setExclusive(true);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);

    QList<QPair<QString, QString>> choices = {{"HTTP", "HTTP"}, {"SOCKS5", "SOCKS5"}};
    if (allow_direct) {
        choices.append(QPair<QString, QString>("DIRECT", "Без прокси"));
    }
    for (const auto& [value, caption] : choices) {
        auto* button = new QPushButton(caption, this);
        button->setObjectName("proxyTypeButton");
        button->setCheckable(true);
        button->setMinimumHeight(44);
        // The id is the list size before the append, so it equals the value's index: HTTP 0,
        // SOCKS5 1, DIRECT 2 when offered.
        group_->addButton(button, static_cast<int>(values_.size()));
        values_.append(value);
        layout->addWidget(button, 1);
    }
    connect(group_, &QButtonGroup::idClicked, this, [this](int id) { emit changed(values_.at(id)); });
    set_current_type(current, false);
}

QString ProxyTypeSelector::normalized(const QString& value) const {
    const QString upper = value.toUpper();
    // "HTTP" is offered by every selector, so the fallback always has a button and `indexOf` in
    // `set_current_type` cannot return -1.
    return values_.contains(upper) ? upper : QString("HTTP");
}

std::vector<QWidget*> ProxyTypeSelector::buttons() const {
    std::vector<QWidget*> result;
    for (int id = 0; id < values_.size(); ++id) result.push_back(group_->button(id));
    return result;
}

QString ProxyTypeSelector::current_type() const {
    const int id = group_->checkedId();
    return id >= 0 ? values_.at(id) : QString("HTTP");
}

void ProxyTypeSelector::set_current_type(const QString& value, bool notify) {
    const QString chosen = normalized(value);
    // `setChecked` does not raise `idClicked`, so `changed` has to be emitted by hand below.
    group_->button(static_cast<int>(values_.indexOf(chosen)))->setChecked(true);
    if (notify) {
        emit changed(chosen);
    }
}

void follow_line_type(ProxyTypeSelector* selector, QLineEdit* line, QLabel* note, const QString& example_endpoint) {
    note->setVisible(false);
    const auto show_example = [line, example_endpoint](const QString& type) {
        line->setPlaceholderText((type == "SOCKS5" ? "socks5" : "http") + QString("://login:password@") +
                                 example_endpoint);
    };
    show_example(selector->current_type());
    // A type chosen by hand after the line speaks for itself; the check names any conflict.
    QObject::connect(selector, &ProxyTypeSelector::changed, note, [note, show_example](const QString& type) {
        show_example(type);
        note->setVisible(false);
    });
    QObject::connect(line, &QLineEdit::textChanged, note, [selector, note](const QString& text) {
        const std::optional<std::string> named = line_proxy_type(text.toStdString());
        if (!named) {
            note->setVisible(false);
            return;
        }
        const QString type = QString::fromStdString(*named);
        // Returning here leaves the note alone, so it stays visible while the user types on after
        // a switch.
        if (type == selector->current_type()) return;
        // This emits `changed`, whose handler hides the note; the note must therefore be filled
        // and shown afterwards.
        selector->set_current_type(type);
        note->setText("Тип " + type + " выбран по строке прокси.");
        note->setVisible(true);
    });
}

}  // namespace bexlor::profiles
