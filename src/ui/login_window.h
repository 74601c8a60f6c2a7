#pragma once

// The login window moved to ui/login/; this name stays until its last two
// includers (main.cpp, app_controller.cpp) switch over.
#include "ui/login/login_window.h"
