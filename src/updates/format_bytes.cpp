/*
 * Formats a byte count for display, dividing by 1024 until the amount is below 1024 or ГБ is
 * reached: 1023 stays "1023 Б", 1536 gives "1,5 КБ".
 */
#include <array>

#include "updates/update_ui.h"

namespace bexlor::updates {

QString format_bytes(qint64 value) {
    static const std::array<const char*, 4> UNITS{"Б", "КБ", "МБ", "ГБ"};
    std::size_t unit = 0;
    double amount = static_cast<double>(value);
    while (amount >= 1024 && unit + 1 < UNITS.size()) {
        amount /= 1024;
        ++unit;
    }
    const QString number = unit == 0 ? QString::number(value) : QString::number(amount, 'f', 1).replace('.', ',');
    return number + ' ' + QString::fromUtf8(UNITS[unit]);
}

}  // namespace bexlor::updates
