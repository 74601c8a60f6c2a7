#pragma once

#include <QtGlobal>

// The longest pause of the GUI thread a test accepts. A sanitized debug build
// runs several times slower: it is there to check memory, not speed.
#ifdef DASHBOARD_SANITIZED
inline constexpr qint64 GUI_GAP_LIMIT_MS = 1000;
#else
inline constexpr qint64 GUI_GAP_LIMIT_MS = 200;
#endif
