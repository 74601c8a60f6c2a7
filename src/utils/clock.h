#pragma once

#include <QDateTime>

// The one source of "now" for rules, silencing, token expiry and lockouts.
// Tests freeze or move it instead of sleeping.
//
// Two faces: the wall face (epoch time, shown and stored; it can step when
// the system clock is set) and the steady face (monotonic, arbitrary origin)
// on which every interval is measured.
namespace clock_source {

// Seconds since the Unix epoch, with fractions.
double now();
QDateTime now_datetime(); // local time

// Monotonic seconds and milliseconds; only differences mean anything.
double steady();
qint64 steady_ms();

// Freezes both faces. Entering fake time from real time, the steady face goes
// on from the real one, moved on by how far the wall is set ahead (never
// back); once fake, a set moves the wall face only.
void set_fake_time(double epoch_seconds);
// Time passes: both faces move.
void advance(double seconds);
// The wall clock is set (an NTP step): only the wall face moves.
void step_wall(double seconds);
void use_real_time();
bool is_fake();

} // namespace clock_source
