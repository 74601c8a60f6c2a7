// The login window: as at first start, and in the middle of a sign-in with a
// remembered password.
#include "shot_registry.h"

#include "ui/login/login_window.h"
#include "ui/widgets/toggle_switch.h"

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

// Shows the login window untouched and in a staged sign-in. The busy state is written straight
// into the child widgets, found by object name, and no sign-in is started; renaming one of them in
// the window breaks the lookup here.
REGISTER_SHOT(login, [](ShotContext &context) -> QWidget * { return new LoginWindow(context.settings); })

REGISTER_SHOT_WITH_SETTLE(login_busy, 600, [](ShotContext &context) -> QWidget * {
    auto *window = new LoginWindow(context.settings);
    window->findChild<QLineEdit *>(QStringLiteral("username_edit"))->setText(QStringLiteral("branch_demo"));
    window->findChild<QLineEdit *>(QStringLiteral("password_edit"))->setText(QStringLiteral("not-a-real-password"));
    window->findChild<ToggleSwitch *>(QStringLiteral("remember_switch"))->setChecked(true);
    window->findChild<QLabel *>(QStringLiteral("credential_hint"))->setText(QStringLiteral("密码已保存，剩余有效期 89 天"));
    window->findChild<QLabel *>(QStringLiteral("stage_label"))->setText(QStringLiteral("正在连接MQTT服务器..."));
    // The window isn't visible yet, so show() only marks the bars as wanted; they appear with it
    // when the runner shows it.
    window->findChild<QProgressBar *>(QStringLiteral("login_progress"))->show();
    window->findChild<QProgressBar *>(QStringLiteral("stage_progress"))->show();
    for (const char *name : {"username_edit", "password_edit", "login_button"})
        window->findChild<QWidget *>(QLatin1String(name))->setEnabled(false);
    return window;
})
