#pragma once

#include <QString>

// Checks on what a nurse types when registering a device; pure functions.
namespace device_registration {

// The trimmed text is six hexadecimal pairs with ":" or "-" after each of the
// first five (mixed separators allowed), or exactly twelve hexadecimal digits.
bool is_valid_mac_address(const QString &text);

// Days of the month in the Gregorian calendar; 0 for a month outside 1..12.
int days_in_month(int year, int month);

// "{year:04d}-{month:02d}-{day:02d}", the server's birthday form.
QString birthday_text(int year, int month, int day);

} // namespace device_registration
