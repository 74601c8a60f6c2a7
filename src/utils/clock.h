#pragma once

#include <QDateTime>

// The one source of "now" for rules, silencing, token expiry and lockouts.
// Tests freeze or move it instead of sleeping.
namespace clock_source {

// Seconds since the Unix epoch, with fractions.
double now();
QDateTime now_datetime(); // local time

void set_fake_time(double epoch_seconds);
void advance(double seconds);
void use_real_time();
bool is_fake();

} // namespace clock_source
