#pragma once

#include <QtGlobal>

// The longest pause of the GUI thread a test accepts. A sanitized debug build
// runs several times slower: it is there to check memory, not speed.
#ifdef DASHBOARD_SANITIZED
inline constexpr qint64 GUI_GAP_LIMIT_MS = 1000;
inline constexpr qint64 FLOOD_ALARM_LIMIT_MS = 10000; // an alarm shown after its first reading, under a flood
inline constexpr qint64 FLOOD_DRAIN_LIMIT_MS = 120000; // the flood's backlog read, up to a last reading
inline constexpr qint64 LIST_SETTLE_LIMIT_MS = 120000; // a full device list's cards made and laid out
#else
inline constexpr qint64 GUI_GAP_LIMIT_MS = 200;
inline constexpr qint64 FLOOD_ALARM_LIMIT_MS = 2000;
inline constexpr qint64 FLOOD_DRAIN_LIMIT_MS = 20000;
inline constexpr qint64 LIST_SETTLE_LIMIT_MS = 20000;
#endif
