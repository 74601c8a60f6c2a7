#pragma once

#include <QString>

#include <functional>
#include <vector>

class QWidget;
class Settings;
class ThemeManager;

// What a shot gets: a private settings store whose `theme` is already the
// theme being rendered, and the theme manager that applied it.
struct ShotContext
{
    Settings &settings;
    ThemeManager &theme_manager;
    QString theme; // "light" or "dark"
};

// Builds the window to render (shown by the runner) or nullptr to skip.
// The runner owns and deletes the returned widget.
using ShotFactory = std::function<QWidget *(ShotContext &)>;

struct Shot
{
    QString name; // file name stem: {name}_{theme}.png
    ShotFactory make;
    int settle_ms = 300; // event-loop time before the grab (animations, timers)
};

namespace shots {

// Called from a static initialiser of each shot_*.cpp; returns true.
bool add(Shot shot);
const std::vector<Shot> &all();

} // namespace shots

// One line per shot file:  REGISTER_SHOT(login, [](ShotContext &c) { ... });
#define REGISTER_SHOT_WITH_SETTLE(id, settle, ...)                                                             \
    namespace {                                                                                                \
    [[maybe_unused]] const bool shot_registered_##id = shots::add(Shot{QStringLiteral(#id), __VA_ARGS__, settle}); \
    }
#define REGISTER_SHOT(id, ...) REGISTER_SHOT_WITH_SETTLE(id, 300, __VA_ARGS__)
