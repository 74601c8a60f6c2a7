// The ward when the centre's server does not give its device list: a server
// that refuses connections, so the failure is shown with no list known.
#include "shot_registry.h"

#include "core/settings.h"
#include "ui/main_window/main_window.h"
#include "utils/json.h"

#include <QLabel>

REGISTER_SHOT_WITH_SETTLE(main_window_device_list_failed, 2500, [](ShotContext &context) -> QWidget * {
    if (qEnvironmentVariableIsEmpty("SDL_AUDIODRIVER"))
        qputenv("SDL_AUDIODRIVER", "dummy");
    context.settings.set("device_detail_password_show_tip", false);
    // Port 9 (discard) on loopback: nothing listens, every call is refused at once.
    context.settings.set("server_url", "http://127.0.0.1:9");
    context.settings.set("api_timeout", 1);
    context.settings.set_user_token(QStringLiteral("picture-token"), 3600);
    auto *window = new MainWindow(context.settings);
    window->showNormal();
    window->resize(1280, 800);
    window->findChild<QLabel *>(QStringLiteral("branch_name_label"))->setText(QStringLiteral("示范月子中心 - 一号分店"));
    return window;
})
