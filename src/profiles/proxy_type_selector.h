// The connection-type buttons: HTTP and SOCKS5, and "Без прокси" where a profile may go direct.
#pragma once

#include <vector>

#include <QString>
#include <QWidget>

class QButtonGroup;
class QLabel;
class QLineEdit;

namespace bexlor::profiles {

class ProxyTypeSelector : public QWidget {
    Q_OBJECT

public:
    /// Selects `current` without emitting `changed`.
    explicit ProxyTypeSelector(QWidget* parent = nullptr, const QString& current = "HTTP", bool allow_direct = false);

    /// The value of the checked button; "HTTP" when none is.
    QString current_type() const;
    /// Upper-cases `value`; one this selector does not offer counts as "HTTP".
    void set_current_type(const QString& value, bool notify = true);
    /// The buttons from left to right, for the dialog's Tab order.
    std::vector<QWidget*> buttons() const;

signals:
    void changed(const QString& value);

private:
    QString normalized(const QString& value) const;

    QButtonGroup* group_ = nullptr;
    QStringList values_;
};

/// Keeps the type beside a proxy line in step with the line: a line that names its scheme
/// chooses that type and `note` says so; the line's placeholder is an example of the chosen
/// type ending in `example_endpoint`.
void follow_line_type(ProxyTypeSelector* selector, QLineEdit* line, QLabel* note, const QString& example_endpoint);

}  // namespace bexlor::profiles
