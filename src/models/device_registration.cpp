/*
 * Checks a typed MAC address, gives the length of a month and formats a birthday, each from its
 * arguments alone.
 */
#include "models/device_registration.h"

#include <QRegularExpression>

namespace device_registration {

bool is_valid_mac_address(const QString &text)
{
    // Anchored at both ends: "$" alone would let a final newline through.
    static const QRegularExpression separated(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9A-Fa-f]{2}(?:[:-][0-9A-Fa-f]{2}){5}")));
    static const QRegularExpression bare(QRegularExpression::anchoredPattern(QStringLiteral("[0-9A-Fa-f]{12}")));
    const QString trimmed = text.trimmed();
    return separated.match(trimmed).hasMatch() || bare.match(trimmed).hasMatch();
}

int days_in_month(int year, int month)
{
    switch (month) {
    case 1: case 3: case 5: case 7: case 8: case 10: case 12:
        return 31;
    case 4: case 6: case 9: case 11:
        return 30;
    case 2: {
        // Century years are leap only when 400 divides them: February has 29 days in 2000 and
        // 2024, but 28 in 1900 and 2023.
        const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
        return leap ? 29 : 28;
    }
    default:
        return 0;
    }
}

QString birthday_text(int year, int month, int day)
{
    // The widths are minimums filled with zeros, so 2024, 3, 5 becomes "2024-03-05"; the numbers
    // are written as given.
    return QStringLiteral("%1-%2-%3")
        .arg(year, 4, 10, QLatin1Char('0'))
        .arg(month, 2, 10, QLatin1Char('0'))
        .arg(day, 2, 10, QLatin1Char('0'));
}

} // namespace device_registration
