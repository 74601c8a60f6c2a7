#pragma once

#include "utils/clock.h"

// Freezes the process clock for one test; restores real time when it goes.
class FakeClock final
{
public:
    explicit FakeClock(double start = 1764808205.0) { clock_source::set_fake_time(start); }
    ~FakeClock() { clock_source::use_real_time(); }
    Q_DISABLE_COPY_MOVE(FakeClock)

    double now() const { return clock_source::now(); }
    double steady() const { return clock_source::steady(); }
    void set(double t) { clock_source::set_fake_time(t); } // the wall face only
    // Time passes: wall and steady faces move together.
    void advance(double seconds) { clock_source::advance(seconds); }
    // The system clock is set (an NTP step): the wall face only.
    void step_wall(double seconds) { clock_source::step_wall(seconds); }
};
